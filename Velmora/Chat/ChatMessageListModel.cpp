/*
 * Keeps the live messages as rows and batches the news of growing text. appendText, followText and
 * textGrew only note the message's id in m_dirty through markGrown; scheduleFlush then calls
 * flush() at once or sets a single timer for it. setStreaming, setText and markStored announce
 * their row directly. A row's text comes from message.text or, after followText, from its
 * textSource, until appendText, setText or the end of streaming drops that source.
 */
#include "Velmora/Chat/ChatMessageListModel.h"

#include "Platform/Desktop/Desktop.h"

#include <algorithm>
#include <utility>

namespace velmora::chat {

ChatMessageListModel::ChatMessageListModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

// A pending flush is guarded by this object, so the scheduler drops it by itself.
ChatMessageListModel::~ChatMessageListModel() = default;

int ChatMessageListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ChatMessageListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= int(m_rows.size()))
        return {};
    const Row& row = m_rows[size_t(index.row())];
    const ChatMessage& m = row.message;
    switch (role) {
    case Qt::DisplayRole:
    case TextRole:
        return row.text();
    case IdRole:
        return m.id;
    case RoleRole:
        return m.sender == ChatMessage::Sender::user ? QStringLiteral("user") : QStringLiteral("assistant");
    case IsStreamingRole:
        return m.isStreaming;
    case ViaAgentRole:
        return m.viaAgent.value_or(QString());
    case IsViaAgentRole:
        return m.viaAgent.has_value();
    case StoredRole:
        // Stored is derived from the answer id, so marking a message with an empty id makes it
        // read as not stored.
        return !row.storedAnswerId.isEmpty();
    case StoredAnswerIdRole:
        return row.storedAnswerId;
    case IsFailureRole:
        return m.isFailure;
    default:
        return {};
    }
}

QHash<int, QByteArray> ChatMessageListModel::roleNames() const
{
    return {
        { IdRole, "id" },
        { RoleRole, "role" },
        { TextRole, "text" },
        { IsStreamingRole, "isStreaming" },
        { ViaAgentRole, "viaAgent" },
        { IsViaAgentRole, "isViaAgent" },
        { StoredRole, "stored" },
        { StoredAnswerIdRole, "storedAnswerId" },
        { IsFailureRole, "isFailure" },
    };
}

// The row found last is only a hint: its id is compared before use, so a stale hint costs a scan
// from the end and never gives a wrong row.
int ChatMessageListModel::indexOf(const QUuid& id) const
{
    // The message looked for is nearly always the streaming one at or near the end.
    if (m_lastFound >= 0 && m_lastFound < int(m_rows.size()) && m_rows[size_t(m_lastFound)].message.id == id)
        return m_lastFound;
    for (int row = int(m_rows.size()) - 1; row >= 0; --row) {
        if (m_rows[size_t(row)].message.id == id) {
            m_lastFound = row;
            return row;
        }
    }
    return -1;
}

ChatMessage ChatMessageListModel::Row::resolved() const
{
    if (!textSource)
        return message;
    // message.text is empty while a source is set, so a plain copy of the message would lose its
    // text.
    ChatMessage copy = message;
    copy.text = textSource();
    return copy;
}

ChatMessage ChatMessageListModel::at(int row) const
{
    // The row is not checked here; the caller must pass one from 0 to count() - 1.
    return m_rows[size_t(row)].resolved();
}

std::optional<ChatMessage> ChatMessageListModel::find(const QUuid& id) const
{
    const int row = indexOf(id);
    if (row < 0)
        return std::nullopt;
    return m_rows[size_t(row)].resolved();
}

std::vector<ChatMessage> ChatMessageListModel::messages() const
{
    std::vector<ChatMessage> result;
    result.reserve(m_rows.size());
    for (const Row& row : m_rows)
        result.push_back(row.resolved());
    return result;
}

bool ChatMessageListModel::isStored(const QUuid& id) const
{
    const int row = indexOf(id);
    return row >= 0 && !m_rows[size_t(row)].storedAnswerId.isEmpty();
}

QString ChatMessageListModel::storedAnswerId(const QUuid& id) const
{
    const int row = indexOf(id);
    return row < 0 ? QString() : m_rows[size_t(row)].storedAnswerId;
}

void ChatMessageListModel::append(const ChatMessage& message)
{
    const int row = int(m_rows.size());
    beginInsertRows({}, row, row);
    m_rows.push_back({ message, {} });
    endInsertRows();
    Q_EMIT countChanged();
}

bool ChatMessageListModel::appendText(const QUuid& id, QStringView delta)
{
    const int row = indexOf(id);
    if (row < 0)
        return false;
    // Returns before the source is touched, so an empty delta neither ends the following nor
    // announces anything.
    if (delta.isEmpty())
        return true;
    Row& at = m_rows[size_t(row)];
    // Appending ends the following: the source is taken out, asked one last time, and its text
    // becomes the row's own. If it gives "Hel" and the delta is "lo", the row reads "Hello" and no
    // longer sees the source grow.
    if (at.textSource)
        at.message.text = std::exchange(at.textSource, {})();
    at.message.text.append(delta);
    markGrown(id);
    return true;
}

