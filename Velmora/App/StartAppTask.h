#pragma once

#include <QCoroTask>

namespace velmora::app {

// The work that starts when the main window first runs: the remote model catalogue is fetched so
// the pickers show what the server offers (the cached list is shown until then).
QCoro::Task<void> startAppTask();

} // namespace velmora::app
