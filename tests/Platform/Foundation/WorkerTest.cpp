#include "Platform/Foundation/Worker.h"

#include "Platform/Foundation/Localizer.h"

#include "tests/support/AwaitTask.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace velmora::foundation;
using velmora::test::awaitTask;

namespace {

const char* nameOf(Worker worker)
{
    switch (worker) {
    case Worker::StoreWriter:
        return "StoreWriter";
    case Worker::Keyring:
        return "Keyring";
    case Worker::Files:
        return "Files";
    case Worker::General:
        return "General";
    case Worker::Render:
        return "Render";
    }
    return "?";
}

bool onMainThread()
{
    return QThread::currentThread() == qApp->thread();
}

// Lets a test hold a job on its worker until the test has done what it wants meanwhile.
class Gate {
public:
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // False when the gate stayed shut for far longer than any test needs.
    bool pass()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// Records the thread it is destroyed on.
struct Probe {
    explicit Probe(std::shared_ptr<std::atomic<bool>> destroyedOnMain)
        : destroyedOnMain(std::move(destroyedOnMain))
    {
    }
    ~Probe() { destroyedOnMain->store(onMainThread()); }
    std::shared_ptr<std::atomic<bool>> destroyedOnMain;
};

// A caller whose coroutine writes to itself after the await unless it has gone meanwhile.
class Caller : public QObject {
public:
    QCoro::Task<bool> fetch(std::shared_ptr<Gate> gate, std::shared_ptr<std::atomic<bool>> probeOnMain)
    {
        auto fetched = onGeneralWorker(this, [gate, probeOnMain] {
            EXPECT_TRUE(gate->pass());
            return std::make_shared<Probe>(probeOnMain);
        });
        const auto outcome = co_await fetched;
        if (outcome.callerGone())
            co_return false;
        m_fetched = outcome.ok();
        co_return true;
    }
    bool m_fetched = false;
};

} // namespace

TEST(Worker, SerialWorkersRunOneJobAtATimeInTheOrderGiven)
{
    for (const Worker worker : { Worker::StoreWriter, Worker::Keyring, Worker::Files }) {
        SCOPED_TRACE(nameOf(worker));
        std::mutex mutex;
        std::vector<int> ran;
        std::atomic<int> running = 0;
        std::atomic<bool> overlapped = false;
        std::atomic<bool> offTheirWorker = false;
        std::vector<int> continued;
        bool continuedOffMain = false;
        constexpr int kJobs = 40;
        for (int i = 0; i < kJobs; ++i)
            runOnWorker(
                worker, nullptr,
                [&, i, worker] {
                    if (running.fetch_add(1) != 0)
                        overlapped = true;
                    if (!isOnWorker(worker) || onMainThread())
                        offTheirWorker = true;
                    // Long enough that a second thread, were there one, would take the next job.
                    if (i % 8 == 0)
                        QThread::msleep(5);
                    {
                        std::lock_guard lock(mutex);
                        ran.push_back(i);
                    }
                    running.fetch_sub(1);
                    return i;
                },
                [&](Outcome<int> outcome) {
                    continuedOffMain = continuedOffMain || !onMainThread();
                    continued.push_back(outcome.value());
                });
        QTRY_COMPARE_WITH_TIMEOUT(int(continued.size()), kJobs, 20000);
        std::vector<int> expected(kJobs);
        for (int i = 0; i < kJobs; ++i)
            expected[i] = i;
        EXPECT_EQ(ran, expected);
        EXPECT_EQ(continued, expected);
        EXPECT_FALSE(overlapped);
        EXPECT_FALSE(offTheirWorker);
        EXPECT_FALSE(continuedOffMain);
    }
}

TEST(Worker, TheGeneralWorkerRunsJobsSideBySide)
{
    // Each job waits for the other: only two threads at once finish them.
    auto first = std::make_shared<Gate>();
    auto second = std::make_shared<Gate>();
    int done = 0;
    runOnWorker(
        Worker::General, nullptr,
        [first, second] {
            second->open();
            return first->pass();
        },
        [&](Outcome<bool> passed) { done += passed.value() ? 1 : 100; });
    runOnWorker(
        Worker::General, nullptr,
        [first, second] {
            first->open();
            return second->pass();
        },
        [&](Outcome<bool> passed) { done += passed.value() ? 1 : 100; });
    QTRY_COMPARE_WITH_TIMEOUT(done, 2, 30000);
}

TEST(Worker, TheCallerResumesOnTheMainThreadWithTheValue)
{
    for (const Worker worker : { Worker::StoreWriter, Worker::Keyring, Worker::General }) {
        SCOPED_TRACE(nameOf(worker));
        struct Seen {
            QThread* ranOn = nullptr;
            bool resumedOnMain = false;
            QString value;
        };
        const Seen seen = awaitTask([](Worker worker) -> QCoro::Task<Seen> {
            Seen seen;
            auto job = onWorker(worker, nullptr, [worker, &seen] {
                seen.ranOn = QThread::currentThread();
                EXPECT_TRUE(isOnWorker(worker));
                return QStringLiteral("from the worker");
            });
            const auto outcome = co_await job;
            seen.resumedOnMain = onMainThread();
            seen.value = outcome.value();
            co_return seen;
        }(worker));
        EXPECT_NE(seen.ranOn, qApp->thread());
        EXPECT_TRUE(seen.resumedOnMain);
        EXPECT_EQ(seen.value, QStringLiteral("from the worker"));
        EXPECT_FALSE(isOnWorker(worker));
    }
}

TEST(Worker, TheResultComesAfterWhatTheJobPostedToTheMainThread)
{
    // A store's save posts its merge into the view context; the caller must resume after it.
    QStringList order;
    runOnWorker(
        Worker::General, nullptr,
        [&order] {
            QMetaObject::invokeMethod(
                qApp, [&order] { order.append("posted by the job"); }, Qt::QueuedConnection);
        },
        [&order](Outcome<void> outcome) {
            EXPECT_TRUE(outcome.ok());
            order.append("result");
        });
    QTRY_COMPARE(order.size(), 2);
    EXPECT_EQ(order, (QStringList { "posted by the job", "result" }));
}

TEST(Worker, ACallerDestroyedWhileItsJobRunsResumesAsGoneAndTheValueIsDroppedOnTheMainThread)
{
    auto gate = std::make_shared<Gate>();
    auto probeOnMain = std::make_shared<std::atomic<bool>>(false);
    auto* caller = new Caller;
    auto task = caller->fetch(gate, probeOnMain);
    delete caller;
    gate->open();
    // The coroutine would write to the deleted caller (and the sanitizer stop the test) had it not
    // been told the caller was gone.
    EXPECT_FALSE(awaitTask(std::move(task)));
    EXPECT_TRUE(probeOnMain->load());

    // The same for a continuation: it is not called.
    auto secondGate = std::make_shared<Gate>();
    auto* guard = new QObject;
    bool called = false;
    std::atomic<bool> jobRan = false;
    runOnWorker(
        Worker::General, guard,
        [secondGate, &jobRan] {
            EXPECT_TRUE(secondGate->pass());
            jobRan = true;
        },
        [&called](Outcome<void>) { called = true; });
    delete guard;
    secondGate->open();
    QTRY_VERIFY(jobRan.load());
    // Its continuation, had it one, is posted once the job is done; one more after it shows it is run.
    bool after = false;
    runOnWorker(
        Worker::General, nullptr, [] {}, [&after](Outcome<void>) { after = true; });
    QTRY_VERIFY(after);
    QCoreApplication::processEvents();
    EXPECT_FALSE(called);
}

// What a job captured is let go of on the main thread, in both forms, on every worker, however long
// the worker takes over what is left of the job once its result is on its way (here the shell of a
// value moved out, slow to go as a large buffer's would be).
TEST(Worker, WhatAJobCapturedIsReleasedOnTheMainThread)
{
    struct SlowToLeave {
        SlowToLeave() = default;
        SlowToLeave(const SlowToLeave&) = default;
        SlowToLeave(SlowToLeave&&) = default;
        ~SlowToLeave()
        {
            if (!onMainThread())
                QThread::msleep(50);
        }
    };
    enum class Form { Awaited, Continued };
    for (const Form form : { Form::Awaited, Form::Continued }) {
        for (const Worker worker :
            { Worker::StoreWriter, Worker::Keyring, Worker::General, Worker::Render }) {
            SCOPED_TRACE(
                std::string(form == Form::Awaited ? "awaited on " : "continued on ") + nameOf(worker));
            auto releasedOnMain = std::make_shared<std::atomic<bool>>(false);
            auto released = std::make_shared<std::atomic<bool>>(false);
            struct Held {
                Held(std::shared_ptr<std::atomic<bool>> onMain, std::shared_ptr<std::atomic<bool>> released)
                    : onMain(std::move(onMain))
                    , released(std::move(released))
                {
                }
                ~Held()
                {
                    onMain->store(onMainThread());
                    released->store(true);
                }
                std::shared_ptr<std::atomic<bool>> onMain;
                std::shared_ptr<std::atomic<bool>> released;
            };
            auto held = std::make_shared<Held>(releasedOnMain, released);
            auto work = [held = std::exchange(held, nullptr)] { return SlowToLeave(); };
            if (form == Form::Awaited) {
                const auto outcome = awaitTask(onWorker(worker, nullptr, std::move(work)));
                EXPECT_TRUE(outcome.ok());
            } else {
                bool continued = false;
                runOnWorker(worker, nullptr, std::move(work),
                    [&continued](Outcome<SlowToLeave>) { continued = true; });
                QTRY_VERIFY_WITH_TIMEOUT(continued, 20000);
            }
            QTRY_VERIFY_WITH_TIMEOUT(released->load(), 20000);
            EXPECT_TRUE(releasedOnMain->load());
        }
    }
}

TEST(Worker, ALiveGuardGetsItsValue)
{
    Caller caller;
    auto gate = std::make_shared<Gate>();
    gate->open();
    EXPECT_TRUE(awaitTask(caller.fetch(gate, std::make_shared<std::atomic<bool>>(false))));
    EXPECT_TRUE(caller.m_fetched);
}

TEST(Worker, WhatTheWorkGivesBecomesAValueOrAReason)
{
    struct Case {
        const char* name;
        std::function<Outcome<int>()> work;
        bool ok;
        int value;
        QString reason;
    };
    const Case cases[] = {
        { "a value", [] { return Outcome<int>::success(7); }, true, 7, {} },
        { "a failure, passed on as it is", [] { return Outcome<int>::failure("the disk is full"); }, false, 0,
            "the disk is full" },
        { "a standard exception", []() -> Outcome<int> { throw std::runtime_error("database is locked"); },
            false, 0, "database is locked" },
        { "anything else thrown", []() -> Outcome<int> { throw 42; }, false, 0,
            L("worker_failed_without_reason") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = awaitTask(onGeneralWorker(nullptr, c.work));
        static_assert(std::is_same_v<decltype(outcome), Outcome<int>>, "an Outcome is not wrapped again");
        ASSERT_EQ(outcome.ok(), c.ok);
        EXPECT_FALSE(outcome.callerGone());
        if (c.ok)
            EXPECT_EQ(outcome.value(), c.value);
        else
            EXPECT_EQ(outcome.reason(), c.reason);
    }
    const auto thrownFromVoid = awaitTask(onKeyring(nullptr, [] { throw std::runtime_error("locked"); }));
    EXPECT_FALSE(thrownFromVoid.ok());
    EXPECT_EQ(thrownFromVoid.reason(), QStringLiteral("locked"));
    EXPECT_FALSE(L("worker_failed_without_reason").isEmpty());
    static_assert(!std::is_default_constructible_v<Outcome<int>>);
    static_assert(!std::is_default_constructible_v<Outcome<void>>);
}

TEST(Worker, FinishingAtExitRunsQueuedJobsAndTheirContinuationsWithoutTheEventLoop)
{
    // Queued behind a job that is still running on each worker.
    QStringList continued;
    std::atomic<int> ran = 0;
    for (const Worker worker : { Worker::StoreWriter, Worker::Keyring, Worker::General }) {
        for (int i = 0; i < 3; ++i)
            runOnWorker(
                worker, nullptr,
                [&ran, i] {
                    if (i == 0)
                        QThread::msleep(20);
                    ++ran;
                },
                [&continued, worker](Outcome<void>) {
                    EXPECT_TRUE(onMainThread());
                    continued.append(nameOf(worker));
                });
    }
    // A caller that, once resumed, queues one more job: that job and its continuation run as well.
    bool secondStepDone = false;
    auto task = [](bool* secondStepDone) -> QCoro::Task<> {
        auto first = onStoreWriter(nullptr, [] { return 1; });
        const auto one = co_await first;
        auto second = onStoreWriter(nullptr, [n = one.value()] { return n + 1; });
        const auto two = co_await second;
        *secondStepDone = two.value() == 2;
    }(&secondStepDone);

    finishWorkersAtExit();
    EXPECT_EQ(ran.load(), 9);
    EXPECT_EQ(continued.size(), 9);
    EXPECT_EQ(continued.count("StoreWriter"), 3);
    EXPECT_TRUE(secondStepDone);
    EXPECT_TRUE(task.isReady());

    // The events posted for them find nothing left to run.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(continued.size(), 9);
}

// The end finishes what holds the user's data and drops the rest: a render or a count not begun never
// runs, its caller hears nothing (a coroutine resumes as though gone), and one already running is
// waited for but its result not taken; the store's work and general work that may not be dropped run.
TEST(Worker, FinishingAtExitDropsWorkThatHoldsNothingOfTheUsers)
{
    struct Case {
        const char* name;
        Worker worker;
        AtProgramEnd atEnd;
        bool runs;
    };
    const Case cases[] = {
        { "a render", Worker::Render, AtProgramEnd::Finish, false },
        { "a count", Worker::General, AtProgramEnd::Drop, false },
        { "a read the end leaves", Worker::General, AtProgramEnd::Leave, false },
        { "a store read", Worker::General, AtProgramEnd::Finish, true },
        { "a store write", Worker::StoreWriter, AtProgramEnd::Finish, true },
    };
    // Busy until the end begins, more of them than any pool has threads: the cases' jobs wait
    // behind them, not begun, when the end comes.
    int blockersContinued = 0;
    for (const Worker worker : { Worker::Render, Worker::General }) {
        for (int i = 0; i < 5; ++i)
            runOnWorker(
                worker, nullptr,
                [] {
                    for (int waited = 0; !detail::programEnding() && waited < 20000; ++waited)
                        QThread::msleep(1);
                },
                [&blockersContinued](Outcome<void>) { ++blockersContinued; }, AtProgramEnd::Drop);
    }
    // The jobs the end leaves have threads of their own, as busy.
    for (int i = 0; i < 5; ++i)
        runOnWorker(
            Worker::General, nullptr,
            [] {
                for (int waited = 0; !detail::programEnding() && waited < 20000; ++waited)
                    QThread::msleep(1);
            },
            [](Outcome<void>) {}, AtProgramEnd::Leave);

    struct Seen {
        std::atomic<bool> ran = false;
        bool continued = false;
        std::optional<bool> resumedAsGone;
        std::shared_ptr<std::atomic<bool>> releasedOnMain = std::make_shared<std::atomic<bool>>(false);
    };
    std::vector<std::unique_ptr<Seen>> seen;
    std::vector<QCoro::Task<>> awaiting;
    for (const Case& c : cases) {
        for (const bool awaited : { false, true }) {
            auto& s = *seen.emplace_back(std::make_unique<Seen>());
            auto probe = std::make_shared<Probe>(s.releasedOnMain);
            auto work = [&s, probe = std::exchange(probe, nullptr)] { s.ran = true; };
            if (!awaited) {
                runOnWorker(
                    c.worker, nullptr, std::move(work), [&s](Outcome<void>) { s.continued = true; }, c.atEnd);
                continue;
            }
            awaiting.push_back([](Worker worker, AtProgramEnd atEnd, auto work, Seen* s) -> QCoro::Task<> {
                auto job = onWorker(worker, nullptr, std::move(work), atEnd);
                const auto outcome = co_await job;
                s->resumedAsGone = outcome.callerGone();
            }(c.worker, c.atEnd, std::move(work), &s));
        }
    }

    finishWorkersAtExit();
    for (size_t i = 0; i < seen.size(); ++i) {
        const Case& c = cases[i / 2];
        const bool awaited = i % 2 == 1;
        SCOPED_TRACE(std::string(c.name) + (awaited ? ", awaited" : ", continued"));
        EXPECT_EQ(seen[i]->ran.load(), c.runs);
        if (awaited) {
            ASSERT_TRUE(seen[i]->resumedAsGone.has_value()) << "the caller never resumed";
            EXPECT_EQ(*seen[i]->resumedAsGone, !c.runs);
        } else {
            EXPECT_EQ(seen[i]->continued, c.runs);
        }
        EXPECT_TRUE(seen[i]->releasedOnMain->load()) << "what it captured went elsewhere";
    }
    for (const auto& task : awaiting)
        EXPECT_TRUE(task.isReady());
    EXPECT_EQ(blockersContinued, 0) << "the result of work the end drops is not taken";

    // Later work runs as before (a test's next case; the program's end happens once).
    const auto after = awaitTask(onWorker(Worker::Render, nullptr, [] { return 7; }));
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after.value(), 7);
}

// A read of the store only serves the screen and may take seconds (an answer of tens of megabytes): the
// end does not wait for one that runs, while it still finishes the store's writes.
TEST(Worker, FinishingAtExitDoesNotWaitForARunningReadItLeaves)
{
    std::atomic<bool> began = false;
    std::atomic<bool> release = false;
    std::atomic<bool> ended = false;
    runOnWorker(
        Worker::General, nullptr,
        [&] {
            began = true;
            // Until the test lets it go, or for twenty seconds should the end wait for it.
            for (int waited = 0; !release && waited < 20000; ++waited)
                QThread::msleep(1);
            ended = true;
        },
        [](Outcome<void>) {}, AtProgramEnd::Leave);
    ASSERT_TRUE(QTest::qWaitFor([&] { return began.load(); }, 60000));
    std::atomic<bool> stored = false;
    runOnWorker(
        Worker::StoreWriter, nullptr, [&stored] { stored = true; }, [](Outcome<void>) {});

    finishWorkersAtExit();
    EXPECT_TRUE(stored.load()) << "the store's work is finished";
    EXPECT_FALSE(ended.load()) << "the end waited for the read";
    release = true;
    waitForWorkersForTesting();
    EXPECT_TRUE(ended.load());
}

// Jobs the end leaves (the screen's reads of a long session, a fold in a sync of a slow disk) run on every
// thread the general pool has, more of them than a machine of two or three cores gives it: a job the end
// finishes (a reading context's block) still runs at once, and the end waits for it alone, not for them.
TEST(Worker, AJobTheEndFinishesNeverWaitsBehindJobsItLeaves)
{
    std::atomic<int> began = 0;
    std::atomic<bool> release = false;
    std::atomic<int> ended = 0;
    const int left = threadCount(Worker::General) + 1;
    for (int i = 0; i < left; ++i)
        runOnWorker(
            Worker::General, nullptr,
            [&] {
                ++began;
                // Until the test lets them go, or for twenty seconds should the end wait for them.
                for (int waited = 0; !release && waited < 20000; ++waited)
                    QThread::msleep(1);
                ++ended;
            },
            [](Outcome<void>) {}, AtProgramEnd::Leave);
    ASSERT_TRUE(QTest::qWaitFor([&] { return began.load() >= threadCount(Worker::General); }, 60000));
    std::atomic<bool> finished = false;
    bool continued = false;
    runOnWorker(
        Worker::General, nullptr, [&finished] { finished = true; },
        [&continued](Outcome<void> outcome) { continued = outcome.ok(); });

    finishWorkersAtExit();
    EXPECT_TRUE(finished.load()) << "the job the end finishes did not run";
    EXPECT_TRUE(continued);
    EXPECT_EQ(ended.load(), 0) << "the end waited for the jobs it leaves";
    release = true;
    waitForWorkersForTesting();
    EXPECT_EQ(ended.load(), began.load());
}

// A job the end leaves may end at any moment, also while the application object goes: from then on its
// result reaches nothing of the application's, which a worker cannot reach safely any more.
TEST(Worker, AJobTheEndLeavesThatEndsAsTheApplicationGoesPostsNothingToIt)
{
    QProcess probe;
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    probe.start(QStringLiteral(VELMORA_WORKER_END_PROBE), {});
    ASSERT_TRUE(probe.waitForStarted(30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return probe.state() == QProcess::NotRunning; }, 60000));
    const QByteArray output = probe.readAllStandardOutput();
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 0);
    EXPECT_EQ(output.trimmed().toStdString(), "nothing posted as the application went");
}

