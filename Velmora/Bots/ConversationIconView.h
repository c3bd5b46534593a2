#pragma once

#include "Velmora/Storage/Persistence.h"

#include <QLabel>

namespace velmora::bots {

// A bot's emoji icon drawn as text at a given pixel size, in colour: the bot's icon_ as it is, or
// the sparkles emoji when it has none. The text is read again on refresh(). text() is the icon as
// stored; what is drawn is that text as the emoji font draws it whole (widgets::emojiText).
class ConversationIconView : public QLabel {
    Q_OBJECT
public:
    ConversationIconView(const storage::GPTConversation& conversation, qreal size, QWidget* parent = nullptr);

    // icon_, or "✨" when absent or empty.
    static QString iconText(const storage::GPTConversation& conversation);

    void setConversation(const storage::GPTConversation& conversation);
    void refresh();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    storage::GPTConversation m_conversation;
};

} // namespace velmora::bots
