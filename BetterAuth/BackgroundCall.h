#pragma once

#include "Platform/Network/RequestProvider.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QMetaObject>
#include <QThreadPool>

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <variant>

namespace velmora::betterauth {

// Runs a blocking call (a keychain operation, which may wait for an unlock prompt) on a pool thread
// and resumes the awaiting coroutine on the main thread with its result or its exception.
template <typename F> auto runInBackground(F function) -> QCoro::Task<std::invoke_result_t<F>>
{
    using T = std::invoke_result_t<F>;
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    struct Outcome {
        std::optional<Value> value;
        std::exception_ptr error;
    };
    network::detail::ResumeOnce<Outcome> outcome;
    auto resume = outcome.resumer();
    QThreadPool::globalInstance()->start([function = std::move(function), resume]() mutable {
        Outcome result;
        try {
            if constexpr (std::is_void_v<T>) {
                function();
                result.value.emplace();
            } else {
                result.value.emplace(function());
            }
        } catch (...) {
            result.error = std::current_exception();
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [resume, result = std::move(result)]() mutable { resume(std::move(result)); },
            Qt::QueuedConnection);
    });
    Outcome result = co_await outcome;
    if (result.error)
        std::rethrow_exception(result.error);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*result.value);
}

} // namespace velmora::betterauth
