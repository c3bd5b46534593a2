#pragma once

#include "Packages/Tollwick/URLRequestProxy.h"

namespace velmora::modelaccess {

// Sends the updater's requests to the code-hosting service through the maker's request proxy,
// which fetches the address given in its "url" query item.
class GithubProxy final : public tollwick::URLRequestProxy {
public:
    GithubProxy();

    // "https://<proxy host>?url="
    const QString& proxyUrl() const { return m_proxyUrl; }

    // proxyUrl followed by the address, percent-encoded as a query value so that "&", "#" or "+"
    // in it reach the proxy intact.
    QString mapString(const QString& string) const override;

private:
    QString m_proxyUrl;
};

} // namespace velmora::modelaccess
