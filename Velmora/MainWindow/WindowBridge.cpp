#include "Velmora/MainWindow/WindowBridge.h"

#include "Platform/Desktop/Desktop.h"
#include "Velmora/MainWindow/MainSplitView.h"
#include "Velmora/MainWindow/MainWindow.h"

#include <QApplication>
#include <QEvent>

namespace velmora::mainwindow {

namespace {

// Follows one main window: registers it whenever it shows, clears the bridge when it closes.
class MainWindowTracker final : public QObject {
public:
    explicit MainWindowTracker(QWidget* window)
        : QObject(window)
    {
        window->installEventFilter(this);
        if (window->isVisible())
            found(window);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* window = static_cast<QWidget*>(watched);
        switch (event->type()) {
        case QEvent::Show:
            found(window);
            break;
        case QEvent::Close:
            // The window itself may still refuse the close: look again once the event has been handled.
            QMetaObject::invokeMethod(
                this,
                [window = QPointer<QWidget>(window)] {
                    if (window && !window->isVisible() && WindowBridge::shared().mainWindow == window)
                        WindowBridge::shared().mainWindow = nullptr;
                },
                Qt::QueuedConnection);
            break;
        default:
            break;
        }
        return false;
    }

private:
    static void found(QWidget* window)
    {
        WindowBridge::shared().mainWindow = window;
        WindowBridge::shared().openingMain = false;
    }
};

} // namespace

WindowBridge& WindowBridge::shared()
{
    static WindowBridge bridge;
    return bridge;
}

void WindowBridge::bringUpMainWindow()
{
    // A dialog the user has to answer first (the bot editor over the main window, a sheet of the settings
    // window) comes forward instead, with the keys where the user left them in it: the window behind it
    // takes none, and a new main window would take them from the dialog.
    if (QApplication::activeModalWidget()) {
        activateApplication();
        return;
    }
    if (openMainWindow)
        openMainWindow();
    activateApplication();
    // The window comes forward for the user to type to the bot it shows.
    if (auto* window = qobject_cast<MainWindow*>(mainWindow.data()))
        window->splitView()->focusChat();
}

void WindowBridge::track(QWidget* window)
{
    if (window)
        new MainWindowTracker(window);
}

std::function<void()> makeOpenMainWindowAction(std::function<void()> openWindow)
{
    return [openWindow = std::move(openWindow)] {
        WindowBridge& bridge = WindowBridge::shared();
        if (QWidget* window = bridge.mainWindow) {
            if (window->isMinimized())
                window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
            window->show();
            window->raise();
            window->activateWindow();
        } else if (!bridge.openingMain) {
            bridge.openingMain = true;
            openWindow();
        }
        activateApplication();
    };
}

namespace {

// The dialog the user has to answer first, when one is open; else the main window when it shows, else
// another visible window of ours.
QWidget* frontWindow()
{
    if (QWidget* dialog = QApplication::activeModalWidget())
        return dialog;
    QWidget* window = WindowBridge::shared().mainWindow;
    if (window && window->isVisible())
        return window;
    for (QWidget* candidate : QApplication::topLevelWidgets()) {
        if (candidate->isVisible() && candidate->isWindow())
            return candidate;
    }
    return nullptr;
}

} // namespace

void activateApplication()
{
    // Where "paste last answer" goes back to: the other application's window in front until now.
    desktop::Desktop::shared().frontmostApp().rememberActiveWindow();
    QWidget* window = frontWindow();
    if (!window)
        return;
    // A dialog comes forward over the window it belongs to, which comes back from the taskbar with it.
    if (QWidget* owner
        = window->isModal() && window->parentWidget() ? window->parentWidget()->window() : nullptr) {
        if (owner->isMinimized())
            owner->setWindowState(owner->windowState() & ~Qt::WindowMinimized);
        owner->raise();
    }
    window->raise();
    window->activateWindow();
}

void completeStartup(const QString& startupId, bool front)
{
    if (startupId.isEmpty())
        return;
    QWidget* window = front ? frontWindow() : nullptr;
    desktop::Desktop::shared().frontmostApp().completeStartup(
        startupId, window ? desktop::WindowId(window->winId()) : 0);
}

} // namespace velmora::mainwindow
