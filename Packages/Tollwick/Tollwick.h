#pragma once

#include "Packages/Tollwick/ArchiveUnpacker.h"
#include "Packages/Tollwick/Installation.h"
#include "Packages/Tollwick/ReleaseProvider.h"
#include "Packages/Tollwick/TollwickErrors.h"
#include "Packages/Tollwick/URLRequestProxy.h"
#include "Packages/Tollwick/UpdateState.h"

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace velmora::tollwick {

namespace detail {
struct CheckRun;
}

// The updater: checks the releases of a repository, downloads and verifies the newest acceptable
// one beside the installation, and replaces the installation and relaunches on request. All of
// it runs on the main thread's event loop; unpacking runs on a worker.
class Tollwick : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList debugInfo READ debugInfo WRITE setDebugInfo NOTIFY debugInfoChanged)
    Q_PROPERTY(
        bool enableDebugInfo READ enableDebugInfo WRITE setEnableDebugInfo NOTIFY enableDebugInfoChanged)
    Q_PROPERTY(bool allowPrereleases READ allowPrereleases WRITE setAllowPrereleases)
    Q_PROPERTY(QString lastErrorText READ lastErrorText NOTIFY lastErrorChanged)
    Q_PROPERTY(bool checking READ isChecking NOTIFY checkingChanged)
public:
    using Error = UpdaterError;
    using Callback = std::function<void()>;
    using FailCallback = std::function<void(std::exception_ptr)>;

    // What the updater needs of the running program. running() reads the compiled-in keys and
    // the installation from /proc/self/exe.
    struct Environment {
        // The running program's file; empty when it cannot be found, and then no check runs.
        QString executablePath = runningExecutablePath();
        Installation installation;
        QList<QByteArray> trustedKeys;
        QString bundleId;
        QString buildVersion;
        UnpackLimits unpackLimits;
        qint64 maxReleaseBytes = qint64(1) * 1024 * 1024 * 1024;
        static Environment running();
        static QString runningExecutablePath();
    };

    static constexpr int kMaxDebugLines = 1000;
    static constexpr const char* kLastCheckKey = "Tollwick.lastCheckDate";

    Tollwick(QString owner, QString repo, std::optional<QString> releasePrefix, std::chrono::seconds interval,
        std::shared_ptr<URLRequestProxy> proxy, std::unique_ptr<ReleaseProvider> provider,
        Environment environment = Environment::running(), QObject* parent = nullptr);
    // Ends the running check: its transfers stop and every caller waiting on it fails with a
    // cancellation before the updater is gone.
    ~Tollwick() override;

    QString owner() const { return m_owner; }
    QString repo() const { return m_repo; }
    QString releasePrefix() const { return m_releasePrefix; }
    std::chrono::seconds interval() const { return m_interval; }
    const Installation& installation() const { return m_environment.installation; }
    ReleaseProvider& provider() const { return *m_provider; }
    const URLRequestProxy* proxy() const { return m_proxy.get(); }

    const UpdateState& state() const { return m_state; }
    const QList<Release>& releases() const { return m_releases; }
    std::exception_ptr lastError() const { return m_lastError; }
    QString lastErrorText() const { return describeError(m_lastError); }
    std::optional<DownloadedBundle> downloadedAppBundle() const { return m_downloadedAppBundle; }
    QStringList debugInfo() const { return m_debugInfo; }
    void setDebugInfo(const QStringList& lines);
    bool enableDebugInfo() const { return m_enableDebugInfo; }
    void setEnableDebugInfo(bool enabled);
    bool allowPrereleases() const { return m_allowPrereleases; }
    void setAllowPrereleases(bool allowed) { m_allowPrereleases = allowed; }
    QStringList preferredChangelogLanguages() const { return m_preferredChangelogLanguages; }
    void setPreferredChangelogLanguages(const QStringList& languages)
    {
        m_preferredChangelogLanguages = languages;
    }
    bool isChecking() const { return m_check != nullptr; }
    // How the last check that ran to its end came out, whoever started it: not yet finished by any
    // check, or its error (null when it succeeded). Unlike lastError, a later success clears it, so a
    // view can tell a failed check from one that found nothing to do.
    struct CheckResult {
        bool finished = false;
        std::exception_ptr error;
    };
    const CheckResult& lastCheckResult() const { return m_lastCheckResult; }

    Callback onDownloadSuccess;
    FailCallback onDownloadFail;
    Callback onInstallSuccess;
    FailCallback onInstallFail;

    // Before the new version starts: the program flushes its settings and store, closes its
    // single-instance socket and releases its hot keys. When the launch fails, the resume hook
    // takes them back. The launcher starts a detached program; quit ends this one.
    std::function<void()> prepareForRelaunch;
    std::function<void()> resumeAfterFailedRelaunch;
    std::function<bool(const QString& program, const QString& workingDirectory)> launcher;
    std::function<void()> quitApplication;
    SwapOptions swapOptions;

    // One check: fetch, choose, download and verify. A check asked for while one runs joins it
    // and ends with its outcome. Never writes lastError. After the updater is destroyed it touches
    // nothing of it.
    QCoro::Task<void> check();
    // The check in a task of its own; a failure lands in lastError and `fail`.
    void check(Callback success, FailCallback fail);
    // Arms the repeating check: the first runs when the interval since the stored time of the last
    // check has passed (soon after start when it is due), the next one interval after each check.
    void startScheduling();
    QTimer& scheduleTimerForTesting() { return m_scheduleTimer; }

    // Replaces the installation with the bundle and starts the new version; throws, leaving the
    // installation whole, when that fails.
    void install(const DownloadedBundle& bundle);
    void installIfAvailable(Callback success, FailCallback fail);
    void install(const DownloadedBundle& bundle, Callback success, FailCallback fail);

    QCoro::Task<QString> localizedChangelog(Release release);
    std::optional<ReleaseAsset> changelogAsset(const Release& release, const QStringList& candidates) const;

    // A diagnostic line: to the updater log and, while enableDebugInfo is on, to debugInfo.
    void trace(const QStringList& values);

    // Whether the downloaded release's signing identity (the key that verified its manifest) is
    // the running program's; absent identities never match. Traces the comparison.
    bool validateCodeSigning(const std::optional<QString>& current, const std::optional<QString>& downloaded);

