#pragma once

#include <QAbstractListModel>
#include <QStringList>

namespace velmora::bots {

// The cells of an emoji grid: each an emoji text with a description for its tooltip and for screen
// readers.
class EmojiGridModel final : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    void setEntries(const QStringList& emojis, const QStringList& descriptions);
    QString emojiAt(int row) const { return m_emojis.value(row); }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QStringList m_emojis;
    QStringList m_descriptions;
};

} // namespace velmora::bots
