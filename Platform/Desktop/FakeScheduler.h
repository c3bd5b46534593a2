#pragma once

#include "Platform/Desktop/Scheduler.h"

#include <QPointer>

#include <map>
#include <tuple>

namespace velmora::desktop {

// A scheduler on a virtual clock: nothing runs until the test advances time, and then every callback
// runs at its due time in order (equal times in the order scheduled), including callbacks scheduled
// while advancing.
class FakeScheduler final : public Scheduler {
public:
    std::chrono::milliseconds now() const override { return m_now; }
    TimerId after(std::chrono::milliseconds delay, QObject* context, std::function<void()> fn) override;
    TimerId every(std::chrono::milliseconds period, QObject* context, std::function<void()> fn) override;
    void cancel(TimerId id) override;

    // Moves the clock forward by `by`, running what falls due (also what is due now, for `by` 0).
    void advance(std::chrono::milliseconds by);
    // Runs what is due now, without moving the clock.
    void runDue() { advance(std::chrono::milliseconds(0)); }
    // Advances until nothing is scheduled any more or `limit` has passed; false when the limit stopped it
    // (a repeating timer still runs).
    bool runUntilIdle(std::chrono::milliseconds limit = std::chrono::seconds(60));

    int pendingCount() const { return int(m_timers.size()); }
    bool isPending(TimerId id) const { return m_timers.count(id) != 0; }

private:
    struct Timer {
        std::chrono::milliseconds due;
        std::chrono::milliseconds period; // 0 for one-shot
        quint64 order;
        bool guarded;
        QPointer<QObject> context;
        std::function<void()> fn;
    };
    TimerId add(std::chrono::milliseconds delay, std::chrono::milliseconds period, QObject* context,
        std::function<void()> fn);

    std::chrono::milliseconds m_now { 0 };
    TimerId m_nextId = 1;
    quint64 m_nextOrder = 0;
    std::map<TimerId, Timer> m_timers;
};

} // namespace velmora::desktop
