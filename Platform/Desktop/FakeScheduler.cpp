/*
 * Keeps timers in a map by id and runs them on a clock that moves only on request. advance()
 * repeatedly picks the timer with the smallest due time, then the smallest order number, sets the
 * clock to it and calls it. runUntilIdle() jumps from one due time to the next through advance().
 */
#include "Platform/Desktop/FakeScheduler.h"

namespace velmora::desktop {

Scheduler::TimerId FakeScheduler::add(std::chrono::milliseconds delay, std::chrono::milliseconds period,
    QObject* context, std::function<void()> fn)
{
    const TimerId id = m_nextId++;
    m_timers.emplace(id,
        Timer { m_now + std::max(delay, std::chrono::milliseconds(0)), period, m_nextOrder++,
            context != nullptr, QPointer<QObject>(context), std::move(fn) });
    return id;
}

Scheduler::TimerId FakeScheduler::after(
    std::chrono::milliseconds delay, QObject* context, std::function<void()> fn)
{
    return add(delay, std::chrono::milliseconds(0), context, std::move(fn));
}

Scheduler::TimerId FakeScheduler::every(
    std::chrono::milliseconds period, QObject* context, std::function<void()> fn)
{
    // A zero period would never let the clock move.
    return add(period, std::max(period, std::chrono::milliseconds(1)), context, std::move(fn));
}

void FakeScheduler::cancel(TimerId id)
{
    m_timers.erase(id);
}

void FakeScheduler::advance(std::chrono::milliseconds by)
{
    const auto target = m_now + std::max(by, std::chrono::milliseconds(0));
    for (;;) {
        auto next = m_timers.end();
        for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
            if (it->second.due > target)
                continue;
            if (next == m_timers.end()
                || std::tie(it->second.due, it->second.order)
                    < std::tie(next->second.due, next->second.order))
                next = it;
        }
        if (next == m_timers.end())
            break;
        // The callback sees its own due time as now(), and timers it adds count from there.
        m_now = next->second.due;
        const TimerId id = next->first;
        Timer& timer = next->second;
        if (timer.guarded && !timer.context) {
            m_timers.erase(next);
            continue;
        }
        // Copied because the entry may be erased before the call, here or by a callback that
        // cancels its own timer.
        std::function<void()> fn = timer.fn;
        if (timer.period.count() > 0) {
            // Counted from the due time, so repeats do not drift: with a period of 100, advancing
            // 250 from 0 runs at 100 and 200 and leaves 300 pending.
            timer.due += timer.period;
            timer.order = m_nextOrder++;
        } else {
            m_timers.erase(next);
        }
        fn();
        (void)id;
    }
    m_now = target;
}

bool FakeScheduler::runUntilIdle(std::chrono::milliseconds limit)
{
    const auto end = m_now + limit;
    while (!m_timers.empty()) {
        auto earliest = m_timers.begin()->second.due;
        for (const auto& [id, timer] : m_timers)
            earliest = std::min(earliest, timer.due);
        // A timer due exactly at the limit still runs.
        if (earliest > end) {
            m_now = end;
            return false;
        }
        advance(earliest - m_now);
    }
    return true;
}

} // namespace velmora::desktop
