#include "Platform/Widgets/GrowingTextView.h"

#include "Platform/Widgets/TextViewMetrics.h"

#include <QKeyEvent>
#include <QTimer>

namespace velmora::widgets {

GrowingTextView::GrowingTextView(const QFont& font, qreal minHeight, qreal maxHeight, QWidget* parent)
    // Only the main Return key is mapped to actions; the keypad's Enter is a line break.
    : ComposingTextEdit(ReturnKeys::MainOnly, minHeight, maxHeight, parent)
{
    setFont(font);
    applyInsets();

    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        recalculateHeight();
        Q_EMIT textChanged(toPlainText());
    });
    QTimer::singleShot(0, this, &GrowingTextView::recalculateHeight);
}

void GrowingTextView::applyInsets()
{
    m_verticalInset = textmetrics::growingVerticalInset(minHeight(), textmetrics::lineHeight(font()));
    // The document margin is both the line padding and the vertical inset in a plain text view; the
    // rest of the horizontal inset is the viewport's margin.
    const int vertical = int(m_verticalInset);
    setViewportMargins(kInsetWidth, vertical - std::min(vertical, kLinePadding), kInsetWidth,
        vertical - std::min(vertical, kLinePadding));
    document()->setDocumentMargin(std::min(vertical, kLinePadding));
}

void GrowingTextView::setText(const QString& text)
{
    if (toPlainText() == text)
        return;
    setPlainText(text);
    recalculateHeight();
}

void GrowingTextView::keyPressEvent(QKeyEvent* event)
{
    if (handleSharedKeys(event))
        return;
    if (event->key() == Qt::Key_Return) {
        if (event->modifiers().testFlag(Qt::ShiftModifier)) {
            insertLineBreak(event);
            if (m_onShiftEnter)
                m_onShiftEnter();
            return;
        }
        if (m_onEnter) {
            event->accept();
            m_onEnter();
            return;
        }
        insertLineBreak(event);
        return;
    }
    if (event->key() == Qt::Key_Enter) {
        // The keypad's Enter is a line break whatever the modifiers, as in a plain text view.
        insertLineBreak(event);
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

QRectF GrowingTextView::placeholderRect() const
{
    return textmetrics::placeholderRect(viewport()->width() + 2 * kInsetWidth, height(), kInsetWidth,
        m_verticalInset, document()->documentMargin(), textmetrics::lineHeight(font()))
        .translated(-kInsetWidth, -viewport()->y());
}

void GrowingTextView::changeEvent(QEvent* event)
{
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        applyInsets();
        recalculateHeight();
    }
}

void GrowingTextView::recalculateHeight()
{
    const qreal used = textmetrics::usedTextHeight(document());
    takeMeasuredHeight(textmetrics::growingTargetHeight(
        used, m_verticalInset, textmetrics::lineHeight(font()), minHeight(), maxHeight()));
}

} // namespace velmora::widgets
