#include "Velmora/App/AccountHooks.h"

#include "BetterAuthBrowserOTT/BrowserOTTDeepLinkCenter.h"
#include "Velmora/MainWindow/ShellHooks.h"
#include "Velmora/ModelAccess/AuthClient.h"

namespace velmora::app {

void installAccountHooks()
{
    modelaccess::authClient();
    auto& hooks = mainwindow::ShellHooks::shared();
    hooks.handleSignInURL = [](const QUrl& url) { betterauth::BrowserOTTDeepLinkCenter::handle(url); };
}

} // namespace velmora::app
