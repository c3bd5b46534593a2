/*
 * Keeps its own copy of the store's bots and serves every row from it. When the store reports a
 * change, the copy is the old side of the comparison from which the row updates are made, so it
 * must not be replaced before that. Lookups by uuid and by row meet misses with -1 and a null
 * handle instead of failing.
 */
#include "Velmora/MainWindow/BotListModel.h"

#include "Platform/Foundation/Localizer.h"
#include "Velmora/MainWindow/BotStore.h"

namespace velmora::mainwindow {

BotListModel::BotListModel(BotStore* store, QObject* parent)
    : ItemModelUpdates(parent)
    , m_store(store)
{
    m_rows = store->bots();
    connect(store, &BotStore::botsChanged, this, &BotListModel::storeChanged);
}

void BotListModel::storeChanged()
{
    // The guarded pointer turns null once the store is destroyed.
    if (!m_store)
        return;
    updateRows(m_rows, m_store->bots());
    // Rows are bots by identity; a renamed bot or a new emoji is the same row with new data.
    if (!m_rows.empty())
        Q_EMIT dataChanged(index(0), index(int(m_rows.size()) - 1));
}

int BotListModel::rowCount(const QModelIndex& parent) const
{
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QString BotListModel::displayName(const storage::GPTConversation& bot)
{
    // An unset name and an empty one both fall back to the localized "untitled".
    const QString name = bot.name_().value_or(QString());
    return name.isEmpty() ? foundation::L(QStringLiteral("untitled")) : name;
}

QString BotListModel::displayIcon(const storage::GPTConversation& bot)
{
    const QString icon = bot.icon_().value_or(QString());
    return icon.isEmpty() ? QStringLiteral("🤖") : icon;
}

QVariant BotListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_rows.size()))
        return {};
    const auto& bot = m_rows[std::size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return displayName(bot);
    case IconRole:
        return displayIcon(bot);
    case UuidRole:
        return bot.uuid();
    default:
        return {};
    }
}

QHash<int, QByteArray> BotListModel::roleNames() const
{
    auto names = QAbstractListModel::roleNames();
    names.insert(IconRole, "icon");
    names.insert(UuidRole, "uuid");
    return names;
}

int BotListModel::rowOf(const QUuid& id) const
{
    // A null id means no bot, so it is answered before the search.
    if (id.isNull())
        return -1;
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].uuid() == id)
            return int(i);
    }
    return -1;
}

storage::GPTConversation BotListModel::botAt(int row) const
{
    // Accepts the -1 of rowOf and returns a null handle for it.
    return row >= 0 && row < int(m_rows.size()) ? m_rows[std::size_t(row)] : storage::GPTConversation();
}

} // namespace velmora::mainwindow
