#include "Velmora/ModelAccess/AuthClient.h"

#include "BetterAuth/BetterAuthError.h"
#include "BetterAuth/ExternalURL.h"
#include "BetterAuthBrowserOTT/BrowserOTT.h"
#include "Platform/Foundation/Log.h"
#include "Velmora/ModelAccess/BackendEnvironment.h"

#include <QCoreApplication>

#include <cstdio>

namespace velmora::modelaccess {

namespace {

std::unique_ptr<betterauth::BetterAuthClient>& slot()
{
    static auto* client = new std::unique_ptr<betterauth::BetterAuthClient>;
    return *client;
}

bool openSignInPage(const QUrl& url)
{
    try {
        betterauth::openExternalURL(url);
        return true;
    } catch (const betterauth::BetterAuthSwiftError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.errorDescription()));
        return false;
    }
}

} // namespace

std::unique_ptr<betterauth::BetterAuthClient> makeAuthClient()
{
    betterauth::BrowserOTTPlugin plugin(&openSignInPage);
    return std::make_unique<betterauth::BetterAuthClient>(
        BackendEnvironment::baseURL(), std::vector<betterauth::PluginFactory> { plugin });
}

betterauth::BetterAuthClient& authClient()
{
    auto& client = slot();
    if (!client)
        client = makeAuthClient();
    return *client;
}

void resetAuthClientForTesting()
{
    slot().reset();
}

QCoro::Task<void> browserSignIn(betterauth::BetterAuthClient* client, QString redirectURI)
{
    const std::shared_ptr<betterauth::BrowserOTT> plugin = betterauth::browserOTT(*client);
    if (!plugin)
        throw std::runtime_error("the browser sign-in is not available");
    betterauth::BrowserOTTStartSignInRequest request;
    request.redirect_uri = std::move(redirectURI);
    auto signIn = plugin->signIn(std::move(request));
    co_await std::move(signIn);
}

} // namespace velmora::modelaccess
