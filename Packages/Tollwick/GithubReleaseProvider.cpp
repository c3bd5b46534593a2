/*
 * Fetches release lists and assets over one network manager, with the limits and the cancel token
 * of each transfer coming from options(). cancel() sets the token that running transfers share,
 * and the next call to options() puts a new one in its place. The destructor cancels too, so a
 * transfer can end early with the provider.
 */
#include "Packages/Tollwick/GithubReleaseProvider.h"

#include "velmora/BuildSettings.h"

namespace velmora::tollwick {

GithubReleaseProvider::GithubReleaseProvider(QString apiBaseUrl)
    : m_apiBaseUrl(apiBaseUrl.isEmpty() ? QString::fromUtf8(build::kReleasesApiURL) : apiBaseUrl)
{
}

GithubReleaseProvider::~GithubReleaseProvider()
{
    m_cancel->cancel();
}

TransferOptions GithubReleaseProvider::options(qint64 maxBytes)
{
    // A cancel applies to the transfers that were running; the next ones start afresh.
    if (m_cancel->isCancelled())
        m_cancel = std::make_shared<TransferCancel>();
    return { m_timeoutMs, maxBytes, m_cancel };
}

QCoro::Task<QList<Release>> GithubReleaseProvider::fetchReleases(
    QString owner, QString repo, const URLRequestProxy* proxy)
{
    // The base address must not end in a slash, because the path appended here starts with one.
    const QUrl url(m_apiBaseUrl + QStringLiteral("/repos/") + owner + QLatin1Char('/') + repo
        + QStringLiteral("/releases"));
    // The list of releases may take at most 8 MiB.
    const QByteArray body = co_await fetchData(&m_network, url, proxy, options(8 * 1024 * 1024));
    co_return decodeReleases(body);
}

QCoro::Task<DownloadResult> GithubReleaseProvider::download(ReleaseAsset asset, QString destination,
    const URLRequestProxy* proxy, qint64 expectedSize, DownloadingStateSink states)
{
    // The expected size is passed twice: as the size to expect and as the byte limit of the
    // transfer.
    co_return co_await downloadFile(&m_network, asset.browser_download_url, proxy, destination, expectedSize,
        std::move(states), options(expectedSize));
}

QCoro::Task<QByteArray> GithubReleaseProvider::fetchAssetData(
    ReleaseAsset asset, const URLRequestProxy* proxy, qint64 maxBytes)
{
    co_return co_await fetchData(&m_network, asset.browser_download_url, proxy, options(maxBytes));
}

void GithubReleaseProvider::cancel()
{
    m_cancel->cancel();
}

} // namespace velmora::tollwick
