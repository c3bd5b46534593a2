/*
 * Exercises the settings store through its JSON file: values are set, flushed or left pending,
 * then read back from the file itself or through a store made anew. Each test creates a TempHome
 * before it asks for the store, because the standard file path lies inside that home. Dropping the
 * standard store stands in for a restart of the program. Several tests plant an obstacle where the
 * file belongs, such as broken JSON, a pipe or a full disk, and compare what lives on in memory,
 * what is on disk and what is printed to stderr.
 */
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/Paths.h"
#include "tests/support/PlantedPipe.h"
#include "tests/support/SmallFileSystem.h"
#include "tests/support/TempHome.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

using velmora::foundation::UserDefaults;
using velmora::test::PlantedPipe;
using velmora::test::SmallFileSystem;
using velmora::test::TempHome;

namespace {

// A file that can't be opened gives the same empty array as an empty file, so a test that must
// tell them apart also checks existence or size.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs the event loop in slices of about 20 ms until done() holds or ms have passed, so that
// signals queued for this thread can arrive. The last done() call decides the result, so a
// condition that came true in the final slice still counts.
template <typename F> bool waitFor(F done, int ms = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

} // namespace

TEST(UserDefaults, FirstWriteCreatesTheFileWithoutRegisteredDefaults)
{
    TempHome home;
    auto& defaults = UserDefaults::standard();
    const QString file = home.configHome() + QStringLiteral("/velmora/defaults.json");
    EXPECT_EQ(defaults.filePath(), file);

    defaults.registerDefaults({ { QStringLiteral("maxToken"), 4096 } });
    EXPECT_EQ(defaults.integer(QStringLiteral("maxToken")), 4096);
    EXPECT_FALSE(QFile::exists(file)) << "registering a default must not write the file";

    defaults.set(QStringLiteral("launchAtLogin"), true);
    defaults.flush();
    ASSERT_TRUE(QFile::exists(file));
    // Looks into the file and not at the store, whose answer for maxToken falls back to the
    // registered 4096 and would hide whether the default was written.
    const QJsonObject stored = QJsonDocument::fromJson(readFile(file)).object();
    EXPECT_TRUE(stored.value(QStringLiteral("launchAtLogin")).toBool());
    EXPECT_FALSE(stored.contains(QStringLiteral("maxToken")));
}

TEST(UserDefaults, StoredValueWinsOverRegisteredDefaultAndRemovalRestoresIt)
{
    TempHome home;
    auto& defaults = UserDefaults::standard();
    defaults.registerDefaults({ { QStringLiteral("defaultSource"), QStringLiteral("account") } });
    defaults.set(QStringLiteral("defaultSource"), QStringLiteral("provider"));
    EXPECT_EQ(defaults.string(QStringLiteral("defaultSource")), QStringLiteral("provider"));
    // Takes away the stored "provider" only: the registered "account" shows through again, while
    // hasStoredValue() must not take that default for a stored value.
    defaults.remove(QStringLiteral("defaultSource"));
    EXPECT_EQ(defaults.string(QStringLiteral("defaultSource")), QStringLiteral("account"));
    EXPECT_FALSE(defaults.hasStoredValue(QStringLiteral("defaultSource")));
    // A key that is neither stored nor registered gives an invalid QVariant, not an empty value of
    // some kind.
    EXPECT_FALSE(defaults.object(QStringLiteral("never.set")).isValid());
}

TEST(UserDefaults, ValuesKeepTheirKindAcrossARestart)
{
    TempHome home;
    const QDateTime when
        = QDateTime::fromString(QStringLiteral("2026-03-04T05:06:07.891Z"), Qt::ISODateWithMs);
    const QVariantMap nested { { QStringLiteral("a"), 1 },
        { QStringLiteral("b"), QVariantList { QStringLiteral("x"), 2.5 } } };
    struct Case {
        const char* key;
        QVariant value;
        // The kind expected on reading, which can differ from the one stored: the int 42 comes
        // back as a LongLong and the QStringList as a QVariantList.
        QMetaType::Type kind;
    };
    // Many rows are values whose kind plain JSON would blur: 3.0 could return as an integer and
    // the bytes or the date as text. 9007199254740993 is 2^53 + 1, which a double can't hold; a
    // detour through one would give 9007199254740992. The byte array is given its length, 3,
    // because its leading zero byte would otherwise end it.
    const Case cases[] = {
        { "text", QStringLiteral("héllo 你好"), QMetaType::QString },
        { "textThatLooksLikeANumber", QStringLiteral("42"), QMetaType::QString },
        { "integer", 42, QMetaType::LongLong },
        { "bigInteger", Q_INT64_C(9007199254740993), QMetaType::LongLong },
        { "wholeDouble", 3.0, QMetaType::Double },
        { "double", 0.25, QMetaType::Double },
        { "flag", true, QMetaType::Bool },
        { "list", QVariantList { QStringLiteral("a"), QStringLiteral("b") }, QMetaType::QVariantList },
        { "stringList", QStringList { QStringLiteral("A-1"), QStringLiteral("B-2") },
            QMetaType::QVariantList },
        { "dictionary", nested, QMetaType::QVariantMap },
        { "date", when, QMetaType::QDateTime },
        { "data", QByteArray("\x00\x01\xff", 3), QMetaType::QByteArray },
    };
    for (const Case& c : cases)
        UserDefaults::standard().set(QString::fromLatin1(c.key), c.value);

    // Makes the next standard() read the file, as otherwise the loop below would only see the
    // values held in memory. No flush() comes before it, so the values still pending have to be
    // saved on the way.
    UserDefaults::resetStandardForTesting();
    auto& reread = UserDefaults::standard();
    for (const Case& c : cases) {
        const QVariant value = reread.object(QString::fromLatin1(c.key));
        EXPECT_EQ(value.typeId(), int(c.kind)) << c.key << " came back as " << value.typeName();
        // Lists are compared as string lists because one went in as a QStringList and comes back
        // as a QVariantList. For the map, the 2.5 inside its inner list is found only if both
        // levels survived. The other rows compare directly; QVariant takes int 42 and LongLong 42
        // as equal.
        if (c.kind == QMetaType::QVariantList)
            EXPECT_EQ(value.toStringList(), c.value.toStringList()) << c.key;
        else if (c.kind == QMetaType::QVariantMap)
            EXPECT_EQ(value.toMap().value(QStringLiteral("b")).toList().value(1).toDouble(), 2.5) << c.key;
        else
            EXPECT_EQ(value, c.value) << c.key;
    }
    EXPECT_EQ(reread.stringArray(QStringLiteral("stringList")),
        (QStringList { QStringLiteral("A-1"), QStringLiteral("B-2") }));
    EXPECT_EQ(reread.date(QStringLiteral("date")), when);
}

TEST(UserDefaults, UnreadableFileIsMovedAsideAndSettingsStartEmpty)
{
    TempHome home;
    // configDir() also creates the folder, so the broken file can be planted before the store
    // first looks for it.
    const QString dir = velmora::foundation::Paths::configDir();
    const QString file = dir + QStringLiteral("/defaults.json");
    {
        QFile broken(file);
        ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
        broken.write("{\"maxToken\": 12, truncated");
    }
    auto& defaults = UserDefaults::standard();
    // The legible "maxToken": 12 at the start of the broken text is not salvaged: the file is
    // taken as a whole or not at all.
    EXPECT_FALSE(defaults.hasStoredValue(QStringLiteral("maxToken")));

    const QStringList aside = QDir(dir).entryList({ QStringLiteral("defaults.json.corrupt-*") }, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(readFile(dir + QLatin1Char('/') + aside.first()), QByteArray("{\"maxToken\": 12, truncated"));

    // With the broken file out of the way, a new value is saved under the usual name and outlives
    // a restart.
    defaults.set(QStringLiteral("maxToken"), 100);
    UserDefaults::resetStandardForTesting();
    EXPECT_EQ(UserDefaults::standard().integer(QStringLiteral("maxToken")), 100);
}

// Something that is no regular file where the settings belong (a pipe someone made, a folder made by
// mistake), or a link to one: the start neither waits on it nor replaces it, and the settings live in
// memory for the run, saying why. A linked regular file (settings kept in a dotfiles repository) is
// still read and written where it lies.
TEST(UserDefaults, ASettingsFileThatIsNoRegularFileIsLeftAloneAndNeverWaitedOn)
{
    enum class Kind { Pipe, Folder, LinkToAPipe, LinkToAFile };
    struct Case {
        const char* what;
        Kind kind;
    };
    const Case cases[] = {
        { "a pipe", Kind::Pipe },
        { "a folder", Kind::Folder },
        { "a link to a pipe", Kind::LinkToAPipe },
        { "a link to a regular file", Kind::LinkToAFile },
    };
    for (const Case& c : cases) {
        TempHome home;
        const QString dir = velmora::foundation::Paths::configDir();
        const QString file = dir + QStringLiteral("/defaults.json");
        const QString elsewhere = home.path() + QStringLiteral("/dotfiles/defaults.json");
        ASSERT_TRUE(QDir().mkpath(QFileInfo(elsewhere).path()));
        const bool linked = c.kind == Kind::LinkToAPipe || c.kind == Kind::LinkToAFile;
        // The link is made while its target does not exist yet, which a symbolic link allows; the
        // pipe or the file is then planted at the far end.
        if (linked)
            ASSERT_TRUE(QFile::link(elsewhere, file)) << c.what;
        const QString planted = linked ? elsewhere : file;
        // Should the start open the pipe to read, the pipe lets it go on after a while, so that this
        // fails on unblockedAReader() instead of hanging.
        std::optional<PlantedPipe> pipe;
        if (c.kind == Kind::Pipe || c.kind == Kind::LinkToAPipe) {
            pipe.emplace(planted);
            ASSERT_TRUE(pipe->isMade()) << c.what;
        } else if (c.kind == Kind::Folder) {
            ASSERT_TRUE(QDir().mkpath(planted)) << c.what;
        } else {
            QFile out(planted);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly)) << c.what;
            out.write("{\"maxToken\": 12}");
        }

        ::testing::internal::CaptureStderr();
        // The file is first looked at here, so this call has to stand between the start and the
        // end of the capture for the refusal's message to be caught.
        auto& defaults = UserDefaults::standard();
        const std::string printed = ::testing::internal::GetCapturedStderr();
        if (pipe)
            EXPECT_FALSE(pipe->unblockedAReader()) << c.what << ": the start waited on the pipe";
        defaults.set(QStringLiteral("launchAtLogin"), true);
        defaults.flush();
        EXPECT_TRUE(defaults.boolean(QStringLiteral("launchAtLogin"))) << c.what << ": lives on in memory";
        // Leaving a refused place unwritten is not a failed write; the reason is told by
        // readRefusal() instead.
        EXPECT_FALSE(defaults.writeFailure()) << c.what;

        if (c.kind == Kind::LinkToAFile) {
            EXPECT_FALSE(defaults.readRefusal()) << c.what;
            EXPECT_EQ(defaults.integer(QStringLiteral("maxToken")), 12) << c.what;
            // Saving by renaming a new file over defaults.json would replace the link with a plain
            // file and leave the one in dotfiles as it was.
            EXPECT_TRUE(QFileInfo(file).isSymLink()) << c.what;
            // Searches the raw text, so it depends on the single space the store writes after the
            // colon.
            EXPECT_TRUE(readFile(elsewhere).contains("\"launchAtLogin\": true")) << c.what;
            continue;
        }
        const auto refusal = defaults.readRefusal();
        ASSERT_TRUE(refusal) << c.what;
        EXPECT_TRUE(refusal->notARegularFile) << c.what;
        EXPECT_NE(printed.find("not a regular file"), std::string::npos) << c.what << ": " << printed;
        // Left where and as it was: nothing written over it, nothing moved aside.
        if (pipe)
            EXPECT_TRUE(pipe->isStillAPipe()) << c.what;
        else
            EXPECT_TRUE(QFileInfo(planted).isDir()) << c.what;
        // Holds both ways: a planted link is still a link, and a pipe or folder has not been
        // replaced by one.
        EXPECT_EQ(linked, QFileInfo(file).isSymLink()) << c.what;
        // QDir::System is needed for pipes, which a listing otherwise leaves out, so one that was
        // renamed aside would go unnoticed. The second listing adds QDir::Hidden for names that
        // begin with a dot.
        EXPECT_TRUE(QDir(dir)
                        .entryList({ QStringLiteral("defaults.json.*") }, QDir::AllEntries | QDir::System)
                        .isEmpty())
            << c.what;
        EXPECT_TRUE(QDir(dir)
                        .entryList({ QStringLiteral(".defaults.json*") },
                            QDir::AllEntries | QDir::System | QDir::Hidden)
                        .isEmpty())
            << c.what << ": a temporary file was left";
    }
}

