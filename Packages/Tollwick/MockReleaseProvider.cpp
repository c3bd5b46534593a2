/*
 * Plays the part of a release server from local files and archives made in memory. fetchReleases
 * decodes the list and remembers which archive belongs to each base name; fetchAssetData uses that
 * record to describe and sign the archive, and download writes its bytes out. Both take the
 * archive from archiveFor, whose cache makes the size and hash in the manifest fit the downloaded
 * file. The list should be fetched first, since without it a manifest assumes a .tar.xz archive.
 */
#include "Packages/Tollwick/MockReleaseProvider.h"

#include "Packages/Tollwick/ReleaseManifest.h"
#include "Packages/Tollwick/TarballWriter.h"
#include "Packages/Tollwick/TollwickErrors.h"
#include "Platform/Security/Crypto.h"

#include <QCoroTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

namespace velmora::tollwick {

namespace {
QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(
            QStringLiteral("cannot read %1: %2").arg(path, file.errorString()).toStdString());
    return file.readAll();
}

// "<prefix>-1.2.0-beta.1" gives 1.2.0-beta.1: the first "-" after which a version reads.
QString versionInName(const QString& base)
{
    // Moves on dash by dash until the rest is a version: "my-app-2.0.0" fails with "app-2.0.0" and
    // then succeeds with "2.0.0". Stopping at the first success keeps a pre-release part whole.
    for (qsizetype at = base.indexOf(QLatin1Char('-')); at >= 0; at = base.indexOf(QLatin1Char('-'), at + 1))
        if (SemanticVersion::parseStrict(base.mid(at + 1)))
            return base.mid(at + 1);
    return QStringLiteral("1.0.0");
}
} // namespace

// The step count is raised to at least 1 because download updates its progress only inside the
// step loop; with 0 the received count would never reach the total.
MockReleaseProvider::MockReleaseProvider(
    Source source, QString mockFileName, int simulatedSteps, quint64 simulatedDelayNs, QString bundleId)
    : m_source(std::move(source))
    , m_mockFileName(std::move(mockFileName))
    , m_simulatedSteps(std::max(1, simulatedSteps))
    , m_simulatedDelayNs(simulatedDelayNs)
    , m_bundleId(std::move(bundleId))
{
    // Each provider makes its own pair, so its signatures verify only against publicKey() of the
    // same object.
    const auto pair = security::ed25519::generateKeyPair();
    m_publicKey = pair.publicKey;
    m_privateKey = pair.privateKey;
}

// Owner, repository and proxy are ignored. Nothing is awaited here, so the list is ready as soon
// as the call returns.
QCoro::Task<QList<Release>> MockReleaseProvider::fetchReleases(QString, QString, const URLRequestProxy*)
{
    QString path = m_source.path;
    if (m_source.kind == Source::Kind::bundled) {
        // The names are file names: one with a folder in it would reach beyond the resources.
        if (m_mockFileName.isEmpty() || m_mockFileName.contains(QLatin1Char('/')))
            throw TollwickError(TollwickError::Kind::badInput);
        // For a bundled source only the two resource folders count, so a path given in the source
        // is dropped. "Mocks" is tried before the top level, the reverse of the order in
        // fetchAssetData.
        path.clear();
        for (const QString& folder : { m_resourceRoot + QStringLiteral("/Mocks"), m_resourceRoot }) {
            const QFileInfo candidate(folder + QLatin1Char('/') + m_mockFileName);
            if (candidate.isFile()) {
                path = candidate.filePath();
                break;
            }
        }
        if (path.isEmpty())
            throw TollwickError(TollwickError::Kind::badInput);
    }
    // Names without a known archive suffix, such as manifests, are not recorded below. If two
    // archives share a base name, the one later in the list is kept.
    const QList<Release> releases = decodeReleases(readFile(path));
    // A release's manifest names its archive, which the list alone tells apart (a zip or a tarball).
    for (const Release& release : releases)
        for (const ReleaseAsset& asset : release.assets)
            if (archiveBaseName(asset.name) != asset.name)
                m_archiveNames.insert(archiveBaseName(asset.name), asset.name);
    co_return releases;
}

// The cache key is the base name, so the first request for a base decides the format and later
// ones get the same bytes. The manifest's hash depends on that.
QByteArray MockReleaseProvider::archiveFor(const QString& assetName)
{
    const QString base = archiveBaseName(assetName);
    if (!m_archives.contains(base)) {
        // The suffix is tested in lower case, so ".ZIP" also gives a zip. Among tarballs,
        // ".tar.gz" selects gzip and other names get xz.
        const QString lower = assetName.toLower();
        const QList<TarEntry> entries = applicationFolderEntries(m_bundleId, versionInName(base));
        m_archives.insert(base,
            lower.endsWith(QLatin1String(".zip"))
                ? writeZip(entries)
                : writeTarball(entries,
                    lower.endsWith(QLatin1String(".tar.gz")) ? TarCompression::Gzip : TarCompression::Xz));
    }
    return m_archives.value(base);
}

