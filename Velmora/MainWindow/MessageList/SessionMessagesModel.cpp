#include "Velmora/MainWindow/MessageList/SessionMessagesModel.h"

#include "Platform/Store/OnBackgroundContext.h"
#include "Platform/Widgets/Markdown/MarkdownDocument.h"

#include <QStringDecoder>

#include <algorithm>

namespace velmora::messagelist {

namespace {

// Without a copy of the text (a long session has tens of thousands of them, an answer may be tens of
// megabytes that end in a line break): stops at the first character that is not a blank.
bool isBlank(QStringView text)
{
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.isSpace(); });
}

bool isBlank(const std::optional<QString>& text)
{
    return !text || isBlank(QStringView(*text));
}

bool isExchangeOrSession(const store::ObjectID& id)
{
    return id.entityName() == storage::GPTAnswer::kEntityName
        || id.entityName() == storage::GPTSession::kEntityName;
}

bool touchesExchanges(const store::ChangeSet& changes)
{
    for (const auto* list : { &changes.inserted, &changes.updated, &changes.deleted })
        if (std::any_of(list->begin(), list->end(), isExchangeOrSession))
            return true;
    return false;
}

// The store's order of a session's exchanges: oldest first, then in the order they were stored.
bool storedBefore(const store::ObjectID& a, const std::optional<store::Timestamp>& aTime,
    const store::ObjectID& b, const std::optional<store::Timestamp>& bTime)
{
    if (aTime != bTime)
        return aTime < bTime;
    return a.primaryKey() < b.primaryKey();
}

bool keysEqual(const MessageItem& a, const MessageItem& b)
{
    return a.key == b.key;
}

// A streaming answer's item carries no text: it is read from the live messages when asked for.
MessageItem liveItem(const LiveMessageRoles& roles, int row, bool isUser, bool streaming, bool withAgent)
{
    MessageItem item;
    item.messageId = roles.id(row);
    item.key = QStringLiteral("live/") + item.messageId.toString(QUuid::WithoutBraces);
    item.isUser = isUser;
    if (!streaming)
        item.text = roles.text(row);
    item.isStreaming = streaming;
    if (withAgent)
        item.viaAgent = roles.viaAgent(row);
    item.isFailure = !isUser && roles.isFailure(row);
    return item;
}

const QString kResponse = QStringLiteral("response_");

// A part holds more characters, of up to three bytes each, than a bubble ever shows of its answer.
static_assert(SessionMessagesModel::kPartBytes / 3 > widgets::MarkdownDocument::kMaxPlainLength);

// What a fetch of exchanges for the rows reads at once: the answers only when they are short.
const QStringList kRowAttributes { QStringLiteral("prompt_"), QStringLiteral("failure_"),
    QStringLiteral("timestamp_") };

// UTF-16 code units of valid UTF-8, as QString counts them.
qsizetype utf16Length(QByteArrayView utf8)
{
    qsizetype units = 0;
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        units += int((byte & 0xC0) != 0x80) + int(byte >= 0xF0);
    }
    return units;
}

// The answer of the stored exchange `id` as its row holds it: its first SessionMessagesModel::kPartBytes
// and the length of the whole, counted a piece at a time, never all of it in memory; a blank answer
// gives an empty text. None when it could not be read so.
std::optional<MessageItem> readAnswerPart(store::Context& context, const store::ObjectID& id)
{
    MessageItem part;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    qsizetype length = 0;
    bool blank = true;
    bool first = true;
    const auto size
        = context.readStoredText(id, kResponse, SessionMessagesModel::kPartBytes, [&](QByteArrayView piece) {
              length += utf16Length(piece);
              if (first) {
                  part.text = decoder(piece);
                  blank = isBlank(QStringView(part.text));
                  first = false;
              } else if (blank) {
                  // Blank so far: a blank answer has no row, whatever its length.
                  const QString more = decoder(piece);
                  blank = isBlank(QStringView(more));
              }
              return true;
          });
    if (!size)
        return std::nullopt;
    if (blank)
        return MessageItem {};
    if (*size > SessionMessagesModel::kPartBytes)
        part.wholeLength = std::max(length, part.text.size() + 1);
    return part;
}

