#include "Platform/Widgets/GrowingTextView.h"

#include "Platform/Widgets/TextViewMetrics.h"

#include <QKeyEvent>
#include <QPainter>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>

#include <cmath>
#include <limits>

namespace velmora::widgets {

namespace {

bool commandHeld(const QKeyEvent* event)
{
    return event->modifiers().testFlag(Qt::ControlModifier);
}

// The keypad's Enter is Qt::Key_Enter; only the main Return key is mapped to actions.
bool isMainReturn(const QKeyEvent* event)
{
    return event->key() == Qt::Key_Return;
}

} // namespace

GrowingTextView::GrowingTextView(const QFont& font, qreal minHeight, qreal maxHeight, QWidget* parent)
    : QPlainTextEdit(parent)
    , m_minHeight(minHeight)
    , m_maxHeight(maxHeight)
    , m_measuredHeight(std::numeric_limits<qreal>::quiet_NaN())
{
    setFont(font);
    setFrameShape(QFrame::NoFrame);
    setBackgroundVisible(false);
    viewport()->setAutoFillBackground(false);
    QPalette clear = palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    setPalette(clear);
    setTabChangesFocus(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    applyInsets();

    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        recalculateHeight();
        Q_EMIT textChanged(toPlainText());
    });
    QTimer::singleShot(0, this, &GrowingTextView::recalculateHeight);
}

void GrowingTextView::applyInsets()
{
    m_verticalInset = textmetrics::growingVerticalInset(m_minHeight, textmetrics::lineHeight(font()));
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

void GrowingTextView::setPlaceholder(const QString& placeholder)
{
    m_placeholder = placeholder;
    setAccessibleDescription(placeholder);
    viewport()->update();
}

bool GrowingTextView::hasPreedit() const
{
    const QTextLayout* layout = textCursor().block().layout();
    return layout && !layout->preeditAreaText().isEmpty();
}

QSize GrowingTextView::sizeHint() const
{
    const qreal height = std::isnan(m_measuredHeight) ? m_minHeight : m_measuredHeight;
    return QSize(QPlainTextEdit::sizeHint().width(), int(std::ceil(height)));
}

QSize GrowingTextView::minimumSizeHint() const
{
    return QSize(QPlainTextEdit::minimumSizeHint().width(), sizeHint().height());
}

bool GrowingTextView::event(QEvent* event)
{
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (commandHeld(key) && (isMainReturn(key) || key->key() == Qt::Key_K)) {
            key->accept();
            return true;
        }
    }
    return QPlainTextEdit::event(event);
}

void GrowingTextView::keyPressEvent(QKeyEvent* event)
{
    if (isMainReturn(event)) {
        if (hasPreedit()) {
            event->accept();
            return;
        }
        if (commandHeld(event)) {
            event->accept();
            if (m_onCommandEnter)
                m_onCommandEnter();
            return;
        }
        if (event->modifiers().testFlag(Qt::ShiftModifier)) {
            QKeyEvent plain(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
            QPlainTextEdit::keyPressEvent(&plain);
            event->accept();
            if (m_onShiftEnter)
                m_onShiftEnter();
            return;
        }
        if (m_onEnter) {
            event->accept();
            m_onEnter();
            return;
        }
        QKeyEvent plain(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
        QPlainTextEdit::keyPressEvent(&plain);
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Enter) {
        // The keypad's Enter is a line break whatever the modifiers, as in a plain text view.
        QKeyEvent plain(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
        QPlainTextEdit::keyPressEvent(&plain);
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_K && commandHeld(event)) {
        event->accept();
        if (m_onCommandK)
            m_onCommandK();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void GrowingTextView::inputMethodEvent(QInputMethodEvent* event)
{
    QPlainTextEdit::inputMethodEvent(event);
    recalculateHeight();
    viewport()->update();
}

void GrowingTextView::paintEvent(QPaintEvent* event)
{
    QPlainTextEdit::paintEvent(event);
    if (m_placeholder.isEmpty() || !document()->isEmpty() || hasPreedit())
        return;
    QPainter painter(viewport());
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::PlaceholderText));
    const qreal padding = document()->documentMargin();
    const QRectF rect = textmetrics::placeholderRect(viewport()->width() + 2 * kInsetWidth, height(),
        kInsetWidth, m_verticalInset, padding, textmetrics::lineHeight(font()))
                            .translated(-kInsetWidth, -viewport()->y());
    const QString text = painter.fontMetrics().elidedText(m_placeholder, Qt::ElideRight, int(rect.width()));
    painter.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
}

void GrowingTextView::resizeEvent(QResizeEvent* event)
{
    const int oldWidth = event->oldSize().width();
    QPlainTextEdit::resizeEvent(event);
    if (event->size().width() != oldWidth)
        recalculateHeight();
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
    const qreal target = textmetrics::growingTargetHeight(
        used, m_verticalInset, textmetrics::lineHeight(font()), m_minHeight, m_maxHeight);
    setVerticalScrollBarPolicy(
        textmetrics::showsScroller(target, m_maxHeight) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    if (m_measuredHeight == target)
        return;
    m_measuredHeight = target;
    updateGeometry();
    Q_EMIT measuredHeightChanged(target);
}

} // namespace velmora::widgets
