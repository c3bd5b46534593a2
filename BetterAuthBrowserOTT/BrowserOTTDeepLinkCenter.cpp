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

// The first value of the item, or none (an item without "=" has none).
std::optional<QString> firstValue(const QUrl& url, const QString& name)
{
    const QString query = url.query(QUrl::FullyEncoded);
    if (query.isEmpty())
        return std::nullopt;
    for (const QString& item : query.split(QLatin1Char('&'))) {
        const qsizetype equals = item.indexOf(QLatin1Char('='));
        const QString key = QUrl::fromPercentEncoding(item.left(equals < 0 ? item.size() : equals).toUtf8());
        if (key != name)
            continue;
        if (equals < 0)
            return std::nullopt;
        QByteArray value = item.mid(equals + 1).toUtf8();
        value.replace('+', ' ');
        return QUrl::fromPercentEncoding(value);
    }
    return std::nullopt;
}

} // namespace

QCoro::Task<QUrl> BrowserOTTDeepLinkCenter::waitForCallback(QString scheme, QString expectedState)
{
    auto& slot = pendingSlot();
    if (slot)
        slot->wait->fail(std::make_exception_ptr(
            BetterAuthSwiftError(QStringLiteral("BrowserOTT: this sign-in was replaced by a newer one"))));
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
    if (firstValue(url, QStringLiteral("state")) != slot->state)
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
