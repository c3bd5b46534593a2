#pragma once

#include "Packages/Tollwick/Release.h"

#include <QString>

#include <optional>

namespace velmora::tollwick {

// A new version unpacked and verified in its staging folder, ready to take the installation's place.
struct DownloadedBundle {
    QString folder; // <staging>/unpacked/Velmora
    QString staging; // the private folder beside the installation that holds it
    QString version;
    QString identity; // "ed25519:<fingerprint>" of the key that signed it
    bool operator==(const DownloadedBundle&) const = default;
};

// What the updater is doing with the newest viable release.
struct UpdateState {
    enum class Kind { newVersionDetected, downloading, downloaded, none };

    Kind kind = Kind::none;
    Release releaseValue;
    ReleaseAsset assetValue;
    double fraction = 0;
    DownloadedBundle bundle;

    static UpdateState newVersionDetected(const Release& release, const ReleaseAsset& asset)
    {
        return { Kind::newVersionDetected, release, asset, 0, {} };
    }
    static UpdateState downloading(const Release& release, const ReleaseAsset& asset, double fraction)
    {
        return { Kind::downloading, release, asset, fraction, {} };
    }
    static UpdateState downloaded(
        const Release& release, const ReleaseAsset& asset, const DownloadedBundle& bundle)
    {
        return { Kind::downloaded, release, asset, 1, bundle };
    }

    std::optional<Release> release() const
    {
        return kind == Kind::none ? std::nullopt : std::optional<Release>(releaseValue);
    }
    std::optional<ReleaseAsset> asset() const
    {
        return kind == Kind::none ? std::nullopt : std::optional<ReleaseAsset>(assetValue);
    }
};

} // namespace velmora::tollwick
