#pragma once

#include "BetterAuth/BetterAuthClient.h"

#include <QCoroTask>
#include <QString>

#include <memory>

namespace velmora::modelaccess {

// The application's account client: the server of BackendEnvironment::baseURL() and the browser
// sign-in plugin, whose decider opens the sign-in page in the user's browser (https, or http on this
// computer) and answers whether it opened. One per process, created on first use (the program at
// start-up), main thread only. Every velmora: URL the program is asked to open goes to
// BrowserOTTDeepLinkCenter::handle().
betterauth::BetterAuthClient& authClient();

// Where the browser sign-in returns to: the program's URL scheme.
inline constexpr const char* kSignInRedirectURI = "velmora://ott";

// Runs `client`'s browser one-time-token sign-in with the return address and nothing else (the plugin
// makes the state and checks the return against it). Throws when the client has no browser sign-in
// or the sign-in fails.
QCoro::Task<void> browserSignIn(
    betterauth::BetterAuthClient* client, QString redirectURI = QString::fromLatin1(kSignInRedirectURI));

// A new client as the application makes it.
std::unique_ptr<betterauth::BetterAuthClient> makeAuthClient();

// Drops the process's client; the next authClient() makes a new one. Only for tests.
void resetAuthClientForTesting();

} // namespace velmora::modelaccess
