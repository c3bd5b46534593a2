#include "Platform/Desktop/SingleInstance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

using velmora::desktop::SingleInstance;

namespace {

// Each test gets a runtime folder of its own, so tests never meet each other's instances.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_runtime.isValid());
        m_log = m_runtime.filePath(QStringLiteral("log.txt"));
    }
    void TearDown() override
    {
        for (QProcess* process : m_processes) {
            if (process->state() != QProcess::NotRunning) {
                ::kill(pid_t(process->processId()), SIGCONT);
                process->kill();
                process->waitForFinished(5000);
            }
            delete process;
        }
    }

    QProcess* startProbe(const QStringList& arguments, const QString& startupId = {})
    {
        auto* process = new QProcess;
        m_processes << process;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        if (startupId.isEmpty())
            environment.remove(QStringLiteral("DESKTOP_STARTUP_ID"));
        else
            environment.insert(QStringLiteral("DESKTOP_STARTUP_ID"), startupId);
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral(VELMORA_SINGLE_INSTANCE_PROBE),
            QStringList { QStringLiteral("probe"), m_log } + arguments);
        EXPECT_TRUE(process->waitForStarted(5000));
        return process;
    }

    QStringList logLines() const
    {
        QFile file(m_log);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Waits until the log holds `count` lines that start with `prefix`.
    bool waitForLines(const QString& prefix, int count, int timeoutMs = 10000) const
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            if (linesStartingWith(prefix) >= count)
                return true;
            QThread::msleep(20);
        }
        return false;
    }
    int linesStartingWith(const QString& prefix) const
    {
        int n = 0;
        for (const QString& line : logLines())
            n += line.startsWith(prefix) ? 1 : 0;
        return n;
    }

    static int exitCodeOf(QProcess* process, int timeoutMs = 10000)
    {
        if (process->state() != QProcess::NotRunning && !process->waitForFinished(timeoutMs))
            return -1;
        return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -2;
    }

    QTemporaryDir m_runtime;
    QString m_log;
    QList<QProcess*> m_processes;
};

} // namespace

TEST_F(SingleInstanceTest, ALaterStartHandsItsArgumentsToTheRunningOneAndExits)
{
    QProcess* first = startProbe({});
    ASSERT_TRUE(waitForLines(QStringLiteral("primary"), 1));

    QProcess* second
        = startProbe({ QStringLiteral("velmora://ott?ott=x&state=y"), QStringLiteral("two words") },
            QStringLiteral("launcher-42"));
    EXPECT_EQ(exitCodeOf(second), 0);
    ASSERT_TRUE(waitForLines(QStringLiteral("message"), 1));
    EXPECT_TRUE(logLines().contains(
        QStringLiteral("message velmora://ott?ott=x&state=y|two words startup=launcher-42")))
        << logLines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(linesStartingWith(QStringLiteral("primary")), 1);

    // The socket is the user's alone, in a folder the user alone may enter.
    QFileInfo folder(m_runtime.filePath(QStringLiteral("velmora")));
    EXPECT_EQ(
        folder.permissions() & (QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther),
        QFile::Permissions());

    QProcess* quitter = startProbe({ QStringLiteral("--quit") });
    EXPECT_EQ(exitCodeOf(quitter), 0);
    EXPECT_EQ(exitCodeOf(first), 0);
}

TEST_F(SingleInstanceTest, AnInstanceThatGivesItsNameUpLetsTheNextStartBeTheInstance)
{
    // As before an update's relaunch: the old program still runs, the new one must not hand over to it.
    QProcess* old = startProbe({});
    ASSERT_TRUE(waitForLines(QStringLiteral("primary"), 1));
    EXPECT_EQ(exitCodeOf(startProbe({ QStringLiteral("--release") })), 0);
    ASSERT_TRUE(waitForLines(QStringLiteral("released"), 1));
    QProcess* successor = startProbe({});
    ASSERT_TRUE(waitForLines(QStringLiteral("primary"), 2))
        << logLines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(old->state(), QProcess::Running);
    EXPECT_EQ(exitCodeOf(startProbe({ QStringLiteral("--quit") })), 0);
    EXPECT_EQ(exitCodeOf(successor), 0);
}

