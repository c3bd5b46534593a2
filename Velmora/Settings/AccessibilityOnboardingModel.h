#pragma once

#include "Platform/Desktop/Desktop.h"

#include <QObject>

namespace velmora::desktop {
class SelectedTextReader;
}

namespace velmora::settings {

// The state the accessibility onboarding shows: whether this is an X11 session (the system-wide
// features need one) and whether the accessibility bus is on (reading a selection without the
// clipboard needs it). The bus is checked when the model is made, on request and each time the
// program becomes the active one. Main thread.
class AccessibilityOnboardingModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isAuthorized READ isAuthorized NOTIFY isAuthorizedChanged)
public:
    AccessibilityOnboardingModel(
        desktop::SelectedTextReader& reader, desktop::SessionKind session, QObject* parent = nullptr);

    bool isAuthorized() const { return m_authorized; }
    desktop::SessionKind session() const { return m_session; }
    // Switching accessibility on is possible only in an X11 session.
    bool canSwitchOn() const { return m_session == desktop::SessionKind::X11; }

    // Reads the bus's state without asking for anything.
    void check();
    // Asks for the bus to be switched on, then reads its state again at once.
    void switchOn();

Q_SIGNALS:
    void isAuthorizedChanged();

private:
    desktop::SelectedTextReader& m_reader;
    desktop::SessionKind m_session;
    bool m_authorized = false;
};

} // namespace velmora::settings
