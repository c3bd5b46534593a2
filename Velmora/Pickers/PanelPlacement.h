#pragma once

#include <QRect>

namespace velmora::pickers {

// The floating picker panel's size, and its gap to the anchor and margin to the screen's edge.
inline constexpr QSize kPickerPanelSize { 320, 440 };
inline constexpr int kPickerPanelGap = 8;

// Where the floating picker panel opens, in Qt's global coordinates (y grows downward): above the
// anchor (its bottom 8 px over the anchor's top) when there is at least as much room above as below,
// else below it; left edges aligned; then kept 8 px inside `visible` (the lower bound wins when the
// area is too small).
QRect pickerPanelFrame(const QRect& anchor, const QRect& visible, QSize size = kPickerPanelSize);

// Where the panel goes after its parent window moved: 8 px below the anchor, left edges aligned, not
// kept inside the screen.
QRect reanchoredPanelFrame(const QRect& anchor, QSize size = kPickerPanelSize);

} // namespace velmora::pickers
