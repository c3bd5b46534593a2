/*
 * Paints emoji cells and animates the press on them. An event filter on the view's viewport turns
 * mouse events into press and release, which steer a single animation; each of its steps asks for
 * a repaint of the animated cell, and paint derives scale and background from pressAmount.
 * m_pressed says which cell is held, while m_animated outlives the release so that the cell can
 * spring back. Cells other than m_animated have an amount of 0.
 */
#include "Velmora/Bots/EmojiCellDelegate.h"

#include "Platform/Widgets/EmojiFont.h"
#include "Platform/Widgets/SharedColors.h"

#include <QAbstractItemView>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <cmath>

namespace velmora::bots {

namespace {

// A spring with a response of 0.5 s and a damping fraction of 1 comes to rest without overshoot;
// after 0.6 s it is within half a percent of its end, where the animation stops.
constexpr qreal kSpringResponseSeconds = 0.5;
constexpr int kSpringDurationMs = 600;
constexpr qreal kCornerRadius = 6;

// The step response of a critically damped spring: 0 at time 0, starting with no speed and
// approaching 1 from below. With omega about 12.57, the position after 0.1 s is about 0.36.
qreal springPosition(qreal seconds)
{
    const qreal omega = 2 * M_PI / kSpringResponseSeconds;
    return 1 - (1 + omega * seconds) * std::exp(-omega * seconds);
}

// Blends each channel linearly, alpha included: amount 0 gives `from`, amount 1 gives `to`.
QColor mix(const QColor& from, const QColor& to, qreal amount)
{
    auto lerp = [amount](qreal a, qreal b) { return a + (b - a) * amount; };
    return QColor::fromRgbF(float(lerp(from.redF(), to.redF())), float(lerp(from.greenF(), to.greenF())),
        float(lerp(from.blueF(), to.blueF())), float(lerp(from.alphaF(), to.alphaF())));
}

} // namespace

qreal EmojiCellDelegate::springProgress(qreal progress)
{
    // Dividing by the position at the end makes the curve finish at exactly 1; undivided it would
    // stop near 0.995. Halfway, at 0.3 s, the result is about 0.89.
    const qreal duration = kSpringDurationMs / 1000.0;
    return springPosition(progress * duration) / springPosition(duration);
}

EmojiCellDelegate::EmojiCellDelegate(QAbstractItemView* view)
    : QStyledItemDelegate(view)
    , m_view(view)
    , m_viewport(view->viewport())
    , m_animation(new QVariantAnimation(this))
{
    m_animation->setDuration(kSpringDurationMs);
    QEasingCurve spring;
    spring.setCustomType(&EmojiCellDelegate::springProgress);
    m_animation->setEasingCurve(spring);
    connect(m_animation, &QVariantAnimation::valueChanged, this, &EmojiCellDelegate::updateAnimatedCell);
    m_viewport->installEventFilter(this);
}

qreal EmojiCellDelegate::pressAmount(const QModelIndex& index) const
{
    // Persistent indexes follow their row and turn invalid when it is removed or the model resets,
    // so a stale press does not pass to another cell.
    if (!index.isValid() || index != m_animated)
        return 0;
    const QVariant value = m_animation->currentValue();
    return value.isValid() ? value.toReal() : 0;
}

qreal EmojiCellDelegate::scale(const QModelIndex& index) const
{
    // Linear from 1 at rest to kPressedScale when held: an amount of 0.5 gives 1 - 0.1 * 0.5 =
    // 0.95.
    return 1 - (1 - kPressedScale) * pressAmount(index);
}

QColor EmojiCellDelegate::background(const QModelIndex& index, const QPalette& palette) const
{
    QColor pressed = palette.color(QPalette::Mid);
    pressed.setAlphaF(kPressedBackgroundOpacity);
    return mix(widgets::transparentWhite, pressed, pressAmount(index));
}

void EmojiCellDelegate::press(const QModelIndex& index)
{
    // Pressing the same cell again while it springs back skips this block, so the movement carries
    // on from its current amount instead of jumping to 0.
    if (index != m_animated) {
        // The last cell stops where it is and rests again.
        m_animation->stop();
        // Must come before m_animated changes, because the repaint covers only that cell; once
        // another index is stored, the old cell paints at rest.
        updateAnimatedCell();
        m_animated = index;
        // Puts the current value at 0 for the new cell. Otherwise animateTo would start it from
        // the amount the previous cell had reached.
        m_animation->setStartValue(0.0);
        m_animation->setEndValue(0.0);
        m_animation->setCurrentTime(0);
    }
    m_pressed = index;
    animateTo(1);
}

void EmojiCellDelegate::release()
{
    // m_animated stays set, since the cell still has to spring back.
    m_pressed = QPersistentModelIndex();
    animateTo(0);
}

void EmojiCellDelegate::animateTo(qreal target)
{
    if (!m_animated.isValid())
        return;
    // Read before the start and end values are replaced. A cell let go at 0.4 therefore runs from
    // 0.4 to 0, over the full duration, without a jump.
    const qreal from = pressAmount(m_animated);
    m_animation->stop();
    m_animation->setStartValue(from);
    m_animation->setEndValue(target);
    m_animation->start();
    updateAnimatedCell();
}

void EmojiCellDelegate::updateAnimatedCell()
{
    if (m_animated.isValid())
        m_viewport->update(m_view->visualRect(m_animated));
}

bool EmojiCellDelegate::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_viewport) {
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton) {
                // The event comes from the viewport, so its position is already in the coordinates
                // indexAt expects.
                const QModelIndex index = m_view->indexAt(mouse->position().toPoint());
                if (index.isValid())
                    press(index);
            }
            break;
        }
        // Leaving the viewport also lets the cell go. The check on m_pressed keeps later leaves
        // from restarting an animation that has nothing to undo.
        case QEvent::MouseButtonRelease:
        case QEvent::Leave:
            if (m_pressed.isValid())
                release();
            break;
        default:
            break;
        }
    }
    return QStyledItemDelegate::eventFilter(watched, event);
}