// How the rows of exchanges take long answers: on the main thread they wait for their first parts,
// read later on a background context; there they are read at once.
enum class LongAnswers { Later, ReadNow };

// The rows of one stored exchange: its prompt, its response, and why it did not complete.
// `partPending`: set when its answer's row waits for its first part.
int appendRows(const storage::GPTAnswer& answer, std::vector<MessageItem>& rows, LongAnswers longAnswers,
    bool* partPending = nullptr)
{
    const QString id = answer.objectID().toString();
    const auto prompt = answer.prompt_();
    const auto failure = answer.failure_();
    const std::size_t before = rows.size();
    if (!isBlank(prompt))
        rows.push_back({ id + QStringLiteral("/prompt"), true, *prompt, false, std::nullopt, {} });
    const QString responseKey = id + QStringLiteral("/response");
    store::Context* context = answer.context();
    // An answer the context holds (just stored, or read before) costs nothing; one of the store is
    // read whole only when it is short, and on the main thread not even its part.
    std::optional<MessageItem> part;
    bool waits = false;
    if (context && !answer.holdsResponse()) {
        if (longAnswers == LongAnswers::ReadNow) {
            part = readAnswerPart(*context, answer.objectID());
        } else {
            waits = !storage::responseReadsAtOnce(answer);
        }
    }
    if (waits) {
        rows.push_back({ responseKey, false, QString(), false, std::nullopt, {} });
        if (partPending)
            *partPending = true;
    } else if (part) {
        if (!part->text.isEmpty())
            rows.push_back(
                { responseKey, false, part->text, false, std::nullopt, {}, false, part->wholeLength });
    } else if (const auto response = answer.response_(); !isBlank(response)) {
        rows.push_back({ responseKey, false, *response, false, std::nullopt, {} });
    }
    // An answer that did not complete says why below what arrived, as a failure, as it did when it
    // ended.
    if (!isBlank(failure))
        rows.push_back({ id + QStringLiteral("/failure"), false, *failure, false, std::nullopt, {}, true });
    return int(rows.size() - before);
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
        connect(context, &store::Context::didSave, this, &SessionMessagesModel::onStoreChanged);
        connect(context, &store::Context::didMergeChanges, this, &SessionMessagesModel::onStoreChanged);
    }
    if (liveMessages) {
        connect(
            liveMessages, &QAbstractItemModel::dataChanged, this, &SessionMessagesModel::onLiveDataChanged);
        connect(liveMessages, &QAbstractItemModel::rowsInserted, this, &SessionMessagesModel::rebuild);
        connect(liveMessages, &QAbstractItemModel::rowsRemoved, this, &SessionMessagesModel::rebuild);
        connect(liveMessages, &QAbstractItemModel::rowsMoved, this, &SessionMessagesModel::rebuild);
        connect(liveMessages, &QAbstractItemModel::modelReset, this, &SessionMessagesModel::rebuild);
    }
    bool complete = true;
    m_stored = fetchStored(kShownAtOnce, &complete);
    m_liveRows = liveRows();
    awaitParts(std::exchange(m_stored.partsPending, {}));
    if (!complete)
        loadOlder();
}

int SessionMessagesModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_stored.rows.size() + m_liveRows.size());
}

MessageItem SessionMessagesModel::item(int row) const
{
    const std::size_t stored = m_stored.rows.size();
    if (std::size_t(row) < stored)
        return m_stored.rows[std::size_t(row)];
    MessageItem item = m_liveRows[std::size_t(row) - stored];
    if (item.isStreaming && m_live) {
        const int count = m_live->rowCount();
        const int hint = m_tailSourceRow >= 0 && m_tailSourceRow < count ? m_tailSourceRow : count - 1;
        for (int source = hint; source >= 0; --source) {
            if (m_roles.id(source) == item.messageId) {
                item.text = m_roles.text(source);
                break;
            }
        }
    }
    return item;
}

QVariant SessionMessagesModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const std::size_t stored = m_stored.rows.size();
    // Most roles need no text: answer them without a copy of the row.
    const MessageItem& row = std::size_t(index.row()) < stored
        ? m_stored.rows[std::size_t(index.row())]
        : m_liveRows[std::size_t(index.row()) - stored];
    const bool needsText = role == Qt::DisplayRole || role == TextRole || role == Qt::AccessibleTextRole;
    if (!needsText || !row.isStreaming)
        return messageItemData(row, role);
    return messageItemData(item(index.row()), role);
}

