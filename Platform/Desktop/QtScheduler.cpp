/*
 * Runs callbacks on Qt timers kept in a map by id, with one-shot and repeating requests sharing
 * start(). A timer leaves the map through cancel(), whether the caller asks for it, a one-shot
 * fires or the guarding context has died.
 */
#include "Platform/Desktop/QtScheduler.h"

#include <QPointer>
#include <QTimer>

namespace velmora::desktop {

QtScheduler::QtScheduler()
{
    m_clock.start();
}

QtScheduler::~QtScheduler()
{
    qDeleteAll(m_timers);
}

std::chrono::milliseconds QtScheduler::now() const
{
    return std::chrono::milliseconds(m_clock.elapsed());
}

Scheduler::TimerId QtScheduler::after(
    std::chrono::milliseconds delay, QObject* context, std::function<void()> fn)
{
    return start(delay, false, context, std::move(fn));
}

Scheduler::TimerId QtScheduler::every(
    std::chrono::milliseconds period, QObject* context, std::function<void()> fn)
{
    return start(period, true, context, std::move(fn));
}

Scheduler::TimerId QtScheduler::start(
    std::chrono::milliseconds interval, bool repeating, QObject* context, std::function<void()> fn)
{
    const TimerId id = m_nextId++;
    auto* timer = new QTimer(this);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setSingleShot(!repeating);
    // A repeating timer of 0 ms would fire on every turn of the loop, so it gets at least 1 ms; a
    // negative delay becomes 0.
    timer->setInterval(std::max(interval, std::chrono::milliseconds(repeating ? 1 : 0)));
    const QPointer<QObject> guard(context);
    // A null guard alone cannot tell a context that died from one never given.
    const bool guarded = context != nullptr;
    connect(timer, &QTimer::timeout, this, [this, id, repeating, guard, guarded, fn = std::move(fn)]() {
        // The id is finished before fn runs, so cancelling it from inside fn does nothing.
        if (!repeating)
            cancel(id);
        if (guarded && !guard) {
            cancel(id);
            return;
        }
        fn();
    });
    m_timers.insert(id, timer);
    timer->start();
    return id;
}

void QtScheduler::cancel(TimerId id)
{
    if (QTimer* timer = m_timers.take(id)) {
        timer->stop();
        // The callback may be running right now (a timer cancelled from its own callback).
        timer->deleteLater();
    }
}

} // namespace velmora::desktop
