#pragma once

// moc cannot parse the standard concepts header that the diff library includes; it needs nothing of it.
#ifndef Q_MOC_RUN
#include "Velmora/Diff/ItemModelUpdates.h"
#endif
#include "Velmora/MainWindow/MessageList/MessageItem.h"
#include "Velmora/Storage/Persistence.h"

#include <QAbstractListModel>
#include <QPointer>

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
// Saves and merges of the view context that touch exchanges refetch them; the change is applied as
// a difference, so bubbles keep their documents and the view its scroll position.
class SessionMessagesModel : public diff::ItemModelUpdates<QAbstractListModel> {
    Q_OBJECT
public:
    SessionMessagesModel(
        storage::GPTSession session, QAbstractItemModel* liveMessages, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override { return messageRoleNames(); }

    const MessageItem& item(int row) const { return m_rows[std::size_t(row)]; }
    const storage::GPTSession& session() const { return m_session; }

    // Reads the stored exchanges again and applies the difference.
    void refetch();

private:
    std::vector<MessageItem> fetchStored() const;
    std::vector<MessageItem> liveRows() const;
    void rebuild();
    void onLiveDataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight);

    storage::GPTSession m_session;
    QPointer<QAbstractItemModel> m_live;
    LiveMessageRoles m_roles;
    std::vector<MessageItem> m_stored;
    std::vector<MessageItem> m_rows;
    // The streaming tail's row in the live messages and in this model, -1 without one.
    int m_tailSourceRow = -1;
    int m_tailRow = -1;
};

} // namespace velmora::messagelist