TEST(UserDefaults, ChangeSignalFiresOncePerChange)
{
    TempHome home;
    auto& defaults = UserDefaults::standard();
    QSignalSpy spy(&defaults, &UserDefaults::valueChanged);
    defaults.set(QStringLiteral("k"), 1);
    defaults.set(QStringLiteral("k"), 1); // no change
    defaults.set(QStringLiteral("k"), 2);
    defaults.remove(QStringLiteral("k"));
    defaults.remove(QStringLiteral("k")); // nothing to remove
    defaults.registerDefaults({ { QStringLiteral("k"), 3 } });
    // The three changes are unset to 1, 1 to 2, and 2 to removed. The default registered last
    // makes the key read as 3 but stores nothing, so it gives no signal. The event loop has not
    // run, so on this thread the signals must be emitted within the calls themselves.
    ASSERT_EQ(spy.count(), 3);
    for (const auto& args : spy)
        EXPECT_EQ(args.at(0).toString(), QStringLiteral("k"));
}

TEST(UserDefaults, WritesFromAWorkerThreadAreSignalledOnTheMainThread)
{
    TempHome home;
    auto& defaults = UserDefaults::standard();
    QThread* signalledOn = nullptr;
    // With defaults as the context object, the lambda runs in the thread that object belongs to,
    // whichever thread calls set().
    QObject::connect(&defaults, &UserDefaults::valueChanged, &defaults,
        [&](const QString&) { signalledOn = QThread::currentThread(); });
    QThread* worker = QThread::create([&] {
        for (int i = 0; i < 50; ++i)
            defaults.set(QStringLiteral("counter"), i);
    });
    worker->start();
    worker->wait();
    delete worker;
    // Signals caused by the worker wait in this thread's queue; until events are processed,
    // signalledOn can still be null.
    QCoreApplication::processEvents();
    EXPECT_EQ(signalledOn, QThread::currentThread());
    EXPECT_EQ(defaults.integer(QStringLiteral("counter")), 49);
}

