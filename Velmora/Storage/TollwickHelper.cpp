#include "Velmora/Storage/TollwickHelper.h"

#include "Packages/Tollwick/GithubReleaseProvider.h"
#include "Velmora/ModelAccess/GithubProxy.h"

namespace velmora::storage {

TollwickHelper::TollwickHelper()
    : m_updater(std::make_unique<tollwick::Tollwick>(QString::fromLatin1(kOwner), QString::fromLatin1(kRepo),
        QString::fromLatin1(kReleasePrefix), std::chrono::seconds(kCheckIntervalSeconds),
        std::make_shared<modelaccess::GithubProxy>(), std::make_unique<tollwick::GithubReleaseProvider>()))
{
}

TollwickHelper& TollwickHelper::shared()
{
    static TollwickHelper helper;
    return helper;
}

void TollwickHelper::replaceForTesting(std::unique_ptr<tollwick::Tollwick> updater)
{
    shared().m_updater = std::move(updater);
}

} // namespace velmora::storage
