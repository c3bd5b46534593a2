#pragma once

#include "tests/fakes/FakeHttpServer.h"

#include "Packages/Tollwick/TarballWriter.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QUrl>

#include <optional>

namespace velmora::test {

// The code-hosting release API on 127.0.0.1: GET /repos/<owner>/<repo>/releases lists the
// releases added here, each with its tarball "Velmora-linux-x86_64-<version>.tar.xz" (or zip), manifest and
// Ed25519 signature, built at test time and signed with a throwaway key. Asset addresses redirect
// (302) to where the bytes are served. Faults on demand, per release.
class FakeReleaseServer : public QObject {
    Q_OBJECT
public:
    enum class Fault {
        None,
        NotFoundPage, // the tarball answers 404 with an HTML page
        ShortBody, // the connection closes halfway through the tarball
        Stall, // the tarball stops after its first bytes and never ends
        WrongHash, // the served tarball differs (same length) from the signed one
        WrongSignature, // the manifest is signed with another key
        OlderVersion, // the manifest and tarball of an older, validly signed build under the new tag
        LongerBody, // more bytes than the manifest names
    };

    static constexpr const char* kOwner = "Velmora";
    static constexpr const char* kRepo = "VelmoraApp";
    static constexpr const char* kPrefix = "Velmora-linux-x86_64";

    explicit FakeReleaseServer(
        QString bundleId = QStringLiteral("app.velmora.Velmora"), QObject* parent = nullptr);

    QByteArray publicKey() const { return m_keys.publicKey; }
    QByteArray privateKey() const { return m_keys.privateKey; }
    QString apiBase() const;
    FakeHttpServer& http() { return m_http; }

    // The form the releases added from now on are packed in: a tarball, or a zip archive (content
    // type "application/zip", "<prefix>-<version>.zip").
    enum class Packing { TarXz, Zip };
    void setPacking(Packing packing) { m_packing = packing; }
    QString assetName(const QString& version) const;
    // Adds a release; `entries` replace the application folder's (for hostile archives).
    void addRelease(const QString& version, bool prerelease = false, const QString& notes = {},
        Fault fault = Fault::None, std::optional<QList<tollwick::TarEntry>> entries = std::nullopt);
    void addRawRelease(const QByteArray& json) { m_rawReleases.append(json); }
    // A changelog file attached to a release.
    void addChangelog(const QString& version, const QString& name, const QByteArray& bytes);
    void setReleasesStatus(int status) { m_releasesStatus = status; }
    int tarballRequests(const QString& version) const { return m_tarballRequests.value(version); }

private:
    struct Asset {
        QString name;
        QByteArray bytes;
        QString contentType;
    };
    struct Entry {
        QString version;
        bool prerelease = false;
        QString notes;
        QList<Asset> assets;
        Fault fault = Fault::None;
    };
    void serve(const Entry& release, const Asset& asset);
    QByteArray releasesJson() const;

    QString m_bundleId;
    FakeHttpServer m_http;
    struct {
        QByteArray publicKey, privateKey;
    } m_keys;
    QList<Entry> m_releases;
    QList<QByteArray> m_rawReleases;
    int m_releasesStatus = 200;
    Packing m_packing = Packing::TarXz;
    QHash<QString, int> m_tarballRequests;
};

} // namespace velmora::test
