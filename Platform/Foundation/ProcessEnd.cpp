#include "Platform/Foundation/ProcessEnd.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Log.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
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
// SIGINTs seen so far: the second one ends the process at once.
std::atomic<int> g_interrupts { 0 };
static_assert(std::atomic<int>::is_always_lock_free, "counted in a signal handler");
// What the handler says then, made before it is installed (the handler may only write it).
const QByteArray* g_insistLine = nullptr;

std::atomic<bool> g_begunBySignal { false };

// Only what is safe in a signal handler: one write(2) to a non-blocking pipe (a full pipe already
// carries a signal, so a lost byte loses nothing), with errno kept for the code it interrupted. A
// second SIGINT is a person insisting: the default action ends the process once the handler returns.
void onTerminationSignal(int signal)
{
    const int savedErrno = errno;
    if (signal == SIGINT && g_interrupts.fetch_add(1) > 0) {
        if (g_insistLine) [[maybe_unused]]
            const ssize_t said
                = ::write(STDERR_FILENO, g_insistLine->constData(), size_t(g_insistLine->size()));
        struct sigaction fallback { };
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(SIGINT, &fallback, nullptr);
        // Blocked until this handler returns, then delivered with the default action.
        ::raise(SIGINT);
        errno = savedErrno;
        return;
    }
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

using Clock = std::chrono::steady_clock;

// The end has begun, and when its work last went forward: written by whichever thread made progress,
// read by the bound's thread.
std::atomic<bool> g_endBegun { false };
std::atomic<Clock::rep> g_lastProgress { 0 };
static_assert(std::atomic<Clock::rep>::is_always_lock_free, "noted on every write of the store");

QString wholeSeconds(std::chrono::milliseconds duration)
{
    return QString::number((duration.count() + 999) / 1000);
}

// The bound of the program's end, kept by a thread of its own that starts when the end begins: the
// main thread is the one that may hang, and no worker's queue may stand between the bound and the
// process's end. Never destroyed: the thread may outlive static data.
class EndBound {
public:
    static EndBound& shared()
    {
        static auto* bound = new EndBound;
        return *bound;
    }

    void setBound(std::chrono::milliseconds bound, std::chrono::milliseconds limit)
    {
        std::lock_guard lock(m_mutex);
        m_bound = bound;
        m_limit = limit;
    }

    // Main thread.
    void arm(const QString& keeping)
    {
        std::unique_lock lock(m_mutex);
        if (m_armed)
            return;
        m_armed = true;
        m_since = Clock::now();
        g_endBegun = true;
        lock.unlock();
        setKeeping(keeping);
        std::thread([this] { watch(); }).detach();
    }

    // Main thread: the lines said should the bound pass now, made here where the string tables are read.
    QString setKeeping(const QString& keeping)
    {
        std::unique_lock lock(m_mutex);
        const QString bound = wholeSeconds(m_bound);
        const QString limit = wholeSeconds(m_limit);
        lock.unlock();
        const QString stalled = keeping.isEmpty()
            ? LF(QStringLiteral("end_stalled_nothing_lost_format"), { bound })
            : LF(QStringLiteral("end_stalled_format"), { bound, keeping });
        const QString tooLong = keeping.isEmpty()
            ? LF(QStringLiteral("end_cut_short_nothing_lost_format"), { limit })
            : LF(QStringLiteral("end_cut_short_format"), { limit, keeping });
        lock.lock();
        m_stalledLine = stalled.toLocal8Bit();
        m_tooLongLine = tooLong.toLocal8Bit();
        return std::exchange(m_keeping, keeping);
    }

    void pause()
    {
        std::lock_guard lock(m_mutex);
        ++m_pauses;
        m_changed.notify_all();
    }

    void resume()
    {
        std::lock_guard lock(m_mutex);
        if (--m_pauses == 0)
            m_since = Clock::now();
        m_changed.notify_all();
    }

    // The bound's thread goes on waiting, for nothing: it never cuts the process from now on.
    void disarm()
    {
        std::lock_guard lock(m_mutex);
        m_disarmed = true;
        m_changed.notify_all();
    }

    std::chrono::milliseconds timeLeft()
    {
        std::lock_guard lock(m_mutex);
        if (!m_armed || m_pauses > 0)
            return m_bound;
        return std::max(std::chrono::milliseconds(0),
            std::chrono::duration_cast<std::chrono::milliseconds>(cutAt() - Clock::now()));
    }

private:
    // When the end is cut should nothing progress from now on. Under m_mutex.
    Clock::time_point cutAt() const
    {
        const auto progressed = std::max(m_since, Clock::time_point(Clock::duration(g_lastProgress.load())));
        return std::min(progressed + m_bound, m_since + m_limit);
    }

    void watch()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_disarmed)
                return;
            if (m_pauses > 0) {
                m_changed.wait(lock);
                continue;
            }
            // Progress moves the cut later without waking this thread: it looks again when it wakes.
            const auto cut = cutAt();
            if (Clock::now() >= cut)
                break;
            m_changed.wait_until(lock, cut);
        }
        const bool tooLong = Clock::now() >= m_since + m_limit;
        const QByteArray line = "velmora: " + (tooLong ? m_tooLongLine : m_stalledLine) + '\n';
        // The status says what the line says: a failure only when something of the user's is lost.
        const int status = m_keeping.isEmpty() ? EXIT_SUCCESS : EXIT_FAILURE;
        lock.unlock();
        [[maybe_unused]] const ssize_t said = ::write(STDERR_FILENO, line.constData(), size_t(line.size()));
        // The main thread is stuck: nothing of the normal end (static data, the application object)
        // can be relied on any more.
        std::_Exit(status);
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::chrono::milliseconds m_bound = kEndBound;
    std::chrono::milliseconds m_limit = kEndLimit;
    bool m_armed = false;
    bool m_disarmed = false;
    int m_pauses = 0;
    // When the end began, or went on after a person answered.
    Clock::time_point m_since;
    QString m_keeping;
    QByteArray m_stalledLine;
    QByteArray m_tooLongLine;
};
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
    if (work.empty())
        return;
    EndBound::shared().arm(L(QStringLiteral("end_keeping_everything")));
    for (const auto& item : work)
        item();
    // What must be kept however the program ends is kept: the rest of the end loses nothing of the user's.
    EndBound::shared().setKeeping({});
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
    g_insistLine
        = new QByteArray("velmora: " + L(QStringLiteral("end_interrupted_again")).toLocal8Bit() + '\n');
    auto* notifier = new QSocketNotifier(readEnd, QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [readEnd, quit = std::move(quit)] {
        unsigned char signal = 0;
        while (::read(readEnd, &signal, 1) > 0) {
            if (g_begunBySignal.exchange(true)) {
                diag(QStringLiteral("signal %1: already quitting").arg(int(signal)));
                continue;
            }
            diag(QStringLiteral("signal %1: quitting").arg(int(signal)));
            // The handler stays: a further SIGTERM or SIGHUP must not cut the end short.
            EndBound::shared().arm(L(QStringLiteral("end_keeping_everything")));
            quit();
        }
    });
    setHandler(onTerminationSignal);
}

EndStep::EndStep(const QString& keeping)
    : m_previous(EndBound::shared().setKeeping(keeping))
{
}

EndStep::~EndStep()
{
    EndBound::shared().setKeeping(m_previous);
}

EndBoundPause::EndBoundPause()
{
    EndBound::shared().pause();
}

EndBoundPause::~EndBoundPause()
{
    EndBound::shared().resume();
}

bool endBegunBySignal()
{
    return g_begunBySignal.load();
}

void noteEndProgress()
{
    if (g_endBegun.load(std::memory_order_relaxed))
        g_lastProgress.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

std::chrono::milliseconds endTimeLeft()
{
    return EndBound::shared().timeLeft();
}

bool endHasBegun()
{
    return g_endBegun.load();
}

void endWorkDone()
{
    EndBound::shared().disarm();
}

void setEndBoundForTesting(std::chrono::milliseconds bound, std::chrono::milliseconds limit)
{
    EndBound::shared().setBound(bound, limit);
}

} // namespace velmora::foundation
