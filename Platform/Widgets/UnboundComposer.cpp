#include "Platform/Widgets/UnboundComposer.h"

#include "Platform/Widgets/TextViewMetrics.h"

#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>

#include <cmath>
#include <limits>

namespace velmora::widgets {

namespace {

bool isReturn(int key)
{
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

bool commandHeld(const QKeyEvent* event)
{
    return event->modifiers().testFlag(Qt::ControlModifier);
}

} // namespace

UnboundComposer::UnboundComposer(QWidget* parent)
    : QPlainTextEdit(parent)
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
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setViewportMargins(kInsetWidth, 0, kInsetWidth, 0);
    document()->setDocumentMargin(kLinePadding);

    m_pending.setSingleShot(true);
    m_pending.setInterval(kMeasureDelayMs);
    connect(&m_pending, &QTimer::timeout, this, &UnboundComposer::updateHeight);
    connect(this, &QPlainTextEdit::textChanged, this, &UnboundComposer::scheduleHeightUpdate);
    // The first measurement comes at once, on the next turn of the event loop.
    QTimer::singleShot(0, this, &UnboundComposer::updateHeight);
}

void UnboundComposer::setPlaceholder(const QString& placeholder)
{
    m_placeholder = placeholder;
    setAccessibleDescription(placeholder);
    viewport()->update();
}

void UnboundComposer::setHeightBounds(qreal minHeight, qreal maxHeight)
{
    m_minHeight = minHeight;
    m_maxHeight = maxHeight;
    scheduleHeightUpdate();
}

bool UnboundComposer::hasPreedit() const
{
    const QTextLayout* layout = textCursor().block().layout();
    return layout && !layout->preeditAreaText().isEmpty();
}

QSize UnboundComposer::sizeHint() const
{
    const qreal height = std::isnan(m_measuredHeight) ? m_minHeight : m_measuredHeight;
    return QSize(QPlainTextEdit::sizeHint().width(), int(std::ceil(height)));
}

QSize UnboundComposer::minimumSizeHint() const
{
    return QSize(QPlainTextEdit::minimumSizeHint().width(), sizeHint().height());
}

bool UnboundComposer::event(QEvent* event)
{
    // Shortcuts are matched before the key press is delivered: claim the chords that belong to the
    // composer so that no button or hidden shortcut on the same keys fires instead.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (commandHeld(key) && (isReturn(key->key()) || key->key() == Qt::Key_K)) {
            key->accept();
            return true;
        }
    }
    return QPlainTextEdit::event(event);
}

void UnboundComposer::keyPressEvent(QKeyEvent* event)
{
    if (isReturn(event->key())) {
        if (hasPreedit()) {
            // The composition's own key: the input method commits with it, we send nothing.
            event->accept();
            return;
        }
        if (commandHeld(event)) {
            event->accept();
            if (m_onCommandEnter)
                m_onCommandEnter();
            return;
        }
        // Shift, Alt or Meta with Return: a plain line break, not a soft line separator.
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

void UnboundComposer::inputMethodEvent(QInputMethodEvent* event)
{
    QPlainTextEdit::inputMethodEvent(event);
    // A changed composition changes no text but may change the height and hides the placeholder.
    scheduleHeightUpdate();
    viewport()->update();
}

void UnboundComposer::paintEvent(QPaintEvent* event)
{
    QPlainTextEdit::paintEvent(event);
    if (m_placeholder.isEmpty() || !document()->isEmpty() || hasPreedit())
        return;
    QPainter painter(viewport());
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::PlaceholderText));
    // The viewport starts after the horizontal inset already.
    const QRectF rect = textmetrics::placeholderRect(viewport()->width() + 2 * kInsetWidth,
        viewport()->height(), kInsetWidth, kInsetHeight, kLinePadding, lineHeight())
                            .translated(-kInsetWidth, 0);
    const QString text = painter.fontMetrics().elidedText(m_placeholder, Qt::ElideRight, int(rect.width()));
    painter.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
}

void UnboundComposer::resizeEvent(QResizeEvent* event)
{
    const int oldWidth = event->oldSize().width();
    QPlainTextEdit::resizeEvent(event);
    if (event->size().width() != oldWidth)
        scheduleHeightUpdate();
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
        = textmetrics::composerTargetHeight(used, kInsetHeight, lineHeight(), m_minHeight, m_maxHeight);
    setVerticalScrollBarPolicy(
        textmetrics::showsScroller(target, m_maxHeight) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    Q_EMIT measured(target);
    if (m_measuredHeight == target)
        return; // an unchanged height changes no layout
    m_measuredHeight = target;
    updateGeometry();
    Q_EMIT measuredHeightChanged(target);
}

} // namespace velmora::widgets
