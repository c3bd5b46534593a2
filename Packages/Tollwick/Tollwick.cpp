/*
 * Finds a newer release, downloads and verifies it, and swaps it in for the installed program.
 * check() starts a run or joins the one in progress; driveCheck carries it through runCheck and
 * update, and endRun then resumes everyone waiting. A finished download is kept in
 * m_downloadedAppBundle until install exchanges the folders and starts the new version. Long steps
 * hold a copy of m_alive, which the destructor sets to false, so they can tell that the updater is
 * gone without touching it. Scheduled checks take the same path, with the timer set again after
 * each check.
 */
#include "Packages/Tollwick/Tollwick.h"

#include "Packages/Tollwick/Changelog.h"
#include "Packages/Tollwick/ReleaseManifest.h"
#include "Packages/Tollwick/UpdaterLog.h"
#include "Platform/Foundation/FileSave.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/Worker.h"
#include "velmora/BuildSettings.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QPointer>
#include <QProcess>
#include <QStringDecoder>
#include <QUrl>

#include <coroutine>
#include <vector>

namespace velmora::tollwick {

namespace detail {
// One check and the callers waiting for it. Ending it resumes them at once, inside the call that
// ends it: a resume queued on the updater would be dropped if the updater went first, and the
// waiting coroutines would never end.
struct CheckRun {
    // Set before any waiter is resumed, so a caller that arrives late does not suspend on a run
    // that is over.
    bool ended = false;
    // Null means the check succeeded; otherwise each waiter gets this same exception.
    std::exception_ptr outcome;
    std::vector<std::coroutine_handle<>> waiting;
};
} // namespace detail

namespace {
// These are upper limits handed to fetchAssetData: 65536 bytes for a manifest, 4096 for a
// signature and 1048576 for a changelog.
constexpr qint64 kMaxManifestBytes = 64 * 1024;
constexpr qint64 kMaxSignatureBytes = 4 * 1024;
constexpr qint64 kMaxChangelogBytes = 1024 * 1024;
// A check that is due at start waits this long, so it does not compete with the start-up itself.
constexpr int kStartDelayMs = 5 * 1000;

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// An optional text as the diagnostics write it: Optional("text"), or nil.
QString optionalText(const std::optional<QString>& text)
{
    return text ? QStringLiteral("Optional(\"%1\")").arg(*text) : QStringLiteral("nil");
}

QString fileUrl(const QString& path)
{
    return QUrl::fromLocalFile(path).toString();
}

// Takes the run by value, so it stays alive even if a resumed waiter destroys the updater. The
// outcome is stored and the waiting list moved out before the first resume, because a waiter runs
// its own code in here and might otherwise change the list during the loop.
void endRun(std::shared_ptr<detail::CheckRun> run, std::exception_ptr outcome)
{
    run->ended = true;
    run->outcome = outcome;
    for (const std::coroutine_handle<> waiting : std::exchange(run->waiting, {}))
        waiting.resume();
}

// Lets a coroutine wait for a CheckRun. It shares ownership of the run and knows nothing of the
// updater, so it can finish after the updater is destroyed.
class RunEnded {
public:
    explicit RunEnded(std::shared_ptr<detail::CheckRun> run)
        : m_run(std::move(run))
    {
    }
    // A run that ended before the caller got here is not waited for; the coroutine goes straight
    // on to its outcome.
    bool await_ready() const noexcept { return m_run->ended; }
    void await_suspend(std::coroutine_handle<> waiting) { m_run->waiting.push_back(waiting); }
    void await_resume() const
    {
        if (m_run->outcome)
            std::rethrow_exception(m_run->outcome);
    }

private:
    std::shared_ptr<detail::CheckRun> m_run;
};

// For use after an await and before touching a member. The flag is shared, so it can still be read
// once the updater that owned it is destroyed.
void throwIfGone(const std::shared_ptr<bool>& alive)
{
    if (!*alive)
        throw TollwickError(TollwickError::Kind::cancelled);
}

// The executable a bundle names, only when it is a regular file inside the bundle's own folder.
QString executableInside(const QString& folder, const BundleInfo& info)
{
    // Canonical paths have symbolic links resolved, so a link inside the bundle that leads out of
    // it is caught. The slash added to root keeps /opt/app from matching /opt/app2/run. A path
    // that does not exist resolves to an empty text and is refused as well.
    const QString root = QFileInfo(folder).canonicalFilePath();
    const QFileInfo executable(folder + QLatin1Char('/') + info.executable);
    const QString resolved = executable.canonicalFilePath();
    if (root.isEmpty() || resolved.isEmpty() || !resolved.startsWith(root + QLatin1Char('/'))
        || !QFileInfo(resolved).isFile() || !QFileInfo(resolved).isExecutable())
        return {};
    return folder + QLatin1Char('/') + info.executable;
}
} // namespace

QString Tollwick::Environment::runningExecutablePath()
{
    // The kernel's link gives the real path whatever the working directory or the name the program
    // was started with.
    return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

Tollwick::Environment Tollwick::Environment::running()
{
    Environment environment;
    environment.bundleId = QString::fromUtf8(build::kBundleId);
    environment.buildVersion = QString::fromUtf8(build::kVersion);
    environment.trustedKeys = compiledInPublicKeys();
    environment.installation = Installation::locateRunning(environment.bundleId);
    return environment;
}

// The release prefix falls back to the repository name and reads m_repo, since repo has been moved
// from. Members are initialised in the order of their declaration, so m_repo must stay declared
// ahead of m_releasePrefix.
Tollwick::Tollwick(QString owner, QString repo, std::optional<QString> releasePrefix,
    std::chrono::seconds interval, std::shared_ptr<URLRequestProxy> proxy,
    std::unique_ptr<ReleaseProvider> provider, Environment environment, QObject* parent)
    : QObject(parent)
    , m_owner(std::move(owner))
    , m_repo(std::move(repo))
    , m_releasePrefix(releasePrefix.value_or(m_repo))
    , m_interval(interval)
    , m_proxy(std::move(proxy))
    , m_provider(std::move(provider))
    , m_environment(std::move(environment))
    , m_preferredChangelogLanguages(QLocale().uiLanguages())
{
    // Each firing starts one check, and recordCheck sets the timer again when that check ends, so
    // a slow check does not pile up others.
    m_scheduleTimer.setSingleShot(true);
    connect(&m_scheduleTimer, &QTimer::timeout, this, &Tollwick::runScheduledCheck);
    m_progressTimer.setInterval(500);
    // The new program is detached so that it goes on running after this one quits. Tests or
    // callers may put another function in its place.
    launcher = [](const QString& program, const QString& workingDirectory) {
        return QProcess::startDetached(program, {}, workingDirectory);
    };
    // Queued, so install returns and its success callbacks run before the event loop ends.
    quitApplication = [] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    };
}

// m_alive is cleared first because endRun and cancel below resume coroutines inside this
// destructor, and those must already see the updater as gone. m_check is emptied before its
// waiters run, so driveCheck later finds its run ended and leaves the members alone.
Tollwick::~Tollwick()
{
    *m_alive = false;
    m_scheduleTimer.stop();
    m_progressTimer.stop();
    // The waiters fail with the cancellation, not with whatever the aborted transfers report.
    if (auto run = std::exchange(m_check, nullptr))
        endRun(std::move(run), std::make_exception_ptr(TollwickError(TollwickError::Kind::cancelled)));
    // The aborted transfers end their coroutines inside this call; a step that cannot be aborted
    // (an unpack on a worker) ends later and finds the updater gone.
    m_provider->cancel();
}

void Tollwick::setDebugInfo(const QStringList& lines)
{
    // Keeps the newest lines: whatever exceeds the limit is cut from the front, as in trace.
    m_debugInfo = lines.mid(std::max<qsizetype>(0, lines.size() - kMaxDebugLines));
    Q_EMIT debugInfoChanged();
}

void Tollwick::setEnableDebugInfo(bool enabled)
{
    if (m_enableDebugInfo == enabled)
        return;
    m_enableDebugInfo = enabled;
    Q_EMIT enableDebugInfoChanged();
}

// The log gets every call as a quoted list, so the values a and b become ["a", "b"]. The debug
// list gets them joined by spaces, and only while debug info is enabled.
void Tollwick::trace(const QStringList& values)
{
    QStringList quoted;
    for (const QString& value : values)
        quoted << QLatin1Char('"') + value + QLatin1Char('"');
    TollwickLog::log(
        { QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']') }, "Tollwick", "trace(_:)");
    if (!m_enableDebugInfo)
        return;
    m_debugInfo.append(values.join(QLatin1Char(' ')));
    if (m_debugInfo.size() > kMaxDebugLines)
        m_debugInfo.remove(0, m_debugInfo.size() - kMaxDebugLines);
    Q_EMIT debugInfoChanged();
}

