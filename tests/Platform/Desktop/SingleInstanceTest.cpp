#include "Platform/Desktop/SingleInstance.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using velmora::desktop::SingleInstance;

namespace velmora::desktop {
// GoogleTest's name for a role in its messages.
void PrintTo(SingleInstance::Role role, std::ostream* out)
{
    static const char* const names[] = { "Primary", "HandedOver", "NoAnswer", "Alone", "Failed" };
    *out << names[int(role)];
}
} // namespace velmora::desktop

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

    QProcess* startProbe(const QStringList& arguments, const QString& startupId = {}, int fdHeadroom = 0,
        const QMap<QString, QString>& extraEnvironment = {})
    {
        auto* process = new QProcess;
        m_processes << process;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        if (startupId.isEmpty())
            environment.remove(QStringLiteral("DESKTOP_STARTUP_ID"));
        else
            environment.insert(QStringLiteral("DESKTOP_STARTUP_ID"), startupId);
        if (fdHeadroom > 0)
            environment.insert(QStringLiteral("VELMORA_PROBE_FD_HEADROOM"), QString::number(fdHeadroom));
        for (auto it = extraEnvironment.begin(); it != extraEnvironment.end(); ++it)
            environment.insert(it.key(), it.value());
        process->setProcessEnvironment(environment);
        // What an instance says on standard error is kept for the test to read.
        process->setProcessChannelMode(QProcess::SeparateChannels);
        process->setStandardOutputFile(QProcess::nullDevice());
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

    QString socketPath() const { return m_runtime.filePath(QStringLiteral("velmora/probe.socket")); }

    // A connection to the instance that has sent nothing yet; -1 when none is made within seconds.
    int connectToInstance() const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Bounds a connect that waits for room in the instance's backlog.
        const timeval timeout { 20, 0 };
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(socketPath());
        std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // A socket of this test's at the instance's socket file, as another program listens there; -1 when
    // none can be made.
    int listenAtTheSocketFile() const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(socketPath());
        std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
            || ::listen(fd, 50) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Waits until the instance has closed the connection (the end of its stream, or a reset).
    static bool waitForClose(int fd, int timeoutMs = 30000)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            pollfd ready { fd, POLLIN, 0 };
            if (::poll(&ready, 1, int(std::max<qint64>(timeoutMs - timer.elapsed(), 0))) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return true;
        }
        return false;
    }

    static int openDescriptors(qint64 pid)
    {
        return int(
            QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::AllEntries | QDir::System).size());
    }

    // Hands `argument` over through the socket file itself, as a program that knows no name does, until
    // the instance acknowledges it.
    bool handOverThroughTheSocketFile(const QString& argument, int timeoutMs) const
    {
        const QByteArray line = "{\"arguments\":[\"" + argument.toUtf8() + "\"]}\n";
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            const int fd = connectToInstance();
            if (fd < 0) {
                QThread::msleep(50);
                continue;
            }
            QByteArray answer;
            if (::send(fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL) == line.size()) {
                pollfd ready { fd, POLLIN, 0 };
                char buffer[16];
                for (ssize_t n = 1; n > 0 && !answer.contains('\n') && ::poll(&ready, 1, 3000) > 0;)
                    if ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                        answer.append(buffer, n);
            }
            ::close(fd);
            if (answer == "ok\n")
                return true;
        }
        return false;
    }

    // Starts later probes until one hands over (each waits its own hand-over time-out).
    bool handOverWithin(const QString& argument, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            if (exitCodeOf(startProbe({ argument })) == 0)
                return true;
        }
        return false;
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

