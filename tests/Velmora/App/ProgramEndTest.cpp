#include "Platform/Foundation/Worker.h"
#include "Velmora/Storage/Persistence.h"

#include "tests/fakes/FakeChatCompletionsServer.h"
#include "tests/fakes/SessionBus.h"
#include "tests/support/DataFileAlone.h"
#include "tests/support/FileLocks.h"
#include "tests/support/OtherProgram.h"
#include "tests/support/SmallFileSystem.h"
#include "tests/support/StoredExchanges.h"
#include "tests/support/TempHome.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <vector>

using namespace velmora;

namespace {

using test::exchangesInFile;

// The probe, started on the fake server's URL with a mode, and what it printed so far.
class Probe {
public:
    Probe(const QString& baseURL, const QString& mode,
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        m_process.setProcessEnvironment(environment);
        m_process.start(QStringLiteral(VELMORA_PROGRAM_END_PROBE), { baseURL, mode });
    }
    ~Probe()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(30000);
        }
    }

    bool started() { return m_process.waitForStarted(30000); }
    pid_t pid() const { return pid_t(m_process.processId()); }
    // Until the probe prints `line` (true) or ends first.
    bool waitForLine(const QByteArray& line) { return waitForText(line + '\n'); }
    bool waitForText(const QByteArray& text)
    {
        (void)QTest::qWaitFor([&] { return read().contains(text) || !running(); }, 60000);
        return read().contains(text);
    }
    // Until the signals sent to the probe are no longer pending: taken by one of its threads, or
    // the probe has ended.
    bool waitUntilDelivered()
    {
        return QTest::qWaitFor([&] { return !running() || !signalsPending(); }, 60000);
    }
    bool waitForEnd()
    {
        const bool ended = QTest::qWaitFor([&] { return !running(); }, 60000);
        read();
        return ended;
    }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    QProcess& process() { return m_process; }
    const QByteArray& output() const { return m_output; }
    const QByteArray& errors() const { return m_errors; }

private:
    // Both channels, so that neither fills its pipe and stalls the probe.
    const QByteArray& read()
    {
        m_output += m_process.readAllStandardOutput();
        m_errors += m_process.readAllStandardError();
        return m_output;
    }
    bool signalsPending() const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid()));
        if (!status.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("ShdPnd:"))
                return line.mid(7).trimmed().toULongLong(nullptr, 16) != 0;
        }
        return false;
    }

    QProcess m_process;
    QByteArray m_output;
    QByteArray m_errors;
};

// An answer over the length that is written on a worker.
QStringList longAnswerPieces()
{
    QStringList pieces;
    for (int i = 0; i < 24; ++i)
        pieces << QStringLiteral("piece %1 of a long answer ").arg(i, 2).repeated(65536 / 26 + 1);
    return pieces;
}

// An answer long enough that, once written, the log holds more pages than SQLite lets it before folding
// them into the data file (6 MB).
QStringList veryLongAnswerPieces()
{
    QStringList pieces;
    for (int i = 0; i < 96; ++i)
        pieces << QStringLiteral("piece %1 of a very long answer ").arg(i, 2).repeated(65536 / 31 + 1);
    return pieces;
}

// An answer that streams for twenty seconds, a word every 200 ms: still streaming when the test ends
// the program.
test::FakeChatCompletionsServer::Script slowAnswer()
{
    QStringList pieces { QStringLiteral("first ") };
    for (int i = 0; i < 100; ++i)
        pieces << QStringLiteral("more ");
    return test::FakeChatCompletionsServer::eventStream(pieces, 200);
}

} // namespace

// A logout, `systemctl --user stop`, `kill` or Ctrl+C in the terminal while an answer arrives: the
// program ends as its Quit ends it, and the question stays in the store file with what arrived of its
// answer and why that is incomplete.
TEST(ProgramEndTest, ATerminationSignalEndsTheProgramAsQuitDoesAndKeepsTheAnswerArriving)
{
    struct Case {
        const char* name;
        int signal;
    };
    const Case cases[] = { { "SIGTERM", SIGTERM }, { "SIGINT", SIGINT }, { "SIGHUP", SIGHUP } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        test::FakeChatCompletionsServer server;
        server.setScript(slowAnswer());
        QProcess probe;
        probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        probe.start(QStringLiteral(VELMORA_PROGRAM_END_PROBE), { server.baseURL() });
        ASSERT_TRUE(probe.waitForStarted(30000));
        QByteArray output;
        const bool streaming = QTest::qWaitFor(
            [&] {
                output += probe.readAllStandardOutput();
                return output.contains("streaming\n") || probe.state() == QProcess::NotRunning;
            },
            60000);
        ASSERT_TRUE(streaming && output.contains("streaming\n")) << output.toStdString();

        ::kill(pid_t(probe.processId()), c.signal);
        const bool ended = QTest::qWaitFor([&] { return probe.state() == QProcess::NotRunning; }, 60000);
        if (!ended)
            probe.kill();
        output += probe.readAllStandardOutput();
        ASSERT_TRUE(ended) << "still running after the signal";
        EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit) << "ended by the signal itself";
        EXPECT_EQ(probe.exitCode(), 0);
        EXPECT_TRUE(output.contains("ended 0")) << output.toStdString();
        // A network thread still reading the answer while the application object goes races it (a crash
        // at exit, now and then).
        EXPECT_TRUE(output.contains("network threads 0\n")) << output.toStdString();

        const auto stored = exchangesInFile(storage::storeFilePath());
        ASSERT_EQ(stored.size(), 1u) << "the question in flight is in the store file";
        EXPECT_EQ(stored[0].prompt, QStringLiteral("Tell me"));
        EXPECT_TRUE(stored[0].response.startsWith(QStringLiteral("first ")))
            << stored[0].response.toStdString();
        EXPECT_EQ(stored[0].failure.value_or(QString()), QStringLiteral("Cut by the end of the program"));
    }
}