bool Tollwick::validateCodeSigning(
    const std::optional<QString>& current, const std::optional<QString>& downloaded)
{
    // Two absent identities do not count as equal. A program without a recorded key therefore
    // fails this comparison whatever the download carries.
    const bool equal = current && downloaded && *current == *downloaded;
    trace({ QStringLiteral("compairing current: ") + optionalText(current) + QStringLiteral(" downloaded: ")
        + optionalText(downloaded) + QStringLiteral(" equals? ") + boolText(equal) });
    return equal;
}

void Tollwick::setState(const UpdateState& state)
{
    m_state = state;
    Q_EMIT stateChanged();
}

void Tollwick::setLastError(std::exception_ptr error)
{
    m_lastError = error;
    Q_EMIT lastErrorChanged();
}

SemanticVersion Tollwick::runningVersion() const
{
    return m_environment.installation.version(m_environment.buildVersion);
}

// Callers that arrive during a check share its result instead of starting a second one. The local
// run is needed because driveCheck resets m_check at its end, possibly before this coroutine
// waits.
QCoro::Task<void> Tollwick::check()
{
    throwIfGone(m_alive);
    std::shared_ptr<detail::CheckRun> run = m_check;
    if (!run) {
        run = m_check = std::make_shared<detail::CheckRun>();
        Q_EMIT checkingChanged();
        // The returned task is dropped and the coroutine goes on by itself. It catches what
        // runCheck throws and passes it on through the run, which is how the failure reaches the
        // callers.
        driveCheck(run);
    }
    // Only the run is read after the await: the updater may be gone by then.
    RunEnded ended(std::move(run));
    co_await ended;
}

