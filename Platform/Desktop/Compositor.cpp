/*
 * Asks the X server over a short-lived connection of its own; a display that cannot be opened
 * counts as having no compositing manager.
 */
#include "Platform/Desktop/Compositor.h"

#include "Platform/Desktop/Desktop.h"

#include <QByteArray>

#include <X11/Xlib.h>

namespace velmora::desktop {

bool hasCompositingManager()
{
    if (detectSession() != SessionKind::X11)
        return false;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    // A compositing manager owns the selection _NET_WM_CM_S<screen> while it runs.
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(DefaultScreen(display));
    // On screen 0 the name is _NET_WM_CM_S0. With False the atom is created if it does not exist
    // yet.
    const Atom selection = XInternAtom(display, name.constData(), False);
    const bool owned = XGetSelectionOwner(display, selection) != 0;
    XCloseDisplay(display);
    return owned;
}

} // namespace velmora::desktop
