/*
 * Shows an emoji as a label that is measured and painted by hand. Size hint and painting both pass
 * the label's text through widgets::emojiText, so the space asked for matches what is drawn; a
 * change to one needs the same change in the other.
 */
#include "Velmora/Bots/ConversationIconView.h"

#include "Platform/Widgets/EmojiFont.h"

#include <QPainter>

namespace velmora::bots {

ConversationIconView::ConversationIconView(
    const storage::GPTConversation& conversation, qreal size, QWidget* parent)
    : QLabel(parent)
    , m_conversation(conversation)
{
    QFont font = widgets::emojiFont(this->font());
    // A font needs a pixel size above zero: 0.3 rounds to 0 and becomes 1.
    font.setPixelSize(qMax(1, qRound(size)));
    setFont(font);
    // Keeps a stored icon that looks like markup from being read as rich text.
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    refresh();
}

QString ConversationIconView::iconText(const storage::GPTConversation& conversation)
{
    const QString icon = conversation.icon_().value_or(QString());
    return icon.isEmpty() ? QStringLiteral("\u2728") : icon;
}

void ConversationIconView::setConversation(const storage::GPTConversation& conversation)
{
    m_conversation = conversation;
    refresh();
}

void ConversationIconView::refresh()
{
    setText(iconText(m_conversation));
    // Tells a surrounding layout about the new hint; adjustSize serves a label without one.
    updateGeometry();
    adjustSize();
}

QSize ConversationIconView::sizeHint() const
{
    const QSize text = fontMetrics().size(Qt::TextSingleLine, widgets::emojiText(this->text()));
    const QMargins margins = contentsMargins();
    return text.grownBy(margins);
}

QSize ConversationIconView::minimumSizeHint() const
{
    return sizeHint();
}

void ConversationIconView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(contentsRect(), int(alignment()), widgets::emojiText(text()));
}

} // namespace velmora::bots