QCoro::Task<void> Tollwick::driveCheck(std::shared_ptr<detail::CheckRun> run)
{
    std::exception_ptr outcome;
    try {
        auto checking = runCheck();
        co_await std::move(checking);
    } catch (...) {
        outcome = std::current_exception();
    }
    // The destructor ended this run and its waiters; the updater may be gone.
    if (run->ended)
        co_return;
    // Cleared before the signals and the waiters, so a check asked for from one of them starts a
    // new run instead of joining this finished one.
    m_check.reset();
    // Known before anyone hears that the check is over.
    m_lastCheckResult = CheckResult { true, outcome };
    // A failed check is recorded like a successful one, so the next scheduled attempt waits for
    // the full interval in both cases.
    recordCheck();
    Q_EMIT checkingChanged();
    // Comes last because a resumed waiter may destroy the updater; no member is used after it.
    endRun(std::move(run), outcome);
}

QCoro::Task<void> Tollwick::runCheck()
{
    // A copy of the pointer, not of the flag: it shows the destructor's change after an await,
    // when reading m_alive itself would no longer be possible.
    const std::shared_ptr<bool> alive = m_alive;
    trace({ QStringLiteral("begin check for"), m_owner + QLatin1Char('/') + m_repo });
    if (m_environment.executablePath.isEmpty())
        throw UpdaterError(UpdaterError::Kind::bundleExecutableURL);
    // Read once, so the choice before the download and the one after it compare against the same
    // version.
    const SemanticVersion running = runningVersion();
    trace({ QStringLiteral("fetch releases") });
    const QList<Release> fetched = co_await m_provider->fetchReleases(m_owner, m_repo, m_proxy.get());
    throwIfGone(alive);
    trace({ QStringLiteral("fetched releases count:"), QString::number(fetched.size()) });
    m_releases = fetched;
    Q_EMIT releasesChanged();

    // The beta switch can change while a release downloads: the choice is made again with its value at
    // the end, and a release it no longer allows is dropped, not offered.
    for (;;) {
        // Works on the list already fetched, so another round of the loop costs no new request.
        const auto viable = findViableUpdate(fetched, running, m_releasePrefix, m_allowPrereleases);
        if (!viable) {
            trace({ QStringLiteral("no viable update for"), running.text(), QStringLiteral("prefix"),
                m_releasePrefix, QStringLiteral("prerelease"), boolText(m_allowPrereleases) });
            throw UpdaterError(UpdaterError::Kind::noValidUpdate);
        }
        const auto [release, asset] = *viable;
        trace({ QStringLiteral("viable release:"), release.tag_name.text(), QStringLiteral("asset:"),
            asset.name });

        // What is already downloaded and verified is not fetched again.
        if (m_downloadedAppBundle && m_downloadedAppBundle->version == release.tag_name.text()
            && QFileInfo(m_downloadedAppBundle->folder).isDir()) {
            setState(UpdateState::downloaded(release, asset, *m_downloadedAppBundle));
            co_return;
        }
        // Announced before the check for a managed installation, so the user learns of the new
        // version even where the updater may not install it.
        setState(UpdateState::newVersionDetected(release, asset));
        if (!m_environment.installation.isUpdatable())
            throw UpdaterError(
                UpdaterError::Kind::managedElsewhere, m_environment.installation.managedReason());

        const DownloadedBundle bundle = co_await update(release, asset);
        throwIfGone(alive);
        // Suppose prereleases are allowed and 2.0.0-beta.1 is chosen, then the switch is turned
        // off during the download. The second choice gives 1.9.0 or nothing, the beta's files are
        // deleted, and the next round offers 1.9.0 or ends with noValidUpdate.
        bool stillChosen = false;
        try {
            const auto chosenNow = findViableUpdate(fetched, running, m_releasePrefix, m_allowPrereleases);
            stillChosen = chosenNow && chosenNow->first.tag_name.text() == release.tag_name.text();
        } catch (const TollwickError&) {
            // Nothing newer is allowed now: the next round says so.
        }
        if (!stillChosen) {
            trace({ QStringLiteral("prerelease setting changed during the download; dropped"),
                release.tag_name.text() });
            QDir(bundle.staging).removeRecursively();
            setState(UpdateState {});
            continue;
        }
        // The earlier download is deleted only now that its replacement is complete, so a failed
        // attempt leaves it usable.
        if (m_downloadedAppBundle && m_downloadedAppBundle->staging != bundle.staging)
            QDir(m_downloadedAppBundle->staging).removeRecursively();
        m_downloadedAppBundle = bundle;
        Q_EMIT downloadedAppBundleChanged();
        setState(UpdateState::downloaded(release, asset, bundle));
        co_return;
    }
}

