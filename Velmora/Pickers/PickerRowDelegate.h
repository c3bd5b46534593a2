#pragma once

#include <QStyledItemDelegate>

namespace velmora::pickers {

// Draws the rows of a ModelPickerViewModel: section headers, instance and account-model rows
// (provider icon, name, badge or check mark, hover tint), the loading row and the error text.
class PickerRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(
        QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    static constexpr int kIconSize = 18;
};

} // namespace velmora::pickers
