#pragma once

#include <functional>

namespace velmora::foundation {

// Work that must be done however the program ends, also where it never returns to its event loop
// (the X display went away, and the toolkit would end the process in that same turn): keeping an
// answer that is still arriving, saving what the store holds back. Main thread.
void atProcessEnd(std::function<void()> work);

// Runs the work once, in the order it was added; later calls do nothing. Only on the main thread,
// where the store and the chats live: elsewhere nothing runs.
void runProcessEndWork();

// SIGTERM, SIGINT and SIGHUP (a logout, `systemctl --user stop`, `kill`, Ctrl+C in a terminal) end
// the program as its own Quit does: `quit` runs on the main thread from the event loop, and the
// program's end follows from there. A second such signal ends the process at once, should that end
// hang. Main thread, with the application object made; once.
void quitOnTerminationSignals(std::function<void()> quit);

} // namespace velmora::foundation
