#pragma once

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace velmora::test {

namespace detail {
template <typename T> struct TaskOutcome {
    QEventLoop loop;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
};
template <> struct TaskOutcome<void> {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
};

template <typename T> QCoro::Task<void> collect(QCoro::Task<T> task, TaskOutcome<T>* outcome)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            outcome->value.emplace(co_await std::move(task));
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
    outcome->loop.quit();
}
} // namespace detail

struct AwaitTimeout : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs the event loop until the task ends; returns its value or rethrows its exception. A task
// still running after the time-out fails the test and throws AwaitTimeout. (QCoro::waitFor is not
// used: it never returns when the task throws.)
template <typename T>
T awaitTask(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    auto* outcome = new detail::TaskOutcome<T>;
    auto* runner = new QCoro::Task<void>(detail::collect<T>(std::move(task), outcome));
    if (!outcome->done) {
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &outcome->loop, &QEventLoop::quit);
        timer.start(timeout);
        outcome->loop.exec();
    }
    if (!outcome->done) {
        // The coroutine may still resume later and touch its outcome: leave both alive.
        ADD_FAILURE() << "task did not finish within " << timeout.count() << " ms";
        throw AwaitTimeout("task did not finish in time");
    }
    delete runner;
    std::unique_ptr<detail::TaskOutcome<T>> owned(outcome);
    if (owned->error)
        std::rethrow_exception(owned->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*owned->value);
}

// Runs the event loop until `done` holds or the time is up; says whether it holds. Generous: a
// sanitized build on a busy machine can stall for seconds.
template <typename F> bool runLoopUntil(F done, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeout.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

} // namespace velmora::test
