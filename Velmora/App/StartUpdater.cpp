#include "Velmora/App/StartUpdater.h"

#include "Packages/Tollwick/UpdaterLog.h"
#include "Platform/Desktop/GlobalShortcuts.h"
#include "Platform/Desktop/SingleInstance.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Store/Context.h"
#include "Platform/Store/PersistentContainer.h"
#include "Velmora/Storage/HotKeyRegistrar.h"
#include "Velmora/Storage/Persistence.h"
#include "Velmora/Storage/TollwickHelper.h"

namespace velmora::app {

void startUpdater(desktop::SingleInstance* instance)
{
    auto& updater = storage::TollwickHelper::shared().updater();
    if (updater.installation().isUpdatable())
        updater.installation().recoverAndPurge();
    tollwick::TollwickLog::setEnabled(true);
    updater.setAllowPrereleases(foundation::UserDefaults::standard().boolean(QStringLiteral("betaUpdates")));
    // Before the new program starts: everything stored, the hot keys given up and the instance's name
    // free, so the new program takes them (it would otherwise hand itself over to us and exit).
    updater.prepareForRelaunch = [instance] {
        auto& view = storage::sharedPersistentContainer().viewContext();
        if (view.hasChanges())
            (void)view.save();
        foundation::UserDefaults::standard().flush();
        desktop::GlobalShortcuts::shared().removeAllActions();
        if (instance)
            instance->release();
    };
    updater.resumeAfterFailedRelaunch = [instance] {
        if (instance && !instance->reacquire())
            foundation::diag(QStringLiteral("[Updater] could not take the instance's name back: ")
                + instance->errorString());
        storage::HotKeyRegistrar::installed().registerAllHotKeys();
    };
    updater.startScheduling();
    updater.check(nullptr, nullptr);
}

} // namespace velmora::app
