#pragma once

namespace velmora::desktop {
class ApplicationService;
class SingleInstance;
} // namespace velmora::desktop

namespace velmora::app {

// The updater's launch work: an interrupted swap is put right and old staging folders go, the
// log is switched on, "betaUpdates" becomes the prerelease switch, the daily check is armed and
// one check starts. Before a new version starts, this process hands over what only one instance
// may hold (stored changes and settings flushed, hot keys released, `instance`'s name and
// `service`'s bus name freed) and takes it back if the launch fails.
void startUpdater(
    desktop::SingleInstance* instance = nullptr, desktop::ApplicationService* service = nullptr);

} // namespace velmora::app
