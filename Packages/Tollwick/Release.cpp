/*
 * Turns the JSON release list into Release values and picks the one to update to. decodeReleases
 * validates each entry and maps its content type; findViableUpdate then filters by pre-release
 * flag, sorts by version, compares the newest with the running version and asks viableAsset for a
 * matching archive. Each stage of that choice is logged, so the log shows at which point an update
 * was turned down. archiveBaseName and viableAsset share one list of tarball suffixes.
 */
#include "Packages/Tollwick/Release.h"

#include "Packages/Tollwick/TollwickErrors.h"
#include "Packages/Tollwick/UpdaterLog.h"
#include "Platform/Foundation/Log.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace velmora::tollwick {

namespace {
// Both archiveBaseName and the tar branch of viableAsset read this list, so a suffix added here
// takes effect in both. No entry is the ending of another, so their order does not matter.
const char* const kTarSuffixes[] = { ".tar.xz", ".tar.gz", ".tar.bz2" };
// The release choice writes its lines under the updater's name, as all of the updater's lines.
const char* const kLogFile = "Tollwick";

// A missing key, a null and a value of another type all read as an empty string; testing the type
// first keeps get<std::string>() from throwing.
QString text(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>());
}

QString describe(const Release& release)
{
    return QStringLiteral("Release(%1)").arg(release.tag_name.text());
}

QString describe(const QList<Release>& releases)
{
    QStringList items;
    for (const Release& release : releases)
        items << describe(release);
    return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
}
} // namespace

QString describeForLog(const ReleaseAsset& asset)
{
    return QStringLiteral("Asset(name: \"%1\", browser_download_url: %2, content_type: %3)")
        .arg(asset.name, foundation::urlForLog(asset.browser_download_url),
            contentTypeName(asset.content_type));
}

// The comparison is exact, so a type with different letter case or added parameters is unknown,
// and viableAsset never returns such an asset. The three compressed types all become tar; which
// compression it is shows only in the file name.
ContentType contentTypeFromText(const QString& text)
{
    if (text == QLatin1String("application/zip"))
        return ContentType::zip;
    if (text == QLatin1String("application/x-bzip2") || text == QLatin1String("application/x-xz")
        || text == QLatin1String("application/x-gzip"))
        return ContentType::tar;
    return ContentType::unknown;
}

QString contentTypeName(ContentType type)
{
    switch (type) {
    case ContentType::zip:
        return QStringLiteral("zip");
    case ContentType::tar:
        return QStringLiteral("tar");
    case ContentType::unknown:
        break;
    }
    return QStringLiteral("unknown");
}

// The suffix is looked for in a lower-case copy but cut from the original, so the rest keeps its
// case: "App-1.2.0.TAR.XZ" gives "App-1.2.0".
QString archiveBaseName(const QString& assetName)
{
    const QString lower = assetName.toLower();
    for (const char* suffix : kTarSuffixes)
        if (lower.endsWith(QLatin1String(suffix)))
            return assetName.left(assetName.size() - qsizetype(qstrlen(suffix)));
    if (lower.endsWith(QLatin1String(".zip")))
        return assetName.left(assetName.size() - 4);
    return assetName;
}

std::optional<ReleaseAsset> Release::viableAsset(const QString& releasePrefix) const
{
    const QString expected = releasePrefix.toLower() + QLatin1Char('-') + tag_name.text();
    for (const ReleaseAsset& asset : assets) {
        // Splitting at the last dot suits zip names: "velmora-1.2.0.zip" gives "velmora-1.2.0" and
        // "zip". For "velmora-1.2.0.tar.xz" the base would be "velmora-1.2.0.tar", so the tar
        // branch cuts the name itself and uses these two only in the log line.
        const qsizetype dot = asset.name.lastIndexOf(QLatin1Char('.'));
        const QString base = (dot < 0 ? asset.name : asset.name.left(dot)).toLower();
        const QString extension = dot < 0 ? QString() : asset.name.mid(dot + 1);
        TollwickLog::log({ QStringLiteral("name, content_type, prefix, fileExtension"), base,
                             contentTypeName(asset.content_type), expected, extension },
            kLogFile, "viableAsset(forRelease:)");
        // The declared content type and the file name must agree: a ".zip" file listed with a tar
        // type is passed over, and the search goes on to the next asset.
        switch (asset.content_type) {
        case ContentType::zip:
            if (base == expected && extension == QLatin1String("zip"))
                return asset;
            break;
        case ContentType::tar:
            // Compressed tarballs carry two extensions; the name before ".tar" is what must match.
            for (const char* suffix : kTarSuffixes) {
                const QString tail = QString::fromLatin1(suffix);
                if (asset.name.endsWith(tail)
                    && asset.name.left(asset.name.size() - tail.size()).toLower() == expected)
                    return asset;
            }
            break;
        case ContentType::unknown:
            break;
        }
    }
    return std::nullopt;
}

