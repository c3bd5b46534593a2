#include "Velmora/Bots/EmojiCellDelegate.h"

#include <QAbstractItemView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace velmora::bots {

EmojiCellDelegate::EmojiCellDelegate(QAbstractItemView* view)
    : QStyledItemDelegate(view)
    , m_view(view)
    , m_viewport(view->viewport())
{
    m_viewport->installEventFilter(this);
}

bool EmojiCellDelegate::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_viewport) {
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton) {
                m_pressed = m_view->indexAt(mouse->position().toPoint());
                m_viewport->update();
            }
            break;
        }
        case QEvent::MouseButtonRelease:
        case QEvent::Leave:
            if (m_pressed.isValid()) {
                m_pressed = QPersistentModelIndex();
                m_viewport->update();
            }
            break;
        default:
            break;
        }
    }
    return QStyledItemDelegate::eventFilter(watched, event);
}

void EmojiCellDelegate::paint(
    QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const bool pressed = index == m_pressed;
    const bool current = (option.state & QStyle::State_HasFocus) || (option.state & QStyle::State_MouseOver);
    const QRectF cell = QRectF(option.rect).adjusted(2, 2, -2, -2);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (pressed || current) {
        QColor background = option.palette.color(QPalette::Mid);
        background.setAlphaF(pressed ? 0.3 : 0.15);
        QPainterPath path;
        path.addRoundedRect(cell, 6, 6);
        painter->fillPath(path, background);
    }
    if (pressed) {
        const QPointF centre = cell.center();
        painter->translate(centre);
        painter->scale(0.9, 0.9);
        painter->translate(-centre);
    }
    painter->setFont(option.font);
    painter->setPen(option.palette.color(QPalette::Text));
    painter->drawText(option.rect, Qt::AlignCenter, index.data(Qt::DisplayRole).toString());
    painter->restore();
}

} // namespace velmora::bots
