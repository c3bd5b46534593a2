#pragma once

// Small Xlib helpers shared by the X11 backend. Include only from the backend's .cpp files: Xlib's
// macros (None, Bool, Status ...) clash with Qt's names.

#include <QByteArray>
#include <QString>

#include <atomic>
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

// When the X server goes away (the session ends), Xlib's default ends the process with exit() from
// whichever thread noticed first; two threads doing that at once crash. Every connection we open
// is given one of these instead, right after XOpenDisplay:
// - a connection read by a worker thread raises `lost` and returns, so the worker ends quietly;
// - a connection of the main thread, once for the whole process, prints one line, runs the work
//   that must be done however the program ends (foundation::runProcessEndWork), writes the settings
//   and quits the application's event loop, so everything is saved as at any exit.
void endQuietlyOnConnectionLoss(Display* display, std::atomic<bool>* lost);
void quitOnConnectionLoss(Display* display);
// A main-thread connection to the display (the default one for an empty name), already given
// quitOnConnectionLoss; nullptr when it cannot be opened.
Display* openMainThreadDisplay(const QByteArray& displayName);
// Whether Xlib reported the connection broken. Such a display is left open: Xlib's calls on it
// (XCloseDisplay included) may wait for ever, and the process is ending anyway.
bool isConnectionLost(Display* display);
// What a main-thread connection's loss does, for a loss seen without Xlib (isConnectionLost).
void quitForLostConnection(Display* display);
// XCloseDisplay unless the connection is broken.
void closeDisplay(Display* display);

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
