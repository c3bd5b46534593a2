#include "Platform/Foundation/Worker.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/ProcessEnd.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QThread>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::foundation {

namespace {

constexpr int kWorkerNice = 5;

// Set by finishWorkersAtExit while it runs (main thread); read by every lane.
std::atomic<bool> g_programEnding { false };

struct Job {
    std::function<void(bool run)> body;
    bool droppable = false;
    // The program's end waits for it once it runs (all but AtProgramEnd::Leave).
    bool waited = true;
};

// The threads of one worker and the jobs waiting for them. Threads start with the first job, so a
// program that never needs a worker never starts one.
class Lane {
public:
    Lane(const char* name, int threadCount)
        : m_name(name)
        , m_threadCount(threadCount)
    {
    }

    void enqueue(Job job)
    {
        std::unique_lock lock(m_mutex);
        if (job.droppable && g_programEnding.load()) {
            lock.unlock();
            job.body(false);
            return;
        }
        m_jobs.push_back(std::move(job));
        if (int(m_threads.size()) < m_threadCount && int(m_jobs.size()) > m_idleThreads)
            m_threads.emplace_back([this] { run(); });
        m_wake.notify_one();
    }

    // The program's end: the jobs not begun that it may drop leave the queue and are told so, here.
    void dropDroppable()
    {
        std::vector<Job> dropped;
        {
            std::lock_guard lock(m_mutex);
            for (auto it = m_jobs.begin(); it != m_jobs.end();) {
                if (it->droppable) {
                    dropped.push_back(std::move(*it));
                    it = m_jobs.erase(it);
                } else {
                    ++it;
                }
            }
            if (m_jobs.empty() && m_runningWaited == 0)
                m_idle.notify_all();
        }
        for (Job& job : dropped)
            job.body(false);
    }

    // Until no job is queued or running, but for one running that the end leaves (AtProgramEnd::Leave).
    void waitUntilIdle()
    {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [this] { return settled(); });
    }

    // As waitUntilIdle(), giving up at `deadline`; whether the lane is idle.
    bool waitUntilIdle(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock lock(m_mutex);
        return m_idle.wait_until(lock, deadline, [this] { return settled(); });
    }

    bool isIdle()
    {
        std::lock_guard lock(m_mutex);
        return settled();
    }

    // Tests: until no job at all is queued or running.
    void waitUntilEmpty()
    {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [this] { return m_jobs.empty() && m_running == 0; });
    }

    bool isEmpty()
    {
        std::lock_guard lock(m_mutex);
        return m_jobs.empty() && m_running == 0;
    }

    bool ownsCurrentThread() const { return t_currentLane == this; }

private:
    void run()
    {
        t_currentLane = this;
        pthread_setname_np(pthread_self(), m_name);
        // Below the main thread: on a machine with few cores a long write or render must not take
        // the processor from the thread that answers the user. Linux's nice value is per thread.
        setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWorkerNice);
        std::unique_lock lock(m_mutex);
        for (;;) {
            ++m_idleThreads;
            m_wake.wait(lock, [this] { return !m_jobs.empty(); });
            --m_idleThreads;
            Job job = std::move(m_jobs.front());
            m_jobs.pop_front();
            const bool waited = job.waited;
            ++m_running;
            if (waited)
                ++m_runningWaited;
            lock.unlock();
            // Once the end has begun, no droppable job begins (the end drops the queued ones lane by
            // lane, while this thread may already take the next).
            job.body(!(job.droppable && g_programEnding.load()));
            // What the job holds goes before it counts as done, so nothing of it outlives
            // finishWorkersAtExit.
            job.body = nullptr;
            lock.lock();
            --m_running;
            if (waited)
                --m_runningWaited;
            if (m_jobs.empty() && (m_runningWaited == 0 || m_running == 0))
                m_idle.notify_all();
        }
    }

    bool settled() const { return m_jobs.empty() && m_runningWaited == 0; }

    static thread_local const Lane* t_currentLane;

    const char* m_name;
    const int m_threadCount;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Job> m_jobs;
    // The threads wait for jobs until the process ends; they are never joined.
    std::vector<std::thread> m_threads;
    int m_idleThreads = 0;
    int m_running = 0;
    int m_runningWaited = 0; // of m_running, those the program's end waits for
};

