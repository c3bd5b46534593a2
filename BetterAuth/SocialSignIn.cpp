/*
 * Runs the browser part of a social sign-in as one coroutine: it waits for OAuthHandler to return
 * the session cookie, then puts it in the client's cookie storage. A missing state fails before
 * the handler is started.
 */
#include "BetterAuth/SocialSignIn.h"

#include "BetterAuth/BetterAuthClient.h"
#include "BetterAuth/BetterAuthError.h"
#include "BetterAuth/OAuthHandler.h"

namespace velmora::betterauth {

QCoro::Task<void> webSignIn(QPointer<BetterAuthClient> client, QString authURL,
    std::optional<QString> callbackURL, std::optional<QString> state)
{
    callbackURLScheme(callbackURL);
    if (!state)
        throw BetterAuthSwiftError(QStringLiteral("Social sign-in: the callback URL carries no state"));
    OAuthHandler handler;
    auto authenticating = handler.authenticate(authURL, QUrl(*callbackURL), *state);
    const QString cookie = co_await std::move(authenticating);
    // The client may have been destroyed while the user was signing in, so it is checked after the
    // await, before its first use.
    if (!client)
        throw BetterAuthSwiftError(QStringLiteral("Client deallocated"));
    CookieStorageProtocol* storage = client->httpClient()->cookieStorage();
    if (!storage)
        throw BetterAuthSwiftError(QStringLiteral("Failed to get session cookie from callbackURL"));
    // Stored for the account server's host only: Qt's check refuses a Domain of another site.
    storage->setSessionCookie(cookie, client->baseUrl());
}

} // namespace velmora::betterauth
