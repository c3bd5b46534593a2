/*
 * Filters repeated event ids with a set: an id enters it when let through, and a scheduled
 * callback takes it out again.
 */
#include "Velmora/Chat/QuickChatEventGate.h"

#include "Platform/Desktop/Desktop.h"

#include <chrono>

namespace velmora::chat {

namespace {
constexpr std::chrono::milliseconds kRememberFor { 2000 };
}

QuickChatEventGate::QuickChatEventGate(desktop::Scheduler* scheduler, QObject* parent)
    : QObject(parent)
    , m_scheduler(scheduler)
{
}

QuickChatEventGate& QuickChatEventGate::shared()
{
    static auto* gate = new QuickChatEventGate();
    return *gate;
}

desktop::Scheduler& QuickChatEventGate::scheduler() const
{
    return m_scheduler ? *m_scheduler : desktop::Desktop::shared().scheduler();
}

bool QuickChatEventGate::shouldHandle(const QString& eventId)
{
    if (eventId.isEmpty() || eventId == QLatin1String("N/A"))
        return true;
    if (m_handled.contains(eventId))
        return false;
    m_handled.insert(eventId);
    // An id let through at 0 ms is refused at 1500 ms and passes again once this has run, at about
    // 2000 ms. Refused repeats return earlier, so they don't prolong the wait.
    scheduler().after(kRememberFor, this, [this, eventId] { m_handled.remove(eventId); });
    return true;
}

} // namespace velmora::chat
