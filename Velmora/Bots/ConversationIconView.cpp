#include "Velmora/Bots/ConversationIconView.h"

#include "Platform/Widgets/EmojiFont.h"

namespace velmora::bots {

ConversationIconView::ConversationIconView(
    const storage::GPTConversation& conversation, qreal size, QWidget* parent)
    : QLabel(parent)
    , m_conversation(conversation)
{
    QFont font = widgets::emojiFont(this->font());
    font.setPixelSize(qMax(1, qRound(size)));
    setFont(font);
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
    adjustSize();
}

} // namespace velmora::bots
