#pragma once

// moc cannot parse the standard concepts header that the diff library includes; it needs nothing of it.
#ifndef Q_MOC_RUN
#include "Velmora/Diff/ItemModelUpdates.h"
#endif
#include "Platform/Foundation/Worker.h"
#include "Velmora/MainWindow/MessageList/MessageItem.h"
#include "Velmora/Storage/Persistence.h"
#include "Velmora/Storage/StoredResponse.h"

#include <QAbstractListModel>
#include <QCoroTask>
#include <QHash>
#include <QPointer>
#include <QSet>

#include <functional>

#include <vector>

namespace velmora::messagelist {

// The session form of the list: the session's stored exchanges, oldest first (a user bubble for a
// prompt and an answer bubble for a response, each only when not blank), then the live tail: the
// newest streaming answer of the chat, after the user message before it.
//
// An answer that ends without being stored (an agent run's, an error text) stays below the stored
// rows until the next request starts or the list is built for another session, so it does not
// vanish when it stops streaming. The live messages say which were stored.
//
// A long session opens with its newest exchanges, read at once; the older ones are read on a
// background context and put above them when they arrive, so the main thread never reads tens of
// thousands of exchanges. Saves and merges of the view context change the rows of the exchanges
// they name, so a send into a long session reads one exchange, not the whole session again; every
// change is applied as a difference, so bubbles keep their documents and the view its scroll
// position. The streaming tail's text is read from the live messages whenever it is asked for and
// never kept here: a copy held between two deltas would make the chat copy the whole answer at the
// next one.
//
// A stored answer of more than kPartBytes is not read on the main thread: its row shows its first part,
// read with the length of the whole on a background context (until then the bubble is empty), which is
// all the bubble shows of such an answer. Whoever needs all of it (a copy, an action of the bubble's
// menu) asks readWholeText.
class SessionMessagesModel : public diff::ItemModelUpdates<QAbstractListModel> {
    Q_OBJECT
public:
    SessionMessagesModel(
        storage::GPTSession session, QAbstractItemModel* liveMessages, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override { return messageRoleNames(); }

    MessageItem item(int row) const;
    const storage::GPTSession& session() const { return m_session; }

    // The newest exchanges that a session opens with; the older ones follow from a background context.
    static constexpr int kShownAtOnce = 200;
    // The older exchanges are still being read.
    bool isLoading() const { return m_loading; }

    // Reads the stored exchanges again and applies the difference.
    void refetch();

    // An answer stored with more bytes than this is held as its first part of that many: more than its
    // bubble ever shows (MarkdownDocument::kMaxPlainLength characters at most).
    static constexpr qint64 kPartBytes = storage::kLongAnswerBytes;
    // Stored answers whose first part is still being read.
    bool isReadingParts() const { return !m_partsPending.isEmpty(); }
    // The whole text of `item`, a row of this list: at once when the item holds it, else read from the
    // store on a background context. `then` is called on the main thread, not when this list is gone.
    void readWholeText(const MessageItem& item, std::function<void(foundation::Outcome<QString>)> then);

private:
    // One stored exchange and how many rows it shows, in the order of the rows.
    struct Exchange {
        store::ObjectID id;
        std::optional<store::Timestamp> timestamp;
        int rows = 0;
    };
    struct Stored {
        std::vector<Exchange> exchanges;
        std::vector<MessageItem> rows;
        // Exchanges whose answers' rows wait for their first parts.
        std::vector<store::ObjectID> partsPending;
    };
    // Every stored exchange, or (with a limit) the newest ones; `complete` tells whether that was all.
    Stored fetchStored(int limit = 0, bool* complete = nullptr) const;
    // Reads the exchanges older than those shown on a background context.
    void loadOlder();
    QCoro::Task<> readOlder(store::PersistentContainer& container, quint64 generation);
    void showOlder(Stored all);
    std::vector<MessageItem> liveRows() const;
    void showStored(Stored next);
    void rebuild();
    // Applies what a save or merge changed; false when only a whole refetch can tell.
    bool applyChanges(const store::ChangeSet& changes);
    // The shown exchange of that id, -1 when none; the row where a shown exchange's rows begin.
    int exchangeIndex(const store::ObjectID& id) const;
    int firstRowOf(int exchange) const;
    void removeExchange(int exchange);
    // A shown exchange now goes by another id (a temporary one that a save made lasting).
    void renameExchange(const store::ObjectID& from, const store::ObjectID& to);
    // Inserts the exchange's rows in the store's order.
    void insertExchange(const Exchange& exchange, std::vector<MessageItem> rows);
    void onStoreChanged(const store::ChangeSet& changes);
    // Reads the first parts of the answers whose rows wait for them.
    void readParts();
    QCoro::Task<> readPartsOf(
        store::PersistentContainer& container, std::vector<std::pair<store::ObjectID, quint64>> wanted);
    // The first part of the answer of the exchange `id`, which its row waited for; a blank one takes
    // the row away.
    void showPart(const store::ObjectID& id, MessageItem part);
    // The rows of these exchanges wait for their answers' first parts: read them.
    void awaitParts(const std::vector<store::ObjectID>& ids);
    // A row made to wait for its answer's first part takes what the shown row of the same key shows,
    // unless that waits itself: nothing this list heard of changed the answer, or the context would
    // hold it. Otherwise the part is read.
    void takeShownOrAwait(const store::ObjectID& id, std::vector<MessageItem>& rows);
    void onLiveDataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight);
    bool isShownExchange(const QString& answerId) const;

    storage::GPTSession m_session;
    QPointer<QAbstractItemModel> m_live;
    LiveMessageRoles m_roles;
    Stored m_stored;
    bool m_loading = false;
    quint64 m_loadGeneration = 0;
    // Exchanges that saves and merges named while the older ones were read: what was read of them
    // may be stale, and the rows shown for them are current.
    QSet<store::ObjectID> m_changedWhileLoading;
    std::vector<MessageItem> m_liveRows; // shown after the stored rows
    // The streaming tail's row in the live messages and among m_liveRows, -1 without one.
    int m_tailSourceRow = -1;
    int m_tailRow = -1;
    // The exchanges whose rows wait for their answers' first parts, with the ticket of the read that
    // brings it: a read for an older state of the exchange is not shown.
    QHash<store::ObjectID, quint64> m_partsPending;
    std::vector<std::pair<store::ObjectID, quint64>> m_partsToRead;
    quint64 m_partTicket = 0;
};

} // namespace velmora::messagelist