SessionMessagesModel::Stored SessionMessagesModel::fetchStored(int limit, bool* complete) const
{
    Stored stored;
    if (complete)
        *complete = true;
    store::Context* context = m_session.context();
    if (!context)
        return stored;
    // With a limit: the newest first, one more than asked to tell whether there are older ones.
    auto answers = storage::GPTAnswer::fetch(*context,
        { storage::GPTAnswer::kEntityName, storage::Predicates::session(m_session),
            { { QStringLiteral("timestamp_"), limit <= 0 } }, limit > 0 ? limit + 1 : 0, kRowAttributes });
    if (limit > 0) {
        if (int(answers.size()) > limit) {
            answers.pop_back();
            if (complete)
                *complete = false;
        }
        std::reverse(answers.begin(), answers.end());
    }
    stored.exchanges.reserve(answers.size());
    stored.rows.reserve(answers.size() * 2);
    for (const auto& answer : answers) {
        bool partPending = false;
        stored.exchanges.push_back({ answer.objectID(), answer.timestamp_(),
            appendRows(answer, stored.rows, LongAnswers::Later, &partPending) });
        if (partPending)
            stored.partsPending.push_back(answer.objectID());
    }
    return stored;
}

void SessionMessagesModel::loadOlder()
{
    store::Context* view = m_session.context();
    store::PersistentContainer* container = view ? view->container() : nullptr;
    if (!container)
        return;
    m_loading = true;
    m_changedWhileLoading.clear();
    readOlder(*container, ++m_loadGeneration);
}

QCoro::Task<> SessionMessagesModel::readOlder(store::PersistentContainer& container, quint64 generation)
{
    // Plain values cross back: ids, times and texts.
    auto read = store::onBackgroundContext(container, store::BackgroundUse::Reading, this,
        [sessionID = m_session.objectID()](store::Context& context) -> foundation::Outcome<Stored> {
            const storage::GPTSession session(context.existingObject(sessionID));
            if (session.isNull())
                return foundation::Outcome<Stored>::failure(QStringLiteral("The session is gone."));
            store::StoreError error;
            const auto answers = storage::GPTAnswer::fetch(context,
                { storage::GPTAnswer::kEntityName, storage::Predicates::session(session),
                    { { QStringLiteral("timestamp_"), true } }, 0, kRowAttributes },
                &error);
            if (!error.isNull())
                return foundation::Outcome<Stored>::failure(error.description);
            Stored all;
            all.exchanges.reserve(answers.size() + kShownAtOnce);
            // Room for the rows shown meanwhile too, which join these (see showOlder).
            all.rows.reserve(answers.size() * 2 + 3 * kShownAtOnce);
            for (const auto& answer : answers)
                all.exchanges.push_back({ answer.objectID(), answer.timestamp_(),
                    appendRows(answer, all.rows, LongAnswers::ReadNow) });
            return foundation::Outcome<Stored>::success(std::move(all));
        });
    auto all = co_await read;
    if (all.callerGone() || m_loadGeneration != generation)
        co_return;
    m_loading = false;
    if (store::storeClosed(all))
        co_return;
    // Without the older exchanges the list would be wrong: read them here then.
    if (!all)
        refetch();
    else
        showOlder(std::move(all.value()));
}

