// A program that wants to be the only one of its name: the single-instance tests start several.
// probe NAME LOGFILE [ARG...]. The instance appends "primary <pid>" and one "message ..." line per
// hand-over to LOGFILE and quits after a hand-over whose arguments include "--quit". "--release" gives
// the name up (as before an update's relaunch) and logs "released"; "--release-and-reacquire" takes it
// back a moment later and logs "reacquired 1" or "reacquired 0". A later start exits 0 once handed
// over, 1 when the instance did not answer (saying "no answer after <n> ms" on standard error, the wait
// it reports), 2 when it could not check; it says "waiting for a busy instance" on standard error when
// it finds the instance working. A start that runs alone (no
// folder of its own to be found by others in) logs "alone <why>" and exits 0. With
// VELMORA_PROBE_FD_HEADROOM=N the instance may open only N more descriptors once it listens, so that a few
// connections run it out of them. With VELMORA_PROBE_BUSY_MS=N the instance's main thread works for N ms
// (a start on a busy machine) before it reads any hand-over; with VELMORA_PROBE_ASLEEP_MS=N it sleeps that
// long instead (alive, but doing nothing); with VELMORA_PROBE_THREAD_BUSY_MS=N it waits for a thread of its
// own that works that long (the store read ahead); with VELMORA_PROBE_ENDS_AFTER_BUSY=1 it then ends, having
// read none (a hand-over that came during the instance's end). VELMORA_PROBE_BUSY_UNTIL=PATH keeps the main
// thread working until that file exists. VELMORA_PROBE_ENDS_AS_A_LINE_ARRIVES=1 has the instance's end
// come in the very turn of its event loop that reads a hand-over's line; VELMORA_PROBE_HANDLES_LATER=1 has
// it log a hand-over from the event loop's next turn, as a program does whose handling may take a while.
// An instance that finds another running beside it logs "ended for <pid>" and quits.
// VELMORA_PROBE_WORKING_LIMIT_MS=N is how long a later start waits at most for an instance that keeps
// working.
#include "Platform/Desktop/SingleInstance.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <QDir>
#include <QLocalSocket>
#include <QSet>

#include <cstdio>
#include <functional>
#include <limits>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using velmora::desktop::SingleInstance;

