/*
 * Puts a focus ring over a widget and decides which focus deserves one. ringFocusOf gives the
 * target an overlay child that filters the events of the target and its holder. A FocusIn asks
 * focusRings how the focus came, then sync places and shows the overlay or hides it, and its paint
 * event calls paintFocusRing. The overlay remembers the last answer, so a focus that returns with
 * its window looks as before.
 */
#include "Platform/Widgets/FocusRing.h"

#include <QEvent>
#include <QFocusEvent>
#include <QFocusFrame>
#include <QPainter>
#include <QPalette>
#include <QPen>
#include <QPointer>

namespace velmora::widgets {

namespace {

// Lies over the whole of its widget and draws the ring while the widget has the keyboard's focus. A
// focus frame by kind, so screen readers pass it by; it follows no widget the way Qt's own does.
class FocusRingOverlay final : public QFocusFrame {
public:
    FocusRingOverlay(QWidget* target, QWidget* holder)
        : QFocusFrame(target)
        , m_target(target)
        , m_holder(holder)
    {
        setObjectName(QStringLiteral("focusRing"));
        target->installEventFilter(this);
        if (holder != target)
            holder->installEventFilter(this);
        // Starts hidden even over a focused holder: m_byKeyboard stays false until a FocusIn sets
        // it.
        sync();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_target || watched == m_holder) {
            switch (event->type()) {
            case QEvent::FocusIn: {
                // An empty answer leaves m_byKeyboard as the previous focus set it.
                if (const auto rings = focusRings(*static_cast<QFocusEvent*>(event), *m_holder))
                    m_byKeyboard = *rings;
                sync();
                break;
            }
            case QEvent::FocusOut:
            case QEvent::Resize:
            case QEvent::Show:
                sync();
                break;
            default:
                break;
            }
        }
        return QFocusFrame::eventFilter(watched, event);
    }

    // Skips QFocusFrame's own event handling; setWidget is not called here, so the geometry comes
    // from sync alone.
    bool event(QEvent* event) override { return QWidget::event(event); }

    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        paintFocusRing(painter, rect(), m_target->palette());
    }

private:
    void sync()
    {
        const bool shown = m_holder && m_holder->hasFocus() && m_byKeyboard;
        if (shown) {
            // The overlay is the target's child, so it takes rect(), which starts at 0,0, and not
            // the target's geometry in its parent.
            setGeometry(m_target->rect());
            raise();
        }
        setVisible(shown);
    }

    QWidget* m_target;
    QPointer<QWidget> m_holder; // a part of the target, or the target
    bool m_byKeyboard = false;
};

} // namespace

void paintFocusRing(QPainter& painter, const QRectF& rect, const QPalette& palette)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(palette.color(QPalette::Active, QPalette::Highlight));
    pen.setWidthF(2);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The pen is centred on its path, so the inset of 1 keeps its outer edge inside: for a width
    // of 100 the path runs from 1 to 99 and the left stroke covers 0 to 2.
    painter.drawRoundedRect(rect.adjusted(1, 1, -1, -1), 4, 4);
    painter.restore();
}

std::optional<bool> focusRings(const QFocusEvent& event, const QWidget& widget)
{
    switch (event.reason()) {
    case Qt::TabFocusReason:
    case Qt::BacktabFocusReason:
    case Qt::ShortcutFocusReason:
        return true;
    case Qt::ActiveWindowFocusReason:
        return std::nullopt;
    case Qt::OtherFocusReason:
        return widget.window()->testAttribute(Qt::WA_KeyboardFocusChange);
    default:
        return false;
    }
}

void ringFocusOf(QWidget* widget, QWidget* holder)
{
    // The name lookup keeps one overlay per widget, so a later call with another holder changes
    // nothing. The widget owns the overlay.
    if (widget && !widget->findChild<QFocusFrame*>(QStringLiteral("focusRing"), Qt::FindDirectChildrenOnly))
        new FocusRingOverlay(widget, holder ? holder : widget);
}

} // namespace velmora::widgets
