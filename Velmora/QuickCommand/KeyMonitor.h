#pragma once

#include "Platform/Desktop/DesktopTypes.h"
#include "Platform/Desktop/Scheduler.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

namespace velmora::desktop {
class ModifierMonitor;
}

namespace velmora::quickcommand {

// Which modifier changes a monitor passes on: those made while another application has the keyboard
// (global), while one of our windows has it (local), or both.
enum class Scope { Local, Global, Both };

// Passes every change of the held modifier keys to a handler. Removing the monitor (destroying it) stops
// the delivery. Main thread.
class EventMonitor final : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const std::optional<desktop::ModifierChange>&)>;

    // Without a source the desktop's shared modifier monitor is used.
    EventMonitor(Scope scope, Handler handler, desktop::ModifierMonitor* source = nullptr);
    ~EventMonitor() override;

    Scope scope() const { return m_scope; }
    bool isStarted() const { return bool(m_connection); }

    void start();

private:
    void deliver(const desktop::ModifierChange& change);

    Scope m_scope;
    Handler m_handler;
    QPointer<desktop::ModifierMonitor> m_source;
    QMetaObject::Connection m_connection;
};

// Turns modifier changes into press, release, double-tap and hold callbacks for one modifier key.
class KeyMonitor final : public QObject {
    Q_OBJECT
public:
    // Two presses closer than this (press to press, strictly) are a double tap.
    static constexpr double kDoubleTapInterval = 0.4;
    // A press held this long runs the hold callback.
    static constexpr std::chrono::milliseconds kHoldDelay { 200 };

    KeyMonitor(foundation::ModifierFlags modifier, Scope scope, desktop::Scheduler* scheduler = nullptr);
    ~KeyMonitor() override;

    void handle(const std::optional<desktop::ModifierChange>& event);

    std::unique_ptr<EventMonitor> eventMonitor;
    bool isCommandKeyDown = false;
    // Time of the latest press in the events' own time base; none before the first press.
    std::optional<double> keyDownTime;
    foundation::ModifierFlags modifier;
    Scope scope;

    std::function<void()> onKeyUp;
    std::function<void()> onKeyDown;
    std::function<void()> onDoubleTap;
    std::function<void()> handler;

private:
    desktop::Scheduler& scheduler() const;
    void cancelTimer();

    desktop::Scheduler* m_scheduler;
    desktop::Scheduler::TimerId m_timer = 0;
};

// Holds the shared double-tap monitor, whether it is on, and what a double tap does.
class KeyMonitorManager final : public QObject {
    Q_OBJECT
public:
    // Starts with a monitor for Alt in both scopes, switched off until armed.
    explicit KeyMonitorManager(
        desktop::Scheduler* scheduler = nullptr, desktop::ModifierMonitor* source = nullptr);

    static KeyMonitorManager& shared();

    // Launch: the double tap calls handleDoubleTap(), the monitor starts watching, and the wake-up key
    // setting is applied.
    void arm();
    // Applies "appShortcutOption": its modifier is watched and the double tap is on, or ("custom", or a
    // key with no counterpart here) the double tap is off and the watched modifier stays as it was.
    void applyShortcutOption();

    void handleDoubleTap();

    KeyMonitor& keyMonitor() { return *m_keyMonitor; }
    bool enabled = false;

private:
    std::unique_ptr<KeyMonitor> m_keyMonitor;
    desktop::ModifierMonitor* m_source;
};

} // namespace velmora::quickcommand
