#pragma once

#include "Packages/Tollwick/Release.h"
#include "Packages/Tollwick/Transfers.h"

#include <QCoroTask>

#include <memory>

namespace velmora::tollwick {

class URLRequestProxy;

// Where releases come from: the code-hosting service, or a simulated source.
class ReleaseProvider {
public:
    virtual ~ReleaseProvider() = default;

    virtual QCoro::Task<QList<Release>> fetchReleases(
        QString owner, QString repo, const URLRequestProxy* proxy)
        = 0;
    // Downloads the asset into a new file at `destination`, hashing it, and reports to `states`
    // (progress before the transfer starts, finished once the file is complete); fails on any status
    // outside 2xx, a transfer error, or a length other than expectedSize.
    virtual QCoro::Task<DownloadResult> download(ReleaseAsset asset, QString destination,
        const URLRequestProxy* proxy, qint64 expectedSize, DownloadingStateSink states)
        = 0;
    // The asset's bytes, at most maxBytes.
    virtual QCoro::Task<QByteArray> fetchAssetData(
        ReleaseAsset asset, const URLRequestProxy* proxy, qint64 maxBytes)
        = 0;
    // Stops the transfers in flight; they fail with TollwickError(cancelled).
    virtual void cancel() { }
};

} // namespace velmora::tollwick