std::optional<ReleaseAsset> Release::assetNamed(const QString& wanted) const
{
    for (const ReleaseAsset& asset : assets)
        if (asset.name.compare(wanted, Qt::CaseInsensitive) == 0)
            return asset;
    return std::nullopt;
}

QList<Release> decodeReleases(const QByteArray& json)
{
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(json.constData(), json.constData() + json.size());
    } catch (const nlohmann::json::exception& e) {
        // Parser errors are rethrown under this file's own type, so callers need not know the JSON
        // library.
        throw ReleaseDecodingError(std::string("The release list is not JSON: ") + e.what());
    }
    if (!document.is_array())
        throw ReleaseDecodingError("The release list is not a JSON array");
    QList<Release> releases;
    for (const auto& item : document) {
        if (!item.is_object())
            continue;
        const auto prerelease = item.find("prerelease");
        const auto assets = item.find("assets");
        // The flag is required rather than assumed false, since a guess could offer a pre-release
        // to someone who did not ask for one.
        if (prerelease == item.end() || !prerelease->is_boolean() || assets == item.end()
            || !assets->is_array())
            continue;
        Release release;
        // A tag that does not parse keeps the release in the list with a default SemanticVersion
        // instead of dropping it.
        release.tag_name = SemanticVersion::parseStrict(text(item, "tag_name")).value_or(SemanticVersion {});
        release.prerelease = prerelease->get<bool>();
        release.body = text(item, "body");
        release.name = text(item, "name");
        release.html_url = text(item, "html_url");
        for (const auto& entry : *assets) {
            if (!entry.is_object())
                continue;
            ReleaseAsset asset;
            asset.name = text(entry, "name");
            asset.browser_download_url = QUrl(text(entry, "browser_download_url"), QUrl::StrictMode);
            asset.content_type = contentTypeFromText(text(entry, "content_type"));
            // Strict parsing above leaves a malformed address invalid, and an address without a
            // scheme is relative; neither can be downloaded. Only the asset is dropped, so a
            // release may end up with an empty asset list.
            if (asset.name.isEmpty() || !asset.browser_download_url.isValid()
                || asset.browser_download_url.isRelative())
                continue;
            release.assets.append(asset);
        }
        releases.append(release);
    }
    return releases;
}

std::optional<std::pair<Release, ReleaseAsset>> findViableUpdate(const QList<Release>& releases,
    const SemanticVersion& appVersion, const QString& releasePrefix, bool prerelease)
{
    const char* const operation = "findViableUpdate(appVersion:releasePrefix:prerelease:)";
    TollwickLog::log(
        { appVersion.text(), QStringLiteral("releasePrefix:"), releasePrefix, QStringLiteral("prerelease"),
            prerelease ? QStringLiteral("true") : QStringLiteral("false"), QStringLiteral("in"),
            describe(releases) },
        kLogFile, operation);
    QList<Release> candidates;
    for (const Release& release : releases)
        if (prerelease || !release.prerelease)
            candidates.append(release);
    TollwickLog::log({ QStringLiteral("found releases"), describe(candidates) }, kLogFile, operation);
    // Ascending order puts the newest last. Because the sort is stable, of two releases with equal
    // versions the one later in the list wins.
    std::stable_sort(candidates.begin(), candidates.end());
    // This must come before last(), which needs a list that is not empty.
    if (candidates.isEmpty())
        return std::nullopt;
    const Release& latest = candidates.last();
    TollwickLog::log({ QStringLiteral("latestRelease"), describe(latest) }, kLogFile, operation);
    // Equal versions end here too: running 1.2.0 with 1.2.0 as the newest throws. The test comes
    // before the asset search, so an up-to-date program gets this answer even if the newest
    // release has no matching asset.
    if (!(appVersion < latest.tag_name))
        throw TollwickError(TollwickError::Kind::cancelled);
    TollwickLog::log(
        { appVersion.text() + QStringLiteral(" < ") + latest.tag_name.text() }, kLogFile, operation);
    const auto asset = latest.viableAsset(releasePrefix);
    // Only the newest release is considered. An older one that is still newer than the running
    // version is not tried, even if it has a matching asset.
    if (!asset)
        return std::nullopt;
    TollwickLog::log(
        { QStringLiteral("found asset"), describe(latest), describeForLog(*asset) }, kLogFile, operation);
    return std::make_pair(latest, *asset);
}

} // namespace velmora::tollwick
