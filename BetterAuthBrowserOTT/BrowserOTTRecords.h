#pragma once

#include "BetterAuth/BetterAuthRoute.h"
#include "BetterAuth/RecordCoding.h"
#include "BetterAuth/Session.h"

#include <QString>

#include <optional>
#include <vector>

namespace velmora::betterauth {

// The browser sign-in's own routes, below the account base URL.
enum class BetterAuthBrowserOTTRoute { startSignIn, exchange };

inline AuthRoutable routable(BetterAuthBrowserOTTRoute route)
{
    return route == BetterAuthBrowserOTTRoute::startSignIn
        ? AuthRoutable { QStringLiteral("/app-ott/start-sign-in"), QStringLiteral("POST") }
        : AuthRoutable { QStringLiteral("/app-ott/exchange"), QStringLiteral("POST") };
}

struct BrowserOTTStartSignInRequest {
    std::optional<QString> redirect_uri;
    std::optional<QString> state;
    std::optional<std::vector<QString>> scopes;
    std::optional<QString> loginHint;
    std::optional<bool> requestSignUp;

    template <typename V> void visit(V& v)
    {
        v("redirect_uri", redirect_uri);
        v("state", state);
        v("scopes", scopes);
        v("loginHint", loginHint);
        v("requestSignUp", requestSignUp);
    }
    VELMORA_WIRE_RECORD(BrowserOTTStartSignInRequest)
};

struct BrowserOTTStartSignInResponse {
    bool redirect = false;
    std::optional<QString> url;
    std::optional<QString> state;

    template <typename V> void visit(V& v)
    {
        v("redirect", redirect);
        v("url", url);
        v("state", state);
    }
    VELMORA_WIRE_RECORD(BrowserOTTStartSignInResponse)
};

struct BrowserOTTExchangeRequest {
    QString ott;
    std::optional<QString> state;

    template <typename V> void visit(V& v)
    {
        v("ott", ott);
        v("state", state);
    }
    VELMORA_WIRE_RECORD(BrowserOTTExchangeRequest)
};

struct BrowserOTTExchangeResponse {
    QString token;
    User user;

    template <typename V> void visit(V& v)
    {
        v("token", token);
        v("user", user);
    }
    VELMORA_WIRE_RECORD(BrowserOTTExchangeResponse)
};

} // namespace velmora::betterauth
