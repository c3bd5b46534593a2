/*
 * Filters key presses for the whole application while a given view is shown. Each listener sits on
 * two objects: on its view, whose Show and Hide events switch listening on and off, and on the
 * application, where key presses are tested and may be consumed. The view owns the listener
 * through QObject parentage.
 */
#include "Velmora/QuickCommand/OnKeyPressed.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QWidget>
#include <QWindow>

namespace velmora::quickcommand {

KeyboardListener* OnKeyPressed::applyTo(QWidget* view) const
{
    // No page kind is passed, so a listener made here answers whatever page is on top.
    return new KeyboardListener(view, std::nullopt, keyAction, callback);
}

KeyboardListener::KeyboardListener(QWidget* view, std::optional<mainwindow::Target::Kind> target,
    std::optional<mainwindow::KeyAction> keyAction, std::function<bool(QKeyEvent&)> callback)
    : QObject(view)
    , m_view(view)
    , m_target(target)
    , m_keyAction(keyAction)
    , m_callback(std::move(callback))
{
    view->installEventFilter(this);
    // A view that is already visible sends no new Show event, so listening has to start here.
    if (view->isVisible())
        startListening();
}

KeyboardListener::~KeyboardListener()
{
    stopListening();
}

void KeyboardListener::startListening()
{
    if (m_listening)
        return;
    m_listening = true;
    QCoreApplication::instance()->installEventFilter(this);
}

void KeyboardListener::stopListening()
{
    if (!m_listening)
        return;
    m_listening = false;
    // The application object may already be gone when a late view is destroyed.
    if (QCoreApplication* app = QCoreApplication::instance())
        app->removeEventFilter(this);
}

bool KeyboardListener::handleKeyDown(QKeyEvent& event) const
{
    if (m_target) {
        const std::optional<mainwindow::Target> top = mainwindow::PathManager::shared().top();
        if (!top || top->kind() != *m_target)
            return false;
    }
    if (m_keyAction && mainwindow::keyActionFrom(event) != m_keyAction)
        return false;
    // An empty callback counts as not handled, and the key travels on to the widgets.
    return m_callback && m_callback(event);
}

bool KeyboardListener::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_view) {
        if (event->type() == QEvent::Show)
            startListening();
        else if (event->type() == QEvent::Hide)
            stopListening();
        // The view's own events are only observed; returning true would keep it from being shown
        // or hidden properly.
        return false;
    }
    // A key event travels from its window to the focused widget and up its parents, passing this filter
    // at each stop: it is decided once, where it enters the program, at the window.
    if (event->type() == QEvent::KeyPress && watched->isWindowType())
        return handleKeyDown(*static_cast<QKeyEvent*>(event));
    return false;
}

} // namespace velmora::quickcommand
