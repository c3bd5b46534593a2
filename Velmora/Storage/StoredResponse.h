#pragma once

// The response of a stored exchange, read where it may be read: an answer can be tens of megabytes,
// and the main thread never reads a long one whole (a copy or an action asked for it reads it on a
// reading context).

#include "Platform/Foundation/Worker.h"
#include "Velmora/Storage/Persistence.h"

#include <QObject>
#include <QString>

#include <functional>

namespace velmora::storage {

// An answer stored with more bytes than this is long: the main thread reads no more of it than its
// first this many bytes.
inline constexpr qint64 kLongAnswerBytes = 1024 * 1024;

// Main thread: whether reading the response of `answer`, an exchange of the view context, reads
// nothing long there: the context holds it, or it is stored with at most kLongAnswerBytes. Learning so
// reads the row's header alone.
bool responseReadsAtOnce(const GPTAnswer& answer);

// Reads the whole stored response of the exchange `id` (empty when absent) on a reading context of
// `container` and gives it to `then` on the main thread, or why it could not be read; `then` is not
// called when `guard` is gone by then.
void readWholeResponse(store::PersistentContainer& container, const store::ObjectID& id, const QObject* guard,
    std::function<void(foundation::Outcome<QString>)> then);

// Gives `then` the whole response of `answer`, an exchange of the view context: at once when
// responseReadsAtOnce, else as readWholeResponse does.
void withWholeResponse(
    const GPTAnswer& answer, const QObject* guard, std::function<void(foundation::Outcome<QString>)> then);

} // namespace velmora::storage
