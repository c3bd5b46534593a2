#pragma once

// moc cannot parse the standard concepts header that the diff library includes; it needs nothing of it.
#ifndef Q_MOC_RUN
#include "Velmora/Diff/ItemModelUpdates.h"
#endif
#include "Velmora/Storage/Persistence.h"

#include <QAbstractListModel>
#include <QPointer>

namespace velmora::mainwindow {

class BotStore;

// The sidebar's rows: one per bot of the store, in its order. Each reload reaches the view as the
// insertions, removals and moves between the old and the new list, so a bot that moves to the top
// keeps its selection and the list its scroll position.
class BotListModel final : public diff::ItemModelUpdates<QAbstractListModel> {
    Q_OBJECT
public:
    enum Role {
        IconRole = Qt::UserRole + 1, // the bot's emoji, "🤖" when it has none
        UuidRole, // QUuid
    };

    explicit BotListModel(BotStore* store, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The row of the bot with that uuid, -1 when it is not listed.
    int rowOf(const QUuid& id) const;
    storage::GPTConversation botAt(int row) const;

    // What a row shows for a bot.
    static QString displayName(const storage::GPTConversation& bot);
    static QString displayIcon(const storage::GPTConversation& bot);

private:
    void storeChanged();

    QPointer<BotStore> m_store;
    std::vector<storage::GPTConversation> m_rows;
};

} // namespace velmora::mainwindow
