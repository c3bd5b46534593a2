#pragma once

#include <QObject>
#include <QtGlobal>

#include <chrono>
#include <functional>

namespace velmora::desktop {

// Timers and the clock of the main thread. The system-wide features are chains of short waits (reads
// 0.12 s after a copy, a paste every 1/3 s ...); going through this interface lets their tests run the
// chains on a virtual clock (FakeScheduler) instead of sleeping.
//
// Main thread only. A callback whose `context` is gone by the time it is due is dropped; a null context
// means no guard.
class Scheduler {
public:
    using TimerId = quint64; // 0 is never a timer

    virtual ~Scheduler() = default;

    // Monotonic time since an arbitrary start.
    virtual std::chrono::milliseconds now() const = 0;

    // Runs `fn` once, `delay` from now (0: on the next turn of the loop, never inside this call).
    virtual TimerId after(std::chrono::milliseconds delay, QObject* context, std::function<void()> fn) = 0;

    // Runs `fn` every `period`, the first time one period from now, until cancelled.
    virtual TimerId every(std::chrono::milliseconds period, QObject* context, std::function<void()> fn) = 0;

    // Unknown and finished ids are ignored, so a timer may be cancelled from its own callback.
    virtual void cancel(TimerId id) = 0;
};

} // namespace velmora::desktop
