#pragma once

#include "Platform/Desktop/Desktop.h"

#include <QObject>
#include <QUrl>

namespace velmora::desktop {
class SelectedTextReader;
}

namespace velmora::settings {

// The state the accessibility onboarding shows: whether this is an X11 session (the system-wide
// features need one), whether the accessibility bus is on (reading a selection without the
// clipboard needs it) and the guide video, when one is shipped. The bus is checked when the model is
// made, when the sheet appears, on request and each time the program becomes the active one. Main
// thread.
class AccessibilityOnboardingModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isAuthorized READ isAuthorized NOTIFY isAuthorizedChanged)
    Q_PROPERTY(QUrl guideVideo READ guideVideo NOTIFY guideVideoChanged)
public:
    // The guide video among the program's other resources; a build that ships none shows the
    // placeholder in its place.
    static inline const QString kGuideVideoResource = QStringLiteral(":/velmora/accessibility_guide.mp4");

    AccessibilityOnboardingModel(
        desktop::SelectedTextReader& reader, desktop::SessionKind session, QObject* parent = nullptr);

    bool isAuthorized() const { return m_authorized; }
    desktop::SessionKind session() const { return m_session; }
    // Switching accessibility on is possible only in an X11 session.
    bool canSwitchOn() const { return m_session == desktop::SessionKind::X11; }

    // The guide video's address once the sheet has appeared and found it; empty before and without one.
    QUrl guideVideo() const { return m_guideVideo; }

    // The sheet is on screen: looks for the guide video, then reads the bus's state.
    void appear();
    // Reads the bus's state without asking for anything.
    void check();
    // Asks for the bus to be switched on, then reads its state again at once.
    void switchOn();

Q_SIGNALS:
    void isAuthorizedChanged();
    void guideVideoChanged();

private:
    desktop::SelectedTextReader& m_reader;
    desktop::SessionKind m_session;
    bool m_authorized = false;
    QUrl m_guideVideo;
};

} // namespace velmora::settings
