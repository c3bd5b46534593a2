#pragma once

#include "Platform/Desktop/Desktop.h"

#include <QDialog>

#include <functional>

class QLabel;
class QPushButton;

namespace velmora::settings {

class AccessibilityOnboardingModel;

// The sheet the main window shows while applications do not expose their text to us: it explains
// what the system-wide features need (an X11 session, the accessibility bus), shows both states,
// says that the switch changes the whole desktop session and switches the bus on only when the user
// presses it, and offers to go on once it is on. "Get started" runs `onFinish` and closes;
// Escape and the close button only close it.
class AccessibilityOnboardingView : public QDialog {
    Q_OBJECT
public:
    // Without a reader: the desktop's, in the session this program runs in.
    explicit AccessibilityOnboardingView(std::function<void()> onFinish, QWidget* parent = nullptr);
    AccessibilityOnboardingView(std::function<void()> onFinish, desktop::SelectedTextReader& reader,
        desktop::SessionKind session, QWidget* parent = nullptr);

    AccessibilityOnboardingModel& model() const { return *m_model; }
    QPushButton* switchOnButton() const { return m_switchOn; }
    QPushButton* getStartedButton() const { return m_getStarted; }
    QLabel* sessionLine() const { return m_sessionLine; }
    QLabel* busLine() const { return m_busLine; }
    QLabel* afterGrantHint() const { return m_afterGrant; }
    // What the switch changes beyond this program, said before it is pressed.
    QLabel* switchScope() const { return m_switchScope; }
    // The top of the sheet: the placeholder, and over it the guide video once it plays (null until then
    // and without one).
    QWidget* videoArea() const { return m_videoArea; }
    QWidget* guideVideo() const { return m_guideVideo; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void showGuideVideo();
    // Says why in the log, once, and leaves the placeholder in the video's place.
    void guideVideoFailed(const QString& reason);

    std::function<void()> m_onFinish;
    AccessibilityOnboardingModel* m_model;
    QPushButton* m_switchOn;
    QPushButton* m_getStarted;
    QLabel* m_afterGrant;
    QLabel* m_switchScope;
    QLabel* m_sessionLine;
    QLabel* m_busLine;
    QWidget* m_videoArea;
    QWidget* m_guideVideo = nullptr;
    bool m_guideVideoFailed = false;
};

} // namespace velmora::settings