TEST_F(SingleInstanceTest, AFailedRelaunchTakesTheNameBack)
{
    QProcess* old = startProbe({});
    ASSERT_TRUE(waitForLines(QStringLiteral("primary"), 1));
    EXPECT_EQ(exitCodeOf(startProbe({ QStringLiteral("--release-and-reacquire") })), 0);
    ASSERT_TRUE(waitForLines(QStringLiteral("reacquired"), 1));
    EXPECT_TRUE(logLines().contains(QStringLiteral("reacquired 1")))
        << logLines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(exitCodeOf(startProbe({ QStringLiteral("--quit") })), 0);
    EXPECT_EQ(exitCodeOf(old), 0);
}

TEST_F(SingleInstanceTest, TheSocketOfAKilledInstanceIsTakenOver)
{
    QProcess* crashed = startProbe({});
    ASSERT_TRUE(waitForLines(QStringLiteral("primary"), 1));
    crashed->kill(); // SIGKILL: the socket file and the lock file stay behind
    crashed->waitForFinished(5000);
    ASSERT_TRUE(QFile::exists(m_runtime.filePath(QStringLiteral("velmora/probe.socket"))));

    QProcess* next = startProbe({});
    ASSERT_TRUE(waitForLines(QStringLiteral("primary"), 2));
    QProcess* later = startProbe({ QStringLiteral("hello") });
    EXPECT_EQ(exitCodeOf(later), 0);
    EXPECT_TRUE(waitForLines(QStringLiteral("message hello"), 1));
    EXPECT_EQ(next->state(), QProcess::Running);
}

TEST_F(SingleInstanceTest, TwoStartsAtOnceMakeOneInstance)
{
    for (int round = 0; round < 3; ++round) {
        QFile::remove(m_log);
        QProcess* a = startProbe({ QStringLiteral("a") });
        QProcess* b = startProbe({ QStringLiteral("b") });
        ASSERT_TRUE(waitForLines(QStringLiteral("primary"), 1));
        ASSERT_TRUE(waitForLines(QStringLiteral("message"), 1))
            << logLines().join(QLatin1Char('\n')).toStdString();
        QThread::msleep(200);
        EXPECT_EQ(linesStartingWith(QStringLiteral("primary")), 1) << "round " << round;
        // Exactly one of the two is still running: the instance.
        QElapsedTimer timer;
        timer.start();
        while (a->state() != QProcess::NotRunning && b->state() != QProcess::NotRunning
            && timer.elapsed() < 5000) {
            a->waitForFinished(20);
            b->waitForFinished(20);
        }
        QProcess* handedOver = a->state() == QProcess::NotRunning ? a : b;
        EXPECT_EQ(exitCodeOf(handedOver), 0);
        QProcess* instance = handedOver == a ? b : a;
        EXPECT_EQ(instance->state(), QProcess::Running);
        QProcess* quitter = startProbe({ QStringLiteral("--quit") });
        EXPECT_EQ(exitCodeOf(quitter), 0);
        EXPECT_EQ(exitCodeOf(instance), 0);
    }
}

TEST_F(SingleInstanceTest, AnInstanceThatDoesNotAnswerIsNeverJoinedByASecond)
{
    QProcess* hung = startProbe({});
    ASSERT_TRUE(waitForLines(QStringLiteral("primary"), 1));
    ::kill(pid_t(hung->processId()), SIGSTOP);

    QElapsedTimer timer;
    timer.start();
    QProcess* later = startProbe({ QStringLiteral("x") });
    EXPECT_EQ(exitCodeOf(later, 15000), 1);
    EXPECT_GE(timer.elapsed(), 2500);
    EXPECT_EQ(linesStartingWith(QStringLiteral("primary")), 1);
    ::kill(pid_t(hung->processId()), SIGCONT);
}

TEST(SingleInstanceFolderTest, TheRuntimeFolderIsPrivateOrRefused)
{
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    const QString folder = runtime.filePath(QStringLiteral("velmora"));

    // Ours but open to others: tightened.
    ASSERT_TRUE(QDir().mkdir(folder));
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    EXPECT_EQ(SingleInstance::runtimeDirectory(), folder);
    struct stat info { };
    ::stat(QFile::encodeName(folder).constData(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A link planted in its place: refused.
    QDir(folder).removeRecursively();
    QTemporaryDir elsewhere;
    ASSERT_TRUE(QFile::link(elsewhere.path(), folder));
    QString error;
    EXPECT_TRUE(SingleInstance::runtimeDirectory(&error).isEmpty());
    EXPECT_FALSE(error.isEmpty());
    qunsetenv("XDG_RUNTIME_DIR");
}