// The program ends while a long answer, whole, is on a worker on its way to the store, and the worker
// cannot write it: the end waits for the worker and stores the answer on the main thread, rather than
// lose it with the event loop that would have done so; when the disk is full there too, the program
// says that it could not save it, as at any quit with changes held back.
TEST(ProgramEndTest, ALongAnswerTheWorkerCouldNotWriteAtTheEndIsStoredOnTheMainThreadOrSaidUnsaved)
{
    // Over the length that is written on a worker.
    QStringList pieces;
    for (int i = 0; i < 24; ++i)
        pieces << QStringLiteral("piece %1 of a long answer ").arg(i, 2).repeated(65536 / 26 + 1);
    const QString answer = pieces.join(QString());
    for (const bool diskFull : { false, true }) {
        SCOPED_TRACE(diskFull ? "the disk is full" : "the main thread can write");
        test::TempHome home;
        std::unique_ptr<test::SmallFileSystem> disk;
        if (diskFull) {
            disk = std::make_unique<test::SmallFileSystem>(
                home.dataHome() + QStringLiteral("/velmora"), 16 << 20);
            if (!disk->isMounted())
                GTEST_SKIP() << disk->skipReason().toStdString();
        }
        test::FakeChatCompletionsServer server;
        server.setScript(test::FakeChatCompletionsServer::eventStream(pieces));
        QProcess probe;
        probe.start(
            QStringLiteral(VELMORA_PROGRAM_END_PROBE), { server.baseURL(), QStringLiteral("worker-fails") });
        ASSERT_TRUE(probe.waitForStarted(30000));
        QByteArray output;
        const bool storing = QTest::qWaitFor(
            [&] {
                output += probe.readAllStandardOutput();
                return output.contains("storing\n") || probe.state() == QProcess::NotRunning;
            },
            60000);
        ASSERT_TRUE(storing && output.contains("storing\n")) << output.left(2000).toStdString();
        if (disk)
            disk->fill();

        ::kill(pid_t(probe.processId()), SIGTERM);
        const bool ended = QTest::qWaitFor([&] { return probe.state() == QProcess::NotRunning; }, 60000);
        if (!ended)
            probe.kill();
        ASSERT_TRUE(ended) << "still running after the signal";
        EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
        // Whoever waits for the process hears whether everything was kept.
        EXPECT_EQ(probe.exitCode(), diskFull ? 1 : 0);
        const QByteArray errors = probe.readAllStandardError();

        if (disk)
            disk->free();
        const auto stored = exchangesInFile(storage::storeFilePath());
        if (diskFull) {
            EXPECT_TRUE(stored.empty());
            EXPECT_TRUE(errors.contains("could not be written to the data file")) << errors.toStdString();
            EXPECT_TRUE(errors.contains("the exchange with “Helper” from")) << errors.toStdString();
            EXPECT_FALSE(errors.contains("Retry")) << "there is no dialog to choose in";
            continue;
        }
        ASSERT_EQ(stored.size(), 1u) << "the long answer is in the store file";
        EXPECT_EQ(stored[0].prompt, QStringLiteral("Tell me"));
        EXPECT_EQ(stored[0].response.size(), answer.size());
        EXPECT_TRUE(stored[0].response == answer);
        EXPECT_FALSE(stored[0].failure) << "it was whole";
    }
}

