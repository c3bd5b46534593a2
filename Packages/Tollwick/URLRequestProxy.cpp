/*
 * Rewrites a request's address: apply() calls mapUrl(), which passes the address as text through
 * mapString() and parses the result. The free functions differ in how a failure ends: an
 * exception, nullopt or the original request.
 */
#include "Packages/Tollwick/URLRequestProxy.h"

namespace velmora::tollwick {

TollwickProxyError::TollwickProxyError(Kind kind)
    : std::runtime_error("The request has no valid URL")
    , m_kind(kind)
{
}

QNetworkRequest URLRequestProxy::apply(const QNetworkRequest& request) const
{
    if (request.url().isEmpty())
        throw TollwickProxyError(TollwickProxyError::Kind::InvalidURL);
    QNetworkRequest mapped(mapUrl(request.url()));
    mapped.setTransferTimeout(60 * 1000);
    return mapped;
}

QUrl URLRequestProxy::mapUrl(const QUrl& url) const
{
    // The text goes out percent-encoded, and StrictMode rejects a malformed result instead of
    // repairing it.
    const QUrl mapped(mapString(url.toString(QUrl::FullyEncoded)), QUrl::StrictMode);
    if (!mapped.isValid() || mapped.isEmpty())
        throw TollwickProxyError(TollwickProxyError::Kind::InvalidURL);
    return mapped;
}

QString URLRequestProxy::mapString(const QString& string) const
{
    return string;
}

QNetworkRequest proxied(const QNetworkRequest& request, const URLRequestProxy& proxy)
{
    return proxy.apply(request);
}

std::optional<QNetworkRequest> proxiedIfPossible(const QNetworkRequest& request, const URLRequestProxy* proxy)
{
    if (!proxy)
        return std::nullopt;
    try {
        return proxy->apply(request);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QNetworkRequest proxiedOrUnchanged(const QNetworkRequest& request, const URLRequestProxy* proxy)
{
    // Only this fallback keeps the caller's headers and attributes; a successful apply() returns a
    // fresh request even when the address stays the same.
    return proxiedIfPossible(request, proxy).value_or(request);
}

} // namespace velmora::tollwick
