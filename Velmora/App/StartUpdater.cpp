#include "Velmora/App/StartUpdater.h"

#include "Packages/Tollwick/UpdaterLog.h"
#include "Platform/Desktop/ApplicationService.h"
#include "Platform/Desktop/GlobalShortcuts.h"
#include "Platform/Desktop/SessionBusConnection.h"
#include "Platform/Desktop/SingleInstance.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Store/Context.h"
#include "Platform/Store/PersistentContainer.h"
#include "Velmora/Storage/HotKeyRegistrar.h"
#include "Velmora/Storage/Persistence.h"
#include "Velmora/Storage/TollwickHelper.h"

namespace velmora::app {

void startUpdater(desktop::SingleInstance* instance, desktop::ApplicationService* service)
{
    auto& updater = storage::TollwickHelper::shared().updater();
    if (updater.installation().isUpdatable())
        updater.installation().recoverAndPurge();
    tollwick::TollwickLog::setEnabled(true);
    updater.setAllowPrereleases(foundation::UserDefaults::standard().boolean(QStringLiteral("betaUpdates")));
    // Before the new program starts: everything stored, the hot keys given up and the instance's name
    // and bus name free, so the new program takes them (it would otherwise hand itself over to us and
    // exit).
    updater.prepareForRelaunch = [instance, service] {
        // A save that followed a worker's write would never run: this one waits for it.
        (void)storage::savePendingChanges();
        foundation::UserDefaults::standard().flush();
        desktop::GlobalShortcuts::shared().removeAllActions();
        if (instance)
            instance->release();
        if (service)
            service->unregister();
    };
    updater.resumeAfterFailedRelaunch = [instance, service] {
        if (instance && !instance->reacquire()) {
            foundation::diag(QStringLiteral("[Updater] could not take the instance's name back: ")
                + instance->errorString());
        } else if (QString error; service && !service->registerOn(desktop::sessionBus(), &error)) {
            // Only once the instance is ours again: the new program may be the instance, with the name.
            foundation::diag(QStringLiteral("[Updater] could not take the bus name back: ") + error);
        }
        storage::HotKeyRegistrar::installed().registerAllHotKeys();
    };
    updater.startScheduling();
    updater.check(nullptr, nullptr);
}

} // namespace velmora::app
