/*
 * Builds signed releases in memory and serves them over the local HTTP server, so that a client
 * can be run against good and faulty downloads. addRelease() packs a folder, signs a manifest for
 * it and applies the faults that alter content; serve() then registers two routes per asset, a
 * redirect under /download/ and the bytes under /assets/. Faults of the transfer itself are played
 * out when the bytes are requested. The release list is built anew from the stored releases for
 * each successful request, so releases can be added between two requests of one client.
 */
#include "tests/fakes/FakeReleaseServer.h"

#include "Packages/Tollwick/ReleaseManifest.h"
#include "Platform/Security/Crypto.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace velmora::test {

FakeReleaseServer::FakeReleaseServer(QString bundleId, QObject* parent)
    : QObject(parent)
    , m_bundleId(std::move(bundleId))
{
    // Each server makes its own pair, so a manifest signed by one fails under the public key of
    // another.
    const auto pair = security::ed25519::generateKeyPair();
    m_keys.publicKey = pair.publicKey;
    m_keys.privateKey = pair.privateKey;
    // The query plays no part in the answer: a client that asks for a second page gets the same
    // full list again.
    m_http.route("GET", QByteArray("/repos/") + kOwner + "/" + kRepo + "/releases",
        [this](const FakeHttpServer::Request&, std::shared_ptr<FakeHttpServer::Responder> responder) {
            if (m_releasesStatus != 200)
                FakeHttpServer::reply(responder, m_releasesStatus, "{\"message\":\"rate limited\"}");
            else
                FakeHttpServer::reply(
                    responder, 200, releasesJson(), { { "Content-Type", "application/json" } });
        });
}

QString FakeReleaseServer::apiBase() const
{
    return m_http.url(QString()).toString(QUrl::StripTrailingSlash);
}

QString FakeReleaseServer::assetName(const QString& version) const
{
    return QString::fromLatin1(kPrefix) + QLatin1Char('-') + version
        + (m_packing == Packing::Zip ? QStringLiteral(".zip") : QStringLiteral(".tar.xz"));
}

// The manifest describes the archive as packed, and is encoded and signed before a fault touches
// the served copy. WrongHash and LongerBody therefore leave the signature valid and show only when
// the download is compared with the signed hash and size.
void FakeReleaseServer::addRelease(const QString& version, bool prerelease, const QString& notes, Fault fault,
    std::optional<QList<tollwick::TarEntry>> entries)
{
    // An older build, validly signed, offered under the new tag.
    const QString builtVersion = fault == Fault::OlderVersion ? QStringLiteral("0.9.0") : version;
    // Given entries are packed as they stand, so with OlderVersion it is then the manifest alone
    // that carries 0.9.0.
    const QList<tollwick::TarEntry> folder
        = entries ? *entries : tollwick::applicationFolderEntries(m_bundleId, builtVersion);
    const QByteArray tarball
        = m_packing == Packing::Zip ? tollwick::writeZip(folder) : tollwick::writeTarball(folder);
    tollwick::ReleaseManifest manifest;
    manifest.id = m_bundleId;
    manifest.version = builtVersion;
    manifest.architecture = tollwick::currentArchitecture();
    manifest.asset = assetName(builtVersion);
    manifest.size = tarball.size();
    manifest.sha256 = security::sha256(tarball);
    const QByteArray manifestBytes = manifest.encode();
    // The public half of the stray key is thrown away: the signature is well formed but does not
    // verify with publicKey().
    const QByteArray key = fault == Fault::WrongSignature ? security::ed25519::generateKeyPair().privateKey
                                                          : m_keys.privateKey;
    // Signs the very bytes that are served as the manifest, since a single differing byte would
    // make the signature fail.
    const QByteArray signature = security::ed25519::sign(key, manifestBytes).toBase64() + "\n";

    Entry entry { version, prerelease, notes, {}, fault };
    QByteArray served = tarball;
    // XOR with a non-zero value cannot give the same byte back, so the hash differs while the size
    // still agrees with the manifest.
    if (fault == Fault::WrongHash)
        served[served.size() / 2] = char(served[served.size() / 2] ^ 0x55);
    if (fault == Fault::LongerBody)
        served += QByteArray(4096, 'x');
    const QString name = assetName(version);
    entry.assets = {
        { name, served,
            m_packing == Packing::Zip ? QStringLiteral("application/zip")
                                      : QStringLiteral("application/x-xz") },
        { tollwick::ReleaseManifest::manifestNameFor(name), manifestBytes,
            QStringLiteral("application/json") },
        { tollwick::ReleaseManifest::signatureNameFor(name), signature,
            QStringLiteral("application/octet-stream") },
    };
    m_releases.append(entry);
    for (const Asset& asset : entry.assets)
        serve(entry, asset);
}

