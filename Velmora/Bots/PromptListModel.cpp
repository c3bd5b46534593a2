/*
 * Presents the store's filtered templates as a flat list, working from its own copy of the rows.
 * Each filteredPromptsChanged replaces that copy inside a model reset.
 */
#include "Velmora/Bots/PromptListModel.h"

#include "Velmora/Bots/PromptStore.h"

namespace velmora::bots {

PromptListModel::PromptListModel(PromptStore& store, QObject* parent)
    : QAbstractListModel(parent)
    , m_store(store)
    , m_rows(store.filteredPrompts())
{
    connect(&store, &PromptStore::filteredPromptsChanged, this, [this] {
        // The copy changes only between begin and end, so views never meet a row count that
        // differs from what they were told.
        beginResetModel();
        m_rows = m_store.filteredPrompts();
        endResetModel();
    });
}

PromptTemplate PromptListModel::templateAt(int row) const
{
    // A row outside the list, such as -1, gives a default-constructed template.
    return m_rows.value(row);
}

int PromptListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant PromptListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const PromptTemplate& row = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return row.title;
    case DetailRole:
    case Qt::AccessibleDescriptionRole:
        return row.desc && !row.desc->isEmpty() ? *row.desc : row.prompt;
    default:
        return {};
    }
}

} // namespace velmora::bots