TEST(UserDefaults, FileNestedTooDeeplyIsMovedAsideLikeAnyUnreadableFile)
{
    TempHome home;
    const QString dir = velmora::foundation::Paths::configDir();
    const QString file = dir + QStringLiteral("/defaults.json");
    // The brackets are balanced and the JSON is well formed, so depth alone makes the first file
    // unreadable.
    const int depth = 100'000;
    const QByteArray nested = "{\"k\": " + QByteArray(depth, '[') + QByteArray(depth, ']') + "}";
    // Brackets inside texts are no nesting.
    const QByteArray bracketsInText = "{\"k\": \"" + QByteArray(depth, '[') + "\\\"{\"}";
    for (const bool tooDeep : { true, false }) {
        const QByteArray& contents = tooDeep ? nested : bracketsInText;
        // Dropped before the folder is wiped, so that whatever the previous round's store still
        // writes on its way out can't land on the file planted next.
        UserDefaults::resetStandardForTesting();
        QDir(dir).removeRecursively();
        QDir().mkpath(dir);
        {
            QFile out(file);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(contents);
        }
        ::testing::internal::CaptureStderr();
        auto& defaults = UserDefaults::standard();
        const std::string printed = ::testing::internal::GetCapturedStderr();
        const QStringList aside
            = QDir(dir).entryList({ QStringLiteral("defaults.json.corrupt-*") }, QDir::Files);
        if (tooDeep) {
            EXPECT_FALSE(defaults.hasStoredValue(QStringLiteral("k")));
            ASSERT_EQ(aside.size(), 1);
            EXPECT_EQ(readFile(dir + QLatin1Char('/') + aside.first()), contents);
            EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
        } else {
            // The text is 100,000 brackets, then an escaped quote and a brace, each one character
            // once read: 100,002. A scan that took the escaped quote for the end of the text would
            // wrongly count the brace as nesting.
            EXPECT_EQ(defaults.string(QStringLiteral("k")).size(), depth + 2);
            EXPECT_TRUE(aside.isEmpty());
        }
    }
}

