#pragma once

#include <QFrame>
#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;
class QPlainTextEdit;
class QToolButton;

namespace velmora::tollwick {

class AppUpdateSettingsModel;

// The diagnostics corner of the updater's section: a "Diagnostics" button (with a warning sign
// while the last check failed) that opens a panel with the log switch, the last error, the
// updater's lines and "Clear Logs" / "Check Now".
class FloatingDiagnostics : public QWidget {
    Q_OBJECT
public:
    FloatingDiagnostics(AppUpdateSettingsModel& model, QWidget* parent = nullptr);

    QPushButton* toggleButton() const { return m_toggle; }
    QWidget* panel() const { return m_panel; }
    QLabel* warning() const { return m_warning; }
    QLabel* lastError() const { return m_lastError; }
    QCheckBox* enableLogs() const { return m_enableLogs; }
    QStringList shownLines() const;
    QString placeholder() const;
    QPushButton* clearButton() const { return m_clear; }
    QPushButton* checkButton() const { return m_check; }

private:
    void refresh();
    void updateLines();

    AppUpdateSettingsModel& m_model;
    QFrame* m_panel;
    QCheckBox* m_enableLogs;
    QLabel* m_lastError;
    QPlainTextEdit* m_log;
    QPushButton* m_clear;
    QPushButton* m_check;
    QToolButton* m_close;
    QLabel* m_warning;
    QPushButton* m_toggle;
};

} // namespace velmora::tollwick
