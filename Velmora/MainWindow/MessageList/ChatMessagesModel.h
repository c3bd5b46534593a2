#pragma once

#include "Velmora/MainWindow/MessageList/MessageItem.h"

#include <QIdentityProxyModel>

namespace velmora::messagelist {

// The in-memory form of the list: one bubble per live message of the chat, in order. A streaming
// answer is shown streaming; a user message is always finished; the "via" marker when the message
// came from another bot.
class ChatMessagesModel : public QIdentityProxyModel {
    Q_OBJECT
public:
    explicit ChatMessagesModel(QAbstractItemModel* liveMessages, QObject* parent = nullptr);

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override { return messageRoleNames(); }

    MessageItem item(int row) const;

private:
    LiveMessageRoles m_roles;
};

} // namespace velmora::messagelist