TEST(UserDefaults, FailingWritesAreReportedOnceAndEveryChangeReachesTheFile)
{
    TempHome home;
    // A regular file where the folder should be: no write can succeed, even for root.
    const QString blocker = home.path() + QStringLiteral("/blocker");
    {
        QFile out(blocker);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    }
    {
        UserDefaults failing(blocker + QStringLiteral("/defaults.json"));
        ::testing::internal::CaptureStderr();
        // Each round is a new attempt that fails, but the message belongs to the state of failing
        // and not to the attempt: twenty failed flushes print one line.
        for (int i = 0; i < 20; ++i) {
            failing.set(QStringLiteral("k"), i);
            failing.flush();
        }
        // The capture ends while the store is still alive, so what its destructor might print is
        // not counted.
        const std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
        EXPECT_EQ(failing.integer(QStringLiteral("k")), 19) << "the value lives on in memory";
    }

    // Many changes from several threads: the last value of each key is what the file holds.
    const QString path = home.path() + QStringLiteral("/ok/defaults.json");
    {
        UserDefaults defaults(path);
        std::vector<std::thread> threads;
        // Each thread counts its own key, t0 to t3, up to 200 on the shared store. Were an older
        // state saved after a newer one, the file would end with a number below 200.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&defaults, t] {
                for (int i = 0; i <= 200; ++i)
                    defaults.set(QStringLiteral("t%1").arg(t), i);
            });
        // The threads hold a reference to defaults, so all of them must have ended before the
        // block destroys it.
        for (auto& thread : threads)
            thread.join();
    } // the destructor writes what is pending
    const QJsonObject stored = QJsonDocument::fromJson(readFile(path)).object();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(stored.value(QStringLiteral("t%1").arg(t)).toInt(), 200) << t;
}

