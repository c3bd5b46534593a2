// The updater's road from request to verified, unpacked folder for a large release, timed against
// the same work done by standard tools: curl -o, sha256sum, tar -xJf. Prints the peak resident
// memory growth of the updater's download (it must stream, not gather) and, last, the time ratio.
#include "Packages/Tollwick/GithubReleaseProvider.h"
#include "Packages/Tollwick/Installation.h"
#include "Packages/Tollwick/ReleaseManifest.h"
#include "Packages/Tollwick/Tollwick.h"
#include "Platform/Security/Crypto.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <cstdio>
#include <random>

using namespace velmora;
using namespace velmora::tollwick;

namespace {
const QString kBundleId = QStringLiteral("app.velmora.Velmora");
const QString kPrefix = QStringLiteral("Velmora-linux-x86_64");

// Prints the reason and ends the whole program with status 1, from whatever depth it is called, so
// the steps below need not hand errors back to main.
[[noreturn]] void fail(const QString& why)
{
    std::fprintf(stderr, "bench-update: %s\n", qPrintable(why));
    std::exit(1);
}

// Returns the number of one line of /proc/self/status, or -1 when the file cannot be opened or no
// line starts with the field. The field must be passed with its colon, since exactly its length is
// cut off before the rest is trimmed and split: "VmRSS:    51200 kB" gives 51200.
qint64 statusKiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // Files under /proc report a size of zero, so the text is taken in one readAll() and split
    // here, not read in a loop that asks for the end.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toLongLong();
    return -1;
}

// Writing 5 to clear_refs sets the kernel's peak mark (VmHWM) back to the present resident size,
// so a later reading leaves out the peaks of building the release and of earlier rounds. If the
// file cannot be opened, the old mark stays.
void resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        fail(QStringLiteral("cannot write ") + path);
}

// Runs a tool to its end with no time limit and ends the bench if it cannot start, crashes or
// exits with anything but 0. Standard output is thrown away, while the tool's errors still reach
// the terminal. The xz options travel in XZ_OPT because tar starts xz itself.
void run(const QString& program, const QStringList& arguments, const QString& workingDirectory = {},
    const QString& xzOptions = {})
{
    QProcess process;
    process.setWorkingDirectory(workingDirectory);
    if (!xzOptions.isEmpty()) {
        // The process environment is replaced as a whole, so it has to begin as a copy of the
        // system's; otherwise PATH and the rest would be gone for the tool.
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XZ_OPT"), xzOptions);
        process.setProcessEnvironment(environment);
    }
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0)
        fail(program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(" failed"));
}

