#include "Platform/Foundation/Worker.h"

#include "Platform/Foundation/Localizer.h"

#include <QCoreApplication>
#include <QThread>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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

// The threads of one worker and the jobs waiting for them. Threads start with the first job, so a
// program that never needs a worker never starts one.
class Lane {
public:
    Lane(const char* name, int threadCount)
        : m_name(name)
        , m_threadCount(threadCount)
    {
    }

    void enqueue(std::function<void()> job)
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
        if (int(m_threads.size()) < m_threadCount && int(m_jobs.size()) > m_idleThreads)
            m_threads.emplace_back([this] { run(); });
        m_wake.notify_one();
    }

    // Until no job is queued or running.
    void waitUntilIdle()
    {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [this] { return m_jobs.empty() && m_running == 0; });
    }

    // As waitUntilIdle(), giving up at `deadline`; whether the lane is idle.
    bool waitUntilIdle(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock lock(m_mutex);
        return m_idle.wait_until(lock, deadline, [this] { return m_jobs.empty() && m_running == 0; });
    }

    bool isIdle()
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
            auto job = std::move(m_jobs.front());
            m_jobs.pop_front();
            ++m_running;
            lock.unlock();
            job();
            // What the job holds goes before it counts as done, so nothing of it outlives
            // finishWorkersAtExit.
            job = nullptr;
            lock.lock();
            --m_running;
            if (m_jobs.empty() && m_running == 0)
                m_idle.notify_all();
        }
    }

    static thread_local const Lane* t_currentLane;

    const char* m_name;
    const int m_threadCount;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_jobs;
    // The threads wait for jobs until the process ends; they are never joined.
    std::vector<std::thread> m_threads;
    int m_idleThreads = 0;
    int m_running = 0;
};

thread_local const Lane* Lane::t_currentLane = nullptr;

int generalThreadCount()
{
    // Enough for a long render and a token count side by side, never enough to crowd the main thread.
    return std::clamp(QThread::idealThreadCount() - 1, 2, 4);
}

void settleAtApplicationEnd();

// Never destroyed: their threads wait for jobs until the process ends.
Lane& lane(Worker worker)
{
    static Lane* const storeWriter = new Lane("velmora-store", 1);
    static Lane* const keyring = new Lane("velmora-keyring", 1);
    static Lane* const general = new Lane("velmora-general", generalThreadCount());
    static const bool settled = [] {
        qAddPostRoutine(settleAtApplicationEnd);
        return true;
    }();
    Q_UNUSED(settled);
    switch (worker) {
    case Worker::StoreWriter:
        return *storeWriter;
    case Worker::Keyring:
        return *keyring;
    case Worker::General:
        break;
    }
    return *general;
}

constexpr Worker kWorkers[] = { Worker::StoreWriter, Worker::Keyring, Worker::General };

// The application object goes, and the libraries and static data that jobs use go soon after: no job
// may run then, so the jobs queued are finished first. Dropping them instead would leave a store that
// closes after this waiting for the blocks it counted. The keyring's thread is left alone: its call
// may wait on a prompt for as long as the prompt is open.
void settleAtApplicationEnd()
{
    lane(Worker::StoreWriter).waitUntilIdle();
    lane(Worker::General).waitUntilIdle();
}

// Continuations bound for the main thread. Each is posted as its own event, so it keeps its place
// among the other events the same worker thread posted before it (a store's merge, for one); the
// list lets finishWorkersAtExit run the ones the event loop never reached.
class MainQueue {
public:
    void post(std::function<void()> continuation)
    {
        quint64 id;
        {
            std::lock_guard lock(m_mutex);
            id = m_nextId++;
            m_waiting.emplace(id, std::move(continuation));
        }
        if (auto* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app, [this, id] { runOne(id); }, Qt::QueuedConnection);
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
};

MainQueue& mainQueue()
{
    static auto* const queue = new MainQueue;
    return *queue;
}

} // namespace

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

void enqueue(Worker worker, std::function<void()> job)
{
    lane(worker).enqueue(std::move(job));
}

void postToMain(std::function<void()> continuation)
{
    mainQueue().post(std::move(continuation));
}

} // namespace detail

void finishWorkersAtExit()
{
    Q_ASSERT_X(isOnMainThread(), "finishWorkersAtExit", "the main thread ends the workers");
    // A keyring call may wait on an unlock prompt for as long as the prompt stays open: the end gives
    // the keyring's queue a few seconds (a cookie or token being saved) and leaves it after that.
    // The store's and the general work are always finished: they hold what the user wrote.
    constexpr auto kKeyringGrace = std::chrono::seconds(3);
    const auto keyringDeadline = std::chrono::steady_clock::now() + kKeyringGrace;
    const auto settled = [&keyringDeadline] {
        lane(Worker::StoreWriter).waitUntilIdle();
        lane(Worker::General).waitUntilIdle();
        const bool keyringIdle = lane(Worker::Keyring).waitUntilIdle(keyringDeadline);
        return lane(Worker::StoreWriter).isIdle() && lane(Worker::General).isIdle()
            && (keyringIdle || std::chrono::steady_clock::now() >= keyringDeadline);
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
    while (!std::all_of(
        std::begin(kWorkers), std::end(kWorkers), [](Worker worker) { return lane(worker).isIdle(); }))
        for (const Worker worker : kWorkers)
            lane(worker).waitUntilIdle();
}

bool isOnWorker(Worker worker)
{
    return lane(worker).ownsCurrentThread();
}

bool isOnMainThread()
{
    const auto* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void assertNotOnMainThread(const char* what)
{
#ifndef QT_NO_DEBUG
    if (QCoreApplication::instance() && isOnMainThread())
        qFatal("%s may wait for as long as the user takes; it must run on a worker, never on the main "
               "thread",
            what);
#else
    Q_UNUSED(what);
#endif
}

} // namespace velmora::foundation