// A terminal that closes sends SIGHUP more than once, a logout SIGTERM and SIGHUP, a user repeats
// `kill`: while the program's end keeps a long answer (its write held until the further signals have
// been taken), none of them cuts it short, and the answer is in the store file, whole.
TEST(ProgramEndTest, FurtherTerminationSignalsDuringTheEndDoNotCutItShort)
{
    struct Case {
        const char* name;
        int first;
        std::vector<int> further;
    };
    const Case cases[] = {
        { "kill repeated", SIGTERM, { SIGTERM, SIGTERM } },
        { "a logout", SIGTERM, { SIGHUP } },
        { "a terminal closing", SIGHUP, { SIGHUP, SIGHUP } },
        { "Ctrl+C, then a logout", SIGINT, { SIGTERM, SIGHUP } },
    };
    const QStringList pieces = longAnswerPieces();
    const QString answer = pieces.join(QString());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        test::FakeChatCompletionsServer server;
        server.setScript(test::FakeChatCompletionsServer::eventStream(pieces));
        Probe probe(server.baseURL(), QStringLiteral("held-write"));
        ASSERT_TRUE(probe.started());
        ASSERT_TRUE(probe.waitForLine("storing")) << probe.output().left(2000).toStdString();

        ::kill(probe.pid(), c.first);
        ASSERT_TRUE(probe.waitForLine("ending")) << "the end did not begin";
        for (const int signal : c.further)
            ::kill(probe.pid(), signal);
        ASSERT_TRUE(probe.waitUntilDelivered());
        probe.process().write("go\n");

        ASSERT_TRUE(probe.waitForEnd()) << "still running after the signals";
        EXPECT_EQ(probe.process().exitStatus(), QProcess::NormalExit) << "ended by a further signal";
        EXPECT_EQ(probe.process().exitCode(), 0) << probe.errors().toStdString();
        EXPECT_TRUE(probe.output().contains("ended 0")) << probe.output().right(2000).toStdString();
        const auto stored = exchangesInFile(storage::storeFilePath());
        ASSERT_EQ(stored.size(), 1u) << "the question and its answer were lost";
        EXPECT_EQ(stored[0].prompt, QStringLiteral("Tell me"));
        EXPECT_TRUE(stored[0].response == answer);
        EXPECT_FALSE(stored[0].failure);
    }
}

// Another program holds the data file's write lock as a signal ends the program (the user's sqlite3 in
// a transaction): the end does not give up on the question in flight. It keeps trying within its bound,
// and the question is written as soon as that program lets go; should it never, the end says on stderr
// why and exactly what was not written, and the process ends with a failure status.
TEST(ProgramEndTest, AnotherProgramHoldingTheDataFileIsWaitedForWithinTheEndsBound)
{
    for (const bool letsGo : { true, false }) {
        SCOPED_TRACE(letsGo ? "the other program lets go" : "it holds on");
        test::TempHome home;
        test::FakeChatCompletionsServer server;
        server.setScript(slowAnswer());
        Probe probe(server.baseURL(), QStringLiteral("held-by-another"));
        ASSERT_TRUE(probe.started());
        ASSERT_TRUE(probe.waitForLine("streaming")) << probe.output().left(2000).toStdString();
        auto other = std::make_unique<test::OtherProgram>(
            storage::storeFilePath(), test::OtherProgram::Holds::Writes);
        ASSERT_TRUE(other->holds()) << other->error().toStdString();

        ::kill(probe.pid(), SIGTERM);
        if (letsGo) {
            ASSERT_TRUE(probe.waitForText("waiting up to")) << probe.output().right(2000).toStdString();
            other.reset();
        }
        ASSERT_TRUE(probe.waitForEnd()) << "still running after the signal";
        other.reset();
        EXPECT_EQ(probe.process().exitStatus(), QProcess::NormalExit);
        const QString errors = QString::fromLocal8Bit(probe.errors());
        const auto stored = exchangesInFile(storage::storeFilePath());
        if (letsGo) {
            EXPECT_EQ(probe.process().exitCode(), 0) << errors.toStdString();
            ASSERT_EQ(stored.size(), 1u) << "the question in flight is in the store file";
            EXPECT_EQ(stored[0].prompt, QStringLiteral("Tell me"));
            EXPECT_TRUE(stored[0].response.startsWith(QStringLiteral("first ")));
            EXPECT_EQ(stored[0].failure.value_or(QString()), QStringLiteral("Cut by the end of the program"));
            continue;
        }
        EXPECT_EQ(probe.process().exitCode(), 1) << errors.toStdString();
        EXPECT_TRUE(errors.contains(QStringLiteral("Another program is using Velmora's data file")))
            << errors.toStdString();
        EXPECT_TRUE(errors.contains(QStringLiteral("the exchange with “Helper” from")))
            << errors.toStdString();
        EXPECT_FALSE(errors.contains(QStringLiteral("Retry"))) << "there is no dialog to choose in";
        EXPECT_FALSE(errors.contains(QStringLiteral("free some space"), Qt::CaseInsensitive));
        EXPECT_TRUE(stored.empty());
    }
}

