#pragma once

#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <functional>

namespace velmora::settings {

// Awaits `task` and hands its result to `use` on the thread that awaits, unless `guard` went away
// meanwhile: a screen closed while the keyring held its call has nobody left to tell.
template <typename T>
QCoro::Task<void> deliver(QPointer<QObject> guard, QCoro::Task<T> task, std::function<void(T)> use)
{
    T result = co_await std::move(task);
    if (guard)
        use(std::move(result));
}

} // namespace velmora::settings
