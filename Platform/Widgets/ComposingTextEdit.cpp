/*
 * Sizes a plain-text field to its content and decides which keys it keeps for itself. A changed
 * composition or width calls the subclass's remeasure(), whose result comes back through
 * takeMeasuredHeight(); that stores the height, and sizeHint() then hands it to the layout. Ctrl
 * chords reach event() first as a shortcut override, and once claimed there they arrive as
 * ordinary key presses, which handleSharedKeys() sorts out for the subclass.
 */
#include "Platform/Widgets/ComposingTextEdit.h"

#include "Platform/Widgets/TextViewMetrics.h"

#include <QKeyEvent>
#include <QPainter>
#include <QTextBlock>
#include <QTextLayout>

#include <cmath>
#include <limits>

namespace velmora::widgets {

// The measured height starts as NaN, which compares equal to nothing, so the first
// takeMeasuredHeight() counts as a change whatever its value.
ComposingTextEdit::ComposingTextEdit(ReturnKeys returnKeys, qreal minHeight, qreal maxHeight, QWidget* parent)
    : QPlainTextEdit(parent)
    , m_returnKeys(returnKeys)
    , m_minHeight(minHeight)
    , m_maxHeight(maxHeight)
    , m_measuredHeight(std::numeric_limits<qreal>::quiet_NaN())
{
    // No background of its own: the bar behind it shows through.
    setFrameShape(QFrame::NoFrame);
    setBackgroundVisible(false);
    viewport()->setAutoFillBackground(false);
    QPalette clear = palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    setPalette(clear);

    setTabChangesFocus(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // With a fixed vertical policy the layout takes the height from sizeHint(), so the field grows
    // when a new measurement calls updateGeometry().
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ComposingTextEdit::setPlaceholder(const QString& placeholder)
{
    m_placeholder = placeholder;
    // The placeholder is painted by hand, so assistive technology learns of it through the
    // description.
    setAccessibleDescription(placeholder);
    viewport()->update();
}

bool ComposingTextEdit::hasPreedit() const
{
    // The preedit is held by the layout of the cursor's block and is not part of the document's
    // text.
    const QTextLayout* layout = textCursor().block().layout();
    return layout && !layout->preeditAreaText().isEmpty();
}

QSize ComposingTextEdit::sizeHint() const
{
    const qreal height = std::isnan(m_measuredHeight) ? m_minHeight : m_measuredHeight;
    // Rounded up so that a fraction of a pixel does not clip the last line: 40.2 gives 41.
    return QSize(QPlainTextEdit::sizeHint().width(), int(std::ceil(height)));
}

QSize ComposingTextEdit::minimumSizeHint() const
{
    // The same height as the hint, so a tight layout is not told that it may squeeze the field.
    return QSize(QPlainTextEdit::minimumSizeHint().width(), sizeHint().height());
}

bool ComposingTextEdit::isReturn(int key) const
{
    // The keypad's Enter is Qt::Key_Enter.
    return key == Qt::Key_Return || (m_returnKeys == ReturnKeys::MainAndKeypad && key == Qt::Key_Enter);
}

bool ComposingTextEdit::commandHeld(const QKeyEvent* event)
{
    return event->modifiers().testFlag(Qt::ControlModifier);
}

bool ComposingTextEdit::handleSharedKeys(QKeyEvent* event)
{
    if (isReturn(event->key())) {
        // Tested before the Ctrl chord, so Ctrl+Return during a composition does not run the
        // action.
        if (hasPreedit()) {
            // The composition's own key: the input method commits with it, we send nothing.
            event->accept();
            return true;
        }
        if (commandHeld(event)) {
            event->accept();
            if (m_onCommandEnter)
                m_onCommandEnter();
            return true;
        }
        // A bare Return is left to the subclass.
        return false;
    }
    if (event->key() == Qt::Key_K && commandHeld(event)) {
        event->accept();
        if (m_onCommandK)
            m_onCommandK();
        return true;
    }
    return false;
}

void ComposingTextEdit::insertLineBreak(QKeyEvent* event)
{
    QKeyEvent plain(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    // Calls the base class by name, so a subclass's own keyPressEvent() is not entered again.
    QPlainTextEdit::keyPressEvent(&plain);
    event->accept();
}

void ComposingTextEdit::setHeightBounds(qreal minHeight, qreal maxHeight)
{
    // Stores the bounds without measuring: a height already measured stands until the next
    // takeMeasuredHeight().
    m_minHeight = minHeight;
    m_maxHeight = maxHeight;
}

void ComposingTextEdit::takeMeasuredHeight(qreal target)
{
    // Set before the early return below, because the maximum may have changed while the height did
    // not.
    setVerticalScrollBarPolicy(
        textmetrics::showsScroller(target, m_maxHeight) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    if (m_measuredHeight == target)
        return; // an unchanged height changes no layout
    // Stored before the layout and the listeners are told, since both may read it back at once.
    m_measuredHeight = target;
    updateGeometry();
    Q_EMIT measuredHeightChanged(target);
}

bool ComposingTextEdit::event(QEvent* event)
{
    // Shortcuts are matched before the key press is delivered: claim the chords that belong to the
    // field so that no button or hidden shortcut on the same keys fires instead.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Uses the same isReturn() as the key handling: with MainOnly, Ctrl with the keypad's
        // Enter is not claimed.
        if (commandHeld(key) && (isReturn(key->key()) || key->key() == Qt::Key_K)) {
            key->accept();
            return true;
        }
    }
    return QPlainTextEdit::event(event);
}

void ComposingTextEdit::inputMethodEvent(QInputMethodEvent* event)
{
    QPlainTextEdit::inputMethodEvent(event);
    // A changed composition changes no text but may change the height and hides the placeholder.
    remeasure();
    viewport()->update();
}

void ComposingTextEdit::paintEvent(QPaintEvent* event)
{
    QPlainTextEdit::paintEvent(event);
    // The document stays empty while a first composition is open, hence the separate preedit test.
    if (m_placeholder.isEmpty() || !document()->isEmpty() || hasPreedit())
        return;
    QPainter painter(viewport());
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::PlaceholderText));
    const QRectF rect = placeholderRect();
    const QString text = painter.fontMetrics().elidedText(m_placeholder, Qt::ElideRight, int(rect.width()));
    painter.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
}

void ComposingTextEdit::resizeEvent(QResizeEvent* event)
{
    const int oldWidth = event->oldSize().width();
    QPlainTextEdit::resizeEvent(event);
    // Width alone changes the wrapping. Measuring on a change of height too would answer the
    // resize that a measurement itself caused.
    if (event->size().width() != oldWidth)
        remeasure();
}

} // namespace velmora::widgets