QCoro::Task<DownloadResult> MockReleaseProvider::download(ReleaseAsset asset, QString destination,
    const URLRequestProxy*, qint64 expectedSize, DownloadingStateSink states)
{
    // Taken before the first await, because archiveFor reads and fills members of the provider.
    const QByteArray bytes = archiveFor(asset.name);
    // The sink is called once at the start and once at the end; in between, the steps only update
    // this shared object.
    auto progress = std::make_shared<DownloadProgress>();
    progress->total = bytes.size();
    if (states)
        states(DownloadingState::makeProgress(progress));
    // Nothing of the provider is read after an await: the updater may drop it while a step waits.
    const int steps = m_simulatedSteps;
    // Whole milliseconds only: 1500000 ns gives 1 ms, and less than 1000000 ns gives 0, where each
    // step still waits for a timer event.
    const auto delay = std::chrono::milliseconds(m_simulatedDelayNs / 1000000);
    for (int step = 1; step <= steps; ++step) {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(delay);
        co_await timer;
        // Multiplying before dividing makes the last step land on the total: 1000 bytes in 3 steps
        // give 333, 666 and 1000.
        progress->received = bytes.size() * step / steps;
    }
    if (bytes.size() != expectedSize)
        throw TransferError(
            QStringLiteral("The download ended after %1 of %2 bytes").arg(bytes.size()).arg(expectedSize));
    // O_EXCL makes the open fail if the destination already exists, so nothing is overwritten.
    // Mode 0600 limits the file to its owner, and O_CLOEXEC keeps the descriptor out of programs
    // started meanwhile.
    const int fd
        = ::open(QFile::encodeName(destination).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // A short write counts as a failure too; it is not resumed.
    if (fd < 0 || ::write(fd, bytes.constData(), size_t(bytes.size())) != bytes.size()) {
        if (fd >= 0)
            ::close(fd);
        throw TransferError(QStringLiteral("Cannot write the download"));
    }
    ::close(fd);
    // A plain file answer: no address of its own on the network, no status.
    const URLResponse response { QUrl::fromLocalFile(destination), 0, {} };
    if (states)
        states(DownloadingState::makeFinished(destination, response));
    co_return DownloadResult { destination, bytes.size(), security::sha256(bytes), response };
}

QCoro::Task<QByteArray> MockReleaseProvider::fetchAssetData(
    ReleaseAsset asset, const URLRequestProxy*, qint64 maxBytes)
{
    const QString name = asset.name;
    QByteArray bytes;
    if (name.endsWith(QLatin1String(".manifest.json"))
        || name.endsWith(QLatin1String(".manifest.json.sig"))) {
        // "app-1.2.0.manifest.json" and "app-1.2.0.manifest.json.sig" both give the base
        // "app-1.2.0", so both requests describe the same archive.
        const QString base = name.left(name.indexOf(QLatin1String(".manifest.json")));
        const QString archiveName = m_archiveNames.value(base, base + QStringLiteral(".tar.xz"));
        const QByteArray archive = archiveFor(archiveName);
        ReleaseManifest manifest;
        manifest.id = m_bundleId;
        manifest.version = versionInName(base);
        manifest.architecture = currentArchitecture();
        manifest.asset = archiveName;
        manifest.size = archive.size();
        manifest.sha256 = security::sha256(archive);
        bytes = manifest.encode();
        // The signature covers a manifest encoded anew for this request, not the one handed out
        // earlier. It verifies because equal fields encode to equal bytes; a time or random value
        // in the manifest would break that.
        if (name.endsWith(QLatin1String(".sig")))
            bytes = security::ed25519::sign(m_privateKey, bytes).toBase64();
    } else {
        QString hit;
        if (!name.isEmpty() && !name.contains(QLatin1Char('/'))) {
            // The top level first, then "Mocks", then anywhere below "Mocks" whatever the letter case.
            for (const QString& folder : { m_resourceRoot, m_resourceRoot + QStringLiteral("/Mocks") }) {
                if (QFileInfo(folder + QLatin1Char('/') + name).isFile()) {
                    hit = folder + QLatin1Char('/') + name;
                    break;
                }
            }
            // An exact hit above ends this loop before its first step. Otherwise the first file
            // whose name matches is taken.
            for (QDirIterator it(m_resourceRoot + QStringLiteral("/Mocks"),
                     QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                     QDirIterator::Subdirectories);
                 hit.isEmpty() && it.hasNext();) {
                const QString path = it.next();
                if (QFileInfo(path).fileName().compare(name, Qt::CaseInsensitive) == 0)
                    hit = path;
            }
        }
        if (hit.isEmpty())
            throw TollwickError(TollwickError::Kind::badInput);
        bytes = readFile(hit);
    }
    // The limit holds for generated and stored answers alike; exactly maxBytes still passes.
    if (bytes.size() > maxBytes)
        throw TransferError(QStringLiteral("The answer is larger than %1 bytes").arg(maxBytes));
    co_return bytes;
}

} // namespace velmora::tollwick