// A long answer still being written as the program ends, on a disk so slow that the write outlasts
// the end's bound: the write goes on page after page, so the bound lets it finish and the answer is in
// the store file, whole. The end is still cut at its limit, however it progresses.
TEST(ProgramEndTest, AWriteThatProgressesOnASlowDiskIsNotCutByTheEndsBound)
{
    const QStringList pieces = longAnswerPieces();
    const QString answer = pieces.join(QString());
    for (const char* mode : { "slow-disk", "slow-disk-limited" }) {
        SCOPED_TRACE(mode);
        const bool limited = QByteArray(mode) == "slow-disk-limited";
        test::TempHome home;
        test::FakeChatCompletionsServer server;
        server.setScript(test::FakeChatCompletionsServer::eventStream(pieces));
        Probe probe(server.baseURL(), QString::fromLatin1(mode));
        ASSERT_TRUE(probe.started());
        ASSERT_TRUE(probe.waitForLine("storing")) << probe.output().left(2000).toStdString();
        ::kill(probe.pid(), SIGTERM);
        ASSERT_TRUE(probe.waitForEnd()) << "still running after the signal";
        EXPECT_EQ(probe.process().exitStatus(), QProcess::NormalExit);
        const auto stored = exchangesInFile(storage::storeFilePath());
        if (limited) {
            EXPECT_EQ(probe.process().exitCode(), 1);
            EXPECT_TRUE(probe.errors().contains("did not finish within 4 s")) << probe.errors().toStdString();
            EXPECT_TRUE(stored.empty());
            continue;
        }
        EXPECT_EQ(probe.process().exitCode(), 0) << probe.errors().toStdString();
        EXPECT_TRUE(probe.output().contains("ended 0")) << probe.output().right(2000).toStdString();
        ASSERT_EQ(stored.size(), 1u) << "the long answer was rolled back, question included";
        EXPECT_EQ(stored[0].prompt, QStringLiteral("Tell me"));
        EXPECT_TRUE(stored[0].response == answer);
    }
}