thread_local const Lane* Lane::t_currentLane = nullptr;

int generalThreadCount()
{
    // Enough for a history read and a token count side by side, never enough to crowd the main thread.
    return std::clamp(QThread::idealThreadCount() - 1, 2, 4);
}

int renderThreadCount()
{
    // One on two cores, where the window and the user's reads need the other; more where there is room.
    return std::clamp(QThread::idealThreadCount() - 2, 1, 3);
}

void settleAtApplicationEnd();

// The general pool's jobs the program's end leaves (AtProgramEnd::Leave: a read of the store, a fold of
// its log) have threads of their own: each may take seconds, or sit in a sync of a slow disk, and were
// they to fill the threads the end waits for, a job it finishes (a reading context's block) would wait
// behind them, and the end with it.
enum class Pool { StoreWriter, Keyring, Files, General, Left, Render };
constexpr Pool kPools[]
    = { Pool::StoreWriter, Pool::Keyring, Pool::Files, Pool::General, Pool::Left, Pool::Render };
// What the end finishes (but for what it drops), and what the application object's end waits for.
constexpr Pool kFinishedPools[] = { Pool::StoreWriter, Pool::Files, Pool::General, Pool::Render };

Pool poolOf(Worker worker, AtProgramEnd atEnd)
{
    switch (worker) {
    case Worker::StoreWriter:
        return Pool::StoreWriter;
    case Worker::Keyring:
        return Pool::Keyring;
    case Worker::Files:
        return Pool::Files;
    case Worker::Render:
        return Pool::Render;
    case Worker::General:
        break;
    }
    return atEnd == AtProgramEnd::Leave ? Pool::Left : Pool::General;
}

// Never destroyed: their threads wait for jobs until the process ends.
Lane& lane(Pool pool)
{
    static Lane* const storeWriter = new Lane("velmora-store", 1);
    static Lane* const keyring = new Lane("velmora-keyring", 1);
    static Lane* const files = new Lane("velmora-files", 1);
    static Lane* const general = new Lane("velmora-general", generalThreadCount());
    static Lane* const left = new Lane("velmora-left", generalThreadCount());
    static Lane* const render = new Lane("velmora-render", renderThreadCount());
    static const bool settled = [] {
        qAddPostRoutine(settleAtApplicationEnd);
        return true;
    }();
    Q_UNUSED(settled);
    switch (pool) {
    case Pool::StoreWriter:
        return *storeWriter;
    case Pool::Keyring:
        return *keyring;
    case Pool::Files:
        return *files;
    case Pool::Left:
        return *left;
    case Pool::Render:
        return *render;
    case Pool::General:
        break;
    }
    return *general;
}

// The application object goes, and the libraries and static data that jobs use go soon after: no job
// may run then, so the jobs queued are finished first. Dropping them instead would leave a store that
// closes after this waiting for the blocks it counted. The keyring's thread is left alone: its call
// may wait on a prompt for as long as the prompt is open; so are the jobs the end leaves (a store read
// on a connection of its own, which uses nothing that goes).
void settleAtApplicationEnd()
{
    for (const Pool pool : kFinishedPools)
        lane(pool).waitUntilIdle();
}

// The application object's thread, once there is one: read on any thread, where the application object
// itself may be going.
std::atomic<QThread*> g_mainThread { nullptr };

