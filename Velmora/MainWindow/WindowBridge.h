#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

namespace velmora::mainwindow {

// The process-wide holder of the main window, so the tray menu, the double tap and the hot keys can
// bring it back without knowing how it is built. Main thread only.
class WindowBridge {
public:
    static WindowBridge& shared();

    // Brings the kept main window forward or opens a new one; installed by the application at start.
    std::function<void()> openMainWindow;
    // The window the main window's content lives in, once it has shown; cleared when it closes.
    QPointer<QWidget> mainWindow;
    // True from the moment a new main window was asked for until it shows, so that two quick requests
    // open one window.
    bool openingMain = false;

    // Runs openMainWindow when one is installed, then brings the application forward with the keys where
    // the user types to the chat the main window shows. With a dialog open that the user has to answer
    // before the main window takes keys (dialogBlockingMainWindow), only that dialog comes forward, its
    // keys where they were; a sheet of another window, which leaves the main window free, stays as it is.
    void bringUpMainWindow();

    // Makes `window` the main window when it shows and forgets it when it closes.
    void track(QWidget* window);
};

// The action the application installs as openMainWindow: fronts the kept main window (restoring it when
// it is minimized) or, when there is none and none is on its way, asks `openWindow` for a new one; then
// brings the application forward.
std::function<void()> makeOpenMainWindowAction(std::function<void()> openWindow);

// The dialog the user has to answer before the main window takes keys: the bot editor over it, a message
// box of it, a dialog that blocks every window (and, with no main window shown, one that would block a new
// one). A dialog over such a dialog is the one. Null when the main window is free, a sheet of another
// window (the settings window's) open or not.
QWidget* dialogBlockingMainWindow();

// Brings the application's windows in front of other applications': the dialog the user has to answer
// before the main window takes keys (over its window); else the main window when there is one; else a
// dialog another window of ours waits for.
void activateApplication();

// Ends the launch of a later start that handed itself over (its DESKTOP_STARTUP_ID): the launcher's
// start-up feedback stops and, with `front`, the window activateApplication fronts comes forward in the
// launch's stead. Nothing happens for an empty id.
void completeStartup(const QString& startupId, bool front);

} // namespace velmora::mainwindow
