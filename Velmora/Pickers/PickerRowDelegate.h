#pragma once

#include <QStyledItemDelegate>

namespace velmora::pickers {

// Draws the rows of a ModelPickerViewModel: section headers, instance and account-model rows
// (provider icon, name, badge or check mark, hover tint), the loading row, and the error text with
// its "Try Again".
class PickerRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(
        QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    static constexpr int kIconSize = 18;

    // The error row's button, drawn under the catalogue's error text.
    static constexpr int kRetryGap = 6;
    static QString retryText();
    static QSize retryButtonSize(const QFont& font);
};

} // namespace velmora::pickers
