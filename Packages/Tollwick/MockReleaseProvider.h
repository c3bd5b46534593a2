#pragma once

#include "Packages/Tollwick/ReleaseProvider.h"

#include <QByteArray>
#include <QHash>
#include <QString>

namespace velmora::tollwick {

// A simulated release source: the release list from a file or from the program's resources
// (":/velmora/tollwick/Mocks/", else ":/velmora/tollwick/"), and for each archive asset (zip or tarball)
// a placeholder application folder of the version its name carries, packed and signed at run time with
// a throwaway key.
// Nothing touches the network. An updater that trusts publicKey() walks the whole road offline.
class MockReleaseProvider : public ReleaseProvider {
public:
    struct Source {
        enum class Kind { fileURL, bundled };
        Kind kind = Kind::bundled;
        QString path; // of fileURL
    };

    MockReleaseProvider(Source source, QString mockFileName, int simulatedSteps, quint64 simulatedDelayNs,
        QString bundleId = QStringLiteral("app.velmora.Velmora"));

    QByteArray publicKey() const { return m_publicKey; }
    int simulatedSteps() const { return m_simulatedSteps; }

    QCoro::Task<QList<Release>> fetchReleases(
        QString owner, QString repo, const URLRequestProxy* proxy) override;
    QCoro::Task<DownloadResult> download(ReleaseAsset asset, QString destination,
        const URLRequestProxy* proxy, qint64 expectedSize, DownloadingStateSink states) override;
    QCoro::Task<QByteArray> fetchAssetData(
        ReleaseAsset asset, const URLRequestProxy* proxy, qint64 maxBytes) override;

    static constexpr const char* kResourceRoot = ":/velmora/tollwick";
    static constexpr const char* kResourceFolder = ":/velmora/tollwick/Mocks";
    // Where the package's resources are: the list and the assets are looked up in its "Mocks"
    // folder and at its top level. Tests point it at a folder of their own.
    void setResourceRoot(QString root) { m_resourceRoot = std::move(root); }

private:
    // The placeholder archive of an archive name (a zip, or a tarball compressed as its name says),
    // built once.
    QByteArray archiveFor(const QString& assetName);

    Source m_source;
    QString m_mockFileName;
    int m_simulatedSteps;
    quint64 m_simulatedDelayNs;
    QString m_bundleId;
    QString m_resourceRoot = QString::fromLatin1(kResourceRoot);
    QByteArray m_publicKey;
    QByteArray m_privateKey;
    QHash<QString, QByteArray> m_archives; // by base name
    QHash<QString, QString> m_archiveNames; // the listed archive of each base name
};

} // namespace velmora::tollwick