Q_SIGNALS:
    void stateChanged();
    void releasesChanged();
    void lastErrorChanged();
    void debugInfoChanged();
    void enableDebugInfoChanged();
    void downloadedAppBundleChanged();
    void checkingChanged();

private:
    QCoro::Task<void> driveCheck(std::shared_ptr<detail::CheckRun> run);
    QCoro::Task<void> runCheck();
    QCoro::Task<DownloadedBundle> update(Release release, ReleaseAsset asset);
    void setState(const UpdateState& state);
    void setLastError(std::exception_ptr error);
    void recordCheck();
    void armSchedule();
    void runScheduledCheck();
    SemanticVersion runningVersion() const;
    void startProgress(
        const Release& release, const ReleaseAsset& asset, std::shared_ptr<DownloadProgress> progress);
    void stopProgress();

    QString m_owner;
    QString m_repo;
    QString m_releasePrefix;
    std::chrono::seconds m_interval;
    std::shared_ptr<URLRequestProxy> m_proxy;
    std::unique_ptr<ReleaseProvider> m_provider;
    Environment m_environment;

    UpdateState m_state;
    QList<Release> m_releases;
    std::exception_ptr m_lastError;
    std::optional<DownloadedBundle> m_downloadedAppBundle;
    QStringList m_debugInfo;
    bool m_enableDebugInfo = false;
    bool m_allowPrereleases = false;
    QStringList m_preferredChangelogLanguages;

    std::shared_ptr<detail::CheckRun> m_check; // the running check, shared with its waiters
    CheckResult m_lastCheckResult;
    // Turns false as the updater starts to go: its coroutines read it after every await, since
    // what resumes them may come after the updater is gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    QTimer m_scheduleTimer;
    QTimer m_progressTimer;
    bool m_scheduling = false;
};

} // namespace velmora::tollwick