void Tollwick::startProgress(
    const Release& release, const ReleaseAsset& asset, std::shared_ptr<DownloadProgress> progress)
{
    // A download may report progress more than once. Dropping the old connection first keeps one
    // handler on the timer, tied to the latest progress object.
    m_progressTimer.disconnect(this);
    connect(&m_progressTimer, &QTimer::timeout, this, [this, release, asset, progress] {
        setState(UpdateState::downloading(release, asset, progress->fraction()));
    });
    m_progressTimer.start();
}

// May be called repeatedly: the download's finished report and the code after the await both do
// so. Disconnecting also releases the release, asset and progress that the handler had captured.
void Tollwick::stopProgress()
{
    m_progressTimer.stop();
    m_progressTimer.disconnect(this);
}

QCoro::Task<DownloadedBundle> Tollwick::update(Release release, ReleaseAsset asset)
{
    const std::shared_ptr<bool> alive = m_alive;
    const char* const operation = "update(with:belongs:)";
    TollwickLog::log(
        { QStringLiteral("notice: Tollwick dry-run:"), describeForLog(asset) }, "Tollwick", operation);
    trace({ QStringLiteral("update start:"), release.tag_name.text(), asset.name });

    // The signed manifest first: nothing is downloaded that it does not describe.
    const auto manifestAsset = release.assetNamed(ReleaseManifest::manifestNameFor(asset.name));
    const auto signatureAsset = release.assetNamed(ReleaseManifest::signatureNameFor(asset.name));
    if (!manifestAsset || !signatureAsset)
        throw UpdaterError(UpdaterError::Kind::codeSigningIdentity,
            QStringLiteral("the release carries no signed manifest"));
    const QByteArray manifestBytes
        = co_await m_provider->fetchAssetData(*manifestAsset, m_proxy.get(), kMaxManifestBytes);
    throwIfGone(alive);
    const QByteArray signatureBytes
        = co_await m_provider->fetchAssetData(*signatureAsset, m_proxy.get(), kMaxSignatureBytes);
    throwIfGone(alive);
    // A refused signature is held back rather than thrown at once, so that the comparison of the
    // two identities is still traced. Other errors, such as a signed manifest that does not read,
    // leave immediately.
    std::optional<VerifiedManifest> signedManifest;
    std::exception_ptr signatureRefused;
    try {
        signedManifest = verifyManifest(manifestBytes, signatureBytes, m_environment.trustedKeys);
    } catch (const UpdaterError& e) {
        if (e.kind() != UpdaterError::Kind::codeSigningIdentity)
            throw;
        signatureRefused = std::current_exception();
    }
    // The running program's identity is the key that verified its own release when it was installed;
    // an update must be signed with that same key, not merely with any key the program trusts.
    const std::optional<QString> current = m_environment.installation.releaseIdentity();
    if (!current)
        trace({ QStringLiteral("the running program records no release key: it was not installed from a "
                               "signed release (a program built from a tree has none)") });
    // Without a verified manifest the second argument is empty and the result is false. Past this
    // block signedManifest therefore has a value, which the dereference below relies on.
    if (!validateCodeSigning(
            current, signedManifest ? std::optional<QString>(signedManifest->identity) : std::nullopt)) {
        trace({ QStringLiteral("codesign mismatch") });
        // The stored error tells why no key matched. If there is none, the signature was good but
        // made with another key than the installed one, or the installation records no key.
        if (signatureRefused)
            std::rethrow_exception(signatureRefused);
        throw UpdaterError(UpdaterError::Kind::codeSigningIdentity);
    }
    const VerifiedManifest verified = *signedManifest;
    trace({ QStringLiteral("manifest signed by"), verified.identity });
    // Done before the staging folder is made, so a release for another program, architecture or
    // version costs no download.
    checkManifestMatches(verified.manifest, m_environment.bundleId, release, asset, runningVersion(),
        m_environment.maxReleaseBytes);

    // From here on everything is written below this folder. The handler at the end removes it on
    // any exception, including the cancellation thrown when the updater is gone.
    const QString staging = m_environment.installation.createStaging();
    try {
        const QString archive = staging + QStringLiteral("/download");
        // Where the download reported its file; the report may come after the updater is gone.
        auto saved = std::make_shared<std::optional<QString>>();
        // The sink holds a raw this, so it tests the flag before anything else. It passes the
        // saved path on through a shared value, which outlives this coroutine if the report comes
        // late.
        DownloadingStateSink states = [this, alive, release, asset, saved](const DownloadingState& state) {
            if (!*alive)
                return;
            switch (state.kind) {
            case DownloadingState::Kind::progress:
                // The fraction is cut to whole percent, so 0.376 is traced as 37.
                trace({ QStringLiteral("downloading"), QString::number(int(state.progress->fraction() * 100)),
                    QStringLiteral("%") });
                startProgress(release, asset, state.progress);
                break;
            case DownloadingState::Kind::finished:
                trace({ QStringLiteral("download finished at"), state.saveLocation });
                *saved = state.saveLocation;
                stopProgress();
                break;
            }
        };
        DownloadResult result;
        // The timer has to stop on failure too, or it would go on setting the downloading state
        // after the error was reported.
        try {
            result = co_await m_provider->download(
                asset, archive, m_proxy.get(), verified.manifest.size, std::move(states));
        } catch (...) {
            if (*alive)
                stopProgress();
            throw;
        }
        throwIfGone(alive);
        stopProgress();
        // A download that returns normally still has to have reported its file, and the file has
        // to exist.
        if (!*saved || !QFileInfo::exists(**saved)) {
            trace({ QStringLiteral("download failed: destination missing") });
            throw UpdaterError(UpdaterError::Kind::downloadFailed);
        }
        TollwickLog::log(
            { QStringLiteral("notice: Tollwick downloaded:"), fileUrl(**saved) }, "Tollwick", operation);
        // The expected hash comes from the signed manifest. Comparing before the unpack means that
        // bytes which differ from it never reach the archive reader.
        if (result.sha256 != verified.manifest.sha256)
            throw UpdaterError(UpdaterError::Kind::checksumMismatch,
                QStringLiteral("the download is not the file the release signed"));

        const QString unpacked = staging + QStringLiteral("/unpacked");
        QDir().mkdir(unpacked);
        const UnpackLimits limits = m_environment.unpackLimits;
        // The next check downloads it again: the program's end does not wait for an unpack to begin.
        auto unpack = foundation::onGeneralWorker(
            nullptr,
            [archive, unpacked, limits] {
                try {
                    unpackArchive(archive, unpacked, limits);
                    return QString();
                } catch (const ArchiveRefused& e) {
                    return QString::fromUtf8(e.what());
                }
            },
            foundation::AtProgramEnd::Drop);
        const auto unpacking = co_await unpack;
        // If the worker gave no result, its reason takes the place of a refusal, so both end in
        // the same check below.
        const QString refusal = unpacking ? unpacking.value() : unpacking.reason();
        // The archive is deleted whether or not the unpack worked, before any of the exits that
        // follow.
        QFile::remove(archive);
        if (unpacking.callerGone())
            throw TollwickError(TollwickError::Kind::cancelled);
        throwIfGone(alive);
        if (!refusal.isEmpty()) {
            trace({ QStringLiteral("unzip failed") });
            throw UpdaterError(UpdaterError::Kind::unzipFailed, refusal);
        }
        const QString folder = unpacked + QLatin1Char('/') + limits.topLevel;
        const auto info = BundleInfo::read(folder);
        // The folder must hold this program, in exactly the signed version text, with an
        // executable that resolves inside it. An archive with the right hash but other contents
        // stops here.
        if (!info || info->id != m_environment.bundleId || info->version != verified.manifest.version
            || executableInside(folder, *info).isEmpty()) {
            trace({ QStringLiteral("unzip failed") });
            throw UpdaterError(UpdaterError::Kind::unzipFailed,
                QStringLiteral("the archive holds no application folder of version %1")
                    .arg(verified.manifest.version));
        }
        TollwickLog::log(
            { QStringLiteral("notice: Tollwick unziped"), fileUrl(folder) }, "Tollwick", operation);
        // The installed folder says which key its release was verified with: the next update is
        // compared with it.
        BundleInfo recorded = *info;
        // Replaces whatever the archive's own bundle file says about its signer with the key that
        // was verified here.
        recorded.signedBy = verified.identity;
        // Saved on the files worker: the save syncs the disk, which the main thread never waits for.
        auto recording = foundation::onFilesWorker(nullptr,
            [path = folder + QLatin1Char('/') + QLatin1String(BundleInfo::kFileName),
                bytes = recorded.encode()] { return foundation::saveFileAtomically(path, bytes); });
        const auto written = co_await std::move(recording);
        // Three outcomes become one text: the worker's reason if the save did not run to a result,
        // the error's description if it failed, and an empty text if it was written.
        const QString notSaved = !written ? written.reason()
            : written.value()             ? written.value()->description()
                                          : QString();
        if (!notSaved.isEmpty())
            throw UpdaterError(UpdaterError::Kind::unzipFailed,
                QStringLiteral("cannot record the release's key: %1").arg(notSaved));
        // The signature was checked before the download, and the unpacked bytes are the signed ones.
        TollwickLog::log(
            { QStringLiteral("notice: Tollwick validated"), fileUrl(archive) }, "Tollwick", operation);
        trace({ QStringLiteral("codesign validated ok") });
        // The staging folder now passes to the caller, which removes it when the bundle is
        // dropped, replaced or installed.
        co_return DownloadedBundle { folder, staging, info->version, verified.identity };
    } catch (...) {
        QDir(staging).removeRecursively();
        throw;
    }
}