void SessionMessagesModel::showOlder(Stored all)
{
    if (!m_session.context())
        return;
    QSet<store::ObjectID> shown;
    for (const Exchange& exchange : m_stored.exchanges)
        shown.insert(exchange.id);
    const auto before = [](const Exchange& a, const Exchange& b) {
        return storedBefore(a.id, a.timestamp, b.id, b.timestamp);
    };
    const auto isNew = [&](const Exchange& exchange) {
        return !shown.contains(exchange.id) && !m_changedWhileLoading.contains(exchange.id);
    };
    // Usually what was read is everything older than the rows shown, then those: the rows read become
    // the list, the shown (current) ones in place of what was read of them. Moving tens of thousands
    // of rows into new memory would cost more than all the rest.
    std::size_t older = 0;
    std::size_t olderRows = 0;
    while (older < all.exchanges.size() && isNew(all.exchanges[older])
        && (m_stored.exchanges.empty() || before(all.exchanges[older], m_stored.exchanges.front())))
        olderRows += std::size_t(all.exchanges[older++].rows);
    if (std::none_of(all.exchanges.begin() + std::ptrdiff_t(older), all.exchanges.end(), isNew)) {
        if (olderRows > 0) {
            all.rows.erase(all.rows.begin() + std::ptrdiff_t(olderRows), all.rows.end());
            all.exchanges.erase(all.exchanges.begin() + std::ptrdiff_t(older), all.exchanges.end());
            all.rows.insert(all.rows.end(), m_stored.rows.begin(), m_stored.rows.end());
            all.exchanges.insert(all.exchanges.end(), m_stored.exchanges.begin(), m_stored.exchanges.end());
            beginInsertRows({}, 0, int(olderRows) - 1);
            m_stored.rows.swap(all.rows);
            m_stored.exchanges.swap(all.exchanges);
            endInsertRows();
        }
        m_changedWhileLoading.clear();
        return;
    }
    // Otherwise each run of exchanges that were not shown is inserted in its place.
    std::size_t readRow = 0;
    std::size_t shownExchange = 0;
    int row = 0;
    std::size_t at = 0;
    while (at < all.exchanges.size()) {
        const Exchange& next = all.exchanges[at];
        if (shown.contains(next.id) || m_changedWhileLoading.contains(next.id)) {
            readRow += std::size_t(next.rows);
            ++at;
            continue;
        }
        // Past the shown exchanges that come before this one.
        while (shownExchange < m_stored.exchanges.size() && before(m_stored.exchanges[shownExchange], next)) {
            row += m_stored.exchanges[shownExchange].rows;
            ++shownExchange;
        }
        // The run: read exchanges, not shown, before the next shown one.
        std::size_t end = at;
        std::size_t endRow = readRow;
        while (end < all.exchanges.size() && !shown.contains(all.exchanges[end].id)
            && !m_changedWhileLoading.contains(all.exchanges[end].id)
            && (shownExchange == m_stored.exchanges.size()
                || before(all.exchanges[end], m_stored.exchanges[shownExchange]))) {
            endRow += std::size_t(all.exchanges[end].rows);
            ++end;
        }
        const int count = int(endRow - readRow);
        if (count > 0) {
            beginInsertRows({}, row, row + count - 1);
            m_stored.rows.insert(m_stored.rows.begin() + row,
                std::make_move_iterator(all.rows.begin() + std::ptrdiff_t(readRow)),
                std::make_move_iterator(all.rows.begin() + std::ptrdiff_t(endRow)));
            m_stored.exchanges.insert(m_stored.exchanges.begin() + std::ptrdiff_t(shownExchange),
                all.exchanges.begin() + std::ptrdiff_t(at), all.exchanges.begin() + std::ptrdiff_t(end));
            endInsertRows();
        } else {
            m_stored.exchanges.insert(m_stored.exchanges.begin() + std::ptrdiff_t(shownExchange),
                all.exchanges.begin() + std::ptrdiff_t(at), all.exchanges.begin() + std::ptrdiff_t(end));
        }
        shownExchange += end - at;
        row += count;
        readRow = endRow;
        at = end;
    }
    m_changedWhileLoading.clear();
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
            self->m_tailRow = int(rows.size() - 1);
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
        if (isBlank(QStringView(m_roles.text(row))))
            continue;
        rows.push_back(liveItem(m_roles, row, isUser, false, !isUser));
    }
    return rows;
}

void SessionMessagesModel::showStored(Stored next)
{
    for (const store::ObjectID& id : next.partsPending)
        takeShownOrAwait(id, next.rows);
    // The stored rows come first, so their row numbers are their places among the stored rows.
    updateRows(m_stored.rows, next.rows, keysEqual);
    m_stored.exchanges = std::move(next.exchanges);
}

void SessionMessagesModel::rebuild()
{
    const std::vector<MessageItem> next = liveRows();
    const int offset = int(m_stored.rows.size());
    updateRows(m_liveRows, next, keysEqual, [offset](int row) { return offset + row; });
}

