#pragma once

// The one way work leaves the main thread and comes back to it.
//
// A job runs on a named worker and its result comes back to the main thread through the event loop,
// as a value or the reason there is none. The caller names a lifetime guard (usually `this`); when the
// guard is gone by the time the result is back, the caller still resumes, so its locals unwind, but
// with `callerGone()` set, and must then return without touching the object.
//
//     const auto counted = co_await onGeneralWorker(this, [text] { return countTokens(text); });
//     if (counted.callerGone())
//         co_return;
//     if (!counted) { showError(counted.reason()); co_return; }
//     m_tokens = counted.value();
//
// The main thread never waits for a worker, with one exception: finishWorkersAtExit() at the
// program's end, when the event loop will not run again; work that holds nothing of the user's is
// dropped then (AtProgramEnd).

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora::foundation {

enum class Worker {
    // One thread, jobs one at a time in the order given: every write of the store's background
    // contexts, so no two of our own writers contend for SQLite's lock.
    StoreWriter,
    // One thread, in order: keyring calls, which may wait on an unlock prompt for as long as it is open.
    Keyring,
    // One thread, in order: our own files outside the store (the autostart and launcher entries, the
    // caches), each replaced whole and synced, which may take seconds on a slow disk. In order, so that
    // two saves of one file land as they were asked for and a switch turned on and off ends off.
    Files,
    // A small pool for the user's own reads and counts: background reads of the store, token
    // counting, the token vocabulary, the emoji catalogue.
    General,
    // Markdown renders and the drawing of formulas: a lane of their own beside the general pool, so
    // that a long history's renders never keep the user's reads and counts waiting. Its jobs hold
    // nothing of the user's: the program's end drops those not begun (AtProgramEnd::Drop).
    Render,
};

// How many threads the lane runs at most on this machine.
int threadCount(Worker worker);

// What the program's end (finishWorkersAtExit) does with a job that has not begun. Finish: it runs,
// as what holds the user's data must (a store's write, a keyring's write) and what such work waits
// for. Drop: it never runs, and neither does the result of one that was running: the caller resumes
// as when its guard is gone (callerGone(), no value) and runOnWorker's `then` is not called. What the
// job captured is released on the main thread all the same. For renders, counts and the like.
// Leave: as Drop, and one already running is not waited for either, at the end or as the application
// object goes: the process may end while it runs, and its result is never taken once the end has begun.
// Only for work of the general pool that holds nothing of the user's and uses nothing that goes before
// the process ends: a read of the store on a connection of its own, which only serves the screen and may
// take seconds. Such jobs run on threads of their own beside the pool's, so that however many of them
// run, the jobs the end finishes never queue behind them.
enum class AtProgramEnd { Finish, Drop, Leave };

// A value, or the reason there is none. There is no way to build "nothing and no reason".
template <typename T> class Outcome {
public:
    static Outcome success(T value) { return Outcome(std::move(value)); }
    // An empty reason is a fault of the caller; it still becomes a reason.
    static Outcome failure(QString reason) { return Outcome(checkedReason(std::move(reason)), false); }
    // The caller's guard was destroyed before the result came back.
    static Outcome callerGoneFailure() { return Outcome(callerGoneReason(), true); }

    // A failure of another type, carried over with its reason.
    template <typename U> static Outcome failureOf(const Outcome<U>& other)
    {
        Q_ASSERT(!other.ok());
        return Outcome(other.reason(), other.callerGone());
    }

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }
    bool callerGone() const { return m_callerGone; }

    T& value()
    {
        Q_ASSERT_X(ok(), "Outcome::value", "a failure has no value");
        return *m_value;
    }
    const T& value() const
    {
        Q_ASSERT_X(ok(), "Outcome::value", "a failure has no value");
        return *m_value;
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const QString& reason() const
    {
        Q_ASSERT_X(!ok(), "Outcome::reason", "a success has no reason");
        return m_reason;
    }

private:
    explicit Outcome(T value)
        : m_value(std::move(value))
    {
    }
    Outcome(QString reason, bool callerGone)
        : m_reason(std::move(reason))
        , m_callerGone(callerGone)
    {
    }
    template <typename> friend class Outcome;
    static QString checkedReason(QString reason);
    static QString callerGoneReason();

    std::optional<T> m_value;
    QString m_reason;
    bool m_callerGone = false;
};

template <> class Outcome<void> {
public:
    static Outcome success() { return Outcome(QString(), false, true); }
    static Outcome failure(QString reason) { return Outcome(checkedReason(std::move(reason)), false, false); }
    static Outcome callerGoneFailure() { return Outcome(callerGoneReason(), true, false); }
    template <typename U> static Outcome failureOf(const Outcome<U>& other)
    {
        Q_ASSERT(!other.ok());
        return Outcome(other.reason(), other.callerGone(), false);
    }

    bool ok() const { return m_ok; }
    explicit operator bool() const { return ok(); }
    bool callerGone() const { return m_callerGone; }
    const QString& reason() const
    {
        Q_ASSERT_X(!ok(), "Outcome::reason", "a success has no reason");
        return m_reason;
    }

private:
    Outcome(QString reason, bool callerGone, bool ok)
        : m_reason(std::move(reason))
        , m_callerGone(callerGone)
        , m_ok(ok)
    {
    }
    template <typename> friend class Outcome;
    static QString checkedReason(QString reason);
    static QString callerGoneReason();

    QString m_reason;
    bool m_callerGone = false;
    bool m_ok = false;
};

namespace detail {
QString outcomeReason(QString reason);
QString callerGoneReason();
QString reasonOf(const std::exception_ptr& error);

// Queues `job` on the worker; it runs there once, in the worker's order, called with `true`. A job the
// program's end drops is called with `false` instead, on whatever thread drops it; it then only hands
// what it holds to the main thread. `atEnd`: what the program's end does with it (always dropped on
// Worker::Render).
void enqueue(Worker worker, AtProgramEnd atEnd, std::function<void(bool run)> job);
// Queues `job` on the worker, never dropped: it runs there once, in the worker's order.
void enqueue(Worker worker, std::function<void()> job);
// Runs `continuation` on the main thread through its event loop (or in finishWorkersAtExit).
void postToMain(std::function<void()> continuation);
// Whether the end drops the jobs of that worker given that choice.
bool droppable(Worker worker, AtProgramEnd atEnd);
// Main thread: whether the program's end is finishing the workers now; the results of work it drops
// are not taken then.
bool programEnding();
// Main thread: whether the result of a job given that choice is left untaken now (the end drops it).
bool resultDropped(Worker worker, AtProgramEnd atEnd);

template <typename T> struct OutcomeTraits {
    static constexpr bool isOutcome = false;
    using Value = T;
};
template <typename T> struct OutcomeTraits<Outcome<T>> {
    static constexpr bool isOutcome = true;
    using Value = T;
};

template <typename F> using WorkResult = std::invoke_result_t<F&>;
template <typename F> using WorkValue = typename OutcomeTraits<WorkResult<F>>::Value;

// Runs `work` and turns whatever it gives (a value, nothing, an Outcome, an exception) into an Outcome.
template <typename F> Outcome<WorkValue<F>> runWork(F& work)
{
    using Result = WorkResult<F>;
    using Value = WorkValue<F>;
    try {
        if constexpr (OutcomeTraits<Result>::isOutcome)
            return work();
        else if constexpr (std::is_void_v<Result>) {
            work();
            return Outcome<void>::success();
        } else
            return Outcome<Value>::success(work());
    } catch (...) {
        return Outcome<Value>::failure(reasonOf(std::current_exception()));
    }
}

template <typename R, typename F> struct WorkerAwaiter {
    struct State {
        F work;
        QPointer<const QObject> guard;
        bool guarded = false;
        std::optional<Outcome<R>> result;
    };

    Worker worker;
    AtProgramEnd atEnd = AtProgramEnd::Finish;
    std::shared_ptr<State> state;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> caller)
    {
        enqueue(worker, atEnd, [state = state, caller, worker = worker, atEnd = atEnd](bool run) mutable {
            std::optional<Outcome<R>> outcome;
            if (run)
                outcome.emplace(runWork(state->work));
            // Moved on, so that the last owner of what the work captured is on the main thread.
            postToMain(
                [state = std::move(state), caller, worker, atEnd, outcome = std::move(outcome)]() mutable {
                    // The value is dropped here, on the main thread, when nobody is left to take it.
                    const bool gone
                        = !outcome || (state->guarded && !state->guard) || resultDropped(worker, atEnd);
                    state->result.emplace(gone ? Outcome<R>::callerGoneFailure() : std::move(*outcome));
                    caller.resume();
                });
        });
    }
    Outcome<R> await_resume() { return std::move(*state->result); }
};
} // namespace detail