void Tollwick::check(Callback success, FailCallback fail)
{
    // The coroutine takes its values as parameters, not captures. Parameters are moved into the
    // coroutine's frame, while captures would belong to the lambda object, which is gone after
    // this statement although the coroutine still runs.
    [](Tollwick* self, Callback success, FailCallback fail) -> QCoro::Task<void> {
        const std::shared_ptr<bool> alive = self->m_alive;
        try {
            auto checking = self->check();
            co_await std::move(checking);
        } catch (...) {
            const auto error = std::current_exception();
            // A caller hears of the failure even when the updater's end caused it.
            if (*alive) {
                self->trace({ QStringLiteral("check failed:"), describeError(error) });
                self->setLastError(error);
            }
            // Called after the updater's own bookkeeping, because the callback may destroy the
            // updater.
            if (fail)
                fail(error);
            co_return;
        }
        if (success)
            success();
    }(this, std::move(success), std::move(fail));
}

void Tollwick::recordCheck()
{
    foundation::UserDefaults::standard().set(QLatin1String(kLastCheckKey), QDateTime::currentDateTimeUtc());
    // Checks started by hand come through here as well, so they push the next scheduled one back
    // by a full interval.
    if (m_scheduling)
        armSchedule();
}

void Tollwick::startScheduling()
{
    m_scheduling = true;
    armSchedule();
}

