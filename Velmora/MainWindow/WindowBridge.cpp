#include "Velmora/MainWindow/WindowBridge.h"

#include "Platform/Desktop/Desktop.h"
#include "Velmora/MainWindow/MainSplitView.h"
#include "Velmora/MainWindow/MainWindow.h"

#include <QApplication>
#include <QEvent>
#include <QWindow>

#include <algorithm>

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
    // A dialog the user has to answer before the main window takes keys (the bot editor over it, a dialog
    // that blocks every window) comes forward instead, with the keys where the user left them in it: the
    // window behind it takes none, and a new main window would take them from the dialog. A sheet of
    // another window (the settings window's) blocks that window alone, and is left where it is.
    if (dialogBlockingMainWindow()) {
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

// The window a window is tied to: its parent's, or the one it is transient for.
QWindow* above(const QWindow* window)
{
    return window->parent() ? window->parent() : window->transientParent();
}

// Whether the modal `dialog` keeps `window` from the keys, by the toolkit's rules: an application-modal
// dialog blocks every window but its own and those tied to it; a window-modal one the window it belongs
// to, that window's own, and the windows tied to those.
bool blocks(QWidget* dialog, QWidget* window)
{
    QWindow* modal = dialog->windowHandle();
    QWindow* blocked = window->windowHandle();
    if (!modal || !blocked || modal == blocked || modal->isAncestorOf(blocked, QWindow::IncludeTransients))
        return false;
    switch (dialog->windowModality()) {
    case Qt::ApplicationModal:
        return true;
    case Qt::WindowModal:
        for (const QWindow* w = blocked; w; w = above(w)) {
            for (const QWindow* m = above(modal); m; m = above(m)) {
                if (m == w)
                    return true;
            }
        }
        return false;
    case Qt::NonModal:
        return false;
    }
    return false;
}

// The dialogs open now that keep windows from the keys.
QList<QWidget*> openModalDialogs()
{
    QList<QWidget*> dialogs;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && widget->windowModality() != Qt::NonModal)
            dialogs << widget;
    }
    return dialogs;
}

// The dialog the user has to answer before `window` takes keys (when `window` is null, before any new
// window would: one that blocks every window): the one on top, which nothing else blocks, where dialogs
// stand over dialogs. Null when nothing blocks it.
QWidget* dialogBlocking(QWidget* window)
{
    const QList<QWidget*> dialogs = openModalDialogs();
    QList<QWidget*> blocking;
    for (QWidget* dialog : dialogs) {
        if (window ? blocks(dialog, window) : dialog->windowModality() == Qt::ApplicationModal)
            blocking << dialog;
    }
    if (blocking.isEmpty())
        return nullptr;
    // The toolkit's own choice first, when it is one of them: the modal dialog shown last.
    if (QWidget* active = QApplication::activeModalWidget(); active && blocking.contains(active))
        return active;
    for (QWidget* dialog : blocking) {
        const bool blocked = std::any_of(
            dialogs.begin(), dialogs.end(), [dialog](QWidget* other) { return blocks(other, dialog); });
        if (!blocked)
            return dialog;
    }
    return blocking.first();
}

// The window the keys go to when the program comes forward: the dialog the user has to answer before the
// main window takes keys; else the main window when it shows; else the dialog one of our other windows
// waits for; else another visible window of ours.
QWidget* frontWindow()
{
    if (QWidget* dialog = dialogBlockingMainWindow())
        return dialog;
    QWidget* window = WindowBridge::shared().mainWindow;
    if (window && window->isVisible())
        return window;
    if (QWidget* dialog = QApplication::activeModalWidget())
        return dialog;
    for (QWidget* candidate : QApplication::topLevelWidgets()) {
        if (candidate->isVisible() && candidate->isWindow())
            return candidate;
    }
    return nullptr;
}

} // namespace

QWidget* dialogBlockingMainWindow()
{
    QWidget* window = WindowBridge::shared().mainWindow;
    return dialogBlocking(window && window->isVisible() ? window : nullptr);
}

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
