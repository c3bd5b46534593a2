#include "Platform/Widgets/FocusRing.h"

#include <QEvent>
#include <QFocusFrame>
#include <QPainter>
#include <QPalette>
#include <QPen>

namespace velmora::widgets {

namespace {

// Lies over the whole of its widget and draws the ring while the widget has the keyboard's focus. A
// focus frame by kind, so screen readers pass it by; it follows no widget the way Qt's own does.
class FocusRingOverlay final : public QFocusFrame {
public:
    explicit FocusRingOverlay(QWidget* target)
        : QFocusFrame(target)
        , m_target(target)
    {
        setObjectName(QStringLiteral("focusRing"));
        target->installEventFilter(this);
        sync();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_target) {
            switch (event->type()) {
            case QEvent::FocusIn:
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

    bool event(QEvent* event) override { return QWidget::event(event); }

    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        paintFocusRing(painter, rect(), m_target->palette());
    }

private:
    void sync()
    {
        const bool shown
            = m_target->hasFocus() && m_target->window()->testAttribute(Qt::WA_KeyboardFocusChange);
        if (shown) {
            setGeometry(m_target->rect());
            raise();
        }
        setVisible(shown);
    }

    QWidget* m_target;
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
    painter.drawRoundedRect(rect.adjusted(1, 1, -1, -1), 4, 4);
    painter.restore();
}

void ringFocusOf(QWidget* widget)
{
    if (widget && !widget->findChild<QFocusFrame*>(QStringLiteral("focusRing"), Qt::FindDirectChildrenOnly))
        new FocusRingOverlay(widget);
}

} // namespace velmora::widgets
