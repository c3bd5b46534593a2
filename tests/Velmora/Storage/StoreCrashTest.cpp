#include "tests/support/FileLocks.h"
#include "tests/support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

namespace {

class StoreCrashTest : public ::testing::Test {
protected:
    QString storeFile() const { return home.dataHome() + QStringLiteral("/velmora/dazedoru.sqlite"); }

    void start(QProcess& probe, const QString& mode, const QStringList& more = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.dataHome());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.configHome());
        // The probe is killed on purpose; its leak report would only be noise.
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        probe.setProcessEnvironment(env);
        probe.setProcessChannelMode(QProcess::SeparateChannels);
        probe.start(QStringLiteral(VELMORA_STORE_PROBE), QStringList { mode } + more);
        ASSERT_TRUE(probe.waitForStarted()) << probe.errorString().toStdString();
    }

    velmora::test::TempHome home;
};

qint64 queryInt(sqlite3* db, const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
        return -1;
    const qint64 value = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_finalize(statement);
    return value;
}

TEST_F(StoreCrashTest, KillDuringSavesKeepsEverySavedExchange)
{
    qint64 confirmed = 0;
    // Each round kills the program at a different point of its loop, on top of the last round's file.
    for (int round = 0; round < 3; ++round) {
        QProcess probe;
        start(probe, QStringLiteral("save-loop"));
        const qint64 target = confirmed + 20 + round * 7;
        QByteArray pending;
        qint64 last = confirmed;
        while (last < target) {
            ASSERT_TRUE(probe.waitForReadyRead(30000))
                << "probe stopped: " << probe.readAllStandardError().toStdString();
            pending += probe.readAllStandardOutput();
            qsizetype newline;
            while ((newline = pending.indexOf('\n')) >= 0) {
                const QByteArray line = pending.left(newline);
                pending.remove(0, newline + 1);
                if (line.startsWith("saved "))
                    last = line.mid(6).toLongLong();
            }
        }
        ::kill(pid_t(probe.processId()), SIGKILL);
        probe.waitForFinished();
        // Lines may have been written after the last one read; the store has at least those.
        pending += probe.readAllStandardOutput();
        for (const auto& line : pending.split('\n')) {
            if (line.startsWith("saved "))
                last = std::max(last, line.mid(6).toLongLong());
        }
        confirmed = last;

        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(storeFile().toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "ok")
            << "round " << round;
        sqlite3_finalize(statement);
        EXPECT_GE(queryInt(db, "SELECT COUNT(*) FROM GPTAnswer"), confirmed) << "round " << round;
        // Every confirmed exchange by its number, not only the count.
        const QByteArray sql
            = "SELECT COUNT(DISTINCT CAST(prompt_ AS INTEGER)) FROM GPTAnswer WHERE CAST(prompt_ AS "
              "INTEGER) BETWEEN 1 AND "
            + QByteArray::number(confirmed);
        EXPECT_EQ(queryInt(db, sql.constData()), confirmed) << "round " << round;
        sqlite3_close(db);
    }
}

TEST_F(StoreCrashTest, KillDuringFirstStartSeedingLeavesTheWholeSetOrNone)
{
    {
        QProcess probe;
        start(probe, QStringLiteral("seed"), { QStringLiteral("kill-at-first-save") });
        ASSERT_TRUE(probe.waitForFinished(30000));
        EXPECT_EQ(probe.exitStatus(), QProcess::CrashExit) << "the probe was to kill itself";
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2(storeFile().toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    const qint64 stored = queryInt(db, "SELECT COUNT(*) FROM GPTConversation");
    sqlite3_close(db);
    EXPECT_TRUE(stored == 0 || stored == 19) << stored << " of 19 built-in bots survived the kill";

    // The next start completes the set (or finds it complete).
    QProcess next;
    start(next, QStringLiteral("seed"));
    ASSERT_TRUE(next.waitForFinished(30000));
    EXPECT_EQ(next.readAllStandardOutput().trimmed().split('\n').last(), QByteArray("seeded 19"));
}

// Also while a worker is busy with the start's other work: the program ends without taking the
// process-wide objects that work uses from under it.
TEST_F(StoreCrashTest, UnreadableStoreStopsTheProgramAndStaysUntouched)
{
    ASSERT_TRUE(QDir().mkpath(home.dataHome() + QStringLiteral("/velmora")));
    const QByteArray garbage = QByteArray("not a database but someone's data\n").repeated(300);
    {
        QFile file(storeFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(garbage);
    }
    for (const QStringList& more : { QStringList {}, QStringList { QStringLiteral("busy-worker") } }) {
        SCOPED_TRACE(more.join(QLatin1Char(' ')).toStdString());
        QProcess probe;
        start(probe, QStringLiteral("open"), more);
        ASSERT_TRUE(probe.waitForFinished(30000));
        const QByteArray output = probe.readAllStandardOutput();
        // Where a user started from a launcher can see it: standard error, one line naming the file.
        const QByteArray errors = probe.readAllStandardError();
        EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit) << errors.toStdString();
        EXPECT_EQ(probe.exitCode(), EXIT_FAILURE) << output.toStdString();
        EXPECT_FALSE(errors.contains("Sanitizer")) << errors.toStdString();
        EXPECT_TRUE(output.startsWith("Unresolved error ")) << output.toStdString();
        EXPECT_FALSE(output.contains("opened"));
        EXPECT_TRUE(errors.contains(storeFile().toUtf8())) << errors.toStdString();
        EXPECT_TRUE(errors.contains("damaged")) << errors.toStdString();
        EXPECT_EQ(errors.count("velmora: "), 1) << errors.toStdString();
    }
    QFile file(storeFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), garbage);
    EXPECT_FALSE(QFile::exists(storeFile() + QStringLiteral("-wal")));
}

// The report's event loop runs work queued before it, which asks for the store again: the user sees
// one report, not one for each of them.
TEST_F(StoreCrashTest, AStoreThatCannotBeOpenedIsReportedOnce)
{
    ASSERT_TRUE(QDir().mkpath(home.dataHome() + QStringLiteral("/velmora")));
    {
        QFile file(storeFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("not a database\n").repeated(300));
    }
    QProcess probe;
    start(probe, QStringLiteral("report"));
    ASSERT_TRUE(probe.waitForFinished(30000));
    const QByteArray output = probe.readAllStandardOutput();
    const QByteArray errors = probe.readAllStandardError();
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit) << errors.toStdString();
    EXPECT_EQ(probe.exitCode(), EXIT_FAILURE) << output.toStdString();
    EXPECT_EQ(output.count("report\n"), 1) << output.toStdString();
    EXPECT_EQ(output.count("Unresolved error "), 1) << output.toStdString();
    EXPECT_EQ(errors.count("velmora: "), 1) << errors.toStdString();
}

