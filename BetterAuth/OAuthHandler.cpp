/*
 * Takes a social sign-in out to the user's browser and brings the session cookie back.
 * authenticate() opens the page and suspends on a wait shared by the whole process;
 * handleCallback() receives URLs from outside and resolves that wait once callback and state both
 * match, after which authenticate() resumes and reads the cookie. The expected state is the one
 * addCallbackState() returned, so that call has to come before the request is sent.
 */
#include "BetterAuth/OAuthHandler.h"

#include "BetterAuth/CallbackWait.h"

#include "BetterAuth/BetterAuthError.h"
#include "BetterAuth/ClientUtilities.h"
#include "BetterAuth/ExternalURL.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Security/Crypto.h"

#include <QUrlQuery>

namespace velmora::betterauth {

namespace {

// What the social sign-in's callback must be: a URL at the request's callback, with its state.
struct Awaited {
    QUrl callback;
    QString state;
};

// One instance for the process: the static handleCallback() has no OAuthHandler object, yet must
// find the wait that authenticate() began.
PendingCallback<Awaited>& pending()
{
    static PendingCallback<Awaited> instance;
    return instance;
}

QString normalizedPath(const QUrl& url)
{
    QString path = url.path();
    return path.isEmpty() ? QStringLiteral("/") : path;
}

// The query is left out on purpose: the returning URL carries the cookie there, which the awaited
// one lacks.
bool sameCallback(const QUrl& a, const QUrl& b)
{
    return a.scheme() == b.scheme() && a.host() == b.host() && normalizedPath(a) == normalizedPath(b);
}

} // namespace

std::optional<QString> extractSessionCookie(const QUrl& url)
{
    if (!url.isValid() || !url.hasQuery())
        return std::nullopt;
    // A cookie value keeps its "+" signs.
    return callbackQueryValue(url, QStringLiteral("cookie"), false);
}

std::optional<QString> addCallbackState(std::optional<QString>& callbackURL)
{
    if (!callbackURL)
        return std::nullopt;
    QUrl url(*callbackURL);
    if (!url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    // A state that is present but empty ("?state=") counts as none and is replaced below.
    if (auto given = callbackQueryValue(url, QStringLiteral("state"), true); given && !given->isEmpty())
        return given;
    const QString state = base64URLEncoded(security::secureRandomBytes(32));
    QUrlQuery query(url);
    // Takes out the empty item, so that the URL carries a single state.
    query.removeAllQueryItems(QStringLiteral("state"));
    query.addQueryItem(QStringLiteral("state"), state);
    url.setQuery(query);
    // The caller's URL is rewritten only here; every earlier return leaves it as it was.
    callbackURL = url.toString(QUrl::FullyEncoded);
    return state;
}

QString callbackURLScheme(const std::optional<QString>& callbackURL)
{
    if (callbackURL) {
        const QUrl url(*callbackURL);
        if (url.isValid() && !url.scheme().isEmpty())
            return url.scheme();
    }
    throw BetterAuthSwiftError(
        QStringLiteral("Failed to create scheme from the callbackURL, received %1")
            .arg(callbackURL ? QStringLiteral("Optional(\"%1\")").arg(*callbackURL) : QStringLiteral("nil")));
}

QCoro::Task<QString> OAuthHandler::authenticate(QString authURL, QUrl callbackURL, QString expectedState)
{
    // Strict parsing makes a malformed address invalid, where QUrl's default mode would try to
    // repair it.
    const QUrl page(authURL, QUrl::StrictMode);
    if (!page.isValid() || page.scheme().isEmpty())
        throw BetterAuthSwiftError(QStringLiteral("Invalid auth URL"));
    // Only the program's own scheme comes back from the browser; any other would never arrive.
    if (callbackURL.scheme() != QLatin1String(kCallbackScheme))
        throw BetterAuthSwiftError(QStringLiteral("Social sign-in: only %1: callback URLs reach this program")
                                       .arg(QLatin1String(kCallbackScheme)));
    // Nothing suspends between opening the page and starting the wait, so the main thread's event
    // loop cannot deliver the callback in between.
    openExternalURL(page);

    const QUrl callback = co_await pending().wait(Awaited { callbackURL, expectedState },
        std::make_exception_ptr(
            BetterAuthSwiftError(QStringLiteral("Social sign-in: replaced by a newer sign-in"))),
        QStringLiteral("Social sign-in: no answer from the browser in time"));
    const auto cookie = extractSessionCookie(callback);
    if (!cookie)
        throw BetterAuthSwiftError(QStringLiteral("Failed to extract session cookie from callback URL"));
    co_return *cookie;
}

bool OAuthHandler::handleCallback(const QUrl& url)
{
    const Awaited* awaited = pending().match();
    if (!awaited || !sameCallback(url, awaited->callback))
        return false;
    // A callback without any state compares unequal too and is refused.
    if (callbackQueryValue(url, QStringLiteral("state"), true) != awaited->state) {
        // Not from the browser this sign-in sent: the wait goes on.
        foundation::diag(QStringLiteral("[OAuth] refused callback: %1 (state does not match this sign-in)")
                             .arg(foundation::urlForLog(url)));
        return false;
    }
    // The cookie is not looked at here: a matching URL without one still ends the wait, and
    // authenticate() then throws.
    pending().resolve(url);
    return true;
}

bool OAuthHandler::isWaiting()
{
    return pending().isWaiting();
}

void OAuthHandler::setTimeoutForTesting(std::optional<std::chrono::milliseconds> timeout)
{
    pending().setTimeoutForTesting(timeout);
}

} // namespace velmora::betterauth