TEST(Worker, FinishingAtExitLeavesAKeyringCallThatWaitsOnAPromptNobodyAnswers)
{
    // An unlock prompt left open: the keyring's call does not return until the prompt is answered.
    std::mutex promptMutex;
    std::condition_variable promptAnswered;
    bool answered = false;
    std::atomic<bool> stored = false;
    runOnWorker(
        Worker::Keyring, nullptr,
        [&] {
            std::unique_lock lock(promptMutex);
            promptAnswered.wait(lock, [&] { return answered; });
        },
        [](Outcome<void>) {});
    runOnWorker(
        Worker::StoreWriter, nullptr, [&stored] { stored = true; }, [](Outcome<void>) {});

    finishWorkersAtExit();
    EXPECT_TRUE(stored.load()) << "the store's work is finished whatever the keyring does";

    {
        std::lock_guard lock(promptMutex);
        answered = true;
    }
    promptAnswered.notify_all();
    waitForWorkersForTesting();
}

TEST(Worker, EveryWorkerRunsBelowTheMainThread)
{
    const int mainNice = getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    for (const Worker worker :
        { Worker::StoreWriter, Worker::Keyring, Worker::Files, Worker::General, Worker::Render }) {
        const auto nice = awaitTask(onWorker(
            worker, nullptr, [] { return getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }));
        ASSERT_TRUE(nice.ok()) << nameOf(worker);
        EXPECT_GT(nice.value(), mainNice) << nameOf(worker);
    }
}

TEST(WorkerDeathTest, AMainThreadCallThatMayWaitOnTheUserStopsTheProgram)
{
#ifdef QT_NO_DEBUG
    GTEST_SKIP() << "only debug builds check";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(assertNotOnMainThread("reading the keyring"), "reading the keyring");
    // On a worker the same call passes.
    const auto outcome = awaitTask(onKeyring(nullptr, [] { assertNotOnMainThread("reading the keyring"); }));
    EXPECT_TRUE(outcome.ok());
#endif
}
