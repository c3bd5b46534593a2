#pragma once

#include "Packages/Tollwick/Release.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace velmora::tollwick {

// What a release signs: the tarball it offers, by name, size and SHA-256. The manifest travels as
// "<archive base name>.manifest.json" beside the tarball, its Ed25519 signature (base64) as
// "<…>.manifest.json.sig".
struct ReleaseManifest {
    QString id;
    QString version;
    QString architecture;
    QString asset;
    qint64 size = 0;
    QByteArray sha256; // 32 bytes

    static QString manifestNameFor(const QString& assetName);
    static QString signatureNameFor(const QString& assetName);
    // Throws UpdaterError(manifestMismatch) for a manifest that does not read.
    static ReleaseManifest decode(const QByteArray& json);
    QByteArray encode() const;
};

// The public keys a release must be signed with: those compiled into the program. Nothing read at
// run time can add one.
QList<QByteArray> compiledInPublicKeys();
// "ed25519:" and the hex SHA-256 of the raw public key.
QString keyIdentity(const QByteArray& publicKey);

struct VerifiedManifest {
    ReleaseManifest manifest;
    QString identity; // the key that verified it
};

// Verifies the signature with each trusted key, by key, never by name. Throws
// UpdaterError(codeSigningIdentity) when no trusted key verifies it (and always without keys).
VerifiedManifest verifyManifest(
    const QByteArray& manifest, const QByteArray& signature, const QList<QByteArray>& trustedKeys);

// The architecture this program runs on, as manifests name it.
QString currentArchitecture();

// Throws UpdaterError(manifestMismatch) unless the manifest names this asset of this release, for
// this program and architecture, newer than the running version and at most maxSize bytes.
void checkManifestMatches(const ReleaseManifest& manifest, const QString& bundleId, const Release& release,
    const ReleaseAsset& asset, const SemanticVersion& running, qint64 maxSize);

} // namespace velmora::tollwick
