/*
 * Draws an oval view that logs modifier keys, and detects a long hold of Ctrl from modifier events
 * seen by an application-wide filter. The filter passes each change with its time to flagsChanged,
 * which compares it with the moment Ctrl went down. No timer runs, so holding Ctrl alone reports
 * nothing until another modifier changes.
 */
#include "Velmora/QuickCommand/SmallPieces.h"

#include "Platform/Foundation/Log.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPainter>

namespace velmora::quickcommand {

namespace {

bool isModifierKey(int key)
{
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_AltGr:
    case Qt::Key_CapsLock:
        return true;
    default:
        return false;
    }
}

} // namespace

void CustomView::keyPressEvent(QKeyEvent* event)
{
    if (isModifierKey(event->key()))
        foundation::diag(QStringLiteral("flat changed"));
    QWidget::keyPressEvent(event);
}

void CustomView::keyReleaseEvent(QKeyEvent* event)
{
    if (isModifierKey(event->key()))
        foundation::diag(QStringLiteral("flat changed"));
    QWidget::keyReleaseEvent(event);
}

void CustomView::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xAF, 0x52, 0xDE));
    painter.drawEllipse(rect());
}

void ViewController::viewDidLoad()
{
    // Clearing the state first makes a repeated call start the watch afresh; Qt keeps a filter
    // object installed just once.
    m_commandKeyDown = false;
    m_commandKeyDownTimestamp = 0;
    QCoreApplication::instance()->installEventFilter(this);
}

void ViewController::flagsChanged(bool commandHeld, quint64 timestamp)
{
    if (!commandHeld) {
        m_commandKeyDown = false;
        return;
    }
    // The first change with Ctrl held sets the start. With Ctrl down at 1000, a Shift press at
    // 1500 is still too early, while one at 1501 reports.
    if (!m_commandKeyDown) {
        m_commandKeyDown = true;
        m_commandKeyDownTimestamp = timestamp;
        return;
    }
    // The stored time is kept, so every later change while Ctrl stays down prints again.
    if (timestamp > m_commandKeyDownTimestamp + 500) {
        foundation::diag(QStringLiteral("Command key long pressed"));
        emit commandKeyLongPressed();
    }
}

bool ViewController::eventFilter(QObject* watched, QEvent* event)
{
    // A key event passes the filter at its window and at each widget on its way: count it at the window.
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)
        && watched->isWindowType()) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Auto-repeat is skipped, or a held key would count as a stream of changes.
        if (isModifierKey(key->key()) && !key->isAutoRepeat())
            flagsChanged(key->modifiers().testFlag(Qt::ControlModifier), key->timestamp());
    }
    return false;
}

} // namespace velmora::quickcommand