void SessionMessagesModel::refetch()
{
    // Everything, so an unfinished read of the older exchanges has nothing left to add.
    ++m_loadGeneration;
    m_loading = false;
    showStored(fetchStored());
    rebuild();
}

int SessionMessagesModel::exchangeIndex(const store::ObjectID& id) const
{
    // The exchanges a save names are nearly always the newest.
    for (int at = int(m_stored.exchanges.size()) - 1; at >= 0; --at)
        if (m_stored.exchanges[std::size_t(at)].id == id)
            return at;
    return -1;
}

int SessionMessagesModel::firstRowOf(int exchange) const
{
    int row = int(m_stored.rows.size());
    for (int at = int(m_stored.exchanges.size()) - 1; at >= exchange; --at)
        row -= m_stored.exchanges[std::size_t(at)].rows;
    return row;
}

void SessionMessagesModel::removeExchange(int exchange)
{
    const int first = firstRowOf(exchange);
    const int count = m_stored.exchanges[std::size_t(exchange)].rows;
    if (count > 0)
        beginRemoveRows({}, first, first + count - 1);
    m_stored.rows.erase(m_stored.rows.begin() + first, m_stored.rows.begin() + first + count);
    m_stored.exchanges.erase(m_stored.exchanges.begin() + exchange);
    if (count > 0)
        endRemoveRows();
}

void SessionMessagesModel::renameExchange(const store::ObjectID& from, const store::ObjectID& to)
{
    const int at = exchangeIndex(from);
    if (at < 0)
        return;
    Exchange& exchange = m_stored.exchanges[std::size_t(at)];
    exchange.id = to;
    const QString oldPrefix = from.toString() + QLatin1Char('/');
    const QString newPrefix = to.toString() + QLatin1Char('/');
    const int first = firstRowOf(at);
    for (int row = first; row < first + exchange.rows; ++row) {
        QString& key = m_stored.rows[std::size_t(row)].key;
        if (key.startsWith(oldPrefix))
            key = newPrefix + key.mid(oldPrefix.size());
    }
    if (exchange.rows > 0)
        emit dataChanged(index(first), index(first + exchange.rows - 1), { KeyRole });
}

void SessionMessagesModel::insertExchange(const Exchange& exchange, std::vector<MessageItem> rows)
{
    int at = int(m_stored.exchanges.size());
    int first = int(m_stored.rows.size());
    while (at > 0) {
        const Exchange& previous = m_stored.exchanges[std::size_t(at - 1)];
        if (!storedBefore(exchange.id, exchange.timestamp, previous.id, previous.timestamp))
            break;
        first -= previous.rows;
        --at;
    }
    const int count = int(rows.size());
    if (count > 0)
        beginInsertRows({}, first, first + count - 1);
    m_stored.rows.insert(m_stored.rows.begin() + first, std::make_move_iterator(rows.begin()),
        std::make_move_iterator(rows.end()));
    m_stored.exchanges.insert(m_stored.exchanges.begin() + at, exchange);
    if (count > 0)
        endInsertRows();
}

