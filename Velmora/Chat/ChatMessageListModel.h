#pragma once

#include "Platform/Desktop/Scheduler.h"
#include "Velmora/Chat/ChatMessage.h"

#include <QAbstractListModel>
#include <QStringView>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace velmora::chat {

// The live messages of a chat as a list model for the message list. A streaming message's text grows
// in place: a delta appended to it, or the text it follows growing where it is kept (a streamed
// answer kept by its stream), so the text is current whenever it is read; the views learn of it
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
    // The message as it reads now (a followed text as its holder keeps it).
    ChatMessage at(int row) const;
    // Row of the message, -1 when it is not (or no longer) in the list.
    int indexOf(const QUuid& id) const;
    std::optional<ChatMessage> find(const QUuid& id) const;
    std::vector<ChatMessage> messages() const;
    bool isStored(const QUuid& id) const;
    QString storedAnswerId(const QUuid& id) const;

    void append(const ChatMessage& message);
    // Appends to the message's text; false when the message is gone. O(delta).
    bool appendText(const QUuid& id, QStringView delta);
    // While the message streams, its text is the one `source` gives, asked for whenever the text is
    // read and never kept here: a long answer then grows in one place only, where it is kept anyway,
    // and nothing appends it a second time or copies it per delta (the text read is shared, and let go
    // before the holder's next append). The source must give a text that only grows. Nothing happens
    // when the message is gone or not streaming.
    void followText(const QUuid& id, std::function<QString()> source);
    // The text the message follows grew: announced as an appended delta is.
    void textGrew(const QUuid& id);
    // A message that stops streaming keeps the text it follows as it reads then (shared, not copied).
    bool setStreaming(const QUuid& id, bool streaming);
    bool setText(const QUuid& id, const QString& text);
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
        // While set, the text is this one's, and message.text is empty.
        std::function<QString()> textSource;

        QString text() const { return textSource ? textSource() : message.text; }
        ChatMessage resolved() const;
    };
    void markGrown(const QUuid& id);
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
