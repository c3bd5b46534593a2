/*
 * Serves two parallel lists, matched by row, as a flat list model; both are replaced within one
 * model reset, so views do not pair new emoji with old descriptions.
 */
#include "Velmora/Bots/EmojiGridModel.h"

namespace velmora::bots {

void EmojiGridModel::setEntries(const QStringList& emojis, const QStringList& descriptions)
{
    beginResetModel();
    m_emojis = emojis;
    m_descriptions = descriptions;
    endResetModel();
}

int EmojiGridModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_emojis.size());
}

QVariant EmojiGridModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_emojis.size())
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return m_emojis.at(index.row());
    case Qt::ToolTipRole:
    case Qt::AccessibleTextRole: {
        // value() gives an empty string past the end, so a shorter description list falls back to
        // the emoji itself.
        const QString description = m_descriptions.value(index.row());
        return description.isEmpty() ? m_emojis.at(index.row()) : description;
    }
    case Qt::TextAlignmentRole:
        return int(Qt::AlignCenter);
    default:
        return {};
    }
}

} // namespace velmora::bots