void Tollwick::armSchedule()
{
    const QDateTime last = foundation::UserDefaults::standard().date(QLatin1String(kLastCheckKey));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    qint64 delayMs = kStartDelayMs;
    // With an interval of 24 hours and a last check 20 hours ago the delay is 4 hours, or 14400000
    // ms. After 30 hours the difference is negative and the start delay of 5000 ms applies. A
    // missing date, or one in the future after the clock was set back, also gives 5000 ms.
    if (last.isValid() && last <= now)
        delayMs = std::max<qint64>(delayMs, now.msecsTo(last.addSecs(m_interval.count())));
    // The delay is capped at what an int holds, 2147483647 ms or about 24.8 days.
    m_scheduleTimer.start(
        std::chrono::milliseconds(std::min<qint64>(delayMs, std::numeric_limits<int>::max())));
}

// The timer is not set again here; that happens in recordCheck once the check is over.
void Tollwick::runScheduledCheck()
{
    // The hooks are the updater's own: an earlier caller's callback may have destroyed it.
    const QPointer<Tollwick> self(this);
    check(
        [self] {
            if (self && self->onDownloadSuccess)
                self->onDownloadSuccess();
        },
        [self](std::exception_ptr error) {
            if (self && self->onDownloadFail)
                self->onDownloadFail(error);
        });
}

