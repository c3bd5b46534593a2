/*
 * Converts a release's manifest between JSON and fields, finds the key that signed it and checks
 * that it fits the update on offer. An update takes the raw manifest bytes through verifyManifest,
 * which calls decode only after a key has matched, and then passes the fields to
 * checkManifestMatches. compiledInPublicKeys supplies the keys, and keyIdentity names the one that
 * matched so that it can be compared later. Having no key or no matching signature is refused as
 * codeSigningIdentity; content that does not read or does not fit is refused as manifestMismatch.
 */
#include "Packages/Tollwick/ReleaseManifest.h"

#include "Packages/Tollwick/TollwickErrors.h"
#include "Platform/Security/Crypto.h"
#include "velmora/BuildSettings.h"

#include <QSysInfo>

#include <nlohmann/json.hpp>

namespace velmora::tollwick {

namespace {
UpdaterError mismatch(const QString& detail)
{
    return UpdaterError(UpdaterError::Kind::manifestMismatch, detail);
}
} // namespace

QString ReleaseManifest::manifestNameFor(const QString& assetName)
{
    return archiveBaseName(assetName) + QStringLiteral(".manifest.json");
}

QString ReleaseManifest::signatureNameFor(const QString& assetName)
{
    return manifestNameFor(assetName) + QStringLiteral(".sig");
}

ReleaseManifest ReleaseManifest::decode(const QByteArray& json)
{
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(json.constData(), json.constData() + json.size());
    } catch (const nlohmann::json::exception&) {
        throw mismatch(QStringLiteral("the manifest is not JSON"));
    }
    if (!document.is_object())
        throw mismatch(QStringLiteral("the manifest is not a JSON object"));
    // A missing key and a value of another type get the same refusal, so a number or null is not
    // turned into text.
    auto textOf = [&](const char* key) {
        const auto it = document.find(key);
        if (it == document.end() || !it->is_string())
            throw mismatch(QStringLiteral("the manifest has no \"%1\"").arg(QLatin1String(key)));
        return QString::fromStdString(it->get<std::string>());
    };
    ReleaseManifest manifest;
    manifest.id = textOf("id");
    manifest.version = textOf("version");
    manifest.architecture = textOf("architecture");
    manifest.asset = textOf("asset");
    // fromHex skips characters that are not hex digits instead of failing, so the check on the
    // decoded length below decides: 64 digits give the 32 bytes wanted.
    manifest.sha256 = QByteArray::fromHex(textOf("sha256").toLatin1());
    const auto size = document.find("size");
    // A value from 2^63 to 2^64-1 turns negative when read as qint64, and 10.0 is a float rather
    // than an integer, so both are refused together with zero.
    if (size == document.end() || !size->is_number_integer() || size->get<qint64>() <= 0)
        throw mismatch(QStringLiteral("the manifest has no valid \"size\""));
    manifest.size = size->get<qint64>();
    if (manifest.sha256.size() != 32)
        throw mismatch(QStringLiteral("the manifest has no valid \"sha256\""));
    return manifest;
}

QByteArray ReleaseManifest::encode() const
{
    // ordered_json keeps the keys in the order they are set, so equal fields give equal bytes.
    // This matters because a signature covers the bytes, not the values.
    nlohmann::ordered_json document;
    document["id"] = id.toStdString();
    document["version"] = version.toStdString();
    document["architecture"] = architecture.toStdString();
    document["asset"] = asset.toStdString();
    document["size"] = size;
    document["sha256"] = sha256.toHex().toStdString();
    return QByteArray::fromStdString(document.dump(2) + "\n");
}

QList<QByteArray> compiledInPublicKeys()
{
    QList<QByteArray> keys;
    const QStringList texts
        = QString::fromLatin1(build::kUpdatePublicKeys).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    // An entry that is not base64 or has the wrong length is left out without an error. If none
    // remains, verifyManifest refuses whatever it is given.
    for (const QString& text : texts) {
        const auto decoded = QByteArray::fromBase64Encoding(text.trimmed().toLatin1());
        if (decoded && decoded.decoded.size() == security::ed25519::kPublicKeySize)
            keys.append(decoded.decoded);
    }
    return keys;
}

QString keyIdentity(const QByteArray& publicKey)
{
    return QStringLiteral("ed25519:") + QString::fromLatin1(security::sha256(publicKey).toHex());
}

VerifiedManifest verifyManifest(
    const QByteArray& manifest, const QByteArray& signature, const QList<QByteArray>& trustedKeys)
{
    if (trustedKeys.isEmpty())
        throw UpdaterError(UpdaterError::Kind::codeSigningIdentity,
            QStringLiteral("this build trusts no release key, so it accepts no update"));
    QByteArray raw = signature;
    // A signature of exactly the raw length is used as it is. Anything else is read as base64
    // text, less surrounding whitespace such as a final newline; text that does not decode leaves
    // raw empty.
    if (raw.size() != security::ed25519::kSignatureSize) {
        const auto decoded = QByteArray::fromBase64Encoding(signature.trimmed());
        raw = decoded ? decoded.decoded : QByteArray();
    }
    for (const QByteArray& key : trustedKeys) {
        // The key is tried on the bytes as received, before they are parsed, so the fields
        // returned come from exactly what was signed.
        if (security::ed25519::verify(key, manifest, raw))
            return { ReleaseManifest::decode(manifest), keyIdentity(key) };
    }
    throw UpdaterError(UpdaterError::Kind::codeSigningIdentity,
        QStringLiteral("the release is not signed by a trusted key"));
}

QString currentArchitecture()
{
    // This value is fixed when Qt is built, not read from the machine, so a manifest must carry
    // the same spelling, such as x86_64.
    return QSysInfo::buildCpuArchitecture();
}

void checkManifestMatches(const ReleaseManifest& manifest, const QString& bundleId, const Release& release,
    const ReleaseAsset& asset, const SemanticVersion& running, qint64 maxSize)
{
    if (manifest.id != bundleId)
        throw mismatch(QStringLiteral("the release is for \"%1\", not \"%2\"").arg(manifest.id, bundleId));
    const auto version = SemanticVersion::parseStrict(manifest.version);
    // Version equality ignores build identifiers, so the texts are compared as well: 1.4.0+7
    // equals 1.4.0+8 as a version, but the pair is refused here.
    if (!version || *version != release.tag_name || version->text() != release.tag_name.text())
        throw mismatch(QStringLiteral("the signed version %1 is not the release's %2")
                           .arg(manifest.version, release.tag_name.text()));
    // The same version is refused like an older one, so a correctly signed earlier release cannot
    // replace a later one.
    if (!(running < *version))
        throw mismatch(QStringLiteral("the signed version %1 is not newer than %2")
                           .arg(manifest.version, running.text()));
    if (manifest.architecture != currentArchitecture())
        throw mismatch(QStringLiteral("the release is built for %1").arg(manifest.architecture));
    if (manifest.asset != asset.name)
        throw mismatch(QStringLiteral("the signed asset is %1, not %2").arg(manifest.asset, asset.name));
    if (manifest.size > maxSize)
        throw mismatch(QStringLiteral("the release is larger than %1 bytes").arg(maxSize));
}

} // namespace velmora::tollwick