// Continuations bound for the main thread. Each is posted as its own event, so it keeps its place
// among the other events the same worker thread posted before it (a store's merge, for one); the
// list lets finishWorkersAtExit run the ones the event loop never reached.
//
// A worker never touches the application object: a job the end leaves may end just as it goes. The
// events go to an object of this queue's own on the main thread, which never goes, and only while the
// application object is there: from the moment it begins to go, a continuation waits in the list.
class MainQueue {
public:
    // Main thread, as the application object is made.
    void open()
    {
        std::lock_guard lock(m_mutex);
        if (!m_receiver)
            m_receiver = new QObject;
        m_open = true;
    }

    // Main thread, as the application object goes.
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_open = false;
    }

    void post(std::function<void()> continuation)
    {
        std::lock_guard lock(m_mutex);
        const quint64 id = m_nextId++;
        m_waiting.emplace(id, std::move(continuation));
        if (m_open)
            QMetaObject::invokeMethod(
                m_receiver, [this, id] { runOne(id); }, Qt::QueuedConnection);
    }

    // Everything waiting, in the order it was posted; empty when nothing is.
    std::vector<std::function<void()>> takeAll()
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::function<void()>> all;
        all.reserve(m_waiting.size());
        for (auto& [id, continuation] : m_waiting)
            all.push_back(std::move(continuation));
        m_waiting.clear();
        return all;
    }

private:
    void runOne(quint64 id)
    {
        std::function<void()> continuation;
        {
            std::lock_guard lock(m_mutex);
            const auto it = m_waiting.find(id);
            // Already run by finishWorkersAtExit.
            if (it == m_waiting.end())
                return;
            continuation = std::move(it->second);
            m_waiting.erase(it);
        }
        continuation();
    }

    std::mutex m_mutex;
    std::map<quint64, std::function<void()>> m_waiting;
    quint64 m_nextId = 0;
    // Made on the main thread and never destroyed: a worker may post to it at any moment.
    QObject* m_receiver = nullptr;
    bool m_open = false;
};

MainQueue& mainQueue()
{
    static auto* const queue = new MainQueue;
    return *queue;
}

// Main thread, as the application object goes: its routines run the last added first, so this one, added
// as it was made, runs before any added earlier.
void closeMainQueue()
{
    mainQueue().close();
}

// Main thread, as each application object is made.
void openMainQueue()
{
    g_mainThread = QThread::currentThread();
    mainQueue().open();
    qAddPostRoutine(closeMainQueue);
}
Q_COREAPP_STARTUP_FUNCTION(openMainQueue)

} // namespace

int threadCount(Worker worker)
{
    switch (worker) {
    case Worker::StoreWriter:
    case Worker::Keyring:
    case Worker::Files:
        return 1;
    case Worker::General:
        return generalThreadCount();
    case Worker::Render:
        return renderThreadCount();
    }
    return 1;
}

namespace detail {

QString outcomeReason(QString reason)
{
    Q_ASSERT_X(!reason.isEmpty(), "Outcome::failure", "a failure needs a reason");
    if (reason.isEmpty())
        return L(QStringLiteral("worker_failed_without_reason"));
    return reason;
}

QString callerGoneReason()
{
    return L(QStringLiteral("worker_caller_gone"));
}

QString reasonOf(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        const QString what = QString::fromUtf8(exception.what());
        if (!what.isEmpty())
            return what;
    } catch (...) {
    }
    return L(QStringLiteral("worker_failed_without_reason"));
}

void enqueue(Worker worker, AtProgramEnd atEnd, std::function<void(bool run)> job)
{
    Q_ASSERT_X(atEnd != AtProgramEnd::Leave || worker == Worker::General, "enqueue",
        "only the general pool's jobs may be left at the program's end");
    lane(poolOf(worker, atEnd))
        .enqueue(Job { std::move(job), droppable(worker, atEnd), atEnd != AtProgramEnd::Leave });
}

