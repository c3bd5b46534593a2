#pragma once

namespace velmora::app {

// The updater's launch work: an interrupted swap is put right and old staging folders go, the
// log is switched on, "betaUpdates" becomes the prerelease switch, the daily check is armed and
// one check starts. Before a new version starts, this process hands over what only one instance
// may hold (stored changes flushed, hot keys released) and takes it back if the launch fails.
void startUpdater();

} // namespace velmora::app
