#pragma once

#include "Velmora/Bots/PromptTemplate.h"

#include <QAbstractListModel>

namespace velmora::bots {

class PromptStore;

// The template picker's rows: the store's filtered templates. DisplayRole is the title, DetailRole
// the description, or the prompt when there is none.
class PromptListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { DetailRole = Qt::UserRole + 1 };

    explicit PromptListModel(PromptStore& store, QObject* parent = nullptr);

    PromptTemplate templateAt(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    PromptStore& m_store;
    QList<PromptTemplate> m_rows;
};

} // namespace velmora::bots
