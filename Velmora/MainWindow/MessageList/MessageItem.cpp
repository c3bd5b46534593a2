/*
 * Turns a bubble into the values the list models give for their roles, and reads live chat
 * messages from a model known only by its role names. messageItemData is the switch from role to
 * value; for the accessible roles it calls readableText and bubbleHeader, so assistive technology
 * gets rendered text and a header. LiveMessageRoles works the other way: it maps names to role
 * numbers once, when built, and its getters then go through value().
 */
#include "Velmora/MainWindow/MessageList/MessageItem.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/Markdown/ReadableText.h"

#include <QCache>

namespace velmora::messagelist {

using foundation::L;
using foundation::LF;

QString readableText(const MessageItem& item)
{
    // A streaming answer shows its text as it comes; a finished bubble shows it rendered.
    if (item.isStreaming)
        return item.text;
    // Screen readers ask again for the same bubbles (focus moves, the tree is walked).
    static QCache<QString, QString> recent(64);
    // The lookup is by the whole Markdown text, not by the bubble's key, so a changed text simply
    // misses and no entry has to be invalidated.
    if (const QString* known = recent.object(item.text))
        return *known;
    const QString text = widgets::readableMarkdownText(item.text);
    // QCache owns the new string and may delete entries to make room (at a cost of 1 each, 64
    // fit), so the caller gets the local copy.
    recent.insert(item.text, new QString(text));
    return text;
}

QString bubbleHeader(const MessageItem& item)
{
    // The user's side is tested first: isFailure changes the header only of a bubble that is not
    // the user's.
    const QString role = L(item.isUser ? QStringLiteral("you")
            : item.isFailure           ? QStringLiteral("answer_failed")
                                       : QStringLiteral("assistant"));
    if (!item.viaAgent)
        return role;
    return role + QLatin1Char(' ') + LF(QStringLiteral("via %@"), { *item.viaAgent });
}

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
        { IsFailureRole, "isFailure" },
        { WholeLengthRole, "wholeLength" },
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
        // ViaAgentRole gives an empty string both for no marker and for a marker with an empty
        // name; this role tells the two apart.
        return item.viaAgent.has_value();
    case ViaAgentRole:
        return item.viaAgent.value_or(QString());
    case MessageIdRole:
        return item.messageId;
    case IsFailureRole:
        return item.isFailure;
    case WholeLengthRole:
        return item.wholeLength;
    case Qt::AccessibleTextRole:
        return readableText(item);
    case Qt::AccessibleDescriptionRole:
        return bubbleHeader(item);
    default:
        return {};
    }
}

LiveMessageRoles::LiveMessageRoles(const QAbstractItemModel* model)
    : m_model(model)
{
    // Without a model the role numbers stay -1, and value() answers the getters with an empty
    // QVariant.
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
        else if (name == "storedAnswerId")
            m_storedAnswerId = it.key();
        else if (name == "isFailure")
            m_failure = it.key();
    }
}

QVariant LiveMessageRoles::value(int row, int role) const
{
    // A name the model lacks left its role at -1. The empty QVariant converts to a null id, an
    // empty string or false, so the getters need no check of their own.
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
    // The flag decides, not the name: a set flag with an empty name still gives a marker.
    if (!value(row, m_isVia).toBool())
        return std::nullopt;
    return value(row, m_via).toString();
}

bool LiveMessageRoles::isStored(int row) const
{
    return value(row, m_stored).toBool();
}

QString LiveMessageRoles::storedAnswerId(int row) const
{
    return value(row, m_storedAnswerId).toString();
}

bool LiveMessageRoles::isFailure(int row) const
{
    return value(row, m_failure).toBool();
}

} // namespace velmora::messagelist
