/*
 * Reads a live message's roles through m_roles into a MessageItem and answers the view from it.
 */
#include "Velmora/MainWindow/MessageList/ChatMessagesModel.h"

namespace velmora::messagelist {

ChatMessagesModel::ChatMessagesModel(QAbstractItemModel* liveMessages, QObject* parent)
    : QIdentityProxyModel(parent)
    , m_roles(liveMessages)
{
    setSourceModel(liveMessages);
}

MessageItem ChatMessagesModel::item(int row) const
{
    MessageItem item;
    item.messageId = m_roles.id(row);
    // Made from the id alone, so what is cached under the key stays with the message while its
    // text grows.
    item.key = QStringLiteral("live/") + item.messageId.toString(QUuid::WithoutBraces);
    item.isUser = m_roles.isUser(row);
    item.text = m_roles.text(row);
    // A user message never counts as streaming, whatever the source reports.
    item.isStreaming = !item.isUser && m_roles.isStreaming(row);
    item.viaAgent = m_roles.viaAgent(row);
    item.isFailure = !item.isUser && m_roles.isFailure(row);
    return item;
}

QVariant ChatMessagesModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    // Plain text needs no whole item built.
    if (role == Qt::DisplayRole || role == TextRole)
        return m_roles.text(index.row());
    return messageItemData(item(index.row()), role);
}

} // namespace velmora::messagelist
