/*
 * Drives the updater against a fake release server and an installation unpacked into a temporary
 * folder, from check and download through verification, staging and swap to relaunch and
 * scheduling. The fixture installs version 1.0.0, and makeUpdater joins it with the server's
 * address and key, a provider, and hooks that record launches and quits. A test adds releases,
 * runs a check, then looks at the state, debug lines, request counts and what is left in the
 * folder. A test that replaces m_server must do so before makeUpdater, which reads the address and
 * key from it.
 */
#include "Packages/Tollwick/ArchiveUnpacker.h"
#include "Packages/Tollwick/GithubReleaseProvider.h"
#include "Packages/Tollwick/ReleaseManifest.h"
#include "Packages/Tollwick/Tollwick.h"
#include "Packages/Tollwick/UpdaterLog.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Security/Crypto.h"
#include "tests/fakes/FakeReleaseServer.h"
#include "tests/support/AwaitTask.h"
#include "tests/support/TempHome.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::tollwick;
using test::FakeReleaseServer;
using Fault = FakeReleaseServer::Fault;

namespace {
const QString kBundleId = QStringLiteral("app.velmora.Velmora");

// Runs pending events between two looks at the condition, so timers and network replies go on
// being handled while the test waits; a plain sleep would hold them up. The condition is tested
// before the clock, so one that already holds succeeds even with a limit of zero.
bool waitUntil(const std::function<bool()>& condition, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Gives the trimmed standard output. A program that does not start, or prints nothing, gives an
// empty string, which the launcher in makeUpdater takes for a failed launch.
QString runProgram(const QString& program)
{
    QProcess process;
    process.start(program, {});
    process.waitForFinished(30 * 1000); // generous: a busy machine may take its time to start it
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// GoogleTest builds a new fixture for each test, so the folder, server and counters start afresh.
// Inside one test they carry over from case to case, and the loops below rely on that or replace
// the server themselves.
class UpdaterTest : public ::testing::Test {
protected:
    // Installs 1.0.0 by unpacking a tarball, as an update would arrive. The archive is removed
    // afterwards because tests compare the complete content of the folder with the single entry
    // Velmora.
    void SetUp() override
    {
        const QString archive = m_prefix.filePath("install.tar.xz");
        QFile file(archive);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(writeTarball(applicationFolderEntries(kBundleId, "1.0.0")));
        // Closing flushes the buffered bytes, so the unpacker finds the whole archive on disk.
        file.close();
        unpackArchive(archive, m_prefix.path());
        QFile::remove(archive);
    }

    QString installed() const { return m_prefix.filePath("Velmora"); }
    // Reads bundle.json anew at each call, so it tells what is installed at that moment. An
    // unreadable bundle gives an empty string, which matches no expected version.
    QString installedVersion() const
    {
        const auto info = BundleInfo::read(installed());
        return info ? info->version : QString();
    }
    // Rewrites the installed bundle.json as if its release had been verified with `key` (an empty key:
    // as if it had been built from a tree).
    void recordInstalledKey(const QByteArray& key) const
    {
        auto info = BundleInfo::read(installed());
        // A failed ASSERT returns from this helper only; the test that called it goes on.
        ASSERT_TRUE(info);
        // Changes this one field and leaves the others as read, so what a test wrote into
        // bundle.json before makeUpdater survives.
        info->signedBy = key.isEmpty() ? QString() : keyIdentity(key);
        QFile file(installed() + "/bundle.json");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(info->encode());
    }
    QStringList prefixEntries() const
    {
        // Hidden entries are asked for because staging folders and the journal begin with a dot;
        // without the flag, leftovers would go unseen.
        return QDir(m_prefix.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // With useServerKey the server's key is both recorded in the installation and trusted, beside
    // the given keys. Without it bundle.json stays as the test left it and only the given keys are
    // trusted. The adjust hook edits the environment, and wrap may put another provider around the
    // GitHub one.
    std::unique_ptr<Tollwick> makeUpdater(QList<QByteArray> keys = {}, bool useServerKey = true,
        std::function<void(Tollwick::Environment&)> adjust = {},
        std::function<std::unique_ptr<ReleaseProvider>(std::unique_ptr<GithubReleaseProvider>)> wrap = {})
    {
        Tollwick::Environment environment;
        // The installation came from a release that the server's key signed.
        if (useServerKey)
            recordInstalledKey(m_server->publicKey());
        // Comes after the key is recorded, so bundle.json already has its final content when the
        // installation object is made.
        environment.installation = Installation::at(installed(), kBundleId);
        environment.trustedKeys = keys;
        if (useServerKey)
            environment.trustedKeys.append(m_server->publicKey());
        environment.bundleId = kBundleId;
        environment.buildVersion = QStringLiteral("0.1.0");
        // Runs after the fields above are set, so a test can override any of them.
        if (adjust)
            adjust(environment);
        auto github = std::make_unique<GithubReleaseProvider>(m_server->apiBase());
        // Keeps a stalled transfer far shorter than the 20 seconds that the tests wait for a
        // check.
        github->setTimeoutMs(1500);
        std::unique_ptr<ReleaseProvider> provider;
        if (wrap)
            provider = wrap(std::move(github));
        else
            provider = std::move(github);
        // The interval of 86400 seconds is one day, and the scheduling test counts on it.
        auto updater = std::make_unique<Tollwick>(QString::fromLatin1(FakeReleaseServer::kOwner),
            QString::fromLatin1(FakeReleaseServer::kRepo), QString::fromLatin1(FakeReleaseServer::kPrefix),
            std::chrono::seconds(86400), std::make_shared<URLRequestProxy>(), std::move(provider),
            environment);
        updater->setEnableDebugInfo(true);
        // Starts the installed program for real and takes printed output as proof that it ran. The
        // hook holds this fixture; an updater local to a test body is destroyed before the
        // fixture, so the pointer stays good.
        updater->launcher = [this](const QString& program, const QString&) {
            m_launched << program;
            m_launchedOutput = runProgram(program);
            return !m_launchedOutput.isEmpty();
        };
        // Only counts, since a real quit would end the test run.
        updater->quitApplication = [this] { ++m_quits; };
        return updater;
    }

    // Gives the error of a check as a value, or null when the check succeeded, so a test can go on
    // to look at the state and the folder after a failure.
    std::exception_ptr checkFails(Tollwick& updater)
    {
        try {
            test::awaitTask(updater.check(), std::chrono::seconds(20));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    test::TempHome m_home;
    QTemporaryDir m_prefix;
    // Held by pointer so that a case can put a fresh server in its place. An updater made earlier
    // keeps the address and key of the old one.
    std::unique_ptr<FakeReleaseServer> m_server = std::make_unique<FakeReleaseServer>();
    // The launcher adds each program path here, and keeps only the latest output in the next
    // field.
    QStringList m_launched;
    QString m_launchedOutput;
    int m_quits = 0;
};

// The code-hosting source as it is; the providers below change one step of it.
class ForwardingProvider : public ReleaseProvider {
public:
    // Takes the inner provider over, so it lives exactly as long as the wrapper.
    explicit ForwardingProvider(std::unique_ptr<GithubReleaseProvider> inner)
        : m_inner(std::move(inner))
    {
    }
    // Not a coroutine itself: it hands back the inner provider's task, so awaiting it awaits the
    // real fetch with no frame in between.
    QCoro::Task<QList<Release>> fetchReleases(
        QString owner, QString repo, const URLRequestProxy* proxy) override
    {
        return m_inner->fetchReleases(owner, repo, proxy);
    }
    QCoro::Task<DownloadResult> download(ReleaseAsset asset, QString destination,
        const URLRequestProxy* proxy, qint64 expectedSize, DownloadingStateSink states) override
    {
        return m_inner->download(asset, destination, proxy, expectedSize, std::move(states));
    }
    QCoro::Task<QByteArray> fetchAssetData(
        ReleaseAsset asset, const URLRequestProxy* proxy, qint64 maxBytes) override
    {
        return m_inner->fetchAssetData(asset, proxy, maxBytes);
    }
    // Has to be passed on, because the transfers run in the inner provider and would otherwise
    // carry on after a cancel.
    void cancel() override { m_inner->cancel(); }

protected:
    // Open to subclasses because LosingProvider calls it directly instead of going through the
    // base class.
    std::unique_ptr<GithubReleaseProvider> m_inner;
};

// The code-hosting source, on a system that loses the downloaded file before the updater reads it.
class LosingProvider : public ForwardingProvider {
public:
    using ForwardingProvider::ForwardingProvider;
    // The file is gone by the time the download ends, and no report says where it was.
    QCoro::Task<DownloadResult> download(ReleaseAsset asset, QString destination,
        const URLRequestProxy* proxy, qint64 expectedSize, DownloadingStateSink states) override
    {
        // This lambda is a coroutine called on the spot, and it captures nothing on purpose. Its
        // parameters are copied into the coroutine frame, while captures would belong to the
        // temporary lambda and be gone once this statement ends. The inner provider and the proxy
        // are plain pointers and must outlive the task.
        return [](GithubReleaseProvider* inner, ReleaseAsset asset, QString destination,
                   const URLRequestProxy* proxy, qint64 expectedSize,
                   DownloadingStateSink states) -> QCoro::Task<DownloadResult> {
            // Lets progress through and swallows the other kinds of report. The sink is captured
            // by copy, so it lasts as long as the filter that uses it.
            DownloadingStateSink progressOnly = [states](const DownloadingState& state) {
                if (state.kind == DownloadingState::Kind::progress)
                    states(state);
            };
            auto downloading = inner->download(asset, destination, proxy, expectedSize, progressOnly);
            DownloadResult result = co_await std::move(downloading);
            // Reached only after the download has succeeded; a failed one throws at the await. The
            // result still names the path, which no longer exists.
            QFile::remove(result.path);
            co_return result;
        }(m_inner.get(), asset, destination, proxy, expectedSize, std::move(states));
    }
};

// The code-hosting source, with something the user does while a download starts.
class DownloadHookProvider : public ForwardingProvider {
public:
    DownloadHookProvider(std::unique_ptr<GithubReleaseProvider> inner, std::function<void()> onDownload)
        : ForwardingProvider(std::move(inner))
        , m_onDownload(std::move(onDownload))
    {
    }
    QCoro::Task<DownloadResult> download(ReleaseAsset asset, QString destination,
        const URLRequestProxy* proxy, qint64 expectedSize, DownloadingStateSink states) override
    {
        // The member is emptied before the hook runs, so a second download does not call it again,
        // not even one that the hook itself sets off.
        if (m_onDownload)
            std::exchange(m_onDownload, nullptr)();
        // Comes after the hook, so the user's action falls between the choice of the release and
        // the start of its transfer.
        return ForwardingProvider::download(asset, destination, proxy, expectedSize, std::move(states));
    }

private:
    std::function<void()> m_onDownload; // once, at the first download
};

// Global because a Qt message handler is a plain function and cannot capture a test's variables. A
// test that uses it must clear it first.
QStringList g_logLines;
void captureLog(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    // Messages of other categories are dropped while this handler is installed. A null category
    // makes an empty QByteArray, which does not match.
    if (QByteArray(context.category) == "com.quenrith.tollwick.main")
        g_logLines << message;
}

// An exception pointer can be examined only by throwing it again. The result is a copy of the
// error when it is an E or derived from one, and empty for another type or a null pointer. The
// null test is needed, since rethrowing a null pointer is undefined.
template <typename E> std::optional<E> as(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const E& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}
} // namespace

TEST_F(UpdaterTest, ChecksDownloadsVerifiesAndInstallsTheNewVersion)
{
    // Both versions are on offer while 1.0.0 is installed, so the list holds two entries but only
    // 1.1.0 counts as an update.
    m_server->addRelease("1.0.0");
    m_server->addRelease("1.1.0", false, "<!-- tollwick:lang=en -->Faster<!-- tollwick:end -->");
    auto updater = makeUpdater();
    test::awaitTask(updater->check(), std::chrono::seconds(20));

    ASSERT_EQ(updater->state().kind, UpdateState::Kind::downloaded);
    EXPECT_EQ(updater->releases().size(), 2);
    const DownloadedBundle bundle = *updater->downloadedAppBundle();
    EXPECT_EQ(bundle.version, QStringLiteral("1.1.0"));
    EXPECT_TRUE(bundle.identity.startsWith("ed25519:"));
    // A sibling folder normally shares the file system of the installation. The swap works by
    // moving folders, and a rename cannot cross from one file system to another.
    EXPECT_TRUE(bundle.staging.startsWith(m_prefix.path() + "/.velmora-update-"))
        << "staged beside the installation";
    // Qt's permission flags use one hexadecimal digit for each class of user, so 0x0077 covers
    // group and others; it is not an octal mode.
    EXPECT_EQ(QFile::permissions(bundle.staging) & 0x0077, 0) << "staging is private";
    EXPECT_FALSE(QFile::exists(bundle.staging + "/download")) << "the archive goes once unpacked";
    // The debug info is a list, so contains looks for a whole line and not for part of one. A
    // change of wording has to be made here too.
    EXPECT_TRUE(updater->debugInfo().contains("begin check for Velmora/VelmoraApp"));
    EXPECT_TRUE(
        updater->debugInfo().contains("viable release: 1.1.0 asset: Velmora-linux-x86_64-1.1.0.tar.xz"));
    EXPECT_EQ(installedVersion(), "1.0.0") << "nothing installed before asked";

    int installCount = 0;
    updater->onInstallSuccess = [&] { ++installCount; };
    // The swap, the launch and the callbacks are done when this returns: the counters are read
    // right after it, with no event loop in between.
    updater->installIfAvailable(
        nullptr, [](std::exception_ptr e) { ADD_FAILURE() << describeError(e).toStdString(); });
    EXPECT_EQ(installCount, 1);
    EXPECT_EQ(installedVersion(), "1.1.0");
    EXPECT_EQ(Installation::at(installed(), kBundleId).releaseIdentity(), keyIdentity(m_server->publicKey()))
        << "the new installation records the key that verified it";
    // The program is started from the installed path, not the staged one, so its output shows that
    // the new version took the old one's place.
    EXPECT_EQ(m_launched, QStringList { installed() + "/bin/velmora" });
    EXPECT_EQ(m_launchedOutput, "velmora 1.1.0");
    EXPECT_EQ(m_quits, 1);
    EXPECT_EQ(prefixEntries(), QStringList { "Velmora" })
        << "the old version and the staging folder are gone";
}

TEST_F(UpdaterTest, EveryFaultOfTheReleaseFailsTheCheckAndLeavesNothingBehind)
{
    struct Case {
        const char* name;
        Fault fault;
        std::function<bool(const std::exception_ptr&)> expected;
    };
    // Makes a matcher for one kind. The inner lambda copies the kind, because the outer one's
    // parameter is gone when the matcher is called.
    auto updaterError = [](UpdaterError::Kind kind) {
        return [kind](const std::exception_ptr& e) {
            return as<UpdaterError>(e) && as<UpdaterError>(e)->kind() == kind;
        };
    };
    // A transfer that failed, time-outs included, is never taken for a cancellation.
    auto transferError
        = [](const std::exception_ptr& e) { return as<TransferError>(e).has_value() && !isCancelled(e); };
    // The rows follow a release through its stages: the HTTP answer, the transfer, then the
    // verification. The last one shows that a valid signature is not enough, as the manifest must
    // also agree with the release on offer.
    const Case cases[] = {
        { "404 page", Fault::NotFoundPage,
            [](const std::exception_ptr& e) {
                return as<HttpStatusError>(e) && as<HttpStatusError>(e)->status() == 404;
            } },
        { "short body", Fault::ShortBody, transferError },
        { "stall", Fault::Stall, transferError },
        { "longer body", Fault::LongerBody, transferError },
        { "wrong hash", Fault::WrongHash, updaterError(UpdaterError::Kind::checksumMismatch) },
        { "wrong signature", Fault::WrongSignature, updaterError(UpdaterError::Kind::codeSigningIdentity) },
        { "older version validly signed", Fault::OlderVersion,
            updaterError(UpdaterError::Kind::manifestMismatch) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comes before makeUpdater, so the new updater gets this server's address and key. The
        // previous case's updater was local to the loop body and is already gone.
        m_server = std::make_unique<FakeReleaseServer>();
        m_server->addRelease("1.1.0", false, {}, c.fault);
        auto updater = makeUpdater();
        const auto error = checkFails(*updater);
        ASSERT_TRUE(error);
        EXPECT_TRUE(c.expected(error)) << describeError(error).toStdString();
        EXPECT_NE(updater->state().kind, UpdateState::Kind::downloaded);
        // The failed check still leaves the release known, so the state is neither empty nor
        // downloaded.
        EXPECT_NE(updater->state().kind, UpdateState::Kind::none);
        EXPECT_FALSE(updater->downloadedAppBundle());
        EXPECT_EQ(prefixEntries(), QStringList { "Velmora" }) << "the staging folder is removed";
        EXPECT_EQ(installedVersion(), "1.0.0");
    }
}

TEST_F(UpdaterTest, AZipReleaseIsRefusedOrInstalledExactlyAsATarballIs)
{
    using Type = TarEntry::Type;
    using Packing = FakeReleaseServer::Packing;
    struct Case {
        const char* name;
        QList<TarEntry> extra;
    };
    // Each row adds entries to an otherwise complete application folder. In the chain,
    // Velmora/a/self leads back to Velmora. From Velmora/lib, the path ../a/self/a/../../planted
    // therefore goes to Velmora/a, Velmora, Velmora/a, Velmora, and then out to planted beside it.
    // Read as plain text the same path ends at Velmora/a/planted, inside the folder, so links have
    // to be followed to see where it leads.
    const Case hostile[] = {
        { "write through a link out of the folder",
            { { "Velmora/out", Type::Symlink, {}, "../../outside" },
                { "Velmora/out/planted", Type::File, "x" } } },
        { "links that chain out",
            { { "Velmora/a/", Type::Directory }, { "Velmora/a/self", Type::Symlink, {}, ".." },
                { "Velmora/lib/", Type::Directory },
                { "Velmora/lib/libprobe.so", Type::Symlink, {}, "../a/self/a/../../planted" } } },
        { "dot-dot", { { "Velmora/../planted", Type::File, "x" } } },
        { "absolute path", { { "/tmp/velmora-zip-escaped", Type::File, "x" } } },
        { "setuid", { { "Velmora/bin/su", Type::File, "x", {}, 04755 } } },
    };
    // Both formats go through the same rows and must give the same verdict, so a rule added for
    // one has to hold for the other.
    for (const Packing packing : { Packing::TarXz, Packing::Zip }) {
        for (const Case& c : hostile) {
            SCOPED_TRACE(std::string(packing == Packing::Zip ? "zip: " : "tar: ") + c.name);
            m_server = std::make_unique<FakeReleaseServer>();
            m_server->setPacking(packing);
            // Without a fault the hash and signature are right, so the check gets past
            // verification and the refusal comes from the unpacking step.
            m_server->addRelease(
                "1.1.0", false, {}, Fault::None, applicationFolderEntries(kBundleId, "1.1.0", true, c.extra));
            auto updater = makeUpdater();
            const auto error = checkFails(*updater);
            ASSERT_TRUE(as<UpdaterError>(error)) << describeError(error).toStdString();
            EXPECT_EQ(as<UpdaterError>(error)->kind(), UpdaterError::Kind::unzipFailed);
            EXPECT_TRUE(updater->debugInfo().contains("unzip failed"));
            EXPECT_EQ(prefixEntries(), QStringList { "Velmora" }) << "the staging folder is removed";
            // Looks at the absolute path itself, because a file written there would not show among
            // the entries of the temporary folder.
            EXPECT_FALSE(QFileInfo::exists("/tmp/velmora-zip-escaped"));
            EXPECT_EQ(installedVersion(), "1.0.0");
        }
    }

    // The same release road for both: chosen, downloaded, verified, unpacked and installed.
    const std::pair<Packing, QString> good[] = { { Packing::TarXz, "1.1.0" }, { Packing::Zip, "1.2.0" } };
    // The versions rise because the installation is not reset: the first round leaves 1.1.0
    // installed, and the second has to offer something newer.
    for (const auto& [packing, version] : good) {
        SCOPED_TRACE(version.toStdString());
        m_server = std::make_unique<FakeReleaseServer>();
        m_server->setPacking(packing);
        m_server->addRelease(version);
        auto updater = makeUpdater();
        test::awaitTask(updater->check(), std::chrono::seconds(20));
        ASSERT_EQ(updater->state().kind, UpdateState::Kind::downloaded);
        EXPECT_EQ(updater->state().asset()->name, m_server->assetName(version));
        updater->installIfAvailable(
            nullptr, [](std::exception_ptr e) { ADD_FAILURE() << describeError(e).toStdString(); });
        EXPECT_EQ(installedVersion(), version);
        EXPECT_EQ(m_launchedOutput, "velmora " + version);
        EXPECT_EQ(prefixEntries(), QStringList { "Velmora" });
    }
}

TEST_F(UpdaterTest, TheDownloadStepLogsEachStepAndTracesTheSigningComparison)
{
    m_server->addRelease("1.1.0");
    // The message handler and the log switch are shared by the whole process, so both are put back
    // before the first ASSERT can leave the test.
    const auto previous = qInstallMessageHandler(captureLog);
    g_logLines.clear();
    TollwickLog::setEnabled(true);
    auto updater = makeUpdater();
    test::awaitTask(updater->check(), std::chrono::seconds(20));
    TollwickLog::setEnabled(false);
    qInstallMessageHandler(previous);

    ASSERT_EQ(updater->state().kind, UpdateState::Kind::downloaded);
    const DownloadedBundle bundle = *updater->downloadedAppBundle();
    // The archive is already deleted at this point; the path serves only to build the expected
    // lines.
    const QString archive = QUrl::fromLocalFile(bundle.staging + "/download").toString();
    const QString prefix = QStringLiteral("Tollwick.update(with:belongs:):  notice: Tollwick ");
    for (const QString& line : { prefix + "downloaded: " + archive,
             prefix + "unziped " + QUrl::fromLocalFile(bundle.folder).toString(),
             prefix + "validated " + archive })
        EXPECT_TRUE(g_logLines.contains(line)) << line.toStdString() << "\n"
                                               << g_logLines.join('\n').toStdString();
    // Identities are printed as optionals: Optional("...") around the key's text form, or nil
    // where there is none.
    const QString identity = "Optional(\"" + keyIdentity(m_server->publicKey()) + "\")";
    EXPECT_TRUE(updater->debugInfo().contains(
        "compairing current: " + identity + " downloaded: " + identity + " equals? true"));
    for (const QString& line : g_logLines)
        EXPECT_FALSE(line.startsWith("Release.")) << "every line is the updater's: " << line.toStdString();

    struct Case {
        const char* name;
        Fault fault;
        // When this is empty, makeUpdater uses the GitHub provider without a wrapper.
        std::function<std::unique_ptr<ReleaseProvider>(std::unique_ptr<GithubReleaseProvider>)> wrap;
        UpdaterError::Kind kind;
        QString line;
    };
    // The first row fails at the signature and the second after a transfer that went well, when
    // the file has vanished. Both must end in an UpdaterError and a matching debug line.
    const Case failures[] = {
        { "another key signed it", Fault::WrongSignature, {}, UpdaterError::Kind::codeSigningIdentity,
            "codesign mismatch" },
        { "the downloaded file is gone", Fault::None,
            [](std::unique_ptr<GithubReleaseProvider> inner) {
                return std::make_unique<LosingProvider>(std::move(inner));
            },
            UpdaterError::Kind::downloadFailed, "download failed: destination missing" },
    };
    // The first check's download stays staged while its updater lives.
    const QStringList staged = prefixEntries();
    // The first updater lives on through this loop, so its staging folder belongs to the expected
    // entries. Comparing with that list shows that each failure removed its own folder and left
    // the other alone.
    for (const Case& c : failures) {
        SCOPED_TRACE(c.name);
        m_server = std::make_unique<FakeReleaseServer>();
        m_server->addRelease("1.1.0", false, {}, c.fault);
        auto failing = makeUpdater({}, true, {}, c.wrap);
        const auto error = checkFails(*failing);
        ASSERT_TRUE(as<UpdaterError>(error)) << describeError(error).toStdString();
        EXPECT_EQ(as<UpdaterError>(error)->kind(), c.kind);
        EXPECT_TRUE(failing->debugInfo().contains(c.line)) << failing->debugInfo().join('\n').toStdString();
        EXPECT_EQ(prefixEntries(), staged) << "the failed download's staging folder is removed";
    }
    // A signature that matches no trusted key gives the download no identity at all, so the right
    // side of the comparison prints nil.
    m_server = std::make_unique<FakeReleaseServer>();
    m_server->addRelease("1.1.0", false, {}, Fault::WrongSignature);
    auto refused = makeUpdater();
    checkFails(*refused);
    EXPECT_TRUE(refused->debugInfo().contains("compairing current: Optional(\""
        + keyIdentity(m_server->publicKey()) + "\") downloaded: nil equals? false"));
}

TEST_F(UpdaterTest, AnUpdateMustBeSignedWithTheKeyThatVerifiedTheInstalledRelease)
{
    // Only the public half is kept. Nothing is signed with this key; it serves as a trusted key
    // that differs from the server's.
    const QByteArray otherKey = security::ed25519::generateKeyPair().publicKey;
    const QString server = keyIdentity(m_server->publicKey());
    struct Case {
        const char* name;
        QByteArray installedKey; // empty: the installation records none
        bool accepted;
        QString line;
    };
    // The accepted row has to come first. The release is added once for all rows, so its request
    // count runs on: it becomes 1 in the first row and must still be 1 after the two refusals.
    const Case cases[] = {
        { "the same key", m_server->publicKey(), true,
            "compairing current: Optional(\"" + server + "\") downloaded: Optional(\"" + server
                + "\") equals? true" },
        { "another of the trusted keys", otherKey, false,
            "compairing current: Optional(\"" + keyIdentity(otherKey) + "\") downloaded: Optional(\"" + server
                + "\") equals? false" },
        { "no key: built from a tree", {}, false,
            "compairing current: nil downloaded: Optional(\"" + server + "\") equals? false" },
    };
    m_server->addRelease("1.1.0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // makeUpdater is called with useServerKey off, so it leaves this record alone.
        recordInstalledKey(c.installedKey);
        // Both keys are trusted: either may sign a release, but an update keeps to the installed one's.
        auto updater = makeUpdater({ otherKey, m_server->publicKey() }, false);
        const auto error = checkFails(*updater);
        EXPECT_TRUE(updater->debugInfo().contains(c.line)) << updater->debugInfo().join('\n').toStdString();
        if (c.accepted) {
            EXPECT_FALSE(error) << describeError(error).toStdString();
            EXPECT_EQ(updater->state().kind, UpdateState::Kind::downloaded);
            continue;
        }
        ASSERT_TRUE(as<UpdaterError>(error)) << describeError(error).toStdString();
        EXPECT_EQ(as<UpdaterError>(error)->kind(), UpdaterError::Kind::codeSigningIdentity);
        EXPECT_TRUE(updater->debugInfo().contains("codesign mismatch"));
        // The line about a missing key must appear exactly when no key was recorded, so it is
        // expected in the third row and must be absent in the second. The lines are joined because
        // only part of one is searched for.
        EXPECT_EQ(c.installedKey.isEmpty(),
            updater->debugInfo().join('\n').contains("the running program records no release key"));
        EXPECT_EQ(m_server->tarballRequests("1.1.0"), 1) << "only the accepted case downloads";
    }
}

TEST_F(UpdaterTest, BetaUpdatesSwitchedOffDuringTheDownloadOfferTheStableReleaseInstead)
{
    m_server->addRelease("1.1.0");
    m_server->addRelease("1.2.0-beta.1", true);
    // The updater does not exist yet when the wrapper is built, so the hook refers to this
    // variable. It is filled in after makeUpdater returns and before the check starts the download
    // that triggers the hook.
    Tollwick* running = nullptr;
    auto updater = makeUpdater({}, true, {}, [&](std::unique_ptr<GithubReleaseProvider> inner) {
        return std::make_unique<DownloadHookProvider>(
            std::move(inner), [&] { running->setAllowPrereleases(false); });
    });
    running = updater.get();
    // Starts with prereleases allowed, so 1.2.0-beta.1 is chosen first. The hook switches them off
    // as its download begins, and the same check then goes on to 1.1.0 without a second call.
    updater->setAllowPrereleases(true);
    test::awaitTask(updater->check(), std::chrono::seconds(20));

    ASSERT_EQ(updater->state().kind, UpdateState::Kind::downloaded)
        << describeError(updater->lastError()).toStdString();
    EXPECT_EQ(updater->state().releaseValue.tag_name.text(), "1.1.0");
    EXPECT_EQ(updater->downloadedAppBundle()->version, "1.1.0");
    EXPECT_EQ(m_server->tarballRequests("1.2.0-beta.1"), 1) << "the prerelease was fetched, then dropped";
    EXPECT_TRUE(
        updater->debugInfo().contains("prerelease setting changed during the download; dropped 1.2.0-beta.1"))
        << updater->debugInfo().join('\n').toStdString();
    EXPECT_EQ(prefixEntries().size(), 2) << "the installation and one staged download, not two";
}

TEST_F(UpdaterTest, ARunningProgramWithoutItsExecutableChecksNothing)
{
    m_server->addRelease("1.1.0");
    // The path is cleared in the environment alone; the files of the installation stay complete.
    auto updater = makeUpdater(
        {}, true, [](Tollwick::Environment& environment) { environment.executablePath.clear(); });
    const auto error = checkFails(*updater);
    ASSERT_TRUE(as<UpdaterError>(error));
    EXPECT_EQ(as<UpdaterError>(error)->kind(), UpdaterError::Kind::bundleExecutableURL);
    // The whole list is compared, so the check must stop right after its opening line, before a
    // release list is fetched.
    EXPECT_EQ(updater->debugInfo(), QStringList { "begin check for Velmora/VelmoraApp" });
    EXPECT_TRUE(updater->releases().isEmpty());
}

TEST_F(UpdaterTest, ABuildWithoutTrustedKeysRefusesEveryRelease)
{
    m_server->addRelease("1.1.0");
    // No keys are given and the server's is left out, so the list of trusted keys is empty.
    auto updater = makeUpdater({}, false);
    const auto error = checkFails(*updater);
    ASSERT_TRUE(as<UpdaterError>(error));
    EXPECT_EQ(as<UpdaterError>(error)->kind(), UpdaterError::Kind::codeSigningIdentity);
    EXPECT_EQ(m_server->tarballRequests("1.1.0"), 0) << "nothing is downloaded that is not verified";
}

TEST_F(UpdaterTest, UpToDateAndFailedChecksLandInLastError)
{
    m_server->addRelease("1.0.0");
    auto updater = makeUpdater();
    std::exception_ptr failed;
    // Being up to date arrives as a failure of the cancelled kind, since 1.0.0 is both offered and
    // installed. The wait ends only when the failure callback has run; a success would let it time
    // out.
    updater->check(nullptr, [&](std::exception_ptr e) { failed = e; });
    ASSERT_TRUE(waitUntil([&] { return failed != nullptr; }, 10000));
    EXPECT_TRUE(isCancelled(failed));
    EXPECT_EQ(updater->lastErrorText(), QStringLiteral("The asynchronous sequence was cancelled"));
    EXPECT_EQ(updater->releases().size(), 1);
    EXPECT_EQ(updater->state().kind, UpdateState::Kind::none);
    EXPECT_TRUE(updater->debugInfo().contains("check failed: The asynchronous sequence was cancelled"));

    m_server->setReleasesStatus(403);
    // Cleared before the second check, or the wait below would end at once on the first error.
    failed = nullptr;
    updater->check(nullptr, [&](std::exception_ptr e) { failed = e; });
    ASSERT_TRUE(waitUntil([&] { return failed != nullptr; }, 10000));
    ASSERT_TRUE(as<HttpStatusError>(failed));
    EXPECT_EQ(updater->releases().size(), 1) << "a failed fetch keeps the last list";
}

TEST_F(UpdaterTest, ChecksAreSerialisedAndADownloadedReleaseIsNotFetchedAgain)
{
    m_server->addRelease("1.1.0");
    auto updater = makeUpdater();
    int done = 0;
    // Both calls are made before the test runs the event loop again, so the second is waiting
    // while the first is under way. One download has to serve both, and the later third check
    // finds the staged version and fetches nothing.
    updater->check([&] { ++done; }, nullptr);
    updater->check([&] { ++done; }, nullptr);
    ASSERT_TRUE(waitUntil([&] { return done == 2; }, 20000));
    EXPECT_EQ(m_server->tarballRequests("1.1.0"), 1);
    test::awaitTask(updater->check(), std::chrono::seconds(20));
    EXPECT_EQ(m_server->tarballRequests("1.1.0"), 1);
    EXPECT_EQ(updater->state().kind, UpdateState::Kind::downloaded);
    EXPECT_EQ(prefixEntries().size(), 2) << "one staging folder, not one per check";
}

TEST_F(UpdaterTest, DestroyingTheUpdaterFailsEveryWaitingCallerBeforeItIsGone)
{
    m_server->addRelease("1.1.0", false, {}, Fault::Stall);
    // No wrapper is given, so the provider is the GitHub one itself and the cast below holds. The
    // long time-out exceeds the 20 seconds allowed for the request to arrive, so the stall cannot
    // end as a time-out first.
    auto updater = makeUpdater();
    // The stalled download must still be running when the updater goes.
    static_cast<GithubReleaseProvider&>(updater->provider()).setTimeoutMs(120 * 1000);
    std::vector<std::exception_ptr> failures;
    int successes = 0;
    // Two callers are waiting at once; the destruction has to answer both, not just the one whose
    // check is running.
    for (int i = 0; i < 2; ++i)
        updater->check([&] { ++successes; }, [&](std::exception_ptr e) { failures.push_back(e); });
    // Kept outside the coroutine, so the test can read the result after the coroutine has
    // finished.
    struct Outcome {
        bool ended = false;
        std::exception_ptr error;
    } awaited;
    // Takes pointers as parameters and captures nothing, because the lambda is a temporary and its
    // captures would be gone when the coroutine resumes.
    auto waiter = [](Tollwick* updater, Outcome* outcome) -> QCoro::Task<void> {
        try {
            auto checking = updater->check();
            co_await std::move(checking);
        } catch (...) {
            outcome->error = std::current_exception();
        }
        outcome->ended = true;
    }(updater.get(), &awaited);
    // The request must have reached the server first, so that the updater is destroyed in the
    // middle of a download.
    ASSERT_TRUE(waitUntil([&] { return m_server->tarballRequests("1.1.0") == 1; }, 20000));
    ASSERT_TRUE(updater->isChecking());

    updater.reset();
    // No events are run after the reset, so the callbacks must have been called during
    // destruction. The awaiting coroutine, too, must have ended by then.
    ASSERT_EQ(failures.size(), 2u) << "each caller's failure callback ran before the updater was gone";
    for (const auto& failure : failures)
        EXPECT_TRUE(isCancelled(failure)) << describeError(failure).toStdString();
    EXPECT_EQ(successes, 0);
    EXPECT_TRUE(awaited.ended);
    EXPECT_TRUE(isCancelled(awaited.error));
    EXPECT_EQ(prefixEntries(), QStringList { "Velmora" }) << "the aborted download's staging folder is gone";
}

TEST_F(UpdaterTest, AnInstallationManagedElsewhereShowsButNeverDownloads)
{
    QFile file(installed() + "/bundle.json");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The last field is false, which makes this an installation that the updater may not replace.
    // makeUpdater later reads the file again and changes only the key, so the value stays.
    file.write(BundleInfo { kBundleId, "1.0.0", "bin/velmora", false }.encode());
    file.close();
    m_server->addRelease("1.1.0");
    auto updater = makeUpdater();
    const auto error = checkFails(*updater);
    ASSERT_TRUE(as<UpdaterError>(error));
    EXPECT_EQ(as<UpdaterError>(error)->kind(), UpdaterError::Kind::managedElsewhere);
    // The check goes as far as finding the release and then stops, so the new version can still be
    // shown.
    EXPECT_EQ(updater->state().kind, UpdateState::Kind::newVersionDetected);
    EXPECT_EQ(m_server->tarballRequests("1.1.0"), 0);
}

TEST_F(UpdaterTest, AFailureAtAnyStepOfTheSwapKeepsTheOldVersionWholeAndRunnable)
{
    // Without the journal the two folders change places in one exchange. With it, the old one is
    // moved aside and the new one moved into place, so there are two moves that can fail.
    struct Case {
        const char* name;
        InstallStep step;
        bool journal;
    };
    const Case cases[] = {
        { "exchange", InstallStep::Exchange, false },
        { "move aside", InstallStep::MoveAside, true },
        { "move into place", InstallStep::MoveIntoPlace, true },
        { "launch after exchange", InstallStep::Launch, false },
        { "launch after journal swap", InstallStep::Launch, true },
    };
    // One check serves all cases: each failed attempt has to leave the staged version fit for the
    // next one.
    m_server->addRelease("1.1.0");
    auto updater = makeUpdater();
    test::awaitTask(updater->check(), std::chrono::seconds(20));
    const DownloadedBundle bundle = *updater->downloadedAppBundle();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        updater->swapOptions.forceJournal = c.journal;
        // Called ahead of each step, so the throw stands for a failure before that step's own
        // work. For Launch the folders have already been swapped, and the swap has to be undone.
        updater->swapOptions.beforeStep = [&](InstallStep step) {
            if (step == c.step)
                throw std::runtime_error("injected");
        };
        int failures = 0;
        int resumed = 0;
        updater->onInstallFail = [&](std::exception_ptr) { ++failures; };
        updater->resumeAfterFailedRelaunch = [&] { ++resumed; };
        updater->installIfAvailable(nullptr, nullptr);
        EXPECT_EQ(failures, 1);
        // Resuming is asked for only when the launch failed; the other steps fail before the
        // program would be handed over.
        EXPECT_EQ(resumed, c.step == InstallStep::Launch ? 1 : 0);
        EXPECT_EQ(installedVersion(), "1.0.0");
        // Runs the old program as well as reading its version, since bundle.json alone would not
        // show that the rest came back.
        EXPECT_EQ(runProgram(installed() + "/bin/velmora"), "velmora 1.0.0");
        EXPECT_EQ(BundleInfo::read(bundle.folder)->version, "1.1.0") << "the new version stays ready";
        // The recovery at the next start acts on this file, so it may not outlast a swap that was
        // undone.
        EXPECT_FALSE(QFile::exists(m_prefix.filePath(".velmora-update-journal.json")));
        EXPECT_EQ(m_quits, 0);
    }
    // Removes the last case's hook, which would make the launch fail again.
    updater->swapOptions = {};
    updater->swapOptions.forceJournal = true;
    updater->installIfAvailable(nullptr, nullptr);
    EXPECT_EQ(installedVersion(), "1.1.0") << "the journal road installs too";
    EXPECT_EQ(prefixEntries(), QStringList { "Velmora" });
}

TEST_F(UpdaterTest, ACrashBetweenTheRenamesIsUndoneAtTheNextStart)
{
    // Builds by hand the state between the two moves: the journal is written, the old version lies
    // inside the staging folder, and nothing stands at the installed path.
    const Installation installation = Installation::at(installed(), kBundleId);
    const QString staging = installation.createStaging();
    const QString aside = staging + "/Velmora.old";
    QFile journal(installation.journalPath());
    ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
    journal.write(QStringLiteral("{\"installed\":\"%1\",\"aside\":\"%2\"}").arg(installed(), aside).toUtf8());
    // The journal is complete before the folder moves. In the other order, a crash in between
    // would leave no word of where the old version went.
    journal.close();
    ASSERT_TRUE(QDir().rename(installed(), aside));

    // The old version has to go back before staging folders are purged, because it lies inside one
    // of them.
    installation.recoverAndPurge();
    EXPECT_EQ(installedVersion(), "1.0.0");
    EXPECT_EQ(prefixEntries(), QStringList { "Velmora" });
}

TEST_F(UpdaterTest, ScheduledChecksFollowTheStoredTimeOfTheLastCheck)
{
    m_server->addRelease("1.0.0");
    auto updater = makeUpdater();
    auto& defaults = foundation::UserDefaults::standard();
    // No time of a last check is stored yet, so a check is due and the timer is set to a few
    // seconds, not to a day.
    updater->startScheduling();
    EXPECT_LE(updater->scheduleTimerForTesting().remainingTime(), 6000)
        << "a due check runs soon after start";

    // The last check was an hour ago, so 86400 - 3600 = 82800 seconds remain. The tolerance of 5
    // seconds allows for the time the test itself takes.
    defaults.set(Tollwick::kLastCheckKey, QDateTime::currentDateTimeUtc().addSecs(-3600));
    updater->startScheduling();
    EXPECT_NEAR(updater->scheduleTimerForTesting().remainingTime() / 1000.0, 86400 - 3600, 5);

    std::exception_ptr reported;
    updater->onDownloadFail = [&](std::exception_ptr e) { reported = e; };
    // Makes the timer fire at once in place of the long wait. The server offers nothing newer, so
    // the scheduled check reports a cancellation through onDownloadFail.
    updater->scheduleTimerForTesting().start(0);
    ASSERT_TRUE(waitUntil([&] { return reported != nullptr; }, 10000));
    EXPECT_TRUE(isCancelled(reported));
    // The scheduled check has stored its own time over the one from an hour ago, and the timer is
    // set again for a full day.
    EXPECT_LE(defaults.date(Tollwick::kLastCheckKey).secsTo(QDateTime::currentDateTimeUtc()), 5);
    EXPECT_NEAR(updater->scheduleTimerForTesting().remainingTime() / 1000.0, 86400, 5);
}

TEST_F(UpdaterTest, ChangelogFilesOfTheReleaseComeBeforeMarkedBlocks)
{
    m_server->addRelease("1.1.0", false, "<!-- tollwick:lang=en -->block<!-- tollwick:end -->");
    // The file name differs in case from the language tag asked for below and still has to match;
    // the text comes back trimmed.
    m_server->addChangelog("1.1.0", "changelog.EN-US.MD", "  from the file \n");
    auto updater = makeUpdater();
    test::awaitTask(updater->check(), std::chrono::seconds(20));
    Release release = updater->releases().first();
    updater->setPreferredChangelogLanguages({ "en-US" });
    EXPECT_EQ(test::awaitTask(updater->localizedChangelog(release)), "from the file");
    // Sends the last asset of this copy, the changelog, to a path that serves nothing. The
    // updater's own list is untouched. The expected fallback also shows that the text fetched a
    // moment ago is not reused.
    release.assets.last().browser_download_url = m_server->http().url("/missing");
    EXPECT_EQ(test::awaitTask(updater->localizedChangelog(release)), "block") << "a failed fetch falls back";
}

TEST_F(UpdaterTest, DebugLinesKeepTheLastThousand)
{
    auto updater = makeUpdater();
    for (int i = 0; i < Tollwick::kMaxDebugLines + 5; ++i)
        updater->trace({ "line", QString::number(i) });
    ASSERT_EQ(updater->debugInfo().size(), Tollwick::kMaxDebugLines);
    EXPECT_EQ(updater->debugInfo().first(), "line 5");
    EXPECT_EQ(updater->debugInfo().last(), QStringLiteral("line %1").arg(Tollwick::kMaxDebugLines + 4));
    // Once switched off, trace adds nothing, so the last line stays what it was.
    updater->setEnableDebugInfo(false);
    updater->trace({ "hidden" });
    EXPECT_NE(updater->debugInfo().last(), "hidden");
}
