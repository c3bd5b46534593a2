#pragma once

#include <QAbstractItemModel>
#include <QHash>
#include <QString>
#include <QUuid>

#include <optional>

namespace velmora::messagelist {

// One bubble of the message list, as both forms of the list give it to the delegate.
struct MessageItem {
    QString key; // stable while the bubble lives: a stored exchange's id and side, or a live message's id
    bool isUser = false;
    QString text;
    bool isStreaming = false;
    std::optional<QString> viaAgent; // the "via" marker, shown when set (an empty name included)
    QUuid messageId; // the live message behind the bubble; null for a stored exchange
    bool isFailure = false; // why an answer did not come, shown as a failure rather than an answer
    // A stored answer too long to hold whole: `text` is its first part (all the bubble shows of it),
    // and this the length of the whole; -1 when `text` is the whole.
    qsizetype wholeLength = -1;

    bool isPart() const { return wholeLength > text.size(); }

    bool operator==(const MessageItem&) const = default;
};

// The roles of both list models.
enum MessageRole {
    KeyRole = Qt::UserRole + 100,
    IsUserRole,
    TextRole,
    IsStreamingRole,
    HasViaAgentRole,
    ViaAgentRole,
    MessageIdRole,
    IsFailureRole,
    WholeLengthRole, // MessageItem::wholeLength
};

QHash<int, QByteArray> messageRoleNames();
// Qt::DisplayRole and TextRole give the message's own text (Markdown); Qt::AccessibleTextRole the
// text the bubble shows, Qt::AccessibleDescriptionRole its header.
QVariant messageItemData(const MessageItem& item, int role);

// What a reader of the bubble sees: the rendered text of a finished bubble, the text of a streaming one.
QString readableText(const MessageItem& item);
// The small header above the bubble's content: who wrote it, and through which bot.
QString bubbleHeader(const MessageItem& item);

// Reads the chat's live messages from any list model that names its roles "id", "role" ("user" or
// "assistant"), "text", "isStreaming", "viaAgent", "isViaAgent", "stored" and (where the model
// knows them) "storedAnswerId" and "isFailure", so the list needs nothing of the chat's own types.
class LiveMessageRoles {
public:
    explicit LiveMessageRoles(const QAbstractItemModel* model = nullptr);

    QUuid id(int row) const;
    bool isUser(int row) const;
    QString text(int row) const;
    bool isStreaming(int row) const;
    std::optional<QString> viaAgent(int row) const;
    bool isStored(int row) const;
    // The stored exchange's object id as text; empty when not stored or when the model does not say.
    QString storedAnswerId(int row) const;
    bool isFailure(int row) const;
    int textRole() const { return m_text; }
    int isStreamingRole() const { return m_streaming; }

private:
    QVariant value(int row, int role) const;

    const QAbstractItemModel* m_model = nullptr;
    int m_id = -1, m_role = -1, m_text = -1, m_streaming = -1, m_via = -1, m_isVia = -1, m_stored = -1,
        m_storedAnswerId = -1, m_failure = -1;
};

} // namespace velmora::messagelist
