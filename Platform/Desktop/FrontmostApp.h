#pragma once

#include "Platform/Desktop/DesktopTypes.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace velmora::desktop {

// The application the user is working in. Main thread; each call asks the display server afresh.
class FrontmostApp {
public:
    virtual ~FrontmostApp() = default;

    // None when no window is active.
    virtual std::optional<AppInfo> frontmostApp() = 0;

    // The active window alone (0 when none): cheap enough to ask before every paste, to notice that the
    // user has moved to another window.
    virtual WindowId activeWindow() = 0;

    // Asks the window manager to make `window` the active window again, as a pager or task bar does
    // (_NET_ACTIVE_WINDOW): hiding our own window does not give the focus back on X11. The change comes
    // later; watch activeWindow() to see it happen. False when nothing could be asked or the window is
    // gone. Without a window manager the input focus is moved there directly.
    virtual bool activate(WindowId window) { return false; }

    // A later start handed its launch over to us: ends the launcher's start-up feedback for
    // `startupId` (its busy cursor or spinning task) and brings `window` forward in the launch's
    // stead. Nothing happens for an empty id.
    virtual void completeStartup(const QString& startupId, WindowId window) { }

    // The start-up notification that ends the launch `startupId` ("remove: ID=..."), its value quoted
    // and escaped as the protocol asks when it holds a space, a quote or a backslash. Empty for an id
    // that is empty, longer than 1,024 bytes or holds control characters: nothing is sent for it.
    static QByteArray startupRemoveMessage(const QString& startupId);

    // Remembers the active window when it belongs to another process: called before our own window comes
    // to the front, so that "paste into the previous application" knows where to go back to. Hiding our
    // window does not give the focus back on X11.
    void rememberActiveWindow();
    // The remembered window, 0 when none.
    WindowId rememberedWindow() const { return m_rememberedWindow; }
    void forgetRememberedWindow() { m_rememberedWindow = 0; }

private:
    WindowId m_rememberedWindow = 0;
};

} // namespace velmora::desktop