// A release of `megabytes` of incompressible payload, its manifest and signature, and the release
// list, laid out as the code-hosting API serves them.
QString makeRelease(const QString& work, int megabytes, const QByteArray& privateKey, quint16 port)
{
    const QString stage = work + QStringLiteral("/stage");
    // Must stay above the 1.0.0 that runUpdater installs, or the updater would have nothing newer
    // to fetch.
    const QString version = QStringLiteral("2.0.0");
    BundleInfo info { kBundleId, version, QStringLiteral("bin/velmora"), true };
    writeFile(stage + QStringLiteral("/Velmora/bundle.json"), info.encode());
    writeFile(stage + QStringLiteral("/Velmora/bin/velmora"), "#!/bin/sh\necho velmora\n");
    QFile::setPermissions(stage + QStringLiteral("/Velmora/bin/velmora"),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    {
        QDir().mkpath(stage + QStringLiteral("/Velmora/share"));
        // The enclosing block ends this file's life, which flushes and closes it before tar reads
        // the stage.
        QFile payload(stage + QStringLiteral("/Velmora/share/payload.bin"));
        if (!payload.open(QIODevice::WriteOnly))
            fail(QStringLiteral("cannot write the payload"));
        // The fixed seed yields the same payload on every run, so runs of one size work on the
        // same data.
        std::mt19937_64 random(42);
        QByteArray chunk(4 * 1024 * 1024, Qt::Uninitialized);
        // The size is rounded up to whole chunks of 4 MiB: 10 writes at 0, 4 and 8, which makes 12
        // MiB.
        for (int written = 0; written < megabytes; written += 4) {
            auto* words = reinterpret_cast<quint64*>(chunk.data());
            for (qsizetype i = 0; i < chunk.size() / 8; ++i)
                words[i] = random();
            payload.write(chunk);
        }
    }
    const QString name = kPrefix + QLatin1Char('-') + version + QStringLiteral(".tar.xz");
    const QString served = work + QStringLiteral("/srv");
    const QString tarball = served + QStringLiteral("/assets/") + name;
    QDir().mkpath(served + QStringLiteral("/assets"));
    // Packing from inside the stage makes the entries start with Velmora/. Preset 0 on every core
    // keeps the preparation short, and a stronger preset would gain little on random bytes.
    run(QStringLiteral("tar"),
        { QStringLiteral("-C"), stage, QStringLiteral("-cJf"), tarball, QStringLiteral("Velmora") }, {},
        QStringLiteral("-0 -T0"));
    QDir(stage).removeRecursively();

    QFile file(tarball);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("no tarball"));
    security::Sha256Hasher hasher;
    // Hashes in pieces of 4 MiB, so a large tarball is never held in memory whole.
    while (!file.atEnd())
        hasher.add(file.read(4 * 1024 * 1024));
    ReleaseManifest manifest { kBundleId, version, currentArchitecture(), name, file.size(),
        hasher.finish() };
    // The signature covers exactly these bytes, so one buffer is both written out and signed.
    const QByteArray manifestBytes = manifest.encode();
    writeFile(served + QStringLiteral("/assets/") + ReleaseManifest::manifestNameFor(name), manifestBytes);
    writeFile(served + QStringLiteral("/assets/") + ReleaseManifest::signatureNameFor(name),
        security::ed25519::sign(privateKey, manifestBytes).toBase64());

    // The asset URLs are absolute and carry the port, so main has to choose it before the release
    // is built, and the server must then listen on that same one.
    const QString base = QStringLiteral("http://127.0.0.1:%1/assets/").arg(port);
    QJsonArray assets;
    for (const QString& asset :
        { name, ReleaseManifest::manifestNameFor(name), ReleaseManifest::signatureNameFor(name) })
        assets.append(QJsonObject { { "name", asset }, { "browser_download_url", base + asset },
            { "content_type",
                asset == name ? QStringLiteral("application/x-xz") : QStringLiteral("application/json") } });
    const QJsonArray releases { QJsonObject { { "tag_name", version }, { "prerelease", false },
        { "body", "" }, { "name", version }, { "html_url", "https://example.invalid" },
        { "assets", assets } } };
    // The static file server answers the API's path with this plain file. Its owner and repository
    // parts must match the names given to the updater in runUpdater.
    writeFile(
        served + QStringLiteral("/repos/Velmora/VelmoraApp/releases"), QJsonDocument(releases).toJson());
    return tarball;
}

// Port 0 lets the system choose. The probe stops listening on return, which leaves the number for
// the python server to bind.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

struct Ours {
    qint64 ms;
    qint64 peakGrowthKiB;
};

