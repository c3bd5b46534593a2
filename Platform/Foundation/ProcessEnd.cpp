#include "Platform/Foundation/ProcessEnd.h"

#include "Platform/Foundation/Log.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>

#include <utility>
#include <vector>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace velmora::foundation {

namespace {
// Never destroyed: the last run may come from exit() after static data is gone.
std::vector<std::function<void()>>& pending()
{
    static auto* work = new std::vector<std::function<void()>>;
    return *work;
}

constexpr int kTerminationSignals[] = { SIGTERM, SIGINT, SIGHUP };

// The write end of the pipe that carries a signal to the event loop; -1 until installed.
volatile sig_atomic_t g_signalWriteEnd = -1;

// Only what is safe in a signal handler: one write(2) to a non-blocking pipe (a full pipe already
// carries a signal, so a lost byte loses nothing), with errno kept for the code it interrupted.
void onTerminationSignal(int signal)
{
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_signalWriteEnd, &byte, 1);
    errno = savedErrno;
}

void setHandler(void (*handler)(int))
{
    struct sigaction action { };
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : kTerminationSignals)
        ::sigaction(signal, &action, nullptr);
}
} // namespace

void atProcessEnd(std::function<void()> work)
{
    pending().push_back(std::move(work));
}

void runProcessEndWork()
{
    const auto* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread())
        return;
    // Taken first: work that ends the program itself runs into this again.
    const auto work = std::exchange(pending(), {});
    for (const auto& item : work)
        item();
}

void quitOnTerminationSignals(std::function<void()> quit)
{
    auto* app = QCoreApplication::instance();
    if (!app || g_signalWriteEnd >= 0)
        return;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        diag(QStringLiteral("termination signals end the process at once: no pipe (%1)")
                 .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    const int readEnd = ends[0];
    g_signalWriteEnd = ends[1];
    auto* notifier = new QSocketNotifier(readEnd, QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [readEnd, quit = std::move(quit)] {
        unsigned char signal = 0;
        while (::read(readEnd, &signal, 1) > 0) { }
        diag(QStringLiteral("signal %1: quitting").arg(int(signal)));
        setHandler(SIG_DFL);
        quit();
    });
    setHandler(onTerminationSignal);
}

} // namespace velmora::foundation
