/*
 * The default lookup never runs the job: a zero-delay timer answers none after the call has
 * returned, unless a given context has died by then.
 */
#include "Platform/Desktop/SelectedTextReader.h"

#include <QPointer>
#include <QTimer>

namespace velmora::desktop {

void SelectedTextReader::lookUp(
    std::chrono::milliseconds, QObject* context, LookupJob, std::function<void(std::optional<QVariant>)> done)
{
    QPointer<QObject> guard(context);
    const bool guarded = context != nullptr;
    QTimer::singleShot(0, [guard, guarded, done = std::move(done)]() {
        if (!guarded || guard)
            done(std::nullopt);
    });
}

} // namespace velmora::desktop
