#pragma once

#include "BetterAuth/BetterAuthClient.h"

#include <memory>

namespace velmora::modelaccess {

// The application's account client: the server of BackendEnvironment::baseURL() and the browser
// sign-in plugin, whose decider opens the sign-in page in the user's browser (https, or http on this
// computer) and answers whether it opened. One per process, created on first use (the program at
// start-up), main thread only. Every velmora: URL the program is asked to open goes to
// BrowserOTTDeepLinkCenter::handle().
betterauth::BetterAuthClient& authClient();

// A new client as the application makes it.
std::unique_ptr<betterauth::BetterAuthClient> makeAuthClient();

// Drops the process's client; the next authClient() makes a new one. Only for tests.
void resetAuthClientForTesting();

} // namespace velmora::modelaccess
