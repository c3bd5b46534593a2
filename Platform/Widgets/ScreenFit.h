#pragma once

#include <QSize>

class QScrollArea;
class QWidget;

namespace velmora::widgets {

// Keeps a top-level window's minimum size within the available area of the screen it is on, so a
// large scale factor or a small screen never puts part of the window out of reach: the minimum the
// window asks for is kept where the screen allows it, and cut to the screen where it does not.
// Call it after the window has set its own minimum size; it follows the window to other screens.
void fitMinimumSizeToScreen(QWidget* window);

// The largest size of a window's frame that its screen shows whole (the screen's available
// geometry), or an empty size when the window has no screen yet.
QSize availableSizeFor(const QWidget* window);

// Wraps `content` in a frameless scroll area that fills its place and scrolls only when the place
// is smaller than the content's own minimum: what the screen cannot show stays reachable.
QScrollArea* scrollableWhenCramped(QWidget* content);

} // namespace velmora::widgets
