/*
 * Keeps the one pending browser sign-in of the process and decides which incoming URL may end it.
 * waitForCallback registers the scheme and state to expect. handle offers a URL to the social
 * sign-in first, then tests it step by step, and only a full match resolves the wait; a refused
 * URL leaves it pending.
 */
#include "BetterAuthBrowserOTT/BrowserOTTDeepLinkCenter.h"

#include "BetterAuth/BetterAuthError.h"
#include "BetterAuth/CallbackWait.h"
#include "BetterAuth/OAuthHandler.h"
#include "Platform/Foundation/Log.h"

#include <QUrlQuery>

namespace velmora::betterauth {

namespace {

// What the browser sign-in's callback must carry.
struct Awaited {
    QString scheme;
    QString state;
};

PendingCallback<Awaited>& pending()
{
    static PendingCallback<Awaited> instance;
    return instance;
}

void refuse(const QUrl& url, const char* reason)
{
    foundation::diag(QStringLiteral("[BrowserOTT] refused callback: %1 (%2)")
                         .arg(foundation::urlForLog(url), QLatin1String(reason)));
}

} // namespace

QCoro::Task<QUrl> BrowserOTTDeepLinkCenter::waitForCallback(QString scheme, QString expectedState)
{
    // The exception is built now but belongs to the future: this wait fails with it if a newer one
    // takes its place.
    return pending().wait(Awaited { scheme, expectedState },
        std::make_exception_ptr(BrowserSignInError(BrowserSignInError::Reason::Replaced,
            QStringLiteral("BrowserOTT: this sign-in was replaced by a newer one"))),
        QStringLiteral(
            "BrowserOTT: the browser did not come back within the time limit; please sign in again"));
}

void BrowserOTTDeepLinkCenter::handle(const QUrl& url)
{
    // A social sign-in's callback goes to its own wait.
    if (OAuthHandler::handleCallback(url))
        return;
    const Awaited* awaited = pending().match();
    if (!awaited)
        return refuse(url, "no sign-in is waiting");
    if (url.scheme() != awaited->scheme)
        return refuse(url, "other scheme");
    if (url.host() != QLatin1String("ott"))
        return refuse(url, "other host");
    // A URL without a state yields an empty optional, which equals no expected string, so it is
    // refused as well.
    if (callbackQueryValue(url, QStringLiteral("state"), true) != awaited->state)
        return refuse(url, "state does not match this sign-in");
    pending().resolve(url);
}

bool BrowserOTTDeepLinkCenter::isWaiting()
{
    return pending().isWaiting();
}

void BrowserOTTDeepLinkCenter::setTimeoutForTesting(std::optional<std::chrono::milliseconds> timeout)
{
    pending().setTimeoutForTesting(timeout);
}

} // namespace velmora::betterauth
