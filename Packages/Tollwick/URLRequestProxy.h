#pragma once

#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <optional>
#include <stdexcept>

namespace velmora::tollwick {

class TollwickProxyError : public std::runtime_error {
public:
    enum class Kind { InvalidURL };
    explicit TollwickProxyError(Kind kind);
    Kind kind() const { return m_kind; }
    bool operator==(const TollwickProxyError& other) const { return m_kind == other.m_kind; }

private:
    Kind m_kind;
};

// Rewrites the address of every request the updater sends. The base class leaves addresses as
// they are; a subclass overrides mapString() alone, since apply() and mapUrl() are built on it.
class URLRequestProxy {
public:
    URLRequestProxy() = default;
    virtual ~URLRequestProxy() = default;

    // A plain GET for the mapped URL with a 60-second time-out; method, headers and body of the
    // given request are not carried over. Throws InvalidURL for a request without URL.
    virtual QNetworkRequest apply(const QNetworkRequest& request) const;
    // Throws InvalidURL when the mapped text is not a URL.
    virtual QUrl mapUrl(const QUrl& url) const;
    virtual QString mapString(const QString& string) const;
};

// The request as the proxy rewrites it; throws what apply() throws.
QNetworkRequest proxied(const QNetworkRequest& request, const URLRequestProxy& proxy);
// The rewritten request; nullopt without a proxy or when it cannot rewrite the request.
std::optional<QNetworkRequest> proxiedIfPossible(
    const QNetworkRequest& request, const URLRequestProxy* proxy);
// The rewritten request; the request unchanged without a proxy or when it cannot rewrite it. The
// transfers send this.
QNetworkRequest proxiedOrUnchanged(const QNetworkRequest& request, const URLRequestProxy* proxy);

} // namespace velmora::tollwick
