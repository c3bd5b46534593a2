#pragma once

#include <QRect>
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

// Where a window's frame of `frameSize` goes when the window opens over another whose frame is
// `anchor`: centred on it, shrunk to `available` where it is larger, and moved to lie whole within it.
QRect placeOver(QSize frameSize, const QRect& anchor, const QRect& available);

// Sizes and places the hidden top-level `window` before it shows, over `anchor`'s window when that is
// shown (else in the middle of its screen): whole on the screen's available area and shrunk where it
// would not fit, never below the size the screen allows. The window manager's frame is taken to be
// the one around the anchor's window, as it decorates both alike; when the window manager tells
// another once the window shows (late, on a busy desktop), the window is moved in where its frame
// would not be whole on the screen, unless the user has moved it meanwhile.
void placeWindowOver(QWidget* window, const QWidget* anchor);

// Wraps `content` in a frameless scroll area that fills its place and scrolls only when the place
// is smaller than the content's own minimum: what the screen cannot show stays reachable.
QScrollArea* scrollableWhenCramped(QWidget* content);

} // namespace velmora::widgets
