#pragma once

#include "Platform/Desktop/Scheduler.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>

class QTimer;

namespace velmora::desktop {

// The real scheduler: Qt timers on the main thread's event loop (precise timers, since the waits are a
// few tens of milliseconds).
class QtScheduler final : public QObject, public Scheduler {
    Q_OBJECT
public:
    QtScheduler();
    ~QtScheduler() override;

    std::chrono::milliseconds now() const override;
    TimerId after(std::chrono::milliseconds delay, QObject* context, std::function<void()> fn) override;
    TimerId every(std::chrono::milliseconds period, QObject* context, std::function<void()> fn) override;
    void cancel(TimerId id) override;

private:
    TimerId start(
        std::chrono::milliseconds interval, bool repeating, QObject* context, std::function<void()> fn);

    QElapsedTimer m_clock;
    TimerId m_nextId = 1;
    QHash<TimerId, QTimer*> m_timers;
};

} // namespace velmora::desktop
