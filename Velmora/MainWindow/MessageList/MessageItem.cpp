#include "Velmora/MainWindow/MessageList/MessageItem.h"

namespace velmora::messagelist {

QHash<int, QByteArray> messageRoleNames()
{
    return {
        { Qt::DisplayRole, "display" },
        { KeyRole, "key" },
        { IsUserRole, "isUser" },
        { TextRole, "text" },
        { IsStreamingRole, "isStreaming" },
        { HasViaAgentRole, "hasViaAgent" },
        { ViaAgentRole, "viaAgent" },
        { MessageIdRole, "messageId" },
    };
}

QVariant messageItemData(const MessageItem& item, int role)
{
    switch (role) {
    case Qt::DisplayRole:
    case TextRole:
        return item.text;
    case KeyRole:
        return item.key;
    case IsUserRole:
        return item.isUser;
    case IsStreamingRole:
        return item.isStreaming;
    case HasViaAgentRole:
        return item.viaAgent.has_value();
    case ViaAgentRole:
        return item.viaAgent.value_or(QString());
    case MessageIdRole:
        return item.messageId;
    default:
        return {};
    }
}

LiveMessageRoles::LiveMessageRoles(const QAbstractItemModel* model)
    : m_model(model)
{
    if (!model)
        return;
    const auto names = model->roleNames();
    for (auto it = names.cbegin(); it != names.cend(); ++it) {
        const QByteArray& name = it.value();
        if (name == "id")
            m_id = it.key();
        else if (name == "role")
            m_role = it.key();
        else if (name == "text")
            m_text = it.key();
        else if (name == "isStreaming")
            m_streaming = it.key();
        else if (name == "viaAgent")
            m_via = it.key();
        else if (name == "isViaAgent")
            m_isVia = it.key();
        else if (name == "stored")
            m_stored = it.key();
    }
}

QVariant LiveMessageRoles::value(int row, int role) const
{
    if (!m_model || role < 0)
        return {};
    return m_model->data(m_model->index(row, 0), role);
}

QUuid LiveMessageRoles::id(int row) const
{
    return value(row, m_id).toUuid();
}

bool LiveMessageRoles::isUser(int row) const
{
    return value(row, m_role).toString() == QLatin1String("user");
}

QString LiveMessageRoles::text(int row) const
{
    return value(row, m_text).toString();
}

bool LiveMessageRoles::isStreaming(int row) const
{
    return value(row, m_streaming).toBool();
}

std::optional<QString> LiveMessageRoles::viaAgent(int row) const
{
    if (!value(row, m_isVia).toBool())
        return std::nullopt;
    return value(row, m_via).toString();
}

bool LiveMessageRoles::isStored(int row) const
{
    return value(row, m_stored).toBool();
}

} // namespace velmora::messagelist
