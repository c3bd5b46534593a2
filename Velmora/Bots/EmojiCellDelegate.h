#pragma once

#include <QColor>
#include <QPersistentModelIndex>
#include <QStyledItemDelegate>

class QAbstractItemView;
class QVariantAnimation;

namespace velmora::bots {

// An emoji cell: the emoji centred in a 30 by 30 cell. While the mouse holds it down the cell springs
// to 0.9 of its size on a light grey rounded background, and springs back when let go, so a press
// shows before the pick lands. One cell moves at a time: a press on another cell lets the last one
// go at once.
class EmojiCellDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kCellSide = 30;
    static constexpr qreal kPressedScale = 0.9;
    static constexpr qreal kPressedBackgroundOpacity = 0.3;

    explicit EmojiCellDelegate(QAbstractItemView* view);

    QPersistentModelIndex pressedIndex() const { return m_pressed; }
    // The press animation: from the cell's current amount to 1 on a press, back to 0 on release.
    QVariantAnimation* pressAnimation() const { return m_animation; }
    // How far `index` is pressed in, from 0 (resting) to 1 (held down).
    qreal pressAmount(const QModelIndex& index) const;
    // What the amount of `index` draws: its scale and its background (`palette` gives the grey).
    qreal scale(const QModelIndex& index) const;
    QColor background(const QModelIndex& index, const QPalette& palette) const;

    // The critically damped spring of the press (response 0.5 s), as an easing curve over the
    // animation's duration.
    static qreal springProgress(qreal progress);

    void paint(
        QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void press(const QModelIndex& index);
    void release();
    void animateTo(qreal target);
    void updateAnimatedCell();

    QAbstractItemView* m_view;
    // Kept apart: the viewport still sends events while the view is being destroyed.
    QWidget* m_viewport;
    QPersistentModelIndex m_pressed;
    // The cell the animation moves: the one held, or the last one let go while it springs back.
    QPersistentModelIndex m_animated;
    QVariantAnimation* m_animation;
};

} // namespace velmora::bots
