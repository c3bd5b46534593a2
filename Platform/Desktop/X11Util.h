#pragma once

// Small Xlib helpers shared by the X11 backend. Include only from the backend's .cpp files: Xlib's
// macros (None, Bool, Status ...) clash with Qt's names.

#include <QByteArray>
#include <QString>

#include <optional>

#include <X11/Xlib.h>

namespace velmora::desktop::x11 {

// The process that created `window`: the X-Resource extension asks the server (right for local
// clients even when the window carries no _NET_WM_PID), else the window's _NET_WM_PID.
std::optional<qint64> windowPid(Display* display, Window window);

// One property of a window as raw bytes (items of `format` bits), or none.
std::optional<QByteArray> windowProperty(Display* display, Window window, Atom property, Atom type,
    int* format = nullptr, unsigned long* items = nullptr);

// The first item of a 32-bit CARDINAL or WINDOW property.
std::optional<unsigned long> windowCardinal(Display* display, Window window, Atom property, Atom type);

// Reads what the server sent to a connection that listens for nothing (the synthesizer's, the frontmost
// lookup's): keyboard mapping notices, which Xlib must see to keep its keysym table right after a
// layout change, and nothing else worth keeping.
void drainEvents(Display* display);

// Runs `fn` with Xlib errors collected instead of ending the process; answers the first error code
// (0 when none). Syncs with the server before returning, so every error of `fn` is counted.
template <typename Fn> int trapErrors(Display* display, Fn&& fn);

namespace detail {
void beginTrap(Display* display);
int endTrap(Display* display);
} // namespace detail

template <typename Fn> int trapErrors(Display* display, Fn&& fn)
{
    detail::beginTrap(display);
    fn();
    return detail::endTrap(display);
}

} // namespace velmora::desktop::x11
