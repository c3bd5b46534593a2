#pragma once

#include "BetterAuth/CallbackWait.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

namespace velmora::betterauth {

// The web step of a social sign-in: opens the provider's page in the user's browser and waits for
// the account server to send the browser back to the request's callback URL with the session cookie
// in its "cookie" query item. Only a URL at exactly that callback (scheme, host and path) that carries
// this sign-in's state ends the wait, and only while this sign-in waits: any program or page can open
// a URL of our scheme, and one that slipped in another session's cookie would sign the user into an
// account that is not theirs. Main thread.
class OAuthHandler {
public:
    // Returns the cookie text. Throws BetterAuthSwiftError ("Invalid auth URL", a page that may not
    // or cannot be opened, "Failed to extract session cookie from callback URL", a time-out, a newer
    // social sign-in).
    QCoro::Task<QString> authenticate(QString authURL, QUrl callbackURL, QString expectedState);

    // Offers a URL that the program was asked to open; true when it was the awaited callback.
    static bool handleCallback(const QUrl& url);
    static bool isWaiting();
    static void setTimeoutForTesting(std::optional<std::chrono::milliseconds> timeout);
};

// The value of the first "cookie" query item of the URL, percent-decoded; none without one or
// without a value.
std::optional<QString> extractSessionCookie(const QUrl& url);

// Puts a state of this sign-in's own into the callback URL of a request (one already there is kept)
// and returns it, for the server to send the browser back with; none when the URL has no scheme (the
// sign-in then fails with callbackURLScheme's error).
std::optional<QString> addCallbackState(std::optional<QString>& callbackURL);

// The scheme of the callback URL of a request. Throws BetterAuthSwiftError "Failed to create scheme
// from the callbackURL, received " and the value (nil, or Optional("...")).
QString callbackURLScheme(const std::optional<QString>& callbackURL);

} // namespace velmora::betterauth
