#pragma once

#include <functional>

class QWidget;

namespace velmora::foundation {
enum class LargeBlocks;
}

namespace velmora::app {

// Creates the process-wide state of the application: the shared typing-in-place object exists, and
// once the first window has painted the hot-key layer is installed and registers every hot key.
// Once, at start-up, after the settings are registered.
class AppState {
public:
    AppState();
};

// The launch work of the system-wide features: the double-tap monitor is armed with the wake-up key
// setting. Once the application has started.
void armDoubleTap();

// With VELMORA_REPORT_FIRST_PAINT set, prints "phase-ns: NAME TIME", the moment on the monotonic
// clock at which start-up reached NAME, so the start-up benchmark can tell where a launch spends its
// time; the first paint itself is reported as "first-paint-ns: TIME".
void reportStartPhase(const char* name);
// With VELMORA_REPORT_FIRST_PAINT set, prints "large-blocks: ..." saying where the start left the
// process's large blocks, so that a test and the program benchmark see the allocator it runs with.
void reportLargeBlocks(foundation::LargeBlocks where);

// Runs `work` once the first main window has painted (at the latest 2 s after the first call): start-up
// work that the first window need not wait for.
void afterFirstPaint(std::function<void()> work);

class MenuBarItem;
// The entries of the tray and of the main window's application menu, one for the process.
MenuBarItem& menuBarItem();

// Opens a new main window (the window scene "main"), tracked by the window bridge; the open action
// installed into the bridge calls it when no main window is kept. Each showing of the window runs the
// start task (runStartAppTask).
QWidget* openMainWindowScene();
void installOpenMainWindowAction();

} // namespace velmora::app