// As the program starts, another program has just opened the store and holds it for a moment: the
// sqlite3 shell, reading in a loop, opened it first and rebuilds the index of the log the last run left,
// holding the index's recovery lock; or it closes the store last and folds the log into the data file,
// holding the data file's exclusive lock. The start's first read waits for it as the opening's writes
// wait for a reader, rather than say that another program uses the data file and run without the store.
TEST_F(StoreCrashTest, AStartWaitsAMomentForAnotherProgramThatRebuildsOrFoldsTheLog)
{
    const QString sqlite3 = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (sqlite3.isEmpty())
        GTEST_SKIP() << "no sqlite3 shell (Debian's sqlite3) to stand for another program";
    struct Case {
        const char* what;
        const char* heldCall; // the other program's calls that wait while the test holds it
        const char* heldFile;
        const char* lockedFile; // where its lock is, after the data file's name
        qint64 lockedByte;
    };
    const Case cases[] = {
        { "rebuilding the log's index", "read", "dazedoru.sqlite-wal", "-shm", 122 },
        { "folding the log as it closes the store", "write", "dazedoru.sqlite", "", 1073741826 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(home.dataHome()).removeRecursively();
        QDir(home.configHome()).removeRecursively();
        {
            // The last run: its bots, and its log beside the data file.
            QProcess seed;
            start(seed, QStringLiteral("seed"));
            ASSERT_TRUE(seed.waitForFinished(60000));
            ASSERT_EQ(seed.readAllStandardOutput().trimmed().split('\n').last(), QByteArray("seeded 19"));
            ASSERT_GT(QFileInfo(storeFile() + QStringLiteral("-wal")).size(), 0);
        }
        const QString holding = home.path() + QStringLiteral("/holding");
        ASSERT_TRUE(QFile(holding).open(QIODevice::WriteOnly));
        QProcess other;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(VELMORA_TEST_HOLD_STORE_FILE));
        env.insert(QStringLiteral("VELMORA_TEST_HOLD_WHILE"), holding);
        env.insert(QStringLiteral("VELMORA_TEST_HOLD_CALL"), QString::fromLatin1(c.heldCall));
        env.insert(QStringLiteral("VELMORA_TEST_HOLD_FILE"), QString::fromLatin1(c.heldFile));
        other.setProcessEnvironment(env);
        other.start(sqlite3, { storeFile(), QStringLiteral("SELECT count(*) FROM GPTConversation") });
        ASSERT_TRUE(other.waitForStarted(30000));
        const QString locked = storeFile() + QLatin1String(c.lockedFile);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return velmora::test::holdsWriteLockOn(pid_t(other.processId()), locked, c.lockedByte)
                    || other.state() == QProcess::NotRunning;
            },
            60000));
        ASSERT_EQ(other.state(), QProcess::Running) << other.readAllStandardError().toStdString();

        QProcess probe;
        start(probe, QStringLiteral("start"));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return probe.canReadLine() || probe.state() == QProcess::NotRunning; }, 60000));
        ASSERT_EQ(probe.readLine(), QByteArray("reading\n"));
        // The other program lets go within a moment (this long after the start began to read), well
        // inside the time the start waits for it.
        QThread::msleep(300);
        QFile::remove(holding);
        ASSERT_TRUE(probe.waitForFinished(60000));
        const QByteArray output = probe.readAllStandardOutput();
        EXPECT_EQ(probe.exitCode(), 0) << output.toStdString() << probe.readAllStandardError().toStdString();
        EXPECT_EQ(output, QByteArray("opened\n"));
        ASSERT_TRUE(other.waitForFinished(60000));
        EXPECT_EQ(other.readAllStandardOutput().trimmed(), QByteArray("19"))
            << other.readAllStandardError().toStdString();
    }
}

} // namespace
