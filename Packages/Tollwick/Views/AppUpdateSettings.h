#pragma once

#include "Packages/Tollwick/AppUpdateSettingsModel.h"

#include <QList>
#include <QWidget>

class QCheckBox;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace velmora::tollwick {

class FloatingDiagnostics;
class LocalizedChangelogView;
class ReleaseRow;

// The updater's settings section: the beta switch, the state of the newest release with its
// changelog and action, one collapsible row per other release, and the diagnostics corner that ten
// taps on the beta row reveal. A widget of its own, so the settings window can place it in its tab.
class AppUpdateSettings : public QWidget {
    Q_OBJECT
public:
    explicit AppUpdateSettings(Tollwick& updater, QWidget* parent = nullptr);

    AppUpdateSettingsModel& model() { return m_model; }
    QWidget* betaRow() const { return m_betaRow; }
    QCheckBox* betaSwitch() const { return m_beta; }
    QLabel* statusTitle() const { return m_title; }
    QLabel* noUpdates() const { return m_noUpdates; }
    // The line under the status while a check runs, before the first one, or after a failure (with
    // its reason), and its button: "Check Now" before the first check, "Try Again" after a failure.
    QLabel* checkLine() const { return m_checkText; }
    QPushButton* retryButton() const { return m_retry; }
    QProgressBar* spinner() const { return m_spinner; }
    QPushButton* actionButton() const { return m_action; }
    QPushButton* moreInfo() const { return m_moreInfo; }
    QLabel* managedNotice() const { return m_managed; }
    LocalizedChangelogView* statusChangelog() const { return m_changelog; }
    QList<ReleaseRow*> releaseRows() const { return m_rows; }
    FloatingDiagnostics* diagnostics() const { return m_diagnostics; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void refreshCheckRow(bool noRelease);
    void rebuildRows();
    void placeDiagnostics();

    AppUpdateSettingsModel m_model;
    QWidget* m_betaRow;
    QCheckBox* m_beta;
    QGroupBox* m_status;
    QLabel* m_noUpdates;
    QWidget* m_checkRow;
    QLabel* m_checkText;
    QProgressBar* m_checkBusy;
    QPushButton* m_retry;
    QWidget* m_statusRow;
    QLabel* m_title;
    QProgressBar* m_spinner;
    QPushButton* m_action;
    QLabel* m_managed;
    LocalizedChangelogView* m_changelog;
    QPushButton* m_moreInfo;
    QVBoxLayout* m_rowsLayout;
    QList<ReleaseRow*> m_rows;
    FloatingDiagnostics* m_diagnostics;
};

} // namespace velmora::tollwick
