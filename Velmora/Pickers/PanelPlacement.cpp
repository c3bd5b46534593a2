/*
 * Computes where the floating picker panel goes, from plain rectangles and without touching a
 * window. The opening position picks a side by the room there and is then clamped, while the
 * position after a move is always below the anchor.
 */
#include "Velmora/Pickers/PanelPlacement.h"

#include <algorithm>

namespace velmora::pickers {

QRect pickerPanelFrame(const QRect& anchor, const QRect& visible, QSize size)
{
    const int gap = kPickerPanelGap;
    // Exclusive edges: a rectangle's far edge is its origin plus its extent.
    const int visibleBottom = visible.y() + visible.height();
    const int visibleRight = visible.x() + visible.width();
    const int anchorBottom = anchor.y() + anchor.height();

    const int roomBelow = std::max(0, visibleBottom - anchorBottom - gap);
    const int roomAbove = std::max(0, anchor.y() - visible.y() - gap);
    // With a visible area 800 high from 0 and an anchor at y 500, 30 high, there is 492 above and
    // 262 below, so a 440 high panel opens at 52.
    int y = roomAbove >= roomBelow ? anchor.y() - gap - size.height() : anchorBottom + gap;
    int x = anchor.x();

    x = std::max(visible.x() + gap, std::min(x, visibleRight - size.width() - gap));
    y = std::max(visible.y() + gap, std::min(y, visibleBottom - size.height() - gap));
    return QRect(QPoint(x, y), size);
}

QRect reanchoredPanelFrame(const QRect& anchor, QSize size)
{
    return QRect(QPoint(anchor.x(), anchor.y() + anchor.height() + kPickerPanelGap), size);
}

} // namespace velmora::pickers
