/*
 * Stands in for the release source without a network: a fetch hands back the list the test filled
 * in and counts itself, and a download ends in an exception.
 */
#pragma once

#include "Packages/Tollwick/ReleaseProvider.h"

#include <stdexcept>

namespace velmora::test {

// Releases as the test sets them; downloads always fail, so a found release stays "detected".
class ScriptedReleases final : public tollwick::ReleaseProvider {
public:
    QList<tollwick::Release> releases;
    int fetches = 0;

    QCoro::Task<QList<tollwick::Release>> fetchReleases(
        QString, QString, const tollwick::URLRequestProxy*) override
    {
        ++fetches;
        co_return releases;
    }
    QCoro::Task<tollwick::DownloadResult> download(tollwick::ReleaseAsset, QString,
        const tollwick::URLRequestProxy*, qint64, tollwick::DownloadingStateSink) override
    {
        // Because of the co_return below, this is a coroutine: the exception is kept in the task
        // and surfaces where that is awaited.
        throw std::runtime_error("no downloads here");
        co_return {};
    }
    QCoro::Task<QByteArray> fetchAssetData(
        tollwick::ReleaseAsset, const tollwick::URLRequestProxy*, qint64) override
    {
        co_return QByteArray();
    }
};

} // namespace velmora::test