namespace {
void append(const QString& path, const QByteArray& line)
{
    QFile file(path);
    if (file.open(QIODevice::Append))
        file.write(line + '\n');
}

// Keeps the calling thread on the processor for `ms` milliseconds, or until `until` says to stop.
void useTheProcessorFor(int ms, const std::function<bool()>& until = {})
{
    QElapsedTimer working;
    working.start();
    volatile quint64 sum = 0;
    while (working.elapsed() < ms && !(until && until()))
        for (int i = 0; i < 100000; ++i)
            sum = sum + quint64(i);
}

// The instance's connections are children of it: the quit goes in ahead of the instance's own reading of
// each one, in the same turn of the event loop.
class EndAsALineArrives : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::ChildAdded)
            if (auto* socket = qobject_cast<QLocalSocket*>(static_cast<QChildEvent*>(event)->child()))
                connect(socket, &QLocalSocket::readyRead, qApp, &QCoreApplication::quit);
        return false;
    }
};
} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList all = app.arguments();
    if (all.size() < 3)
        return 64;
    const QString log = all.at(2);
    SingleInstance instance(all.at(1));
    bool limited = false;
    const int workingLimit = qEnvironmentVariableIntValue("VELMORA_PROBE_WORKING_LIMIT_MS", &limited);
    QObject::connect(&instance, &SingleInstance::waitingForBusyInstance, &app,
        [] { std::fprintf(stderr, "waiting for a busy instance\n"); });
    const auto role = instance.start(all.mid(3), qEnvironmentVariable("DESKTOP_STARTUP_ID"),
        SingleInstance::kHandOverTimeout,
        limited ? std::chrono::milliseconds(workingLimit) : SingleInstance::kWorkingInstanceLimit);
    switch (role) {
    case SingleInstance::Role::HandedOver:
        return 0;
    case SingleInstance::Role::NoAnswer:
        std::fprintf(stderr, "no answer after %lld ms: %s\n", qint64(instance.waited().count()),
            qPrintable(instance.errorString()));
        return 1;
    case SingleInstance::Role::Failed:
        std::fprintf(stderr, "failed: %s\n", qPrintable(instance.errorString()));
        return 2;
    case SingleInstance::Role::Alone:
        append(log, "alone " + instance.errorString().toUtf8());
        return 0;
    case SingleInstance::Role::Primary:
        break;
    }
    const bool handlesLater = qEnvironmentVariableIntValue("VELMORA_PROBE_HANDLES_LATER") == 1;
    QObject::connect(&instance, &SingleInstance::messageReceived, &app,
        [log, &instance, handlesLater](const SingleInstance::Message& message) {
            const QByteArray line = "message " + message.arguments.join(QLatin1Char('|')).toUtf8()
                + " startup=" + message.startupId.toUtf8();
            if (handlesLater)
                QMetaObject::invokeMethod(
                    qApp, [log, line] { append(log, line); }, Qt::QueuedConnection);
            else
                append(log, line);
            if (message.arguments.contains(QStringLiteral("--quit")))
                QTimer::singleShot(0, qApp, &QCoreApplication::quit);
            const bool reacquire = message.arguments.contains(QStringLiteral("--release-and-reacquire"));
            if (reacquire || message.arguments.contains(QStringLiteral("--release"))) {
                // After the acknowledgement has gone out.
                QTimer::singleShot(0, qApp, [log, &instance, reacquire] {
                    instance.release();
                    append(log, "released");
                    if (reacquire)
                        QTimer::singleShot(200, qApp, [log, &instance] {
                            append(log, "reacquired " + QByteArray::number(instance.reacquire() ? 1 : 0));
                        });
                });
            }
        });
    // Another instance found running beside this one: the probe ends, as the program does.
    QObject::connect(&instance, &SingleInstance::anotherInstanceRuns, &app, [log](qint64 pid) {
        append(log, "ended for " + QByteArray::number(pid));
        QCoreApplication::quit();
    });
    EndAsALineArrives endAsALineArrives;
    if (qEnvironmentVariableIntValue("VELMORA_PROBE_ENDS_AS_A_LINE_ARRIVES") == 1)
        instance.installEventFilter(&endAsALineArrives);
    append(log, "primary " + QByteArray::number(::getpid()));
    if (const int headroom = qEnvironmentVariableIntValue("VELMORA_PROBE_FD_HEADROOM"); headroom > 0) {
        // New descriptors take the lowest free numbers: the limit goes where `headroom` of them are taken.
        QSet<int> open;
        for (const QString& name :
            QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System))
            open.insert(name.toInt());
        int limit = 0;
        for (int free = 0; free < headroom; ++limit)
            free += open.contains(limit) ? 0 : 1;
        struct rlimit current { };
        ::getrlimit(RLIMIT_NOFILE, &current);
        current.rlim_cur = rlim_t(limit);
        if (::setrlimit(RLIMIT_NOFILE, &current) != 0)
            return 3;
    }
    if (const int busy = qEnvironmentVariableIntValue("VELMORA_PROBE_BUSY_MS"); busy > 0) {
        useTheProcessorFor(busy);
        if (qEnvironmentVariableIntValue("VELMORA_PROBE_ENDS_AFTER_BUSY") == 1)
            return 0;
    }
    if (const QString until = qEnvironmentVariable("VELMORA_PROBE_BUSY_UNTIL"); !until.isEmpty())
        useTheProcessorFor(std::numeric_limits<int>::max(), [until] { return QFile::exists(until); });
    if (const int busy = qEnvironmentVariableIntValue("VELMORA_PROBE_THREAD_BUSY_MS"); busy > 0) {
        std::thread working([busy] { useTheProcessorFor(busy); });
        working.join();
    }
    if (const int asleep = qEnvironmentVariableIntValue("VELMORA_PROBE_ASLEEP_MS"); asleep > 0)
        QThread::msleep(asleep);
    return app.exec();
}
