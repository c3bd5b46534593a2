#pragma once

#include <functional>

class QObject;
class QWindow;

// The margins the window manager's frame adds around a top-level window (its title bar and borders),
// which it tells by setting the window's _NET_FRAME_EXTENTS. It tells them once it has framed the
// window, and on a busy desktop that can be after Qt has reported the window shown and moved: Qt then
// gives the new margins when asked (QWindow::frameMargins), but tells no one that they changed.
// Main thread.
namespace velmora::desktop::frameextents {

// Calls `told` each time the window manager sets the frame margins of `window`, once Qt has taken
// them in, for as long as `context` lives. Without X11 it is never called.
void whenTold(QWindow* window, QObject* context, std::function<void()> told);

} // namespace velmora::desktop::frameextents
