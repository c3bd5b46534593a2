#include "BetterAuthBrowserOTT/BrowserOTTDeepLinkCenter.h"

#include "BetterAuth/BetterAuthError.h"
#include "BetterAuth/CallbackWait.h"
#include "BetterAuth/OAuthHandler.h"
#include "Platform/Foundation/Log.h"

#include <QUrlQuery>

namespace velmora::betterauth {

namespace {

struct PendingWait {
    std::shared_ptr<CallbackWait> wait;
    QString scheme;
    QString state;
};

std::optional<PendingWait>& pendingSlot()
{
    static std::optional<PendingWait> slot;
    return slot;
}

std::optional<std::chrono::milliseconds>& timeoutOverride()
{
    static std::optional<std::chrono::milliseconds> timeout;
    return timeout;
}

void refuse(const QUrl& url, const char* reason)
{
    foundation::diag(QStringLiteral("[BrowserOTT] refused callback: %1 (%2)")
                         .arg(foundation::urlForLog(url), QLatin1String(reason)));
}

} // namespace

QCoro::Task<QUrl> BrowserOTTDeepLinkCenter::waitForCallback(QString scheme, QString expectedState)
{
    auto& slot = pendingSlot();
    if (slot)
        slot->wait->fail(std::make_exception_ptr(BrowserSignInError(BrowserSignInError::Reason::Replaced,
            QStringLiteral("BrowserOTT: this sign-in was replaced by a newer one"))));
    auto wait = CallbackWait::start(timeoutOverride().value_or(CallbackWait::kDefaultTimeout),
        QStringLiteral(
            "BrowserOTT: the browser did not come back within the time limit; please sign in again"));
    slot = PendingWait { wait, scheme, expectedState };
    std::exception_ptr failure;
    QUrl url;
    try {
        auto waiting = wait->result();
        url = co_await std::move(waiting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (pendingSlot() && pendingSlot()->wait == wait)
        pendingSlot().reset();
    if (failure)
        std::rethrow_exception(failure);
    co_return url;
}

void BrowserOTTDeepLinkCenter::handle(const QUrl& url)
{
    // A social sign-in's callback goes to its own wait.
    if (OAuthHandler::handleCallback(url))
        return;
    auto& slot = pendingSlot();
    if (!slot)
        return refuse(url, "no sign-in is waiting");
    if (url.scheme() != slot->scheme)
        return refuse(url, "other scheme");
    if (url.host() != QLatin1String("ott"))
        return refuse(url, "other host");
    if (callbackQueryValue(url, QStringLiteral("state"), true) != slot->state)
        return refuse(url, "state does not match this sign-in");
    auto wait = slot->wait;
    slot.reset();
    wait->resolve(url);
}

bool BrowserOTTDeepLinkCenter::isWaiting()
{
    return pendingSlot().has_value();
}

void BrowserOTTDeepLinkCenter::setTimeoutForTesting(std::optional<std::chrono::milliseconds> timeout)
{
    timeoutOverride() = timeout;
}

} // namespace velmora::betterauth
