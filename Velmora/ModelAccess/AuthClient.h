#pragma once

#include "BetterAuth/BetterAuthClient.h"

#include <QCoroTask>
#include <QString>

#include <exception>
#include <memory>
#include <optional>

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

// Why a browser sign-in did not sign the account in, in words for the screen where the user asked
// for it: the account server cannot be reached, the browser could not be opened, the sign-in was
// refused, and so on. None when a newer sign-in took the failed one's place: the newer one reports.
std::optional<QString> signInFailureText(std::exception_ptr error);

// An error's text for a log or a screen: every address in it loses its query and fragment, where a
// sign-in's return address carries its one-time token and state.
QString withoutURLSecrets(const QString& text);

// A new client as the application makes it.
std::unique_ptr<betterauth::BetterAuthClient> makeAuthClient();

// Drops the process's client; the next authClient() makes a new one. Only for tests.
void resetAuthClientForTesting();

} // namespace velmora::modelaccess
