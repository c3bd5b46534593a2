#pragma once

// What the files of ChatSessionViewModel share; not for other users.

#include "Platform/Store/PersistentContainer.h"

#include <QCoroTask>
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

} // namespace velmora::chat::detail
