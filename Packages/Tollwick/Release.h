#pragma once

#include "Packages/Tollwick/SemanticVersion.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>
#include <stdexcept>
#include <utility>

namespace velmora::tollwick {

// The archive kind of an asset, from its "content_type".
enum class ContentType { zip, tar, unknown };
ContentType contentTypeFromText(const QString& text);
QString contentTypeName(ContentType type);

struct ReleaseAsset {
    QString name;
    QUrl browser_download_url;
    ContentType content_type = ContentType::unknown;
    bool operator==(const ReleaseAsset&) const = default;
};

// The asset as a log line shows it: name, download address without its query (a signed address
// carries credentials there) and content type.
QString describeForLog(const ReleaseAsset& asset);

// One published release. Ordering and equality look at the version alone.
struct Release {
    SemanticVersion tag_name;
    bool prerelease = false;
    QList<ReleaseAsset> assets;
    QString body;
    QString name;
    QString html_url;

    friend bool operator==(const Release& a, const Release& b) { return a.tag_name == b.tag_name; }
    friend bool operator<(const Release& a, const Release& b) { return a.tag_name < b.tag_name; }

    // The first asset whose name is the prefix (lower-cased), "-" and the version, followed by
    // ".zip" for a zip asset or by ".tar.xz", ".tar.gz" or ".tar.bz2" for a tar asset.
    std::optional<ReleaseAsset> viableAsset(const QString& releasePrefix) const;
    // The asset with exactly this name, letter case aside.
    std::optional<ReleaseAsset> assetNamed(const QString& name) const;
};

class ReleaseDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decodes the code-hosting service's release list. A release that cannot be read (no assets
// array, a missing prerelease flag) is skipped and an asset with an unusable address is left
// out; a missing or null body, name or address reads as empty text, so one odd release never
// hides the others. Throws ReleaseDecodingError when the text is not a JSON array.
QList<Release> decodeReleases(const QByteArray& json);

// The newest acceptable release when it is newer than the running version, with its asset;
// nothing when no release is acceptable or the newest has no matching asset. Throws
// TollwickError(cancelled) when the running version is not older than the newest release.
std::optional<std::pair<Release, ReleaseAsset>> findViableUpdate(const QList<Release>& releases,
    const SemanticVersion& appVersion, const QString& releasePrefix, bool prerelease);

// The archive name without its archive suffix (".zip", ".tar.xz", ...); the name itself when it
// has none of them.
QString archiveBaseName(const QString& assetName);

} // namespace velmora::tollwick
