#pragma once

#include <QtGlobal>

#include <optional>

class QInputEvent;

// The X server's clock of the user's presses. A click reaches the program later than the user made it
// when the window manager holds it (openbox and others keep each click on a window until they have
// decided about the focus) and, on a busy machine, that can be after a key the user pressed next: a
// click on a field followed by the key that opens a popup arrives once the popup is open, where it
// would read as a click outside it. The server's times put the two back in the order they were made.
// Main thread.
namespace velmora::desktop::inputtime {

// Starts following the key and button presses the X server sends this program (once; later calls do
// nothing); presses that another client sent on (XSendEvent) do not count. Without X11 nothing is
// followed.
void follow();

// The time of the latest press the server has sent so far, in the server's milliseconds; none before
// the first, or without X11.
std::optional<quint32> latest();

// Whether `press`, a mouse press being delivered, is one the server sent before `openedAt` (what
// latest() gave when a popup opened). A press the server did not send (one made by the program or a
// test) never is.
bool cameBefore(const QInputEvent& press, std::optional<quint32> openedAt);

} // namespace velmora::desktop::inputtime
