#include "Platform/Widgets/UnboundComposer.h"

#include "Platform/Widgets/TextViewMetrics.h"

#include <QKeyEvent>

namespace velmora::widgets {

UnboundComposer::UnboundComposer(QWidget* parent)
    : ComposingTextEdit(ReturnKeys::MainAndKeypad, 32, 140, parent)
{
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setViewportMargins(kInsetWidth, 0, kInsetWidth, 0);
    document()->setDocumentMargin(kLinePadding);

    m_pending.setSingleShot(true);
    m_pending.setInterval(kMeasureDelayMs);
    connect(&m_pending, &QTimer::timeout, this, &UnboundComposer::updateHeight);
    connect(this, &QPlainTextEdit::textChanged, this, &UnboundComposer::scheduleHeightUpdate);
    // The first measurement comes at once, on the next turn of the event loop.
    QTimer::singleShot(0, this, &UnboundComposer::updateHeight);
}

void UnboundComposer::setHeightBounds(qreal minHeight, qreal maxHeight)
{
    ComposingTextEdit::setHeightBounds(minHeight, maxHeight);
    scheduleHeightUpdate();
}

void UnboundComposer::keyPressEvent(QKeyEvent* event)
{
    if (handleSharedKeys(event))
        return;
    // Return or Shift, Alt or Meta with it: a plain line break, not a soft line separator.
    if (isReturn(event->key())) {
        insertLineBreak(event);
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

QRectF UnboundComposer::placeholderRect() const
{
    // The viewport starts after the horizontal inset already.
    return textmetrics::placeholderRect(viewport()->width() + 2 * kInsetWidth, viewport()->height(),
        kInsetWidth, kInsetHeight, kLinePadding, lineHeight())
        .translated(-kInsetWidth, 0);
}

void UnboundComposer::scheduleHeightUpdate()
{
    m_pending.start();
}

qreal UnboundComposer::lineHeight() const
{
    return textmetrics::lineHeight(font());
}

void UnboundComposer::updateHeight()
{
    m_pending.stop();
    const qreal used = textmetrics::usedTextHeight(document());
    const qreal target
        = textmetrics::composerTargetHeight(used, kInsetHeight, lineHeight(), minHeight(), maxHeight());
    Q_EMIT measured(target);
    takeMeasuredHeight(target);
}

} // namespace velmora::widgets
