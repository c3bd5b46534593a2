#include "Velmora/App/SystemIntegration.h"

#include "Velmora/App/MenuBarMenu.h"
#include "Velmora/Bots/EmojiManager.h"
#include "Velmora/MainWindow/MainWindow.h"
#include "Velmora/MainWindow/WindowBridge.h"
#include "Velmora/QuickCommand/HotKeyManager.h"
#include "Velmora/QuickCommand/KeyMonitor.h"
#include "Velmora/QuickCommand/TypingInPlace.h"

#include <QApplication>
#include <QEvent>
#include <QThreadPool>

namespace velmora::app {

AppState::AppState()
{
    storage::HotKeyRegistrar::install(quickcommand::HotKeyManager::shared());
    storage::HotKeyRegistrar::installed().registerAllHotKeys();
    quickcommand::TypingInPlace::shared();
    // The emoji table starts loading now, off the main thread, so it is there when a picker opens.
    QThreadPool::globalInstance()->start([] { bots::EmojiManager::shared(); });
}

void armDoubleTap()
{
    quickcommand::KeyMonitorManager::shared().arm();
}

namespace {

// Installs the open action each time the window's content is shown, as the window scene does.
class OpenActionInstaller final : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            installOpenMainWindowAction();
        return false;
    }
};

} // namespace

MenuBarItem& menuBarItem()
{
    static auto* item = new MenuBarItem(qApp);
    return *item;
}

QWidget* openMainWindowScene()
{
    auto* window = new mainwindow::MainWindow;
    window->setAttribute(Qt::WA_DeleteOnClose);
    new MenuBarMenu(menuBarItem(), MenuBarItem::Placement::Window, window->applicationMenu(), window);
    window->installEventFilter(new OpenActionInstaller(window));
    mainwindow::WindowBridge::shared().track(window);
    window->show();
    return window;
}

void installOpenMainWindowAction()
{
    mainwindow::WindowBridge::shared().openMainWindow
        = mainwindow::makeOpenMainWindowAction([] { openMainWindowScene(); });
}

} // namespace velmora::app