// Runs `work` (a callable without arguments returning a value, nothing, or an Outcome, which is
// passed on as it is) on the named worker and resumes the caller on the main thread. An exception
// from `work` becomes a failure with its message. `guard` may be nullptr for a caller that needs none.
// `work` runs on another thread: it takes copies or shared owners of what it reads, never `this`.
// `atEnd`: whether the program's end runs it or drops it (always dropped on Worker::Render).
template <typename F>
QCoro::Task<Outcome<detail::WorkValue<F>>> onWorker(
    Worker worker, const QObject* guard, F work, AtProgramEnd atEnd = AtProgramEnd::Finish)
{
    using R = detail::WorkValue<F>;
    auto state = std::make_shared<typename detail::WorkerAwaiter<R, F>::State>(
        typename detail::WorkerAwaiter<R, F>::State { std::move(work), guard, guard != nullptr, {} });
    detail::WorkerAwaiter<R, F> awaiter { worker, atEnd, std::move(state) };
    co_return co_await awaiter;
}

template <typename F> auto onStoreWriter(const QObject* guard, F work)
{
    return onWorker(Worker::StoreWriter, guard, std::move(work));
}
template <typename F> auto onKeyring(const QObject* guard, F work)
{
    return onWorker(Worker::Keyring, guard, std::move(work));
}
template <typename F>
auto onFilesWorker(const QObject* guard, F work, AtProgramEnd atEnd = AtProgramEnd::Finish)
{
    return onWorker(Worker::Files, guard, std::move(work), atEnd);
}
template <typename F>
auto onGeneralWorker(const QObject* guard, F work, AtProgramEnd atEnd = AtProgramEnd::Finish)
{
    return onWorker(Worker::General, guard, std::move(work), atEnd);
}