// Applies to each release with this version and does nothing when there is none, so addRelease()
// has to come first.
void FakeReleaseServer::addChangelog(const QString& version, const QString& name, const QByteArray& bytes)
{
    for (Entry& entry : m_releases)
        if (entry.version == version) {
            entry.assets.append({ name, bytes, QStringLiteral("text/markdown") });
            serve(entry, entry.assets.last());
        }
}

// The addresses are made from the asset name alone, so changelogs of two releases need different
// names to keep their own bytes.
void FakeReleaseServer::serve(const Entry& release, const Asset& asset)
{
    const QByteArray redirect = "/download/" + asset.name.toUtf8();
    const QByteArray path = "/assets/" + asset.name.toUtf8();
    // The target address is worked out when the request comes, so it follows the server to another
    // port.
    m_http.route("GET", redirect,
        [this, path](const FakeHttpServer::Request&, std::shared_ptr<FakeHttpServer::Responder> responder) {
            FakeHttpServer::reply(
                responder, 302, {}, { { "Location", m_http.url(QString::fromUtf8(path)).toEncoded() } });
        });
    const bool isTarball
        = asset.name.endsWith(QLatin1String(".tar.xz")) || asset.name.endsWith(QLatin1String(".zip"));
    // The manifest, signature and changelog drop the fault here and arrive whole; the transfer
    // faults hit the archive alone.
    const Fault fault = isTarball ? release.fault : Fault::None;
    // Copied for the handler, which runs long after the referenced arguments, one of them a local
    // of addRelease(), may be gone.
    const QString version = release.version;
    const QByteArray bytes = asset.bytes;
    m_http.route("GET", path,
        [this, fault, bytes, version, isTarball](
            const FakeHttpServer::Request&, std::shared_ptr<FakeHttpServer::Responder> responder) {
            // Counted before the fault is played, so failed and cut downloads count too, while
            // requests for the redirect do not.
            if (isTarball)
                ++m_tarballRequests[version];
            switch (fault) {
            case Fault::NotFoundPage:
                FakeHttpServer::reply(responder, 404, "<html><body>Not Found</body></html>",
                    { { "Content-Type", "text/html" } });
                return;
            case Fault::ShortBody:
                // The head announces the full length, so the cut shows: of 1001 bytes, 500 are
                // sent.
                responder->head(200, { { "Content-Length", QByteArray::number(bytes.size()) } });
                responder->write(bytes.left(bytes.size() / 2));
                responder->drop();
                return;
            case Fault::Stall:
                responder->head(200, { { "Content-Length", QByteArray::number(bytes.size()) } });
                responder->write(bytes.left(100));
                responder->stall();
                return;
            default:
                // The faults of content and signature end here as well, with bytes already
                // altered. The length announced is that of the served bytes, so LongerBody
                // includes its 4096 extra ones.
                FakeHttpServer::reply(
                    responder, 200, bytes, { { "Content-Type", "application/octet-stream" } });
            }
        });
}

QByteArray FakeReleaseServer::releasesJson() const
{
    QJsonArray list;
    // The service lists the newest first.
    for (auto it = m_releases.crbegin(); it != m_releases.crend(); ++it) {
        QJsonArray assets;
        for (const Asset& asset : it->assets)
            assets.append(QJsonObject { { "name", asset.name }, { "content_type", asset.contentType },
                { "browser_download_url",
                    m_http.url(QStringLiteral("/download/") + asset.name).toString() } });
        list.append(QJsonObject { { "tag_name", it->version }, { "prerelease", it->prerelease },
            { "name", QStringLiteral("Velmora ") + it->version }, { "body", it->notes },
            { "html_url", QStringLiteral("https://example.invalid/releases/") + it->version },
            { "assets", assets } });
    }
    QByteArray json = QJsonDocument(list).toJson(QJsonDocument::Compact);
    for (const QByteArray& raw : m_rawReleases) {
        // Raw releases are spliced in as text, without parsing, after the built ones. Each round
        // takes off the closing bracket and puts it back: "[]" becomes "[" and then "[raw]", while
        // "[{...}]" becomes "[{...},raw]". A size above 1 means that an element precedes and a
        // comma is needed.
        json.chop(1);
        json += (json.size() > 1 ? "," : "") + raw + "]";
    }
    return json;
}

} // namespace velmora::test
