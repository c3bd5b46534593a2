#include "Velmora/App/StartUpdater.h"

#include "Packages/Tollwick/TollwickLog.h"
#include "Platform/Desktop/GlobalShortcuts.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Store/Context.h"
#include "Platform/Store/PersistentContainer.h"
#include "Velmora/Storage/HotKeyRegistrar.h"
#include "Velmora/Storage/Persistence.h"
#include "Velmora/Storage/TollwickHelper.h"

namespace velmora::app {

void startUpdater()
{
    auto& updater = storage::TollwickHelper::shared().updater();
    if (updater.installation().isUpdatable())
        updater.installation().recoverAndPurge();
    tollwick::TollwickLog::setEnabled(true);
    updater.setAllowPrereleases(foundation::UserDefaults::standard().boolean(QStringLiteral("betaUpdates")));
    updater.prepareForRelaunch = [] {
        auto& view = storage::sharedPersistentContainer().viewContext();
        if (view.hasChanges())
            view.save();
        desktop::GlobalShortcuts::shared().removeAllActions();
    };
    updater.resumeAfterFailedRelaunch = [] { storage::HotKeyRegistrar::installed().registerAllHotKeys(); };
    updater.startScheduling();
    updater.check(nullptr, nullptr);
}

} // namespace velmora::app