TEST(UserDefaults, AFullDiskKeepsTheFileWholeReportsOnceAndTheNextChangeSavesEverything)
{
    TempHome home;
    // Set up at the config folder before the store is first asked for, so that defaults.json is
    // created on the small disk. Where it can't be mounted, the test is skipped.
    SmallFileSystem disk(home.configHome(), 128 * 1024);
    if (!disk.isMounted())
        GTEST_SKIP() << disk.skipReason().toStdString();
    auto& defaults = UserDefaults::standard();
    const QString file = defaults.filePath();
    // What a user would miss: instances, a default model, a hot key.
    QVariantList instances;
    for (int i = 0; i < 20; ++i)
        instances.append(QVariantMap { { QStringLiteral("name"), QStringLiteral("instance %1").arg(i) },
            { QStringLiteral("baseURL"), QStringLiteral("http://127.0.0.1:%1/v1").arg(8000 + i) } });
    defaults.set(QStringLiteral("customInstances"), instances);
    defaults.set(QStringLiteral("defaultModel"), QStringLiteral("instance 3"));
    defaults.flush();
    const QByteArray before = readFile(file);
    // Rules out the empty array readFile() gives on failure; otherwise two failed reads would
    // later pass as an unchanged file.
    ASSERT_GT(before.size(), 1000);
    ASSERT_FALSE(defaults.writeFailure());

    // Attached after the good write, so it counts only the change to failing and the change back.
    QSignalSpy reported(&defaults, &UserDefaults::writeFailureChanged);
    disk.fill();
    ::testing::internal::CaptureStderr();
    // Two changes, each with a flush of its own that fails: the single line on stderr and the
    // single report must cover both.
    defaults.set(QStringLiteral("launchAtLogin"), true);
    defaults.flush();
    defaults.set(QStringLiteral("hotKey"), QStringLiteral("Alt+Space"));
    defaults.flush();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    const QByteArray after = readFile(file);
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not both whole
    // files.
    EXPECT_TRUE(after == before) << "a failed write must leave the previous file whole: " << after.size()
                                 << " bytes instead of " << before.size();
    const auto failure = defaults.writeFailure();
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->isDiskFull()) << failure->description().toStdString();
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_NE(printed.find("No space left on device"), std::string::npos) << printed;
    // The state and the printed line are there as soon as flush() returns, but the signal may come
    // through the event loop and is waited for.
    ASSERT_TRUE(waitFor([&] { return reported.count() >= 1; }));
    EXPECT_TRUE(defaults.boolean(QStringLiteral("launchAtLogin"))) << "the change lives on in memory";

    // Space again: the next change writes every change, the earlier ones included.
    disk.free();
    defaults.set(QStringLiteral("maxToken"), 2048);
    defaults.flush();
    EXPECT_FALSE(defaults.writeFailure());
    ASSERT_TRUE(waitFor([&] { return reported.count() >= 2; }));
    // Waiting for at least two and then asking for exactly two shows up a surplus: a report for
    // each failed flush would make it three.
    EXPECT_EQ(reported.count(), 2) << "one report for the failure, one for its end";
    const QJsonObject stored = QJsonDocument::fromJson(readFile(file)).object();
    EXPECT_TRUE(stored.value(QStringLiteral("launchAtLogin")).toBool());
    EXPECT_EQ(stored.value(QStringLiteral("hotKey")).toString(), QStringLiteral("Alt+Space"));
    EXPECT_EQ(stored.value(QStringLiteral("maxToken")).toInt(), 2048);
    EXPECT_EQ(stored.value(QStringLiteral("customInstances")).toArray().size(), 20);
    // QDir::Hidden is needed here because a leftover whose name begins with a dot would otherwise
    // be missing from the list.
    EXPECT_EQ(QDir(QFileInfo(file).path()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("defaults.json") })
        << "no temporary file is left behind";
}