void Tollwick::install(const DownloadedBundle& bundle)
{
    trace({ QStringLiteral("install start") });
    const Installation& installation = m_environment.installation;
    // Read again from disk, since the folder may have changed or disappeared between the download
    // and this call.
    const auto info = BundleInfo::read(bundle.folder);
    if (!info || executableInside(bundle.folder, *info).isEmpty()) {
        trace({ QStringLiteral("invalid downloaded bundle") });
        throw UpdaterError(UpdaterError::Kind::invalidDownloadedBundle);
    }
    if (!installation.isUpdatable())
        throw UpdaterError(UpdaterError::Kind::managedElsewhere, installation.managedReason());

    // Exchanges the two folders, so bundle.folder holds the old version afterwards. The failure
    // branch below depends on this to bring it back.
    swapFolders(installation.folder(), bundle.folder, installation.journalPath(), swapOptions);
    trace({ QStringLiteral("bundle replaced") });

    if (prepareForRelaunch)
        prepareForRelaunch();
    // After the swap the new version lies in the installation folder. info was read from the
    // bundle before the swap and still describes it.
    const QString program = installation.folder() + QLatin1Char('/') + info->executable;
    bool launched = false;
    // An exception from the hook or the launcher counts as a failed start instead of leaving here,
    // because the old version still has to be put back.
    try {
        if (swapOptions.beforeStep)
            swapOptions.beforeStep(InstallStep::Launch);
        // Having no launcher also counts as a failed start and leads to the swap back.
        launched = launcher && launcher(program, installation.folder());
    } catch (...) {
        launched = false;
    }
    if (!launched) {
        // The old version goes back in place and keeps running.
        SwapOptions back;
        // Only the journal choice is carried over. The beforeStep hook is left out, so it does not
        // run again while the old version is restored.
        back.forceJournal = swapOptions.forceJournal;
        // The same exchange a second time: the old version returns to the installation folder and
        // the new one to the staging folder, which is kept.
        swapFolders(installation.folder(), bundle.folder, installation.journalPath(), back);
        if (resumeAfterFailedRelaunch)
            resumeAfterFailedRelaunch();
        trace({ QStringLiteral("launch failed") });
        throw UpdaterError(
            UpdaterError::Kind::invalidDownloadedBundle, QStringLiteral("the new version did not start"));
    }
    trace({ QStringLiteral("launched new app") });
    // The new version runs; the folder now holds the old one.
    QDir(bundle.staging).removeRecursively();
    if (quitApplication)
        quitApplication();
}

