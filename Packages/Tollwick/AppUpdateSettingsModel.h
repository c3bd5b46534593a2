#pragma once

#include "Packages/Tollwick/Tollwick.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QUrl>

namespace velmora::tollwick {

// What the updater's settings section shows and does, without widgets: the beta switch and its
// ten-tap gesture, the status of the newest release, the other releases and the diagnostics
// panel's switches.
class AppUpdateSettingsModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool betaUpdates READ betaUpdates WRITE setBetaUpdates NOTIFY betaUpdatesChanged)
    Q_PROPERTY(bool diagnosticsButtonVisible READ diagnosticsButtonVisible NOTIFY diagnosticsChanged)
    Q_PROPERTY(bool showDiagnostics READ showDiagnostics WRITE setShowDiagnostics NOTIFY diagnosticsChanged)
public:
    static constexpr const char* kBetaUpdatesKey = "betaUpdates";
    static constexpr int kTapsToReveal = 10;

    explicit AppUpdateSettingsModel(Tollwick& updater, QObject* parent = nullptr);

    Tollwick& updater() const { return *m_updater; }

    bool betaUpdates() const;
    // Stores the flag, hands it to the updater and starts a check.
    void setBetaUpdates(bool enabled);

    // One tap on the beta row; the tenth in a row, each within the multi-tap interval of the one
    // before, reveals the diagnostics button for as long as the section lives.
    void tapBetaRow();
    void setMultiTapIntervalMs(int ms) { m_multiTapIntervalMs = ms; }
    bool diagnosticsButtonVisible() const { return m_diagnosticsButtonVisible; }
    bool showDiagnostics() const { return m_showDiagnostics; }
    void setShowDiagnostics(bool show);

    // The releases other than the one of the update state, in the updater's order.
    QList<Release> otherReleases() const;
    // "New Version Available" and the state's version.
    QString statusTitle() const;
    // The whole percentage a fraction shows: 0.4567 → 45, 0.999 → 99, 1.0 → 100.
    static int percentage(double fraction);
    QString percentageText() const;
    // Why this installation is not updated here; empty when it is.
    QString managedText() const;
    // The state release's page, only when it is an https address.
    QUrl moreInfoUrl() const;
    // How far the checks got: none has ended yet, one runs now, the last one did all it could
    // (found nothing newer, nothing for this system, or a release this installation leaves to its
    // manager), or it failed.
    enum class CheckStatus { notChecked, checking, succeeded, failed };
    CheckStatus checkStatus() const;
    // The status section's failure: the last check's with its reason, or the installation's;
    // empty when neither failed, and while a new check runs.
    QString failureText() const;
    // The diagnostics' line: the text of the last failed check or installation, empty without one.
    QString errorText() const;

    // Starts a check (the diagnostics' "Check Now", and the status section's retry).
    void checkNow();
    // Replaces the installation with the downloaded version; a failure goes to onInstallFail and
    // shows in errorText().
    void updateNow();
    void clearLogs();

Q_SIGNALS:
    void betaUpdatesChanged();
    void diagnosticsChanged();
    // Any published change of the updater: the section redraws what depends on it.
    void updaterChanged();

private:
    QPointer<Tollwick> m_updater;
    bool m_diagnosticsButtonVisible = false;
    bool m_showDiagnostics = false;
    int m_taps = 0;
    int m_multiTapIntervalMs = 500;
    QElapsedTimer m_lastTap;
    QString m_installError;
};

// An address from release data opened outside the program only when it is https.
bool isOpenableReleaseLink(const QUrl& url);

} // namespace velmora::tollwick
