#include "Velmora/ModelAccess/BackendClientFactory.h"

#include "Velmora/ModelAccess/BackendEnvironment.h"

namespace velmora::modelaccess::BackendClientFactory {

namespace {

template <typename Client> std::unique_ptr<Client> makeClient(bool revalidate, double cacheTTL)
{
    const QUrl baseURL = BackendEnvironment::baseURL();
    network::HttpSession::Configuration configuration;
    // A developer's server on this machine usually has a self-signed certificate; with it, no
    // other https host is trusted through these sessions.
    if (baseURL.host() == QLatin1String("localhost"))
        configuration.serverTrust = network::ServerTrustManager::localhostAcceptingAnyCertificate();
    auto httpClientSession = std::make_shared<network::HttpSession>(configuration);
    auto session = std::make_shared<QNetworkAccessManager>();
    servicekit::ServiceConfig config(baseURL, std::move(session), std::nullopt, cacheTTL, revalidate,
        revalidate, std::make_shared<servicekit::SystemDateProvider>(), std::move(httpClientSession));
    return std::make_unique<Client>(std::move(config));
}

} // namespace

std::unique_ptr<servicekit::ModelsAPI> makeModelsAPI()
{
    return makeClient<servicekit::ModelsAPI>(true, kModelsCacheTTL);
}

std::unique_ptr<servicekit::TitlesAPI> makeTitlesAPI()
{
    return makeClient<servicekit::TitlesAPI>(false, 0);
}

} // namespace velmora::modelaccess::BackendClientFactory