void ChatMessageListModel::followText(const QUuid& id, std::function<QString()> source)
{
    const int row = indexOf(id);
    if (row < 0 || !m_rows[size_t(row)].message.isStreaming || !source)
        return;
    Row& at = m_rows[size_t(row)];
    // Text the message already had is dropped, so the source must give the whole text, not just
    // what comes next.
    at.message.text.clear();
    at.textSource = std::move(source);
    markGrown(id);
}

void ChatMessageListModel::textGrew(const QUuid& id)
{
    const int row = indexOf(id);
    // Without a source the row's text cannot have grown, so a late notice after the message
    // stopped streaming is ignored.
    if (row >= 0 && m_rows[size_t(row)].textSource)
        markGrown(id);
}

void ChatMessageListModel::markGrown(const QUuid& id)
{
    // An id is noted once however many deltas arrive, so a flush emits one dataChanged for it.
    if (std::find(m_dirty.begin(), m_dirty.end(), id) == m_dirty.end())
        m_dirty.push_back(id);
    scheduleFlush();
}

bool ChatMessageListModel::setStreaming(const QUuid& id, bool streaming)
{
    const int row = indexOf(id);
    if (row < 0)
        return false;
    Row& at = m_rows[size_t(row)];
    // The text is fixed before the row is announced, so views read the final text, and whatever
    // the holder appends later does not reach this message.
    if (!streaming && at.textSource)
        at.message.text = std::exchange(at.textSource, {})();
    at.message.isStreaming = streaming;
    // The announcement below covers any pending growth. A timer already set still fires and skips
    // this row.
    m_dirty.erase(std::remove(m_dirty.begin(), m_dirty.end(), id), m_dirty.end());
    announceRow(row);
    return true;
}

bool ChatMessageListModel::setText(const QUuid& id, const QString& text)
{
    const int row = indexOf(id);
    if (row < 0)
        return false;
    // With the source left in place, text() would go on reading it and ignore the new text.
    m_rows[size_t(row)].textSource = {};
    m_rows[size_t(row)].message.text = text;
    m_dirty.erase(std::remove(m_dirty.begin(), m_dirty.end(), id), m_dirty.end());
    announceRow(row);
    return true;
}

void ChatMessageListModel::markStored(const QUuid& id, const QString& storedAnswerId)
{
    const int row = indexOf(id);
    if (row < 0)
        return;
    m_rows[size_t(row)].storedAnswerId = storedAnswerId;
    announceRow(row);
}

bool ChatMessageListModel::remove(const QUuid& id)
{
    const int row = indexOf(id);
    if (row < 0)
        return false;
    m_dirty.erase(std::remove(m_dirty.begin(), m_dirty.end(), id), m_dirty.end());
    beginRemoveRows({}, row, row);
    m_rows.erase(m_rows.begin() + row);
    endRemoveRows();
    // Later rows have moved up by one, so the remembered row may now belong to another message or
    // lie past the end.
    m_lastFound = -1;
    Q_EMIT countChanged();
    return true;
}

void ChatMessageListModel::clear()
{
    // A timer already running is left alone; it announces whatever has grown by the time it fires.
    m_dirty.clear();
    if (m_rows.empty())
        return;
    beginResetModel();
    m_rows.clear();
    endResetModel();
    m_lastFound = -1;
    Q_EMIT countChanged();
}

void ChatMessageListModel::flush()
{
    auto& scheduler = desktop::Desktop::shared().scheduler();
    if (m_flushTimer) {
        scheduler.cancel(m_flushTimer);
        m_flushTimer = 0;
    }
    // The ids are moved out before any signal goes out, because a receiver may call back into the
    // model and note new ones; those go into the emptied m_dirty, not into the list being walked.
    const auto dirty = std::move(m_dirty);
    m_dirty.clear();
    for (const QUuid& id : dirty) {
        // Looked up anew for each id, since a receiver may have removed or shifted rows during the
        // loop.
        const int row = indexOf(id);
        if (row >= 0)
            announceRow(row);
    }
    // Counted from the end of what the views did with it: views slower than the interval get the
    // interval's deltas at once, not each delta on its own.
    m_lastFlush = scheduler.now();
}

void ChatMessageListModel::announceRow(int row)
{
    const QModelIndex at = index(row);
    // Names no roles, which tells views that any of them may have changed; the streaming and
    // stored flags are announced through here as well as the text.
    Q_EMIT dataChanged(at, at);
}

void ChatMessageListModel::scheduleFlush()
{
    if (m_flushTimer)
        return;
    auto& scheduler = desktop::Desktop::shared().scheduler();
    const auto since = scheduler.now() - m_lastFlush;
    // With the last flush at 1000 ms, growth at 1015 sets a timer for the remaining 25 ms, growth
    // at 1030 joins it, and both are announced at about 1040. Growth at 1100 with no timer set is
    // announced at once.
    if (since >= kStreamingRefresh) {
        flush();
        return;
    }
    m_flushTimer = scheduler.after(kStreamingRefresh - since, this, [this] {
        // Zeroed first, so that flush() does not try to cancel the timer that is just firing.
        m_flushTimer = 0;
        flush();
    });
}

} // namespace velmora::chat
