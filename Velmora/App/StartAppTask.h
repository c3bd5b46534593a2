#pragma once

#include <QCoroTask>

namespace velmora::app {

// The work that starts each time a main window is shown: the signed-in user is logged and the remote
// model catalogue is fetched, so the pickers show what the server offers (the cached list is shown
// until then). The first run waits for the first window's paint.
QCoro::Task<void> startAppTask();

// Runs startAppTask, unless the run of an earlier window is still under way (a window closed and
// opened again before the catalogue answered): that run serves the new window too.
void runStartAppTask();
bool startAppTaskRunning();

} // namespace velmora::app
