/*
 * Opens the sign-in page in the browser, then suspends until the deep-link center delivers the
 * matching callback.
 */
#include "BetterAuthBrowserOTT/BrowserOTTHandler.h"

#include "BetterAuth/BetterAuthError.h"
#include "BetterAuth/ExternalURL.h"
#include "BetterAuthBrowserOTT/BrowserOTTDeepLinkCenter.h"

namespace velmora::betterauth {

QCoro::Task<QUrl> BrowserOTTHandler::authenticate(
    QString authURL, QString callbackURLScheme, QString expectedState)
{
    const QUrl page(authURL, QUrl::StrictMode);
    if (!page.isValid() || page.scheme().isEmpty())
        throw BetterAuthSwiftError(QStringLiteral("Invalid auth URL"));
    // Comes before the wait is registered, so if it throws, no wait is left pending.
    openExternalURL(page);
    auto waiting = BrowserOTTDeepLinkCenter::waitForCallback(callbackURLScheme, expectedState);
    co_return co_await std::move(waiting);
}

} // namespace velmora::betterauth
