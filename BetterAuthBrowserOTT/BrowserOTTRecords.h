/*
 * Describes the two requests of the browser sign-in and their answers: where each is posted and
 * which wire key belongs to which member. The wireFields table of a record marks a member as
 * required, so that reading fails without it, or as optional.
 */
#pragma once

#include "BetterAuth/BetterAuthRoute.h"
#include "BetterAuth/RecordCoding.h"
#include "BetterAuth/Session.h"

#include <QString>

#include <optional>
#include <tuple>
#include <vector>

namespace velmora::betterauth {

// The browser sign-in's own routes, below the account base URL.
enum class BetterAuthBrowserOTTRoute { startSignIn, exchange };

// Any value other than startSignIn gets the exchange path, so a new route needs a branch of its
// own.
inline AuthRoutable routable(BetterAuthBrowserOTTRoute route)
{
    return route == BetterAuthBrowserOTTRoute::startSignIn
        ? AuthRoutable { QStringLiteral("/app-ott/start-sign-in"), QStringLiteral("POST") }
        : AuthRoutable { QStringLiteral("/app-ott/exchange"), QStringLiteral("POST") };
}

// Every member may be absent and is then left out of the body. The state is absent only until
// signIn fills it in.
struct BrowserOTTStartSignInRequest {
    std::optional<QString> redirect_uri;
    std::optional<QString> state;
    std::optional<std::vector<QString>> scopes;
    std::optional<QString> loginHint;
    std::optional<bool> requestSignUp;

    static constexpr std::tuple wireFields {
        wire::optional("redirect_uri", &BrowserOTTStartSignInRequest::redirect_uri),
        wire::optional("state", &BrowserOTTStartSignInRequest::state),
        wire::optional("scopes", &BrowserOTTStartSignInRequest::scopes),
        wire::optional("loginHint", &BrowserOTTStartSignInRequest::loginHint),
        wire::optional("requestSignUp", &BrowserOTTStartSignInRequest::requestSignUp),
    };
    VELMORA_WIRE_RECORD(BrowserOTTStartSignInRequest)
};

// Only redirect is required. An answer of just {"redirect": true} reads without an error, and it
// is signIn that refuses it for the missing URL.
struct BrowserOTTStartSignInResponse {
    bool redirect = false;
    std::optional<QString> url;
    std::optional<QString> state;

    static constexpr std::tuple wireFields {
        wire::required("redirect", &BrowserOTTStartSignInResponse::redirect),
        wire::optional("url", &BrowserOTTStartSignInResponse::url),
        wire::optional("state", &BrowserOTTStartSignInResponse::state),
    };
    VELMORA_WIRE_RECORD(BrowserOTTStartSignInResponse)
};

struct BrowserOTTExchangeRequest {
    QString ott;
    std::optional<QString> state;

    static constexpr std::tuple wireFields {
        wire::required("ott", &BrowserOTTExchangeRequest::ott),
        wire::optional("state", &BrowserOTTExchangeRequest::state),
    };
    VELMORA_WIRE_RECORD(BrowserOTTExchangeRequest)
};

// Both members are required, so an exchange that was read successfully has a token and a user for
// signIn to store.
struct BrowserOTTExchangeResponse {
    QString token;
    User user;

    static constexpr std::tuple wireFields {
        wire::required("token", &BrowserOTTExchangeResponse::token),
        wire::required("user", &BrowserOTTExchangeResponse::user),
    };
    VELMORA_WIRE_RECORD(BrowserOTTExchangeResponse)
};

} // namespace velmora::betterauth