bool SessionMessagesModel::applyChanges(const store::ChangeSet& changes)
{
    store::Context* context = m_session.context();
    if (!context)
        return false;
    if (std::find(changes.deleted.begin(), changes.deleted.end(), m_session.objectID())
        != changes.deleted.end())
        return false;
    for (const auto* list : { &changes.inserted, &changes.updated, &changes.deleted }) {
        for (const store::ObjectID& id : *list) {
            // Unsaved exchanges are ordered by when they were made, which only a fetch knows.
            if (id.entityName() == storage::GPTAnswer::kEntityName && id.isTemporary())
                return false;
        }
    }
    // An exchange a failed save kept back was shown by its temporary id (the chat read it from the
    // context's pending changes); written now, it is the same exchange under its lasting id.
    for (std::size_t i = 0; i < changes.insertedBefore.size() && i < changes.inserted.size(); ++i) {
        const store::ObjectID& before = changes.insertedBefore[i];
        if (before.isTemporary() && before.entityName() == storage::GPTAnswer::kEntityName)
            renameExchange(before, changes.inserted[i]);
    }
    // One shown by the key a save that followed a worker's write gave it, which another writer of the
    // file took meanwhile: the same exchange under the key it was written with.
    for (const auto& [given, now] : changes.renamed) {
        if (given.entityName() == storage::GPTAnswer::kEntityName)
            renameExchange(given, now);
    }
    for (const store::ObjectID& id : changes.deleted) {
        if (const int at = exchangeIndex(id); at >= 0)
            removeExchange(at);
    }
    for (const auto* list : { &changes.inserted, &changes.updated }) {
        for (const store::ObjectID& id : *list) {
            if (id.entityName() != storage::GPTAnswer::kEntityName)
                continue;
            const int at = exchangeIndex(id);
            const storage::GPTAnswer answer(context->existingObject(id));
            if (answer.isNull() || answer.session() != m_session) {
                if (at >= 0)
                    removeExchange(at);
                continue;
            }
            Exchange exchange { id, answer.timestamp_(), 0 };
            std::vector<MessageItem> rows;
            bool partPending = false;
            exchange.rows = appendRows(answer, rows, LongAnswers::Later, &partPending);
            if (partPending)
                takeShownOrAwait(id, rows);
            if (at >= 0) {
                Exchange& shown = m_stored.exchanges[std::size_t(at)];
                const bool inPlace = shown.timestamp == exchange.timestamp && shown.rows == exchange.rows;
                const int first = firstRowOf(at);
                const bool sameRows = inPlace
                    && std::equal(rows.begin(), rows.end(), m_stored.rows.begin() + first, keysEqual);
                if (sameRows) {
                    // The same bubbles: only those whose text changed are told.
                    for (int i = 0; i < exchange.rows; ++i) {
                        MessageItem& item = m_stored.rows[std::size_t(first + i)];
                        if (item == rows[std::size_t(i)])
                            continue;
                        item = std::move(rows[std::size_t(i)]);
                        emit dataChanged(index(first + i), index(first + i));
                    }
                    continue;
                }
                removeExchange(at);
            }
            insertExchange(exchange, std::move(rows));
        }
    }
    return true;
}

void SessionMessagesModel::onStoreChanged(const store::ChangeSet& changes)
{
    if (!touchesExchanges(changes))
        return;
    if (m_loading) {
        for (const auto* list : { &changes.inserted, &changes.updated, &changes.deleted })
            for (const store::ObjectID& id : *list)
                if (id.entityName() == storage::GPTAnswer::kEntityName)
                    m_changedWhileLoading.insert(id);
    }
    if (applyChanges(changes))
        rebuild();
    else
        refetch();
}

void SessionMessagesModel::takeShownOrAwait(const store::ObjectID& id, std::vector<MessageItem>& rows)
{
    const QString key = id.toString() + QStringLiteral("/response");
    const auto made
        = std::find_if(rows.begin(), rows.end(), [&](const MessageItem& row) { return row.key == key; });
    const int at = exchangeIndex(id);
    if (made != rows.end() && at >= 0 && !m_partsPending.contains(id)) {
        const int first = firstRowOf(at);
        for (int row = first; row < first + m_stored.exchanges[std::size_t(at)].rows; ++row) {
            if (m_stored.rows[std::size_t(row)].key == key) {
                *made = m_stored.rows[std::size_t(row)];
                return;
            }
        }
    }
    awaitParts({ id });
}

void SessionMessagesModel::awaitParts(const std::vector<store::ObjectID>& ids)
{
    if (ids.empty())
        return;
    const bool queued = !m_partsToRead.empty();
    for (const store::ObjectID& id : ids) {
        const quint64 ticket = ++m_partTicket;
        m_partsPending.insert(id, ticket);
        m_partsToRead.emplace_back(id, ticket);
    }
    // Once for all the rows made in this turn of the event loop.
    if (!queued)
        QMetaObject::invokeMethod(this, &SessionMessagesModel::readParts, Qt::QueuedConnection);
}

void SessionMessagesModel::readParts()
{
    store::Context* view = m_session.context();
    store::PersistentContainer* container = view ? view->container() : nullptr;
    auto wanted = std::exchange(m_partsToRead, {});
    if (!container || wanted.empty())
        return;
    readPartsOf(*container, std::move(wanted));
}