void enqueue(Worker worker, std::function<void()> job)
{
    Q_ASSERT(worker != Worker::Render);
    lane(poolOf(worker, AtProgramEnd::Finish))
        .enqueue(Job { [job = std::move(job)](bool) mutable { job(); }, false, true });
}

bool droppable(Worker worker, AtProgramEnd atEnd)
{
    return worker == Worker::Render || atEnd != AtProgramEnd::Finish;
}

bool programEnding()
{
    return g_programEnding.load();
}

bool resultDropped(Worker worker, AtProgramEnd atEnd)
{
    // A job the end leaves may come back after it is done with the workers: nobody takes it then.
    return droppable(worker, atEnd) && (programEnding() || (atEnd == AtProgramEnd::Leave && endHasBegun()));
}

void postToMain(std::function<void()> continuation)
{
    mainQueue().post(std::move(continuation));
}

} // namespace detail

void finishWorkersAtExit()
{
    Q_ASSERT_X(isOnMainThread(), "finishWorkersAtExit", "the main thread ends the workers");
    // Only what holds the user's data is finished: renders, counts and the like are dropped, from the
    // queues now and as they are queued meanwhile; one already running is waited for (it cannot be
    // stopped), its result left untaken, but for one the end leaves (a read of the store, which may
    // take seconds): the process may end while that runs. Later ends of the process (a test's next case)
    // run them again.
    g_programEnding = true;
    const auto ended = qScopeGuard([] { g_programEnding = false; });
    for (const Pool pool : kPools)
        lane(pool).dropDroppable();
    // A keyring call may wait on an unlock prompt for as long as the prompt stays open: the end gives
    // the keyring's queue a few seconds (a cookie or token being saved) and leaves it after that.
    // The store's work is always finished: it holds what the user wrote. The few seconds count from
    // the round's last progress, once the store's work is done: a keyring job queued by a continuation
    // (a cookie list read, then saved) gets them as well, however long the store took meanwhile.
    static constexpr auto kKeyringGrace = std::chrono::seconds(3);
    const auto settled = [] {
        for (const Pool pool : kFinishedPools)
            lane(pool).waitUntilIdle();
        const auto keyringDeadline = std::chrono::steady_clock::now() + kKeyringGrace;
        const bool keyringIdle = lane(Pool::Keyring).waitUntilIdle(keyringDeadline);
        return std::all_of(std::begin(kFinishedPools), std::end(kFinishedPools), [](Pool pool) {
            return lane(pool).isIdle();
        }) && (keyringIdle || std::chrono::steady_clock::now() >= keyringDeadline);
    };
    // A continuation may queue more work (a save that failed on the worker is kept on the main
    // thread, a resumed caller awaits its next step): go on until a round finds nothing to do.
    for (;;) {
        const bool idle = settled();
        auto continuations = mainQueue().takeAll();
        if (continuations.empty()) {
            if (idle)
                return;
            continue;
        }
        for (auto& continuation : continuations)
            continuation();
    }
}

void waitForWorkersForTesting()
{
    // A job may queue another on a worker waited for already.
    while (!std::all_of(std::begin(kPools), std::end(kPools), [](Pool pool) { return lane(pool).isEmpty(); }))
        for (const Pool pool : kPools)
            lane(pool).waitUntilEmpty();
}

bool isOnWorker(Worker worker)
{
    return lane(poolOf(worker, AtProgramEnd::Finish)).ownsCurrentThread()
        || (worker == Worker::General && lane(Pool::Left).ownsCurrentThread());
}

bool isOnMainThread()
{
    const QThread* main = g_mainThread.load();
    return !main || QThread::currentThread() == main;
}

void assertNotOnMainThread(const char* what)
{
#ifndef QT_NO_DEBUG
    if (QCoreApplication::instance() && isOnMainThread())
        qFatal("%s may wait for as long as the user or the disk takes; it must run on a worker, never on "
               "the main thread",
            what);
#else
    Q_UNUSED(what);
#endif
}

} // namespace velmora::foundation