// Users copy, back up and move the data file alone. An answer long enough that, once written, the log
// holds more pages than SQLite lets it before folding them into the data file, and the program ends
// while it is written, or while that fold runs: once its writes are done, the end folds the log into the
// data file and empties it, so that the data file copied alone holds the bot and its exchange. On a disk
// too slow to fold it within the end's fold budget, the end stops the fold when the budget is spent: it
// ends with status 0, saying nothing lost (the log belongs to the data file and holds the rest), and the
// next start folds it, though it only reads, and empties the log.
TEST(ProgramEndTest, TheEndFoldsTheLogSoThatTheDataFileAloneHoldsEverything)
{
    const QStringList pieces = veryLongAnswerPieces();
    const QString answer = pieces.join(QString());
    struct Case {
        const char* name;
        const char* mode;
        const char* ready; // the probe's line once the program may be ended
        bool deferred; // the disk is too slow to fold the log within the end's budget
    };
    const Case cases[] = {
        { "the end begins before the write", "held-until-end", "storing", false },
        { "the end begins while the log is folded", "folding", "folding", false },
        { "every page takes 5 ms from the end on", "slow-fold", "storing", true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        test::FakeChatCompletionsServer server;
        server.setScript(test::FakeChatCompletionsServer::eventStream(pieces));
        Probe probe(server.baseURL(), QString::fromLatin1(c.mode));
        ASSERT_TRUE(probe.started());
        ASSERT_TRUE(probe.waitForLine(c.ready)) << probe.output().left(2000).toStdString();
        ::kill(probe.pid(), SIGTERM);
        ASSERT_TRUE(probe.waitForEnd()) << "still running after the signal";
        EXPECT_EQ(probe.process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(probe.process().exitCode(), 0) << probe.errors().toStdString();
        // Printed once the end returned: the end's own bound did not cut it.
        EXPECT_TRUE(probe.output().contains("ended 0")) << probe.output().right(2000).toStdString();
        EXPECT_FALSE(probe.errors().contains("velmora:"))
            << "said something lost: " << probe.errors().toStdString();

        const QString path = storage::storeFilePath();
        EXPECT_EQ(test::integrityOf(path).toStdString(), "ok") << "the data file with its log";
        QTemporaryDir folder;
        QString alone = test::copyDataFileAlone(path, folder.path());
        if (c.deferred) {
            EXPECT_TRUE(probe.output().contains("[STORE]") && probe.output().contains("the next start folds"))
                << probe.output().right(2000).toStdString();
            // The next start, which only reads.
            storage::resetSharedPersistenceForTesting();
            (void)storage::sharedPersistentContainer();
            foundation::waitForWorkersForTesting();
            alone = test::copyDataFileAlone(path, folder.path());
        }
        EXPECT_EQ(test::integrityOf(alone).toStdString(), "ok") << "the data file alone is damaged";
        EXPECT_EQ(test::rowsInFile(alone, "GPTConversation"), 1) << "the data file alone lacks the bot";
        const auto inFileAlone = exchangesInFile(alone);
        EXPECT_EQ(inFileAlone.size(), 1u) << "the data file alone lacks the exchange";
        EXPECT_TRUE(inFileAlone.size() != 1 || inFileAlone[0].response == answer);
        EXPECT_LE(test::logSize(path), 4 << 20);
        storage::resetSharedPersistenceForTesting();

        const auto stored = exchangesInFile(path);
        ASSERT_EQ(stored.size(), 1u) << "the answer was lost";
        EXPECT_EQ(stored[0].prompt, QStringLiteral("Tell me"));
        EXPECT_TRUE(stored[0].response == answer);
        EXPECT_FALSE(stored[0].failure);
    }
}

// A start that only reads finds a long log the last run left, and folds it on a disk so slow that the
// fold would take minutes: each page takes 200 ms, or a sync of the log or of the data file never ends
// (writes land in the cache at once and a sync flushes them, as on a USB stick). The user quits meanwhile:
// the end waits for that fold no longer than its fold budget, wherever the fold is, and ends with status
// 0, nothing lost and nothing said lost; what it says of the data file is true of the data file as a
// whole, whichever fold got how far. The next start folds the rest.
TEST(ProgramEndTest, AQuitDoesNotWaitForTheStartsFoldOfALongLog)
{
    struct Case {
        const char* name;
        const char* mode;
        const char* saidOfTheDataFile;
        int botsAlone; // in the data file copied alone right after the quit; -1: it needs its log
    };
    const Case cases[] = {
        { "every page takes 200 ms", "slow-start-fold",
            "the data file needs the log beside it until the next start folds it", -1 },
        // Nothing of this run got through the log: the last run left it, and may have cut a fold short.
        { "a sync of the log never ends", "slow-start-log-sync", "the data file may need the log beside it",
            0 },
        // Every page is copied: only the data file's sync is left.
        { "a sync of the data file never ends", "slow-start-data-file-sync",
            "the data file alone holds everything", 1 },
    };
    // Pages the start's fold may still write once the end has begun, at 200 ms each, within the end's fold
    // budget: a few seconds, never the end's whole bound.
    constexpr std::chrono::milliseconds kAFewSeconds = std::chrono::seconds(5);
    const int pagesWithinTheBudget
        = int(std::min<std::chrono::milliseconds>(store::kFoldBudgetAtEnd, kAFewSeconds).count() / 200) + 2;
    // The rest of such an end (nothing to write, no worker's job to finish, the process's own end) takes
    // moments; the margin is a busy machine's.
    const std::chrono::milliseconds endWithinTheBudget
        = std::min<std::chrono::milliseconds>(store::kFoldBudgetAtEnd, kAFewSeconds)
        + std::chrono::seconds(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        const QString path = storage::storeFilePath();
        (void)storage::sharedPersistentContainer();
        storage::resetSharedPersistenceForTesting();
        {
            // The last run's answer, left in the log.
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
            sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            const QByteArray sql
                = "PRAGMA wal_autocheckpoint = 0; INSERT INTO GPTConversation (name_, prompt_) "
                  "VALUES ('kept', '"
                + QByteArray("a long prompt ").repeated(6 * 1024 * 1024 / 14) + "')";
            ASSERT_EQ(sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK)
                << sqlite3_errmsg(db);
            sqlite3_close(db);
        }
        ASSERT_GT(test::logSize(path), 6 << 20);
        Probe probe(QStringLiteral("http://127.0.0.1:9"), QString::fromLatin1(c.mode));
        ASSERT_TRUE(probe.started());
        ASSERT_TRUE(probe.waitForLine("folding")) << probe.output().left(2000).toStdString();
        QElapsedTimer quitting;
        quitting.start();
        ::kill(probe.pid(), SIGTERM);
        ASSERT_TRUE(probe.waitForEnd()) << "the end waits for the whole fold";
        const qint64 quitMs = quitting.elapsed();
        EXPECT_EQ(probe.process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(probe.process().exitCode(), 0) << probe.errors().toStdString();
        EXPECT_TRUE(probe.output().contains("ended 0")) << probe.output().right(2000).toStdString();
        EXPECT_FALSE(probe.errors().contains("velmora:"))
            << "said something lost: " << probe.errors().toStdString();
        const qsizetype pages = probe.output().indexOf("pages after the end began ");
        ASSERT_GE(pages, 0) << probe.output().right(2000).toStdString();
        EXPECT_LE(probe.output().mid(pages + 26).split('\n').value(0).toInt(), pagesWithinTheBudget)
            << "the end let the fold go on past its budget";
        // A fold in a sync writes no page: how long the process took to end is what shows whether anything
        // of the end (the end's own fold, the store closing as the process ends) waited for the fold past
        // its budget.
        EXPECT_LE(quitMs, endWithinTheBudget.count())
            << "the process ended " << quitMs
            << " ms after the signal: it waited for the fold past its budget";
        EXPECT_TRUE(probe.output().contains("[STORE] ") && probe.output().contains(c.saidOfTheDataFile))
            << probe.output().right(2000).toStdString();
        EXPECT_EQ(test::integrityOf(path).toStdString(), "ok") << "the data file with its log";
        QTemporaryDir folder;
        if (c.botsAlone >= 0) {
            const QString alone = test::copyDataFileAlone(path, folder.path());
            EXPECT_EQ(test::integrityOf(alone).toStdString(), "ok")
                << "said whole, but the data file alone is not";
            EXPECT_EQ(test::rowsInFile(alone, "GPTConversation"), c.botsAlone);
        }

        (void)storage::sharedPersistentContainer();
        foundation::waitForWorkersForTesting();
        EXPECT_EQ(test::rowsInFile(test::copyDataFileAlone(path, folder.path()), "GPTConversation"), 1)
            << "the next start did not fold the rest";
        EXPECT_LE(test::logSize(path), 4 << 20);
        storage::resetSharedPersistenceForTesting();
    }
}

// A start that only reads a session holding a long answer: the chat reads it as its history on a worker,
// from a disk so slow that the read would take most of a minute. The user quits meanwhile: that read only
// serves the screen, and the end neither waits for it nor counts what it read; the program ends at once
// with status 0, the read still under way.
TEST(ProgramEndTest, AQuitSoonAfterAStartDoesNotWaitForItsReadOfALongAnswer)
{
    test::TempHome home;
    Probe probe(QStringLiteral("http://127.0.0.1:9"), QStringLiteral("slow-history"));
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(probe.waitForLine("reading")) << probe.output().left(2000).toStdString();
    ::kill(probe.pid(), SIGTERM);
    ASSERT_TRUE(probe.waitForEnd()) << "the end waits for the whole read";
    EXPECT_EQ(probe.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.process().exitCode(), 0) << probe.errors().toStdString();
    EXPECT_TRUE(probe.output().contains("ended 0")) << probe.output().right(2000).toStdString();
    const qsizetype at = probe.output().indexOf("pages read ");
    ASSERT_GE(at, 0) << probe.output().right(2000).toStdString();
    const int pages = probe.output().mid(at + 11).split('\n').first().toInt();
    // The answer takes some 2,050 pages of the data file.
    EXPECT_LT(pages, 2000) << "the end waited for the read of the whole answer (" << pages << " pages)";
}

// Another program reads the store over and over (a backup, the sqlite3 shell; a second start of the
// program reads it the same way before it knows it is not the instance) while a long answer streams in,
// is stored and has the log folded. The program keeps its locks on the log's index all along, so the
// other program never takes itself for the first and rebuilds that index under it: the program goes on
// running, and the answer is stored.
TEST(ProgramEndTest, AnotherProgramReadingTheStoreWhileAnAnswerIsStoredAndFoldedHarmsNothing)
{
    const QString shell = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (shell.isEmpty())
        GTEST_SKIP() << "no sqlite3 shell (Debian's sqlite3) to stand for another program";
    const QStringList pieces = veryLongAnswerPieces();
    const QString answer = pieces.join(QString());
    test::TempHome home;
    test::FakeChatCompletionsServer server;
    server.setScript(test::FakeChatCompletionsServer::eventStream(pieces, 2));
    Probe probe(server.baseURL(), QStringLiteral("plain"));
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(probe.waitForLine("streaming")) << probe.output().left(2000).toStdString();
    const QString path = storage::storeFilePath();
    EXPECT_TRUE(test::holdsLockOn(probe.pid(), path + QStringLiteral("-shm")))
        << "the program let go of its lock on the log's index after its start";

    // Until another program reads the answer in the store, and as long again while its log is folded.
    // The fake server streams from this thread's event loop, which runs while each reading is waited for.
    QString counted;
    int readings = 0;
    int afterwards = -1;
    QElapsedTimer waited;
    waited.start();
    while (probe.running() && waited.elapsed() < 60000 && afterwards != 0) {
        QProcess other;
        other.start(shell, { path, QStringLiteral("SELECT count(*) FROM GPTAnswer") });
        ASSERT_TRUE(QTest::qWaitFor([&] { return other.state() == QProcess::NotRunning; }, 30000));
        EXPECT_EQ(other.exitCode(), 0) << other.readAllStandardError().toStdString();
        counted = QString::fromUtf8(other.readAllStandardOutput()).trimmed();
        ++readings;
        if (afterwards > 0)
            --afterwards;
        else if (afterwards < 0 && counted == QStringLiteral("1"))
            afterwards = readings;
    }
    if (!probe.running()) {
        probe.waitForEnd();
        const qsizetype error = std::max<qsizetype>(probe.errors().indexOf("ERROR"), 0);
        FAIL() << "the program ended while another program read the store, status "
               << probe.process().exitCode() << ": " << probe.errors().mid(error, 600).toStdString();
    }
    EXPECT_EQ(counted, QStringLiteral("1")) << readings << " readings";
    EXPECT_TRUE(test::holdsLockOn(probe.pid(), path + QStringLiteral("-shm")))
        << "the program let go of its lock on the log's index after the answer's fold";
    ::kill(probe.pid(), SIGTERM);
    ASSERT_TRUE(probe.waitForEnd());
    EXPECT_EQ(probe.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.process().exitCode(), 0) << probe.errors().toStdString();
    const auto stored = exchangesInFile(path);
    ASSERT_EQ(stored.size(), 1u) << "the answer was lost";
    EXPECT_TRUE(stored[0].response == answer);
}

// A logout or `kill` while the start still shows that another program holds the data file: nobody may
// be there to answer the report, and the program ends as its Quit would, at once, not when the end's
// bound runs out.
TEST(ProgramEndTest, ATerminationSignalWhileTheStoreIsReportedInUseEndsTheProgram)
{
    test::TempHome home;
    storage::resetSharedPersistenceForTesting();
    storage::sharedPersistentContainer();
    storage::resetSharedPersistenceForTesting();
    test::OtherProgram other(storage::storeFilePath(), test::OtherProgram::Holds::Everything);
    ASSERT_TRUE(other.holds()) << other.error().toStdString();
    Probe probe(QStringLiteral("http://127.0.0.1:9"), QStringLiteral("store-in-use"));
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(probe.waitForLine("report")) << probe.errors().right(2000).toStdString();
    ::kill(probe.pid(), SIGTERM);
    ASSERT_TRUE(probe.waitForEnd());
    EXPECT_EQ(probe.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.process().exitCode(), EXIT_FAILURE);
    EXPECT_TRUE(probe.errors().contains("Another program is using Velmora's data file"))
        << probe.errors().toStdString();
    EXPECT_FALSE(probe.errors().contains("cut short")) << probe.errors().toStdString();
    EXPECT_FALSE(probe.output().contains("opened"));
}

// The session bus stops answering after the program took its name there (a frozen or swapped-out
// daemon): the program still ends at once when its end's work is done, and with a status that says
// everything was kept. Letting the name go waits for no answer, and nothing after the end's work
// can have the process cut short.
TEST(ProgramEndTest, ABusThatStoppedAnsweringDoesNotHoldTheEnd)
{
    test::TempHome home;
    VELMORA_REQUIRE_SESSION_BUS(bus);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    Probe probe(QStringLiteral("http://127.0.0.1:9"), QStringLiteral("frozen-bus"), environment);
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(probe.waitForLine("on the bus"))
        << probe.output().toStdString() << probe.errors().toStdString();
    bus.freeze();
    ::kill(probe.pid(), SIGTERM);
    ASSERT_TRUE(probe.waitForLine("ended 0")) << probe.errors().toStdString();
    QElapsedTimer afterTheEnd;
    afterTheEnd.start();
    ASSERT_TRUE(probe.waitForEnd());
    // A call that waits for the frozen bus returns only with Qt's reply time-out, 25 s.
    EXPECT_LT(afterTheEnd.elapsed(), 15000) << "the end waited for the bus";
    EXPECT_EQ(probe.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.process().exitCode(), 0) << probe.errors().toStdString();
    EXPECT_TRUE(probe.output().contains("service gone\n")) << probe.output().toStdString();
    EXPECT_FALSE(probe.errors().contains("cut short")) << probe.errors().toStdString();
}

// Ctrl+C pressed again while the end runs: a person insists, and the process ends at once, saying so.
TEST(ProgramEndTest, ASecondInterruptEndsTheProcessAtOnce)
{
    test::TempHome home;
    test::FakeChatCompletionsServer server;
    server.setScript(test::FakeChatCompletionsServer::eventStream(longAnswerPieces()));
    Probe probe(server.baseURL(), QStringLiteral("held-write"));
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(probe.waitForLine("storing"));
    ::kill(probe.pid(), SIGINT);
    ASSERT_TRUE(probe.waitForLine("ending"));
    // The held write is never let go: only the second interrupt can end the process.
    ::kill(probe.pid(), SIGINT);
    ASSERT_TRUE(probe.waitForEnd()) << "the end went on after a second Ctrl+C";
    EXPECT_EQ(probe.process().exitStatus(), QProcess::CrashExit) << "ended by the interrupt itself";
    EXPECT_TRUE(probe.errors().contains("Interrupted again")) << probe.errors().toStdString();
    EXPECT_FALSE(probe.output().contains("ended ")) << probe.output().right(2000).toStdString();
}

// An end that hangs (a store write that never returns, as on a disk that stopped answering) still
// ends the process, within the end's bound, saying on stderr what it could not keep.
TEST(ProgramEndTest, AnEndThatHangsEndsWithinItsBoundSayingWhatItCouldNotKeep)
{
    test::TempHome home;
    test::FakeChatCompletionsServer server;
    server.setScript(test::FakeChatCompletionsServer::eventStream(longAnswerPieces()));
    Probe probe(server.baseURL(), QStringLiteral("held-write-bounded"));
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(probe.waitForLine("storing"));
    ::kill(probe.pid(), SIGTERM);
    ASSERT_TRUE(probe.waitForEnd()) << "the hanging end never ended";
    EXPECT_EQ(probe.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.process().exitCode(), 1);
    EXPECT_TRUE(probe.errors().contains("made no progress for 2 s")) << probe.errors().toStdString();
    EXPECT_TRUE(probe.errors().contains("Not kept: the exchanges being written to the data file"))
        << probe.errors().toStdString();
    EXPECT_FALSE(probe.output().contains("ended ")) << probe.output().right(2000).toStdString();
}

// The program ends while the send still waits for its key behind the keyring's unlock prompt: the
// question never reached the server, and the store file says it was not sent.
TEST(ProgramEndTest, AQuestionThatNeverWentOutIsKeptAsNotSent)
{
    test::TempHome home;
    test::FakeChatCompletionsServer server;
    server.setScript(test::FakeChatCompletionsServer::eventStream({ QStringLiteral("never") }));
    Probe probe(server.baseURL(), QStringLiteral("key-waits"));
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(probe.waitForLine("waiting for the key")) << probe.output().left(2000).toStdString();
    ::kill(probe.pid(), SIGTERM);
    ASSERT_TRUE(probe.waitForEnd());
    EXPECT_EQ(probe.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.process().exitCode(), 0) << probe.errors().toStdString();
    EXPECT_TRUE(server.requests().isEmpty());
    const auto stored = exchangesInFile(storage::storeFilePath());
    ASSERT_EQ(stored.size(), 1u) << "the question was not kept";
    EXPECT_EQ(stored[0].prompt, QStringLiteral("Tell me"));
    EXPECT_TRUE(stored[0].response.isEmpty());
    EXPECT_EQ(stored[0].failure.value_or(QString()).toStdString(),
        "Not sent: the program ended before the question went out");
}

// A sign-in the keyring could not take when it was made (the stored list could not be read) is
// offered to it once more as the program ends: kept when the keyring answers by then; else the
// program says on stderr that it was not saved, and why.
TEST(ProgramEndTest, ASignInHeldInMemoryIsOfferedToTheKeyringOnceMoreAtTheEnd)
{
    struct Case {
        const char* mode;
        bool kept;
    };
    const Case cases[] = { { "sign-in-held", true }, { "sign-in-lost", false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        test::TempHome home;
        test::FakeChatCompletionsServer server;
        server.setScript(test::FakeChatCompletionsServer::eventStream({ QStringLiteral("Hello") }));
        Probe probe(server.baseURL(), QString::fromLatin1(c.mode));
        ASSERT_TRUE(probe.started());
        ASSERT_TRUE(probe.waitForLine("sign-in held")) << probe.output().left(2000).toStdString();
        ::kill(probe.pid(), SIGTERM);
        ASSERT_TRUE(probe.waitForEnd());
        EXPECT_EQ(probe.process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(probe.process().exitCode(), 0) << probe.errors().toStdString();
        const QByteArray notSaved = "The account's sign-in was not saved, since the keyring did not answer: "
                                    "sign in again at the next start.";
        if (c.kept) {
            EXPECT_TRUE(probe.output().contains("stored cookies: [{")) << probe.output().toStdString();
            EXPECT_TRUE(probe.output().contains("better-auth.session_token")) << probe.output().toStdString();
            EXPECT_FALSE(probe.errors().contains(notSaved)) << probe.errors().toStdString();
        } else {
            EXPECT_TRUE(probe.output().contains("stored cookies: none")) << probe.output().toStdString();
            EXPECT_TRUE(probe.errors().contains(notSaved)) << probe.errors().toStdString();
        }
    }
}

// A sign-out the keyring could not take is not a sign-in lost: the keyring still holds the sign-in
// it was to remove, and the end says so, in those words.
TEST(ProgramEndTest, ASignOutHeldInMemoryAtTheEndIsSaidAsASignOutNotKept)
{
    test::TempHome home;
    test::FakeChatCompletionsServer server;
    server.setScript(test::FakeChatCompletionsServer::eventStream({ QStringLiteral("Hello") }));
    Probe probe(server.baseURL(), QStringLiteral("sign-out-lost"));
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(probe.waitForLine("sign-out held")) << probe.output().left(2000).toStdString();
    ::kill(probe.pid(), SIGTERM);
    ASSERT_TRUE(probe.waitForEnd());
    EXPECT_EQ(probe.process().exitStatus(), QProcess::NormalExit);
    EXPECT_TRUE(probe.output().contains("stored cookies: [{")) << probe.output().toStdString();
    EXPECT_TRUE(probe.errors().contains("The account's sign-out was not saved, since the keyring did not "
                                        "answer: the keyring still holds the sign-in."))
        << probe.errors().toStdString();
    EXPECT_FALSE(probe.errors().contains("sign-in was not saved")) << probe.errors().toStdString();
}
