#pragma once

#include "Platform/Desktop/Scheduler.h"
#include "Velmora/Chat/ChatMessage.h"

#include <QAbstractListModel>
#include <QStringView>

#include <chrono>
#include <vector>

namespace velmora::chat {

// The live messages of a chat as a list model for the message list. A streamed delta is appended
// to its message's text in place, so the text is current whenever it is read; the views learn of it
// through dataChanged for that row at most once per kStreamingRefresh, and at once when the message
// stops streaming, is removed or flush() is called. Main thread.
class ChatMessageListModel final : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    enum Role {
        IdRole = Qt::UserRole + 1, // QUuid
        RoleRole, // "user" or "assistant"
        TextRole, // QString (Qt::DisplayRole gives the same)
        IsStreamingRole, // bool
        ViaAgentRole, // QString, empty when not an agent's answer
        IsViaAgentRole, // bool
        StoredRole, // bool: the exchange this message belongs to is in the store
        StoredAnswerIdRole, // QString: the stored GPTAnswer's object id, empty when not stored
        IsFailureRole, // bool: the text says why the answer failed
    };
    Q_ENUM(Role)

    static constexpr std::chrono::milliseconds kStreamingRefresh { 40 };

    explicit ChatMessageListModel(QObject* parent = nullptr);
    ~ChatMessageListModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(m_rows.size()); }
    bool isEmpty() const { return m_rows.empty(); }
    const ChatMessage& at(int row) const { return m_rows[size_t(row)].message; }
    // Row of the message, -1 when it is not (or no longer) in the list.
    int indexOf(const QUuid& id) const;
    const ChatMessage* find(const QUuid& id) const;
    std::vector<ChatMessage> messages() const;
    bool isStored(const QUuid& id) const;
    QString storedAnswerId(const QUuid& id) const;

    void append(const ChatMessage& message);
    // Appends to the message's text; false when the message is gone. O(delta).
    bool appendText(const QUuid& id, QStringView delta);
    bool setStreaming(const QUuid& id, bool streaming);
    bool setText(const QUuid& id, const QString& text);
    // Lets the message's text be `same` when it reads the same: a long answer is then held once, not
    // once here and once by whoever else keeps it. Nothing a view sees changes.
    void shareText(const QUuid& id, const QString& same);
    void markStored(const QUuid& id, const QString& storedAnswerId);
    bool remove(const QUuid& id);
    void clear();
    // Announces pending text changes now.
    void flush();

Q_SIGNALS:
    void countChanged();

private:
    struct Row {
        ChatMessage message;
        QString storedAnswerId;
    };
    void announceRow(int row);
    void scheduleFlush();

    std::vector<Row> m_rows;
    // Rows whose text grew since they were last announced (normally one: the streaming answer).
    std::vector<QUuid> m_dirty;
    desktop::Scheduler::TimerId m_flushTimer = 0;
    std::chrono::milliseconds m_lastFlush { -1000000 };
    mutable int m_lastFound = -1;
};

} // namespace velmora::chat