QCoro::Task<> SessionMessagesModel::readPartsOf(
    store::PersistentContainer& container, std::vector<std::pair<store::ObjectID, quint64>> wanted)
{
    std::vector<store::ObjectID> ids;
    for (const auto& [id, ticket] : wanted)
        ids.push_back(id);
    auto read = store::onBackgroundContext(container, store::BackgroundUse::Reading, this,
        [ids](store::Context& context) -> std::vector<std::optional<MessageItem>> {
            std::vector<std::optional<MessageItem>> parts;
            for (const store::ObjectID& id : ids)
                parts.push_back(readAnswerPart(context, id));
            return parts;
        });
    auto parts = co_await read;
    if (parts.callerGone() || store::storeClosed(parts))
        co_return;
    store::Context* view = m_session.context();
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const auto& [id, ticket] = wanted[i];
        if (m_partsPending.value(id) != ticket)
            continue; // read again since, or gone
        m_partsPending.remove(id);
        std::optional<MessageItem> part = parts ? parts.value()[i] : std::nullopt;
        // Without it the bubble would stay empty: read the answer here then, as the list did before.
        if (!part && view) {
            const storage::GPTAnswer answer(view->existingObject(id));
            part = MessageItem {};
            if (const auto response = answer.response_(); !isBlank(response))
                part->text = *response;
        }
        if (part)
            showPart(id, std::move(*part));
    }
}

void SessionMessagesModel::showPart(const store::ObjectID& id, MessageItem part)
{
    const int at = exchangeIndex(id);
    if (at < 0)
        return;
    const QString key = id.toString() + QStringLiteral("/response");
    Exchange& exchange = m_stored.exchanges[std::size_t(at)];
    const int first = firstRowOf(at);
    for (int row = first; row < first + exchange.rows; ++row) {
        MessageItem& item = m_stored.rows[std::size_t(row)];
        if (item.key != key)
            continue;
        if (part.text.isEmpty()) {
            beginRemoveRows({}, row, row);
            m_stored.rows.erase(m_stored.rows.begin() + row);
            --exchange.rows;
            endRemoveRows();
            return;
        }
        item.text = std::move(part.text);
        item.wholeLength = part.wholeLength;
        emit dataChanged(index(row), index(row));
        return;
    }
}

void SessionMessagesModel::readWholeText(
    const MessageItem& item, std::function<void(foundation::Outcome<QString>)> then)
{
    store::Context* view = m_session.context();
    store::PersistentContainer* container = view ? view->container() : nullptr;
    const qsizetype slash = item.key.lastIndexOf(QLatin1Char('/'));
    const store::ObjectID id = store::ObjectID::fromString(item.key.left(slash));
    if (!item.isPart() || !container || id.isNull()) {
        then(foundation::Outcome<QString>::success(item.text));
        return;
    }
    storage::readWholeResponse(*container, id, this, std::move(then));
}

bool SessionMessagesModel::isShownExchange(const QString& answerId) const
{
    const store::ObjectID id = store::ObjectID::fromString(answerId);
    // The exchange looked for is nearly always the newest.
    return std::any_of(m_stored.exchanges.rbegin(), m_stored.exchanges.rend(),
        [&](const Exchange& exchange) { return exchange.id == id; });
}

void SessionMessagesModel::onLiveDataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight)
{
    // A delta of the streaming answer: its text alone changed; touch that row and nothing else.
    if (m_tailSourceRow >= 0 && topLeft.row() == m_tailSourceRow && bottomRight.row() == m_tailSourceRow
        && m_roles.isStreaming(m_tailSourceRow) && m_tailRow >= 0 && m_tailRow < int(m_liveRows.size())
        && m_liveRows[std::size_t(m_tailRow)].messageId == m_roles.id(m_tailSourceRow)) {
        const QModelIndex at = index(int(m_stored.rows.size()) + m_tailRow);
        emit dataChanged(at, at);
        return;
    }
    // A live message that became stored leaves the tail for its stored rows, which a save that
    // failed (a full disk) announces to no one: read them here, so the exchange stays in view.
    for (int row = topLeft.row(); row <= bottomRight.row(); ++row) {
        if (!m_roles.isStored(row))
            continue;
        const QString answerId = m_roles.storedAnswerId(row);
        if (answerId.isEmpty() || !isShownExchange(answerId)) {
            refetch();
            return;
        }
    }
    rebuild();
}

} // namespace velmora::messagelist