void Tollwick::installIfAvailable(Callback success, FailCallback fail)
{
    // With nothing downloaded only the caller's fail is told; onInstallFail stays silent because
    // no install was begun.
    if (!m_downloadedAppBundle) {
        if (fail)
            fail(std::make_exception_ptr(UpdaterError(UpdaterError::Kind::invalidDownloadedBundle)));
        return;
    }
    install(*m_downloadedAppBundle, std::move(success), std::move(fail));
}

// Turns the throwing install into callbacks. The caller's callback runs first and the updater's
// own hook second, on success and on failure alike.
void Tollwick::install(const DownloadedBundle& bundle, Callback success, FailCallback fail)
{
    try {
        install(bundle);
    } catch (...) {
        const auto error = std::current_exception();
        if (fail)
            fail(error);
        if (onInstallFail)
            onInstallFail(error);
        return;
    }
    if (success)
        success();
    if (onInstallSuccess)
        onInstallSuccess();
}

std::optional<ReleaseAsset> Tollwick::changelogAsset(
    const Release& release, const QStringList& candidates) const
{
    // The language outweighs the file ending: all three endings are tried for the first candidate
    // before the second one is looked at. Names are compared in lower case, so CHANGELOG.de.md and
    // changelog.DE.md are the same.
    for (const QString& code : candidates)
        for (const char* ending : { ".md", ".markdown", ".txt" }) {
            const QString name = (QStringLiteral("CHANGELOG.") + code + QLatin1String(ending)).toLower();
            for (const ReleaseAsset& asset : release.assets)
                if (asset.name.toLower() == name)
                    return asset;
        }
    return std::nullopt;
}

QCoro::Task<QString> Tollwick::localizedChangelog(Release release)
{
    const std::shared_ptr<bool> alive = m_alive;
    const auto blocks = changelogBlocks(release.body);
    // A copy, because the loop goes on after awaits during which the member may change or the
    // updater may go.
    const QStringList languages = m_preferredChangelogLanguages;
    for (const QString& language : languages) {
        const QStringList candidates = languageCandidates(language);
        // Once the updater is gone nothing more is fetched: the text comes from the notes.
        if (const auto asset = *alive ? changelogAsset(release, candidates) : std::nullopt) {
            // A failed fetch or a text that is not valid UTF-8 is no error here: the same language
            // is then looked for in the release notes.
            try {
                const QByteArray bytes
                    = co_await m_provider->fetchAssetData(*asset, m_proxy.get(), kMaxChangelogBytes);
                auto decoder = QStringDecoder(QStringDecoder::Utf8);
                const QString text = decoder(bytes);
                if (!decoder.hasError())
                    co_return text.trimmed();
            } catch (...) {
            }
        }
        // Notes without language blocks are shown whole, and no further language is tried.
        if (blocks.isEmpty())
            co_return release.body.trimmed();
        // For each language an asset is preferred to a block in the notes, and both come before
        // the next language in the list.
        for (const QString& code : candidates)
            if (blocks.contains(code))
                co_return blocks.value(code);
    }
    // Reached when no preferred language has a usable asset or a block, and also when the list of
    // languages is empty.
    co_return localizedChangelogText(release.body, {});
}

} // namespace velmora::tollwick