// Lays down a fresh 1.0.0 installation, so that nothing an earlier round left under the prefix
// shortens this one, then times a check from the call to its callback.
Ours runUpdater(const QString& work, const QByteArray& publicKey, quint16 port)
{
    const QString prefix = work + QStringLiteral("/prefix");
    QDir(prefix).removeRecursively();
    // The installed bundle carries the identity of the key that signs the release, the same key
    // that trustedKeys holds below.
    writeFile(prefix + QStringLiteral("/Velmora/bundle.json"),
        BundleInfo {
            kBundleId, QStringLiteral("1.0.0"), QStringLiteral("bin/velmora"), true, keyIdentity(publicKey) }
            .encode());
    writeFile(prefix + QStringLiteral("/Velmora/bin/velmora"), "#!/bin/sh\n");
    QFile::setPermissions(prefix + QStringLiteral("/Velmora/bin/velmora"),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    Tollwick::Environment environment;
    environment.installation = Installation::at(prefix + QStringLiteral("/Velmora"), kBundleId);
    environment.trustedKeys = { publicKey };
    environment.bundleId = kBundleId;
    Tollwick updater(QStringLiteral("Velmora"), QStringLiteral("VelmoraApp"), kPrefix,
        std::chrono::seconds(86400), nullptr,
        std::make_unique<GithubReleaseProvider>(QStringLiteral("http://127.0.0.1:%1").arg(port)),
        environment);

    // Runs what the construction left in the event queue, so that it falls outside the measured
    // time and memory.
    QCoreApplication::processEvents();
    // The baseline is read just before the peak mark is reset. With 40960 KiB before and a peak of
    // 61440, the growth is 20480 KiB, printed as 20.0 MiB.
    const qint64 before = statusKiB("VmRSS:");
    resetPeak();
    QElapsedTimer timer;
    timer.start();
    QEventLoop loop;
    std::exception_ptr error;
    // Both callbacks refer to locals of this function, which stay alive because exec() returns
    // only after one of them quits the loop. They must come after check() has returned, as a
    // quit() before exec() has no effect.
    updater.check([&] { loop.quit(); },
        [&](std::exception_ptr e) {
            error = e;
            loop.quit();
        });
    loop.exec();
    const qint64 ms = timer.elapsed();
    const qint64 peak = statusKiB("VmHWM:");
    if (error)
        fail(QStringLiteral("the update failed: ") + describeError(error));
    // An end without an error is not enough: a check that found no update would otherwise count as
    // a very fast one.
    if (updater.state().kind != UpdateState::Kind::downloaded)
        fail(QStringLiteral("no verified folder"));
    return { ms, peak - before };
}

// The tools run one after another, and the time includes starting each process. With -f curl fails
// on an HTTP error, so an error page is never timed as a download.
qint64 runPeer(const QString& work, const QString& url)
{
    const QString out = work + QStringLiteral("/peer");
    QDir(out).removeRecursively();
    QDir().mkpath(out + QStringLiteral("/unpacked"));
    QElapsedTimer timer;
    timer.start();
    run(QStringLiteral("curl"),
        { QStringLiteral("-sSf"), QStringLiteral("-o"), out + QStringLiteral("/download"), url });
    run(QStringLiteral("sha256sum"), { out + QStringLiteral("/download") });
    run(QStringLiteral("tar"),
        { QStringLiteral("-xJf"), out + QStringLiteral("/download"), QStringLiteral("-C"),
            out + QStringLiteral("/unpacked") });
    return timer.elapsed();
}
} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QString work = QDir::currentPath() + QStringLiteral("/bench-update-work");
    int megabytes = 200;
    int rounds = 3;
    // Options come in pairs of name and value. An unknown pair is skipped, and so is a last name
    // without a value.
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--work"))
            work = args[i + 1];
        else if (args[i] == QLatin1String("--size-mb"))
            megabytes = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--rounds"))
            rounds = args[i + 1].toInt();
    }
    QDir().mkpath(work);
    const auto keys = security::ed25519::generateKeyPair();
    const quint16 port = freePort();
    std::printf("building a %d MB release...\n", megabytes);
    std::fflush(stdout);
    const QString tarball = makeRelease(work, megabytes, keys.privateKey, port);
    const qint64 tarballBytes = QFileInfo(tarball).size();

    QProcess server;
    server.setStandardOutputFile(QProcess::nullDevice());
    server.setStandardErrorFile(QProcess::nullDevice());
    server.start(QStringLiteral("python3"),
        { QStringLiteral("-m"), QStringLiteral("http.server"), QString::number(port),
            QStringLiteral("--bind"), QStringLiteral("127.0.0.1"), QStringLiteral("--directory"),
            work + QStringLiteral("/srv") });
    if (!server.waitForStarted())
        fail(QStringLiteral("cannot start the local release server (python3 -m http.server)"));
    // A started process is not yet a listening one, and an early curl would be refused. Up to 100
    // tries, each waiting at most 100 ms and then sleeping 50, give the server about 15 seconds.
    for (int attempt = 0; attempt < 100; ++attempt) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(100))
            break;
        QThread::msleep(50);
    }
    const QString url
        = QStringLiteral("http://127.0.0.1:%1/assets/%2").arg(port).arg(QFileInfo(tarball).fileName());

    qint64 bestOurs = std::numeric_limits<qint64>::max();
    qint64 bestPeer = std::numeric_limits<qint64>::max();
    qint64 peakGrowth = 0;
    for (int round = 0; round < rounds; ++round) {
        const qint64 peer = runPeer(work, url);
        const Ours ours = runUpdater(work, keys.publicKey, port);
        std::printf("round %d: updater %lld ms (peak RSS growth %.1f MiB), curl+sha256sum+tar %lld ms\n",
            round + 1, static_cast<long long>(ours.ms), ours.peakGrowthKiB / 1024.0,
            static_cast<long long>(peer));
        std::fflush(stdout);
        // Times keep their minimum, as other load on the machine can only add to them, while
        // memory keeps its maximum. Rounds of 900, 850 and 870 ms report 850.
        bestOurs = std::min(bestOurs, ours.ms);
        bestPeer = std::min(bestPeer, peer);
        peakGrowth = std::max(peakGrowth, ours.peakGrowthKiB);
    }
    server.terminate();
    server.waitForFinished(3000);

    std::printf("release-size-bytes: %lld\n", static_cast<long long>(tarballBytes));
    std::printf("update-time-ms: %lld\n", static_cast<long long>(bestOurs));
    std::printf("peer-time-ms: %lld\n", static_cast<long long>(bestPeer));
    std::printf("update-peak-rss-growth-mib: %.1f\n", peakGrowth / 1024.0);
    // Below 1 the updater is the faster side: 850 ms against 1000 gives 0.85.
    std::printf("update-time-ratio: %.2f\n", double(bestOurs) / double(bestPeer));
    return 0;
}