// A killed instance leaves its socket and its lock file behind; one killed in the moment between making
// its lock file and writing itself into it leaves that file empty, which names no holder that could be
// gone. Either way the next start takes the name over, and later starts hand over to it.
TEST_F(SingleInstanceTest, WhatAKilledInstanceLeftIsTakenOver)
{
    for (const bool emptyLock : { false, true }) {
        SCOPED_TRACE(emptyLock ? "an empty lock file" : "the killed instance's lock file");
        const int primaries = linesStartingWith(QStringLiteral("primary"));
        const int messages = linesStartingWith(QStringLiteral("message hello"));
        QProcess* crashed = startProbe({});
        ASSERT_TRUE(waitForLines(QStringLiteral("primary"), primaries + 1));
        crashed->kill(); // SIGKILL: the socket file and the lock file stay behind
        crashed->waitForFinished(5000);
        ASSERT_TRUE(QFile::exists(socketPath()));
        QFile lock(m_runtime.filePath(QStringLiteral("velmora/probe.lock")));
        ASSERT_TRUE(lock.exists());
        if (emptyLock) {
            ASSERT_TRUE(lock.open(QIODevice::ReadWrite) && lock.resize(0));
            // Made a while ago: not a start that is making it this moment.
            ASSERT_TRUE(lock.setFileTime(
                QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
            lock.close();
        }

        QProcess* next = startProbe({});
        ASSERT_TRUE(waitForLines(QStringLiteral("primary"), primaries + 2))
            << logLines().join(QLatin1Char('\n')).toStdString();
        QProcess* later = startProbe({ QStringLiteral("hello") });
        EXPECT_EQ(exitCodeOf(later), 0);
        EXPECT_TRUE(waitForLines(QStringLiteral("message hello"), messages + 1));
        EXPECT_EQ(next->state(), QProcess::Running);
        EXPECT_EQ(exitCodeOf(startProbe({ QStringLiteral("--quit") })), 0);
        EXPECT_EQ(exitCodeOf(next), 0);
    }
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
        // One of the two ends, having handed over; a second instance would have logged before it
        // handed anything over, so the log is complete once that one has ended.
        QElapsedTimer timer;
        timer.start();
        while (a->state() != QProcess::NotRunning && b->state() != QProcess::NotRunning
            && timer.elapsed() < 10000) {
            a->waitForFinished(20);
            b->waitForFinished(20);
        }
        QProcess* handedOver = a->state() == QProcess::NotRunning ? a : b;
        EXPECT_EQ(exitCodeOf(handedOver), 0);
        EXPECT_EQ(linesStartingWith(QStringLiteral("primary")), 1) << "round " << round;
        QProcess* instance = handedOver == a ? b : a;
        EXPECT_EQ(instance->state(), QProcess::Running);
        QProcess* quitter = startProbe({ QStringLiteral("--quit") });
        EXPECT_EQ(exitCodeOf(quitter), 0);
        EXPECT_EQ(exitCodeOf(instance), 0);
    }
}

// A start stalls between having its lock file and locking it (stopped, or swapped out on a thrashing
// machine) for longer than another start waits before it takes an empty lock file for one a killed start
// left; or the file it has goes meanwhile (a cleaner of the folder). Another start becomes the instance
// meanwhile; the stalled one, once it goes on, hands over to it rather than become a second instance.
TEST_F(SingleInstanceTest, AStartStalledBeforeItLocksDoesNotBecomeASecondInstance)
{
    const QString lockPath = m_runtime.filePath(QStringLiteral("velmora/probe.lock"));
    const struct {
        const char* name;
        std::function<void()> whileStalled;
    } cases[] = {
        { "stalled for seconds, its empty lock file as old",
            [&] {
                // Seconds ago, as after a long stall; the test does not wait them out.
                QFile lock(lockPath);
                ASSERT_TRUE(lock.open(QIODevice::ReadWrite));
                ASSERT_TRUE(lock.setFileTime(
                    QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
            } },
        { "its lock file removed meanwhile", [&] { ASSERT_TRUE(QFile::remove(lockPath)); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(m_log);
        const QString stalledFile = m_runtime.filePath(QStringLiteral("stalled"));
        const QString goOn = m_runtime.filePath(QStringLiteral("go-on"));
        QFile::remove(stalledFile);
        QFile::remove(goOn);
        QProcess* stalled = startProbe({ QStringLiteral("stalled") }, {}, 0,
            { { QStringLiteral("LD_PRELOAD"), QStringLiteral(VELMORA_STALLED_LOCK) },
                { QStringLiteral("VELMORA_TEST_LOCK_STALLED"), stalledFile },
                { QStringLiteral("VELMORA_TEST_LOCK_STALL_UNTIL"), goOn } });
        QElapsedTimer waited;
        waited.start();
        while (!QFile::exists(stalledFile) && stalled->state() != QProcess::NotRunning
            && waited.elapsed() < 60000)
            stalled->waitForFinished(20);
        ASSERT_TRUE(QFile::exists(stalledFile))
            << "the start never came to its lock: " << stalled->readAllStandardError().toStdString();
        c.whileStalled();
        ASSERT_FALSE(HasFatalFailure());

        QProcess* other = startProbe({});
        ASSERT_TRUE(waitForLines(QStringLiteral("primary"), 1, 60000))
            << "the other start did not become the instance: " << other->readAllStandardError().toStdString();
        ASSERT_TRUE(QFile(goOn).open(QIODevice::WriteOnly));
        const int exitCode = exitCodeOf(stalled, 60000);
        EXPECT_EQ(exitCode, 0) << "the stalled start "
                               << (exitCode == -1 ? "still runs" : "ended without handing over") << ":\n"
                               << logLines().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(linesStartingWith(QStringLiteral("primary")), 1)
            << logLines().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(waitForLines(QStringLiteral("message stalled"), 1));
        EXPECT_EQ(exitCodeOf(startProbe({ QStringLiteral("--quit") })), 0);
        EXPECT_EQ(exitCodeOf(other), 0);
        stalled->kill();
        stalled->waitForFinished(10000);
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
    EXPECT_EQ(exitCodeOf(later, 15000), 1) << later->readAllStandardError().toStdString();
    EXPECT_GE(timer.elapsed(), 2500);
    // A second instance is only possible once the first has gone: its lock is held as long as it lives.
    const bool gone = hung->waitForFinished(0);
    EXPECT_FALSE(gone) << "the stopped instance ended ("
                       << (hung->exitStatus() == QProcess::CrashExit ? "crash" : "exit") << " "
                       << hung->exitCode() << "): " << hung->readAllStandardError().toStdString();
    EXPECT_EQ(linesStartingWith(QStringLiteral("primary")), 1)
        << logLines().join(QLatin1Char('\n')).toStdString();
    if (!gone)
        ::kill(pid_t(hung->processId()), SIGCONT);
}

// Later starts against a stopped instance say it did not answer and end with 1: once the instance goes
// on, it handles none of them (a sign-in it was said not to take, a window it was said not to show),
// however many there were; later starts after that are handled as ever.
TEST_F(SingleInstanceTest, StartsThatSaidTheInstanceDidNotAnswerAreNotHandledOnceItGoesOn)
{
    QProcess* instance = startProbe({});
    ASSERT_TRUE(waitForLines(QStringLiteral("primary"), 1));
    ::kill(pid_t(instance->processId()), SIGSTOP);
    QList<QProcess*> gaveUp;
    for (int i = 0; i < 3; ++i)
        gaveUp << startProbe({ QStringLiteral("gave up %1").arg(i) });
    for (QProcess* later : gaveUp) {
        EXPECT_EQ(exitCodeOf(later, 60000), 1);
        // How long it says it waited is what its person is told: never less than the time-out that ran out.
        const QByteArray said = later->readAllStandardError();
        const QRegularExpressionMatch waited
            = QRegularExpression(QStringLiteral("no answer after (\\d+) ms")).match(QString::fromUtf8(said));
        ASSERT_TRUE(waited.hasMatch()) << said.toStdString();
        EXPECT_GE(waited.captured(1).toLongLong(), SingleInstance::kHandOverTimeout.count())
            << said.toStdString();
    }
    ::kill(pid_t(instance->processId()), SIGCONT);

    EXPECT_EQ(exitCodeOf(startProbe({ QStringLiteral("after") }), 60000), 0);
    EXPECT_TRUE(waitForLines(QStringLiteral("message after"), 1));
    EXPECT_EQ(exitCodeOf(startProbe({ QStringLiteral("--quit") }), 60000), 0);
    EXPECT_EQ(exitCodeOf(instance), 0);
    EXPECT_EQ(linesStartingWith(QStringLiteral("message gave up")), 0)
        << logLines().join(QLatin1Char('\n')).toStdString();
}

// The person who started a later start stops waiting for a busy instance ("Stop Waiting"): should the
// instance's acknowledgement arrive at that very moment, the hand-over went through and the start says
// so (it is handed over, not "no answer"); otherwise it ends with no answer, and the instance, once free,
// does not handle it. The later start runs in this process, so that it is held still between the
// acknowledgement's arrival and the stop.
TEST_F(SingleInstanceTest, AStartWhosePersonStoppedWaitingIsHandledOnlyWhenItSaysSo)
{
    const QByteArray runtimeBefore = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
    const auto restore = qScopeGuard([&] {
        if (runtimeBefore.isEmpty())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", runtimeBefore);
    });
    const struct {
        const char* name;
        bool acknowledgedAsTheWaitStops;
        SingleInstance::Role role;
    } cases[] = {
        { "stopped while the instance is busy", false, SingleInstance::Role::NoAnswer },
        { "stopped as the acknowledgement arrives", true, SingleInstance::Role::HandedOver },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(m_log);
        const QString free = m_runtime.filePath(QStringLiteral("free"));
        QFile::remove(free);
        QProcess* instance = startProbe({}, {}, 0, { { QStringLiteral("VELMORA_PROBE_BUSY_UNTIL"), free } });
        ASSERT_TRUE(waitForLines(QStringLiteral("primary"), 1));

        const QString argument = QString::fromLatin1(c.name);
        SingleInstance later(QStringLiteral("probe"));
        bool handledBeforeTheStop = false;
        QObject::connect(&later, &SingleInstance::waitingForBusyInstance, &later, [&] {
            if (c.acknowledgedAsTheWaitStops) {
                QFile(free).open(QIODevice::WriteOnly);
                // The instance logs a hand-over once it has acknowledged it; this start has not read that.
                handledBeforeTheStop = waitForLines(QStringLiteral("message ") + argument, 1, 60000);
            }
            later.stopWaiting();
        });
        const SingleInstance::Role role = later.start({ argument }, {});
        if (c.acknowledgedAsTheWaitStops)
            ASSERT_TRUE(handledBeforeTheStop) << "the instance did not handle the hand-over";
        EXPECT_EQ(role, c.role) << later.errorString().toStdString();

        QFile(free).open(QIODevice::WriteOnly);
        EXPECT_EQ(exitCodeOf(startProbe({ QStringLiteral("after") }), 60000), 0);
        EXPECT_TRUE(waitForLines(QStringLiteral("message after"), 1));
        EXPECT_EQ(exitCodeOf(startProbe({ QStringLiteral("--quit") }), 60000), 0);
        EXPECT_EQ(exitCodeOf(instance), 0);
        EXPECT_EQ(linesStartingWith(QStringLiteral("message ") + argument),
            c.role == SingleInstance::Role::HandedOver ? 1 : 0)
            << logLines().join(QLatin1Char('\n')).toStdString();
    }
}

// Two starts at once on a busy machine: the instance holds the lock and listens, but its main thread is
// still starting and reads no hand-over for longer than the time-out. The later start waits for it while
// it works (its main thread, or a thread its main thread waits for), for a bounded time, and gives up after
// the time-out, as for a stopped one, when it does nothing.
TEST_F(SingleInstanceTest, ALaterStartWaitsForAnInstanceThatIsStillStartingWhileItWorks)
{
    const auto timeout = qint64(SingleInstance::kHandOverTimeout.count());
    const QString endless = QString::number(600000);
    // Whether the later start says it waits for a busy instance: only for one that works.
    const struct {
        const char* name;
        QMap<QString, QString> instance;
        QMap<QString, QString> later;
        int exitCode;
        qint64 atLeastMs;
        bool saysBusy;
    } cases[] = {
        // Twice the time-out: the time a slow start takes here stands for the time-out under test.
        { "working, then answering",
            { { QStringLiteral("VELMORA_PROBE_BUSY_MS"), QString::number(2 * timeout) } }, {}, 0, 0, true },
        { "waiting for a thread of its own that works",
            { { QStringLiteral("VELMORA_PROBE_THREAD_BUSY_MS"), QString::number(2 * timeout) } }, {}, 0, 0,
            true },
        { "alive but doing nothing", { { QStringLiteral("VELMORA_PROBE_ASLEEP_MS"), endless } }, {}, 1,
            timeout - 500, false },
        { "working and never answering", { { QStringLiteral("VELMORA_PROBE_BUSY_MS"), endless } },
            { { QStringLiteral("VELMORA_PROBE_WORKING_LIMIT_MS"), QString::number(3 * timeout) } }, 1,
            3 * timeout - 500, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(m_log);
        QProcess* instance = startProbe({}, {}, 0, c.instance);
        ASSERT_TRUE(waitForLines(QStringLiteral("primary"), 1));
        QElapsedTimer timer;
        timer.start();
        QProcess* later = startProbe({ QStringLiteral("later") }, {}, 0, c.later);
        const int exitCode = exitCodeOf(later, 120000);
        const QByteArray said = later->readAllStandardError();
        EXPECT_EQ(exitCode, c.exitCode) << said.toStdString();
        EXPECT_EQ(said.contains("waiting for a busy instance"), c.saysBusy) << said.toStdString();
        EXPECT_GE(timer.elapsed(), c.atLeastMs);
        EXPECT_EQ(linesStartingWith(QStringLiteral("message later")), c.exitCode == 0 ? 1 : 0);
        instance->kill();
        instance->waitForFinished(10000);
    }
}

// A start that lands while the instance is in its end: the system accepts the connection, nobody reads
// it, and the instance ends. The later start takes the name the instance left, rather than report an
// instance that did not answer.
TEST_F(SingleInstanceTest, ALaterStartThatLandsDuringTheInstancesEndBecomesTheInstance)
{
    // Twice the time-out: the time the end's work takes here stands for the time-out under test.
    QProcess* ending = startProbe({}, {}, 0,
        { { QStringLiteral("VELMORA_PROBE_BUSY_MS"),
              QString::number(2 * SingleInstance::kHandOverTimeout.count()) },
            { QStringLiteral("VELMORA_PROBE_ENDS_AFTER_BUSY"), QStringLiteral("1") } });
    ASSERT_TRUE(waitForLines(QStringLiteral("primary"), 1));
    QProcess* later = startProbe({ QStringLiteral("later") });
    EXPECT_EQ(exitCodeOf(ending, 60000), 0);
    EXPECT_TRUE(waitForLines(QStringLiteral("primary"), 2, 60000))
        << "exit " << exitCodeOf(later, 0) << ": " << later->readAllStandardError().toStdString();
    EXPECT_EQ(later->state(), QProcess::Running);
    later->kill();
    later->waitForFinished(10000);
}

// The instance's end and a later start arrive together: the instance reads the later start's line in the
// very turn of its event loop that its end comes in. However the instance handles hand-overs (at once, or
// from its event loop's next turn), the later start is either handled, or not acknowledged and then the
// instance itself: it never ends having handed over to nobody (a sign-in's return lost).
TEST_F(SingleInstanceTest, AHandOverThatMeetsTheInstancesEndIsHandledOrTheLaterStartBecomesTheInstance)
{
    const QString url = QStringLiteral("velmora://ott?ott=x&state=y");
    const struct {
        const char* name;
        QMap<QString, QString> instance;
    } cases[] = {
        { "handled at once",
            { { QStringLiteral("VELMORA_PROBE_ENDS_AS_A_LINE_ARRIVES"), QStringLiteral("1") } } },
        { "handled from the event loop",
            { { QStringLiteral("VELMORA_PROBE_ENDS_AS_A_LINE_ARRIVES"), QStringLiteral("1") },
                { QStringLiteral("VELMORA_PROBE_HANDLES_LATER"), QStringLiteral("1") } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(m_log);
        QProcess* ending = startProbe({}, {}, 0, c.instance);
        ASSERT_TRUE(waitForLines(QStringLiteral("primary"), 1));
        QProcess* later = startProbe({ url });
        EXPECT_EQ(exitCodeOf(ending, 60000), 0);
        const QString laterIsTheInstance = QStringLiteral("primary %1").arg(later->processId());
        const auto settled = [&] {
            return linesStartingWith(QStringLiteral("message ") + url) > 0
                || logLines().contains(laterIsTheInstance) || later->state() == QProcess::NotRunning;
        };
        QElapsedTimer waited;
        waited.start();
        // Once the later start has ended, the log is complete.
        while (!settled() && waited.elapsed() < 60000)
            later->waitForFinished(20);
        const bool handled = linesStartingWith(QStringLiteral("message ") + url) == 1;
        const bool becameTheInstance = logLines().contains(laterIsTheInstance);
        EXPECT_TRUE(handled || becameTheInstance)
            << "the later start ended with " << exitCodeOf(later, 0) << ", its hand-over not handled:\n"
            << logLines().join(QLatin1Char('\n')).toStdString();
        if (becameTheInstance) {
            EXPECT_EQ(later->state(), QProcess::Running);
            later->kill();
        }
        later->waitForFinished(10000);
    }
}

TEST_F(SingleInstanceTest, AFloodOfIdleConnectionsNeitherPilesUpNorKeepsALaterStartOut)
{
    QProcess* instance = startProbe({});
    ASSERT_TRUE(waitForLines(QStringLiteral("primary"), 1));
    const int before = openDescriptors(instance->processId());
    ASSERT_GT(before, 0);

    // More connections than the instance may open descriptors, held open by this test.
    constexpr int kFlood = 3000;
    struct rlimit limit { };
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, kFlood + 256));
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < kFlood + 256)
        GTEST_SKIP() << "this test may hold only " << limit.rlim_cur << " descriptors";
    std::vector<int> idle;
    for (int i = 0; i < kFlood; ++i) {
        const int fd = connectToInstance();
        if (fd >= 0)
            idle.push_back(fd);
    }
    EXPECT_EQ(int(idle.size()), kFlood) << "the instance stopped taking connections";
    const int during = openDescriptors(instance->processId());
    EXPECT_LE(during, before + SingleInstance::kMaxWaitingConnections + 4)
        << "the instance holds a descriptor per idle connection";

    // While they are all still open, a later start hands over.
    QProcess* later = startProbe({ QStringLiteral("after the flood") });
    EXPECT_EQ(exitCodeOf(later), 0);
    EXPECT_TRUE(waitForLines(QStringLiteral("message after the flood"), 1));
    for (const int fd : idle)
        ::close(fd);
    EXPECT_EQ(exitCodeOf(startProbe({ QStringLiteral("--quit") })), 0);
    EXPECT_EQ(exitCodeOf(instance), 0);
}

TEST_F(SingleInstanceTest, ConnectionsThatNeverEndTheirLineAreDropped)
{
    QProcess* instance = startProbe({});
    ASSERT_TRUE(waitForLines(QStringLiteral("primary"), 1));

    const int silent = connectToInstance();
    const int halfLine = connectToInstance();
    const int overlong = connectToInstance();
    ASSERT_GE(silent, 0);
    ASSERT_GE(halfLine, 0);
    ASSERT_GE(overlong, 0);
    const QByteArray half = "{\"arguments\": [\"velmora://";
    ASSERT_EQ(::send(halfLine, half.constData(), size_t(half.size()), MSG_NOSIGNAL), half.size());
    // Longer than any hand-over, without a line break: the send ends when the instance hangs up.
    const QByteArray chunk(64 * 1024, 'x');
    for (qsizetype sent = 0; sent <= SingleInstance::kMaxMessageBytes;) {
        const ssize_t n = ::send(overlong, chunk.constData(), size_t(chunk.size()), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += n;
    }

    EXPECT_TRUE(waitForClose(overlong)) << "a line longer than a hand-over is kept";
    EXPECT_TRUE(waitForClose(silent)) << "a connection that says nothing is kept";
    EXPECT_TRUE(waitForClose(halfLine)) << "a line that never ends is kept";
    for (const int fd : { silent, halfLine, overlong })
        ::close(fd);

    EXPECT_EQ(exitCodeOf(startProbe({ QStringLiteral("--quit") })), 0);
    EXPECT_EQ(exitCodeOf(instance), 0);
}

TEST_F(SingleInstanceTest, AnInstanceOutOfDescriptorsListensAgainOnceItHasSome)
{
    // A few descriptors to spare: a handful of idle connections exhaust them, and Qt's server closes
    // itself on the failed accept.
    QProcess* instance = startProbe({}, {}, /*fdHeadroom=*/6);
    ASSERT_TRUE(waitForLines(QStringLiteral("primary"), 1));
    // Under the sanitizers a type check that misses its cache needs descriptors of its own, and an
    // instance without any would stop there. A hand-over and a relaunch that failed take the paths of
    // the outage once beforehand, as in an instance that has run a while.
    EXPECT_EQ(exitCodeOf(startProbe({ QStringLiteral("--release-and-reacquire") })), 0);
    ASSERT_TRUE(waitForLines(QStringLiteral("reacquired 1"), 1));
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i) {
        const int fd = connectToInstance();
        if (fd >= 0)
            idle.push_back(fd);
    }

    // Once the idle ones are dropped, the instance has descriptors again: a later start hands over and is
    // handled (one that came while it had none may be acknowledged by the name's server, its handler
    // failing to log it), and the socket file is served again.
    QElapsedTimer waited;
    waited.start();
    bool handled = false;
    while (!handled && waited.elapsed() < 60000)
        handled = exitCodeOf(startProbe({ QStringLiteral("after the outage") })) == 0
            && waitForLines(QStringLiteral("message after the outage"), 1, 2000);
    EXPECT_TRUE(handled);
    EXPECT_TRUE(handOverThroughTheSocketFile(QStringLiteral("through the file"), 60000));
    EXPECT_TRUE(waitForLines(QStringLiteral("message through the file"), 1));
    for (const int fd : idle)
        ::close(fd);
    EXPECT_EQ(exitCodeOf(startProbe({ QStringLiteral("--quit") })), 0);
    const int exitCode = exitCodeOf(instance);
    const QString said = QString::fromLocal8Bit(instance->readAllStandardError());
    EXPECT_EQ(exitCode, 0) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("no longer listens"))) << said.toStdString();
}

TEST_F(SingleInstanceTest, ASocketFileTakenAwayIsMadeAgain)
{
    QProcess* instance = startProbe({});
    ASSERT_TRUE(waitForLines(QStringLiteral("primary"), 1));
    ASSERT_TRUE(QFile::remove(socketPath()));
    EXPECT_TRUE(handOverWithin(QStringLiteral("after the cleaner"), 60000));
    EXPECT_TRUE(waitForLines(QStringLiteral("message after the cleaner"), 1));
    EXPECT_EQ(exitCodeOf(startProbe({ QStringLiteral("--quit") })), 0);
    EXPECT_EQ(exitCodeOf(instance), 0);
}

// Something takes the instance's lock file away while it runs (a cleaner of the runtime folder), or puts
// another file in its place. The instance takes the file at the path back, as it does its socket: a later
// start finds the name held and hands over, rather than become a second instance.
TEST_F(SingleInstanceTest, ALockFileTakenAwayIsTakenBack)
{
    const QString lockPath = m_runtime.filePath(QStringLiteral("velmora/probe.lock"));
    const struct {
        const char* name;
        std::function<bool()> takeAway;
    } cases[] = {
        { "removed", [&] { return QFile::remove(lockPath); } },
        { "replaced by another file",
            [&] {
                const QString other = m_runtime.filePath(QStringLiteral("velmora/other"));
                QFile file(other);
                return file.open(QIODevice::WriteOnly) && file.write("older version\n") > 0
                    && ::rename(QFile::encodeName(other).constData(), QFile::encodeName(lockPath).constData())
                    == 0;
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(m_log);
        QProcess* instance = startProbe({});
        ASSERT_TRUE(waitForLines(QStringLiteral("primary"), 1));
        ASSERT_TRUE(c.takeAway());
        // The instance holds the file at the path once it has written itself into it.
        const QByteArray holder = QByteArray::number(instance->processId()) + '\n';
        QElapsedTimer waited;
        waited.start();
        QByteArray found;
        while (waited.elapsed() < 30000) {
            QFile lock(lockPath);
            found = lock.open(QIODevice::ReadOnly) ? lock.readAll() : QByteArray("<none>");
            if (found.startsWith(holder))
                break;
            QThread::msleep(20);
        }
        ASSERT_TRUE(found.startsWith(holder)) << "the instance never took its lock file back; it holds \""
                                              << found.toStdString() << "\"; the instance said:\n"
                                              << instance->readAllStandardError().toStdString();

        QProcess* later = startProbe({ QStringLiteral("after the cleaner") });
        EXPECT_EQ(exitCodeOf(later, 60000), 0) << "the later start became a second instance";
        EXPECT_TRUE(waitForLines(QStringLiteral("message after the cleaner"), 1));
        EXPECT_EQ(linesStartingWith(QStringLiteral("primary")), 1)
            << logLines().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(exitCodeOf(startProbe({ QStringLiteral("--quit") }), 60000), 0);
        EXPECT_EQ(exitCodeOf(instance), 0);
    }
}

// What a cleaner may take from the runtime folder while the instance runs: its lock file, its socket file
// as well, or the whole folder.
struct Removal {
    const char* name;
    std::function<bool(const QString& folder)> remove;
};
const Removal kRemovals[] = {
    { "the lock file",
        [](const QString& folder) { return QFile::remove(folder + QStringLiteral("/probe.lock")); } },
    { "the lock file and the socket file",
        [](const QString& folder) {
            return QFile::remove(folder + QStringLiteral("/probe.lock"))
                && QFile::remove(folder + QStringLiteral("/probe.socket"));
        } },
    { "the whole folder", [](const QString& folder) { return QDir(folder).removeRecursively(); } },
};

// A start that comes while the instance's files are away, the instance stopped so that it cannot make them
// again first: the start finds the lock free, but the instance still holds its name. It never becomes a
// second instance: it waits for the instance's answer, and ends saying it had none. Once the instance goes
// on, it takes its files back and later starts hand over to it.
TEST_F(SingleInstanceTest, AStartWhileTheInstancesFilesAreAwayNeverBecomesASecondInstance)
{
    const QString folder = m_runtime.filePath(QStringLiteral("velmora"));
    for (const Removal& removal : kRemovals) {
        SCOPED_TRACE(removal.name);
        QFile::remove(m_log);
        QProcess* first = startProbe({});
        ASSERT_TRUE(waitForLines(QStringLiteral("primary"), 1));
        ::kill(pid_t(first->processId()), SIGSTOP);
        ASSERT_TRUE(removal.remove(folder));
        QProcess* second = startProbe({ QStringLiteral("while stopped") });
        const int exitCode = exitCodeOf(second, 60000);
        ::kill(pid_t(first->processId()), SIGCONT);
        EXPECT_EQ(exitCode, 1) << (exitCode == -1 ? "the second still runs" : "the second ended otherwise")
                               << ": " << second->readAllStandardError().toStdString() << "\n"
                               << logLines().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(linesStartingWith(QStringLiteral("primary")), 1)
            << logLines().join(QLatin1Char('\n')).toStdString();
        if (second->state() != QProcess::NotRunning) {
            second->kill();
            second->waitForFinished(10000);
        }

        EXPECT_TRUE(handOverWithin(QStringLiteral("to the first"), 60000));
        EXPECT_TRUE(waitForLines(QStringLiteral("message to the first"), 1));
        // Its files are back: a program that knows only the socket file reaches it too, and a start finds
        // the lock held by it.
        EXPECT_TRUE(handOverThroughTheSocketFile(QStringLiteral("through the file"), 60000));
        EXPECT_TRUE(waitForLines(QStringLiteral("message through the file"), 1));
        QFile lock(folder + QStringLiteral("/probe.lock"));
        EXPECT_TRUE(lock.open(QIODevice::ReadOnly)
            && lock.readAll().startsWith(QByteArray::number(first->processId()) + '\n'));
        EXPECT_EQ(exitCodeOf(startProbe({ QStringLiteral("--quit") }), 60000), 0);
        EXPECT_EQ(exitCodeOf(first), 0) << first->readAllStandardError().toStdString();
        EXPECT_EQ(linesStartingWith(QStringLiteral("message while stopped")), 0);
        EXPECT_EQ(linesStartingWith(QStringLiteral("primary")), 1)
            << logLines().join(QLatin1Char('\n')).toStdString();
    }
}

// A cleaner takes the instance's files the very moment several starts come (a double click on the
// launcher, a link opened meanwhile), again and again: each start hands over to the running instance,
// and at no moment is there a second one.
TEST_F(SingleInstanceTest, StartsThatComeAsTheInstancesFilesAreRemovedAllHandOverToIt)
{
    const QString folder = m_runtime.filePath(QStringLiteral("velmora"));
    QProcess* instance = startProbe({});
    ASSERT_TRUE(waitForLines(QStringLiteral("primary"), 1));
    constexpr int kRounds = 12;
    constexpr int kStartsAtOnce = 3;
    for (int round = 0; round < kRounds; ++round) {
        const Removal& removal = kRemovals[round % std::size(kRemovals)];
        SCOPED_TRACE(std::string(removal.name) + ", round " + std::to_string(round));
        // Gone already when the instance made them again at its last look, or the folder with them.
        removal.remove(folder);
        QList<QProcess*> starts;
        for (int i = 0; i < kStartsAtOnce; ++i)
            starts << startProbe({ QStringLiteral("round %1 start %2").arg(round).arg(i) });
        for (QProcess* start : starts) {
            const int exitCode = exitCodeOf(start, 60000);
            EXPECT_EQ(exitCode, 0) << (exitCode == -1 ? "a start still runs, a second instance"
                                                      : "a start failed")
                                   << ": " << start->readAllStandardError().toStdString();
        }
        ASSERT_EQ(linesStartingWith(QStringLiteral("primary")), 1)
            << logLines().join(QLatin1Char('\n')).toStdString();
    }
    EXPECT_TRUE(waitForLines(QStringLiteral("message round"), kRounds * kStartsAtOnce));
    EXPECT_EQ(instance->state(), QProcess::Running);
    EXPECT_EQ(exitCodeOf(startProbe({ QStringLiteral("--quit") }), 60000), 0);
    EXPECT_EQ(exitCodeOf(instance), 0) << instance->readAllStandardError().toStdString();
}

// Another program of the user's listens where the instance's socket file was (a cleaner took the
// instance's): the instance leaves that socket file alone while it runs and as it ends, and later starts
// find it by its name all the same.
TEST_F(SingleInstanceTest, AnInstanceLeavesASocketFileThatIsNotItsOwnAlone)
{
    QProcess* instance = startProbe({});
    ASSERT_TRUE(waitForLines(QStringLiteral("primary"), 1));
    ASSERT_TRUE(QFile::remove(socketPath()));
    const int other = listenAtTheSocketFile();
    ASSERT_GE(other, 0) << std::strerror(errno);
    const auto closeOther = qScopeGuard([other] { ::close(other); });
    struct stat placed { };
    ASSERT_EQ(::lstat(QFile::encodeName(socketPath()).constData(), &placed), 0);
    const auto stillTheOthers = [&] {
        struct stat now { };
        return ::lstat(QFile::encodeName(socketPath()).constData(), &now) == 0 && now.st_ino == placed.st_ino;
    };

    // The instance has looked at its socket file once it says what it found there.
    QByteArray said;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 30000 && !said.contains("another program listens")) {
        instance->waitForReadyRead(100);
        said += instance->readAllStandardError();
    }
    EXPECT_TRUE(said.contains("another program listens")) << said.toStdString();
    EXPECT_TRUE(stillTheOthers()) << "the instance took the socket file:\n" << said.toStdString();

    EXPECT_TRUE(handOverWithin(QStringLiteral("by its name"), 60000));
    EXPECT_TRUE(waitForLines(QStringLiteral("message by its name"), 1));
    EXPECT_EQ(exitCodeOf(startProbe({ QStringLiteral("--quit") }), 60000), 0);
    EXPECT_EQ(exitCodeOf(instance), 0);
    EXPECT_TRUE(stillTheOthers()) << "the instance removed the socket file as it ended";
}

// While the instance's files were away, a program that knows no name of the instance's (an older version
// of the program) made a lock file and a socket file of its own and runs as the instance beside it. The
// instance finds it at its next look: it stops answering and ends, so that one program alone has the
// user's data open, and leaves the other's files alone.
TEST_F(SingleInstanceTest, AnInstanceThatFindsAnotherRunningBesideItEnds)
{
    const QString folder = m_runtime.filePath(QStringLiteral("velmora"));
    QProcess* instance = startProbe({});
    ASSERT_TRUE(waitForLines(QStringLiteral("primary"), 1));
    ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/probe.lock")));
    ASSERT_TRUE(QFile::remove(socketPath()));
    // The other program: this test, holding the new lock file and listening on the new socket file.
    QFile lock(folder + QStringLiteral("/probe.lock"));
    ASSERT_TRUE(lock.open(QIODevice::ReadWrite));
    ASSERT_EQ(::flock(lock.handle(), LOCK_EX | LOCK_NB), 0);
    lock.write(QByteArray::number(::getpid()) + "\nolder\n");
    lock.flush();
    const int other = listenAtTheSocketFile();
    ASSERT_GE(other, 0) << std::strerror(errno);
    const auto closeOther = qScopeGuard([other] { ::close(other); });
    struct stat placed { };
    ASSERT_EQ(::lstat(QFile::encodeName(socketPath()).constData(), &placed), 0);

    const int exitCode = exitCodeOf(instance, 60000);
    const QByteArray said = instance->readAllStandardError();
    EXPECT_EQ(exitCode, 0) << (exitCode == -1 ? "the instance runs on beside the other" : "")
                           << said.toStdString();
    EXPECT_TRUE(logLines().contains(QStringLiteral("ended for %1").arg(::getpid())))
        << logLines().join(QLatin1Char('\n')).toStdString() << "\n"
        << said.toStdString();
    struct stat now { };
    EXPECT_TRUE(
        ::lstat(QFile::encodeName(socketPath()).constData(), &now) == 0 && now.st_ino == placed.st_ino)
        << "the instance removed the other's socket file";
}

// Where the lock file belongs stands something that is not a regular file of this user's: a named pipe,
// a folder, a link (to a file of the user's), another user's file. A start neither opens nor locks it and
// never becomes the instance: it ends saying which path holds what, and leaves the thing as it was.
TEST_F(SingleInstanceTest, SomethingInTheLockFilesPlaceIsRefusedWithWhatItIs)
{
    const QString folder = m_runtime.filePath(QStringLiteral("velmora"));
    ASSERT_TRUE(QDir().mkpath(folder));
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    const QString lockPath = folder + QStringLiteral("/probe.lock");
    const QByteArray native = QFile::encodeName(lockPath);
    const QString target = m_runtime.filePath(QStringLiteral("a file of the user's"));
    const struct {
        const char* name;
        std::function<bool()> plant; // false: this user cannot set the case up
        const char* said;
        std::function<bool()> untouched;
    } cases[] = {
        { "a named pipe", [&] { return ::mkfifo(native.constData(), 0600) == 0; }, "is a named pipe",
            [&] { return QFileInfo(lockPath).exists() && !QFileInfo(lockPath).isFile(); } },
        { "a folder", [&] { return QDir().mkdir(lockPath); }, "is a folder",
            [&] { return QFileInfo(lockPath).isDir(); } },
        { "a link to a file of the user's",
            [&] {
                QFile file(target);
                return file.open(QIODevice::WriteOnly) && file.write("kept\n") > 0 && (file.close(), true)
                    && QFile::link(target, lockPath);
            },
            "is a symbolic link",
            [&] {
                QFile file(target);
                return QFileInfo(lockPath).isSymLink() && file.open(QIODevice::ReadOnly)
                    && file.readAll() == "kept\n";
            } },
        // Only root can give a file to someone else.
        { "another user's file",
            [&] {
                QFile file(lockPath);
                return file.open(QIODevice::WriteOnly) && (file.close(), true)
                    && ::chown(native.constData(), 65534, 65534) == 0;
            },
            "belongs to another user", [&] { return QFileInfo(lockPath).size() == 0; } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(native.constData());
        ::rmdir(native.constData());
        QFile::remove(target);
        if (!c.plant()) {
            std::printf("skipped \"%s\": %s\n", c.name, std::strerror(errno));
            continue;
        }
        QProcess* start = startProbe({ QStringLiteral("refused") });
        const int exitCode = exitCodeOf(start, 30000);
        const QString said = QString::fromLocal8Bit(start->readAllStandardError());
        EXPECT_EQ(exitCode, 2) << (exitCode == -1 ? "still runs, the instance" : "ended otherwise") << ": "
                               << said.toStdString();
        EXPECT_TRUE(said.contains(lockPath)) << said.toStdString();
        EXPECT_TRUE(said.contains(QLatin1String(c.said))) << said.toStdString();
        EXPECT_EQ(linesStartingWith(QStringLiteral("primary")), 0)
            << logLines().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(c.untouched()) << "what was planted changed";
        if (start->state() != QProcess::NotRunning) {
            start->kill();
            start->waitForFinished(10000);
        }
        QFile::remove(m_log);
    }
    ::unlink(native.constData());
    ::rmdir(native.constData());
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

// With no session runtime folder, the program's folder lies in the shared temporary folder, where
// any user may have put something first. That must not keep the program from starting: it runs on its
// own, without the hand-over, and says why.
TEST(SingleInstanceFolderTest, AnotherUsersThingInTheSharedTemporaryFolderLetsTheProgramStartAlone)
{
    QTemporaryDir shared;
    QTemporaryDir elsewhere;
    const QByteArray oldTmp = qgetenv("TMPDIR");
    const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", shared.path().toUtf8());
    qunsetenv("XDG_RUNTIME_DIR");
    const QString ours = shared.filePath(QStringLiteral("velmora-%1").arg(::getuid()));
    const QByteArray native = QFile::encodeName(ours);

    struct Case {
        const char* name;
        std::function<bool()> plant; // false: this user cannot set the case up
    };
    const Case cases[] = {
        { "a link to a folder", [&] { return QFile::link(elsewhere.path(), ours); } },
        { "a file", [&] { return QFile(ours).open(QIODevice::WriteOnly); } },
        // Only root can make a folder that belongs to someone else.
        { "another user's open folder",
            [&] {
                return ::mkdir(native.constData(), 0777) == 0 && ::chmod(native.constData(), 0777) == 0
                    && ::chown(native.constData(), 65534, 65534) == 0;
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(native.constData());
        ::rmdir(native.constData());
        if (!c.plant()) {
            std::printf("skipped \"%s\": %s\n", c.name, std::strerror(errno));
            continue;
        }
        SingleInstance first(QStringLiteral("probe"));
        ASSERT_EQ(first.start({}, {}), SingleInstance::Role::Alone) << first.errorString().toStdString();
        EXPECT_TRUE(first.errorString().contains(ours)) << first.errorString().toStdString();
        // A second start finds nothing to hand over to, and runs alone too.
        SingleInstance second(QStringLiteral("probe"));
        EXPECT_EQ(second.start({ QStringLiteral("x") }, {}, std::chrono::milliseconds(200)),
            SingleInstance::Role::Alone);
        EXPECT_TRUE(QFileInfo(elsewhere.path()).isDir());
        EXPECT_TRUE(QDir(elsewhere.path()).isEmpty()) << "something was made where the link leads";
    }
    ::unlink(native.constData());
    ::rmdir(native.constData());
    if (oldTmp.isEmpty())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", oldTmp);
    if (oldRuntime.isEmpty())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", oldRuntime);
}
