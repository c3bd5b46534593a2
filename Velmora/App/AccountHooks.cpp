#include "Velmora/App/AccountHooks.h"

#include "BetterAuthBrowserOTT/BrowserOTTDeepLinkCenter.h"
#include "Velmora/App/SystemIntegration.h"
#include "Velmora/MainWindow/ShellHooks.h"
#include "Velmora/ModelAccess/AuthClient.h"

namespace velmora::app {

void installAccountHooks()
{
    // The client loads its session cookie from the keychain, which can take a while: the window goes
    // first. A sign-in return that comes earlier creates it on the spot.
    afterFirstPaint([] { modelaccess::authClient(); });
    auto& hooks = mainwindow::ShellHooks::shared();
    hooks.handleSignInURL = [](const QUrl& url) { betterauth::BrowserOTTDeepLinkCenter::handle(url); };
}

} // namespace velmora::app