// The form for code that is not a coroutine: runs `work` on the worker, then `then(outcome)` on the
// main thread unless `guard` (when given) is gone by then, or the program's end dropped the work.
template <typename F, typename Then>
void runOnWorker(
    Worker worker, const QObject* guard, F work, Then then, AtProgramEnd atEnd = AtProgramEnd::Finish)
{
    detail::enqueue(worker, atEnd,
        [work = std::move(work), then = std::move(then), guard = QPointer<const QObject>(guard),
            guarded = guard != nullptr, worker, atEnd](bool run) mutable {
            if (!run) {
                // Dropped at the program's end: what it holds is released on the main thread.
                detail::postToMain([work = std::move(work), then = std::move(then)] {});
                return;
            }
            auto outcome = detail::runWork(work);
            // The work goes back with its result, so what it holds is released on the main thread, as
            // with the awaitable form.
            detail::postToMain([work = std::move(work), then = std::move(then), guard, guarded, worker, atEnd,
                                   outcome = std::move(outcome)]() mutable {
                if ((guarded && !guard) || detail::resultDropped(worker, atEnd))
                    return;
                then(std::move(outcome));
            });
        });
}

// The program's end only, on the main thread, when the event loop will not run again: waits until
// every job queued on the store writer and the general workers has run and runs the main-thread
// continuations they queued (the `then`s, the resumed callers), again and again until nothing is
// left. Jobs that hold nothing of the user's (AtProgramEnd::Drop, every render) are dropped instead,
// and one of them already running is waited for but its result not taken; one that may be left
// (AtProgramEnd::Leave) is not waited for at all. The keyring's queue gets
// a few seconds, since one of its calls may wait on an unlock prompt that nobody answers. A job must
// not wait for the main thread meanwhile.
void finishWorkersAtExit();

// Tests only: waits until no job is queued or running on any worker; their continuations are then
// waiting in the event loop.
void waitForWorkersForTesting();

// True on the named worker's own thread(s).
bool isOnWorker(Worker worker);
// True on the thread of the application object (or when there is none yet).
bool isOnMainThread();

// For calls that may block for as long as a user takes (the keyring's unlock prompt) or a slow disk
// takes (a file's sync): a debug build stops loudly when one is made on the main thread.
void assertNotOnMainThread(const char* what);

template <typename T> QString Outcome<T>::checkedReason(QString reason)
{
    return detail::outcomeReason(std::move(reason));
}
template <typename T> QString Outcome<T>::callerGoneReason()
{
    return detail::callerGoneReason();
}
inline QString Outcome<void>::checkedReason(QString reason)
{
    return detail::outcomeReason(std::move(reason));
}
inline QString Outcome<void>::callerGoneReason()
{
    return detail::callerGoneReason();
}

} // namespace velmora::foundation
