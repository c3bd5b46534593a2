#include "Velmora/Storage/TollwickHelper.h"

#include "Packages/Tollwick/GithubReleaseProvider.h"
#include "Velmora/ModelAccess/GithubProxy.h"
#include "velmora/BuildSettings.h"

namespace velmora::storage {

namespace {
// A build without a request-proxy host talks to the release API directly (a local release server
// for trying updates out, or a distributor's own mirror).
std::shared_ptr<tollwick::URLRequestProxy> releaseProxy()
{
    if (QString::fromUtf8(build::kRequestProxyHost).isEmpty())
        return nullptr;
    return std::make_shared<modelaccess::GithubProxy>();
}
} // namespace

TollwickHelper::TollwickHelper()
    : m_updater(std::make_unique<tollwick::Tollwick>(QString::fromLatin1(kOwner), QString::fromLatin1(kRepo),
        QString::fromLatin1(kReleasePrefix), std::chrono::seconds(kCheckIntervalSeconds), releaseProxy(),
        std::make_unique<tollwick::GithubReleaseProvider>()))
{
}

TollwickHelper& TollwickHelper::shared()
{
    static TollwickHelper helper;
    return helper;
}

} // namespace velmora::storage