QSize EmojiCellDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The whole grid cell is the item, so a click anywhere in it picks; the drawn cell sits centred.
    if (auto* list = qobject_cast<QListView*>(m_view); list && list->gridSize().isValid())
        return list->gridSize();
    return QStyledItemDelegate::sizeHint(option, index).expandedTo(QSize(kCellSide, kCellSide));
}

void EmojiCellDelegate::paint(
    QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const bool current = (option.state & QStyle::State_HasFocus) || (option.state & QStyle::State_MouseOver);
    QRectF cell(0, 0, kCellSide, kCellSide);
    cell.moveCenter(QRectF(option.rect).center());
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const qreal cellScale = scale(index);
    const QPointF centre = cell.center();
    // Moves the centre to the origin, scales and moves back, so the cell shrinks about its own
    // middle rather than towards the painter's origin.
    painter->translate(centre);
    painter->scale(cellScale, cellScale);
    painter->translate(-centre);

    QPainterPath path;
    path.addRoundedRect(cell, kCornerRadius, kCornerRadius);
    if (current) {
        // The cell under the pointer or the keyboard's cursor, lighter than a press.
        QColor hover = option.palette.color(QPalette::Mid);
        hover.setAlphaF(0.15);
        painter->fillPath(path, hover);
    }
    // Laid over the hover fill, so a pressed cell under the pointer shows both.
    painter->fillPath(path, background(index, option.palette));

    painter->setFont(option.font);
    painter->setPen(option.palette.color(QPalette::Text));
    // Wide enough for the emoji: a cell narrower than the glyph would clip it.
    const QRectF text = cell.adjusted(-kCellSide, 0, kCellSide, 0);
    painter->drawText(text, Qt::AlignCenter, widgets::emojiText(index.data(Qt::DisplayRole).toString()));
    painter->restore();
}

} // namespace velmora::bots
