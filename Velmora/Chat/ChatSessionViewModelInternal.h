#pragma once

// What the files of ChatSessionViewModel share; not for other users.

#include "Platform/Store/PersistentContainer.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QCoroTask>
#include <QPointer>
#include <QPromise>
#include <QString>

#include <functional>
#include <optional>

namespace velmora::chat::detail {

// Blanks and line breaks at both ends; an empty result is "none".
std::optional<QString> trimmedOrNone(const std::optional<QString>& text);

// The system prompt a request sends: the bot's, with the chat's context block when there is one.
QString promptWithContext(const QString& prompt, const std::optional<QString>& block);

// Counts a coroutine of the chats (a load, a title) from its start to its end, wherever it stops;
// main thread only.
struct WorkInFlight {
    WorkInFlight();
    ~WorkInFlight();
    WorkInFlight(const WorkInFlight&) = delete;
    WorkInFlight& operator=(const WorkInFlight&) = delete;
};

// Runs `task` to its end without anyone awaiting it, counted as work in flight.
QCoro::Task<> awaitDetached(QCoro::Task<> task);

// Runs `work` on a new background context of the container and resumes on the main thread once
// the work's saves have been merged into the view context. Nothing when the store closed before the
// result came back: the caller then must not touch the store it started with.
template <typename T>
QCoro::Task<std::optional<T>> onBackgroundContext(
    store::PersistentContainer& container, std::function<T(store::Context&)> work)
{
    auto promise = std::make_shared<QPromise<std::optional<T>>>();
    QFuture<std::optional<T>> future = promise->future();
    promise->start();
    const QPointer<store::Context> view(&container.viewContext());
    {
        // Held by the queued block only: a coroutine that never resumes (the program ends first)
        // keeps no connection open.
        auto context = container.newBackgroundContext();
        context->perform([raw = context.get(), promise, work = std::move(work), view] {
            std::optional<T> result = work(*raw);
            // To the application rather than the view context, so the answer arrives even when the
            // store closed meanwhile; posted events of one thread keep their order, so it comes after
            // the merge that the save queued.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [promise, view, result = std::move(result)]() mutable {
                    promise->addResult(view ? std::move(result) : std::nullopt);
                    promise->finish();
                },
                Qt::QueuedConnection);
        });
    }
    co_return co_await future;
}

} // namespace velmora::chat::detail
