#include "Velmora/MainWindow/MessageList/SessionMessagesModel.h"

namespace velmora::messagelist {

namespace {

bool isBlank(const std::optional<QString>& text)
{
    return !text || text->trimmed().isEmpty();
}

bool touchesExchanges(const store::ChangeSet& changes)
{
    for (const auto* list : { &changes.inserted, &changes.updated, &changes.deleted })
        for (const store::ObjectID& id : *list)
            if (id.entityName() == storage::GPTAnswer::kEntityName
                || id.entityName() == storage::GPTSession::kEntityName)
                return true;
    return false;
}

MessageItem liveItem(const LiveMessageRoles& roles, int row, bool isUser, bool streaming, bool withAgent)
{
    MessageItem item;
    item.messageId = roles.id(row);
    item.key = QStringLiteral("live/") + item.messageId.toString(QUuid::WithoutBraces);
    item.isUser = isUser;
    item.text = roles.text(row);
    item.isStreaming = streaming;
    if (withAgent)
        item.viaAgent = roles.viaAgent(row);
    item.isFailure = !isUser && roles.isFailure(row);
    return item;
}

} // namespace

SessionMessagesModel::SessionMessagesModel(
    storage::GPTSession session, QAbstractItemModel* liveMessages, QObject* parent)
    : ItemModelUpdates(parent)
    , m_session(std::move(session))
    , m_live(liveMessages)
    , m_roles(liveMessages)
{
    if (store::Context* context = m_session.context()) {
        const auto onChange = [this](const store::ChangeSet& changes) {
            if (touchesExchanges(changes))
                refetch();
        };
        connect(context, &store::Context::didSave, this, onChange);
        connect(context, &store::Context::didMergeChanges, this, onChange);
    }
    if (liveMessages) {
        connect(
            liveMessages, &QAbstractItemModel::dataChanged, this, &SessionMessagesModel::onLiveDataChanged);
        connect(liveMessages, &QAbstractItemModel::rowsInserted, this, &SessionMessagesModel::rebuild);
        connect(liveMessages, &QAbstractItemModel::rowsRemoved, this, &SessionMessagesModel::rebuild);
        connect(liveMessages, &QAbstractItemModel::rowsMoved, this, &SessionMessagesModel::rebuild);
        connect(liveMessages, &QAbstractItemModel::modelReset, this, &SessionMessagesModel::rebuild);
    }
    m_stored = fetchStored();
    m_rows = m_stored;
    const auto live = liveRows();
    m_rows.insert(m_rows.end(), live.begin(), live.end());
}

int SessionMessagesModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant SessionMessagesModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    return messageItemData(m_rows[std::size_t(index.row())], role);
}

std::vector<MessageItem> SessionMessagesModel::fetchStored() const
{
    std::vector<MessageItem> rows;
    store::Context* context = m_session.context();
    if (!context)
        return rows;
    const auto answers = storage::GPTAnswer::fetch(*context,
        { storage::GPTAnswer::kEntityName, storage::Predicates::session(m_session),
            { { QStringLiteral("timestamp_"), true } } });
    rows.reserve(answers.size() * 2);
    for (const auto& answer : answers) {
        const QString id = answer.objectID().toString();
        const auto prompt = answer.prompt_();
        const auto response = answer.response_();
        if (!isBlank(prompt))
            rows.push_back({ id + QStringLiteral("/prompt"), true, *prompt, false, std::nullopt, {} });
        if (!isBlank(response))
            rows.push_back({ id + QStringLiteral("/response"), false, *response, false, std::nullopt, {} });
        // An answer that did not complete says why below what arrived, as a failure, as it did when
        // it ended.
        const auto failure = answer.failure_();
        if (!isBlank(failure))
            rows.push_back(
                { id + QStringLiteral("/failure"), false, *failure, false, std::nullopt, {}, true });
    }
    return rows;
}

std::vector<MessageItem> SessionMessagesModel::liveRows() const
{
    std::vector<MessageItem> rows;
    auto* self = const_cast<SessionMessagesModel*>(this);
    self->m_tailSourceRow = -1;
    self->m_tailRow = -1;
    if (!m_live)
        return rows;
    const int count = m_live->rowCount();
    for (int row = count - 1; row >= 0; --row) {
        if (m_roles.isStreaming(row) && !m_roles.isUser(row)) {
            if (row > 0 && m_roles.isUser(row - 1))
                rows.push_back(liveItem(m_roles, row - 1, true, false, false));
            rows.push_back(liveItem(m_roles, row, false, true, false));
            self->m_tailSourceRow = row;
            self->m_tailRow = int(m_stored.size() + rows.size() - 1);
            return rows;
        }
    }
    // No request runs: keep the newest messages that ended without being stored, the prompt
    // before such an answer included; a prompt still waiting for its answer is not shown.
    int first = count;
    while (first > 0 && !m_roles.isStored(first - 1) && !m_roles.isStreaming(first - 1))
        --first;
    int last = count;
    while (last > first && m_roles.isUser(last - 1))
        --last;
    for (int row = first; row < last; ++row) {
        const bool isUser = m_roles.isUser(row);
        if (m_roles.text(row).trimmed().isEmpty())
            continue;
        rows.push_back(liveItem(m_roles, row, isUser, false, !isUser));
    }
    return rows;
}

void SessionMessagesModel::rebuild()
{
    std::vector<MessageItem> next = m_stored;
    const auto live = liveRows();
    next.insert(next.end(), live.begin(), live.end());
    updateRows(m_rows, next, [](const MessageItem& a, const MessageItem& b) { return a.key == b.key; });
}

void SessionMessagesModel::refetch()
{
    m_stored = fetchStored();
    rebuild();
}

void SessionMessagesModel::onLiveDataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight)
{
    // A delta of the streaming answer: its text alone changed; touch that row and nothing else.
    if (m_tailSourceRow >= 0 && topLeft.row() == m_tailSourceRow && bottomRight.row() == m_tailSourceRow
        && m_roles.isStreaming(m_tailSourceRow) && m_tailRow >= 0 && m_tailRow < int(m_rows.size())) {
        MessageItem& tail = m_rows[std::size_t(m_tailRow)];
        if (tail.messageId == m_roles.id(m_tailSourceRow)) {
            tail.text = m_roles.text(m_tailSourceRow);
            const QModelIndex at = index(m_tailRow);
            emit dataChanged(at, at);
            return;
        }
    }
    // A live message that became stored leaves the tail for its stored rows, which a save that
    // failed (a full disk) announces to no one: read them here, so the exchange stays in view.
    for (int row = topLeft.row(); row <= bottomRight.row(); ++row) {
        if (m_roles.isStored(row)) {
            refetch();
            return;
        }
    }
    rebuild();
}

} // namespace velmora::messagelist
