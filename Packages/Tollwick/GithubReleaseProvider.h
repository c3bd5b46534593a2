#pragma once

#include "Packages/Tollwick/ReleaseProvider.h"

#include <QNetworkAccessManager>

namespace velmora::tollwick {

// Reads the code-hosting service's REST API: GET <api>/repos/<owner>/<repo>/releases, and the
// assets' download addresses (redirects followed).
class GithubReleaseProvider final : public ReleaseProvider {
public:
    // apiBaseUrl: scheme and host of the REST API (the build setting by default).
    explicit GithubReleaseProvider(QString apiBaseUrl = {});
    // Fails the transfers still running, before the network manager deletes their replies.
    ~GithubReleaseProvider() override;

    // Without a byte for this long a transfer fails (tests shorten it).
    void setTimeoutMs(int ms) { m_timeoutMs = ms; }

    QCoro::Task<QList<Release>> fetchReleases(
        QString owner, QString repo, const URLRequestProxy* proxy) override;
    QCoro::Task<DownloadResult> download(ReleaseAsset asset, QString destination,
        const URLRequestProxy* proxy, qint64 expectedSize, DownloadingStateSink states) override;
    QCoro::Task<QByteArray> fetchAssetData(
        ReleaseAsset asset, const URLRequestProxy* proxy, qint64 maxBytes) override;
    void cancel() override;

private:
    TransferOptions options(qint64 maxBytes);

    QString m_apiBaseUrl;
    QNetworkAccessManager m_network;
    int m_timeoutMs = 60 * 1000;
    std::shared_ptr<TransferCancel> m_cancel = std::make_shared<TransferCancel>();
};

} // namespace velmora::tollwick
