/*
 * Turns the desktop's stream of modifier key changes into press, release, double-tap and hold
 * callbacks, and brings up the main window on a double tap. A change passes from the modifier
 * source through EventMonitor, which filters it by scope, to KeyMonitor::handle, which keeps the
 * press time and the hold timer. KeyMonitorManager joins the two in arm(); until that has run,
 * nothing is watched.
 */
#include "Velmora/QuickCommand/KeyMonitor.h"

#include "Platform/Desktop/Desktop.h"
#include "Platform/Foundation/Log.h"
#include "Velmora/MainWindow/WindowBridge.h"
#include "Velmora/Storage/SettingsKeys.h"

#include <QGuiApplication>

namespace velmora::quickcommand {

using desktop::ModifierChange;
using foundation::diag;

// ---- EventMonitor --------------------------------------------------------------------------------

EventMonitor::EventMonitor(Scope scope, Handler handler, desktop::ModifierMonitor* source)
    : m_scope(scope)
    , m_handler(std::move(handler))
    , m_source(source ? source : &desktop::Desktop::shared().modifierMonitor())
{
}

EventMonitor::~EventMonitor()
{
    QObject::disconnect(m_connection);
}

void EventMonitor::start()
{
    // A second call changes nothing, so one monitor never delivers a change twice.
    if (!m_source || m_connection)
        return;
    // The X input extension reports every key of the session, ours included, on one stream: "both"
    // scopes are that one stream, not two subscriptions that would deliver each change twice.
    m_connection = connect(m_source, &desktop::ModifierMonitor::modifiersChanged, this,
        [this](const ModifierChange& change) { deliver(change); });
    m_source->start();
}

void EventMonitor::deliver(const ModifierChange& change)
{
    // With scope Global and our application active, `ours` is true and the comparison false, so
    // the change is dropped; with Local it passes.
    if (m_scope != Scope::Both) {
        const bool ours = QGuiApplication::applicationState() == Qt::ApplicationActive;
        if (ours != (m_scope == Scope::Local))
            return;
    }
    if (m_handler)
        m_handler(change);
}

// ---- KeyMonitor ----------------------------------------------------------------------------------

KeyMonitor::KeyMonitor(foundation::ModifierFlags modifier, Scope scope, desktop::Scheduler* scheduler)
    : modifier(modifier)
    , scope(scope)
    , m_scheduler(scheduler)
{
}

KeyMonitor::~KeyMonitor()
{
    cancelTimer();
}

desktop::Scheduler& KeyMonitor::scheduler() const
{
    // Looked up at each use, so the shared desktop is needed only once a timer is set or
    // cancelled.
    return m_scheduler ? *m_scheduler : desktop::Desktop::shared().scheduler();
}

void KeyMonitor::cancelTimer()
{
    if (m_timer != 0)
        scheduler().cancel(m_timer);
    m_timer = 0;
}

void KeyMonitor::handle(const std::optional<ModifierChange>& event)
{
    if (!event)
        return;
    // Caps Lock counts as held: with it on, no change is the watched key alone.
    const bool press = !event->capsLock && event->modifiers == modifier;
    // Anything but the watched key alone ends the press: with Alt watched, adding Shift while Alt
    // is held runs onKeyUp, and letting go of Shift counts as a new press of Alt. onKeyUp can
    // therefore run without a press before it.
    if (!press) {
        isCommandKeyDown = false;
        cancelTimer();
        if (onKeyUp)
            onKeyUp();
        return;
    }

    isCommandKeyDown = true;
    // The first press never pairs with anything; a clock that went backwards (the server's 32-bit
    // millisecond time wraps after 49 days) is no double tap either.
    const bool doubleTap = keyDownTime && event->timestamp >= *keyDownTime
        && event->timestamp - *keyDownTime < kDoubleTapInterval;
    if (doubleTap) {
        if (onDoubleTap)
            onDoubleTap();
    } else if (onKeyDown) {
        onKeyDown();
    }
    // Updated after a double tap too, so presses at 10.0, 10.3 and 10.6 s give two double taps,
    // the second and the third press.
    keyDownTime = event->timestamp;

    // One hold timer at most is pending, counted from the latest press.
    cancelTimer();
    m_timer = scheduler().after(kHoldDelay, this, [this] {
        // The timer has fired, so its id is cleared before the callback, which may lead back into
        // cancelTimer().
        m_timer = 0;
        if (isCommandKeyDown && handler)
            handler();
    });
}

// ---- KeyMonitorManager ---------------------------------------------------------------------------

KeyMonitorManager::KeyMonitorManager(desktop::Scheduler* scheduler, desktop::ModifierMonitor* source)
    : m_keyMonitor(std::make_unique<KeyMonitor>(foundation::Modifier::Alt, Scope::Both, scheduler))
    , m_source(source)
{
}

KeyMonitorManager& KeyMonitorManager::shared()
{
    // Never deleted, so its destructor does not run at exit.
    static auto* manager = new KeyMonitorManager();
    return *manager;
}

void KeyMonitorManager::arm()
{
    m_keyMonitor->onDoubleTap = [this] { handleDoubleTap(); };
    QPointer<KeyMonitor> monitor = m_keyMonitor.get();
    // Arming again replaces the earlier event monitor, whose destructor disconnects it.
    m_keyMonitor->eventMonitor = std::make_unique<EventMonitor>(
        m_keyMonitor->scope,
        [monitor](const std::optional<ModifierChange>& change) {
            if (monitor)
                monitor->handle(change);
        },
        m_source);
    m_keyMonitor->eventMonitor->start();
    applyShortcutOption();
}

void KeyMonitorManager::applyShortcutOption()
{
    if (const auto flags = storage::appShortcutModifierFlags()) {
        m_keyMonitor->modifier = *flags;
        enabled = true;
    } else {
        // Only the action is switched off: the monitor keeps running and double taps are still
        // logged.
        enabled = false;
    }
}

void KeyMonitorManager::handleDoubleTap()
{
    diag(QStringLiteral("Command key double tapped enabled ") + QLatin1String(enabled ? "true" : "false"));
    if (enabled)
        mainwindow::WindowBridge::shared().bringUpMainWindow();
}

} // namespace velmora::quickcommand
