/*
 * Turns the updater's state into the texts, links and switches of the settings section. The state
 * is read from the updater afresh at each call; only the tap count, the diagnostics switches and
 * the last installation error are kept here. The updater's signals are merged into updaterChanged,
 * on which the section reads everything again.
 */
#include "Packages/Tollwick/AppUpdateSettingsModel.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/UserDefaults.h"

namespace velmora::tollwick {

using foundation::L;
using foundation::LF;

bool isOpenableReleaseLink(const QUrl& url)
{
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

AppUpdateSettingsModel::AppUpdateSettingsModel(Tollwick& updater, QObject* parent)
    : QObject(parent)
    , m_updater(&updater)
{
    // The list needs signals of one and the same type; a signal with other parameters takes a
    // connect of its own.
    for (auto signal : { &Tollwick::stateChanged, &Tollwick::releasesChanged, &Tollwick::lastErrorChanged,
             &Tollwick::debugInfoChanged, &Tollwick::downloadedAppBundleChanged,
             &Tollwick::enableDebugInfoChanged, &Tollwick::checkingChanged })
        connect(&updater, signal, this, &AppUpdateSettingsModel::updaterChanged);
    connect(&foundation::UserDefaults::standard(), &foundation::UserDefaults::valueChanged, this,
        [this](const QString& key) {
            // Changes of any key arrive here. setBetaUpdates emits nothing itself, so the
            // property's change signal comes from this place, also when the flag is changed
            // elsewhere.
            if (key == QLatin1String(kBetaUpdatesKey))
                Q_EMIT betaUpdatesChanged();
        });
}

bool AppUpdateSettingsModel::betaUpdates() const
{
    return foundation::UserDefaults::standard().boolean(QLatin1String(kBetaUpdatesKey));
}

void AppUpdateSettingsModel::setBetaUpdates(bool enabled)
{
    if (enabled == betaUpdates())
        return;
    foundation::UserDefaults::standard().set(QLatin1String(kBetaUpdatesKey), enabled);
    // Set before the check, so that the check already follows the new choice.
    m_updater->setAllowPrereleases(enabled);
    m_updater->check(nullptr, nullptr);
}

void AppUpdateSettingsModel::tapBetaRow()
{
    if (m_diagnosticsButtonVisible)
        return;
    // The timer is invalid before the first tap, which therefore counts as 1. At 500 ms, taps 400
    // ms apart count 1, 2, 3, and a pause of 600 ms starts again at 1.
    if (m_lastTap.isValid() && m_lastTap.elapsed() <= m_multiTapIntervalMs)
        ++m_taps;
    else
        m_taps = 1;
    // Restarted at every tap, so the interval runs from the previous tap and not from the first.
    m_lastTap.start();
    if (m_taps >= kTapsToReveal) {
        m_diagnosticsButtonVisible = true;
        Q_EMIT diagnosticsChanged();
    }
}

void AppUpdateSettingsModel::setShowDiagnostics(bool show)
{
    if (m_showDiagnostics == show)
        return;
    m_showDiagnostics = show;
    Q_EMIT diagnosticsChanged();
}

QList<Release> AppUpdateSettingsModel::otherReleases() const
{
    const auto current = m_updater->state().release();
    QList<Release> result;
    // Without a release in the state nothing is left out.
    for (const Release& release : m_updater->releases())
        if (!current || !(release == *current))
            result.append(release);
    return result;
}

QString AppUpdateSettingsModel::statusTitle() const
{
    QString title = L(QStringLiteral("New Version Available"));
    if (const auto release = m_updater->state().release()) {
        const QString version = release->tag_name.text();
        if (!version.isEmpty())
            title += QLatin1Char(' ') + version;
    }
    return title;
}

int AppUpdateSettingsModel::percentage(double fraction)
{
    // Scaling by 10000 before cutting off absorbs small binary errors: 0.29 * 100 comes out just
    // below 29 and would show 28, while 0.29 * 10000 gives 2900 and so 29.
    return int(qint64(fraction * 10000) / 100);
}

QString AppUpdateSettingsModel::percentageText() const
{
    return LF(QStringLiteral("%lld%%"), { percentage(m_updater->state().fraction) });
}

QString AppUpdateSettingsModel::managedText() const
{
    const Installation& installation = m_updater->installation();
    return installation.isUpdatable() ? QString() : L(installation.managedReasonKey());
}

QUrl AppUpdateSettingsModel::moreInfoUrl() const
{
    const auto release = m_updater->state().release();
    if (!release)
        return {};
    const QUrl url(release->html_url, QUrl::StrictMode);
    return isOpenableReleaseLink(url) ? url : QUrl();
}

namespace {

// Checks that reached the release source and did all they could end with an error too: being up to
// date ends as a cancelled check, a source without a release for this system as noValidUpdate, and
// a newer release that this installation cannot take as managedElsewhere (its notice says why).
bool checkedAllItCould(const std::exception_ptr& error)
{
    if (isCancelled(error))
        return true;
    try {
        // An exception_ptr cannot be inspected directly, so it is rethrown to learn its type. It
        // must not be null; checkStatus tests that first.
        std::rethrow_exception(error);
    } catch (const UpdaterError& e) {
        return e.kind() == UpdaterError::Kind::noValidUpdate
            || e.kind() == UpdaterError::Kind::managedElsewhere;
    } catch (...) {
        return false;
    }
}

} // namespace

AppUpdateSettingsModel::CheckStatus AppUpdateSettingsModel::checkStatus() const
{
    // A running check hides the result of the last one, so a failure disappears as soon as a retry
    // runs.
    if (m_updater->isChecking())
        return CheckStatus::checking;
    const Tollwick::CheckResult& last = m_updater->lastCheckResult();
    if (!last.finished)
        return CheckStatus::notChecked;
    return !last.error || checkedAllItCould(last.error) ? CheckStatus::succeeded : CheckStatus::failed;
}

QString AppUpdateSettingsModel::failureText() const
{
    if (!m_installError.isEmpty())
        return m_installError;
    if (checkStatus() != CheckStatus::failed)
        return {};
    return LF(QStringLiteral("updater.check_failed"), { describeError(m_updater->lastCheckResult().error) });
}

// Only cancelled checks are left out here. A noValidUpdate or managedElsewhere error that the
// updater holds is shown, whereas failureText counts it as a check that succeeded.
QString AppUpdateSettingsModel::errorText() const
{
    if (!m_installError.isEmpty())
        return m_installError;
    // Being up to date is reported as a cancelled check, which is no error to show.
    if (!m_updater->lastError() || isCancelled(m_updater->lastError()))
        return {};
    return LF(QStringLiteral("Last Error: %@"), { m_updater->lastErrorText() });
}

void AppUpdateSettingsModel::checkNow()
{
    m_installError.clear();
    m_updater->check(nullptr, nullptr);
}

void AppUpdateSettingsModel::updateNow()
{
    const UpdateState& state = m_updater->state();
    // Only the downloaded state is installed from; in any other the call does nothing and an
    // earlier error text stays.
    if (state.kind != UpdateState::Kind::downloaded)
        return;
    m_installError.clear();
    // The installation may report its failure after the section is gone; the guard is null then
    // and the error is dropped.
    QPointer<AppUpdateSettingsModel> guard(this);
    m_updater->install(state.bundle, nullptr, [guard](std::exception_ptr error) {
        if (guard)
            guard->m_installError = LF(QStringLiteral("Last Error: %@"), { describeError(error) });
    });
    // Lets the section redraw without the error text cleared above.
    Q_EMIT updaterChanged();
}

void AppUpdateSettingsModel::clearLogs()
{
    m_updater->setDebugInfo({});
}

} // namespace velmora::tollwick
