#pragma once

#include "Platform/Foundation/Worker.h"
#include "Platform/Store/Context.h"
#include "Platform/Store/PersistentContainer.h"

#include <QCoroTask>
#include <QString>

#include <coroutine>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora::store {

// The reason onBackgroundContext gives when the store closed before the result came back; the caller
// then must not touch the store it started with.
QString storeClosedReason();

// True for the failure onBackgroundContext gives when the store closed meanwhile.
template <typename T> bool storeClosed(const foundation::Outcome<T>& outcome)
{
    return !outcome.ok() && !outcome.callerGone() && outcome.reason() == storeClosedReason();
}

namespace detail {
struct BackgroundWork {
    // Main thread: a new background context. A writing one is counted as a queued block of its
    // container for as long as `counted` is held, so that a container that closes waits for the work
    // (its saves go to the view context): the work holds it until it has run. A read is not counted.
    static std::shared_ptr<Context> begin(
        PersistentContainer& container, BackgroundUse use, std::shared_ptr<void>& counted);
    static foundation::Worker worker(const Context& context);
    // A read only serves what is on screen: the program's end drops one not begun and leaves one that
    // runs (foundation::AtProgramEnd::Leave). A write holds the user's data, and always runs.
    static foundation::AtProgramEnd atProgramEnd(const Context& context);
    // On the context's worker: runs `block` as a block of the context and stops counting it (lets go
    // of `counted`). Empty, or why the block did not run (the context's connection could not be opened).
    static QString run(Context& context, std::shared_ptr<void>& counted, const std::function<void()>& block);
    // Main thread: takes the work's saves into the view context; false when the store closed.
    static bool finish(Context& context);
    // Main thread: a read begins once the view context's write on its way to the store is written (or
    // failed), so that it finds what the user saved; at once when none is on its way.
    struct AfterViewWrites {
        std::shared_ptr<Context> context;
        bool await_ready() const;
        void await_suspend(std::coroutine_handle<> reader) const;
        void await_resume() const { }
    };
};

template <typename F> using BackgroundResult = std::invoke_result_t<F&, Context&>;
template <typename F>
using BackgroundValue = typename foundation::detail::OutcomeTraits<BackgroundResult<F>>::Value;
} // namespace detail

// Runs `work(context)` on a new background context of the container, on the worker its use names
// (foundation::Worker), and resumes on the main thread once the work's saves are in the view context. A
// write runs after the view context's saves asked for before it (the store writer runs them in order); a
// read begins once those are written.
// The program's end drops a read not yet begun (its caller resumes as when its guard is gone), does not
// wait for one that runs, and takes no read's result: a read only serves what is on screen, and one of a
// long answer may take seconds. A write always runs.
// `work` returns a value, nothing, or an Outcome; an exception becomes a failure. A failure as well
// when the background connection could not be opened, and when the store closed before the result
// came back (storeClosedReason()). Behind `guard` as foundation::onWorker is. `work` gets plain values
// and object identifiers, never objects of another context, and gives back the same.
template <typename F>
QCoro::Task<foundation::Outcome<detail::BackgroundValue<F>>> onBackgroundContext(
    PersistentContainer& container, BackgroundUse use, const QObject* guard, F work)
{
    using R = detail::BackgroundValue<F>;
    using Outcome = foundation::Outcome<R>;
    std::shared_ptr<void> counted;
    const std::shared_ptr<Context> context = detail::BackgroundWork::begin(container, use, counted);
    if (use == BackgroundUse::Reading) {
        const detail::BackgroundWork::AfterViewWrites written { context };
        co_await written;
    }
    auto job = foundation::onWorker(
        detail::BackgroundWork::worker(*context), guard,
        [context, counted = std::move(counted), work = std::move(work)]() mutable -> Outcome {
            std::optional<Outcome> result;
            const QString unusable = detail::BackgroundWork::run(*context, counted, [&] {
                auto bound = [&]() -> detail::BackgroundResult<F> { return work(*context); };
                result.emplace(foundation::detail::runWork(bound));
            });
            if (!unusable.isEmpty())
                return Outcome::failure(unusable);
            return std::move(*result);
        },
        detail::BackgroundWork::atProgramEnd(*context));
    Outcome outcome = co_await job;
    const bool open = detail::BackgroundWork::finish(*context);
    if (!open && !outcome.callerGone())
        co_return Outcome::failure(storeClosedReason());
    co_return outcome;
}

} // namespace velmora::store
