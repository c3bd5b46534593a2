#include "Velmora/App/SystemIntegration.h"

#include "Platform/Tokenizer/TokenEncoder.h"
#include "Velmora/Bots/EmojiManager.h"
#include "Velmora/MainWindow/WindowBridge.h"
#include "Velmora/QuickCommand/HotKeyManager.h"
#include "Velmora/QuickCommand/KeyMonitor.h"
#include "Velmora/QuickCommand/PreviousAppPaster.h"
#include "Velmora/QuickCommand/TypingInPlace.h"

#include <QEvent>
#include <QMainWindow>
#include <QThreadPool>

namespace velmora::app {

AppState::AppState()
{
    storage::HotKeyRegistrar::install(quickcommand::HotKeyManager::shared());
    storage::HotKeyRegistrar::installed().registerAllHotKeys();
    quickcommand::TypingInPlace::shared();
    chat::AnswerPaster::install(std::make_shared<quickcommand::PreviousAppPaster>());
    // The emoji table starts loading now, off the main thread, so it is there when a picker opens.
    QThreadPool::globalInstance()->start([] { bots::EmojiManager::shared(); });
    // So does the token vocabulary (about 0.1 s), which the first chat client would otherwise load on
    // the main thread when the main window opens.
    QThreadPool::globalInstance()->start([] { tokenizer::sharedTokenEncoder(); });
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

QWidget* openMainWindowScene()
{
    auto* window = new QMainWindow;
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setObjectName(QStringLiteral("main"));
    window->setWindowTitle(QStringLiteral("Velmora"));
    window->setMinimumSize(920, 600);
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
