#pragma once

#include <QPersistentModelIndex>
#include <QStyledItemDelegate>

class QAbstractItemView;

namespace velmora::bots {

// An emoji cell: the emoji centred in its cell; while the mouse holds it down it shrinks to 0.9 of
// its size on a light grey rounded background, so a press shows before the pick lands.
class EmojiCellDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit EmojiCellDelegate(QAbstractItemView* view);

    QPersistentModelIndex pressedIndex() const { return m_pressed; }
    void paint(
        QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAbstractItemView* m_view;
    // Kept apart: the viewport still sends events while the view is being destroyed.
    QWidget* m_viewport;
    QPersistentModelIndex m_pressed;
};

} // namespace velmora::bots
