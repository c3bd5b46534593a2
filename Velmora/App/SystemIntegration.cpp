#include "Velmora/App/SystemIntegration.h"

#include "Platform/Tokenizer/TokenEncoder.h"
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

#include <cstdio>
#include <ctime>

namespace velmora::app {

AppState::AppState()
{
    storage::HotKeyRegistrar::install(quickcommand::HotKeyManager::shared());
    storage::HotKeyRegistrar::installed().registerAllHotKeys();
    quickcommand::TypingInPlace::shared();
    // The emoji table starts loading now, off the main thread, so it is there when a picker opens.
    QThreadPool::globalInstance()->start([] { bots::EmojiManager::shared(); });
    // The token vocabulary too: the first token count (the input bar's hint, a history load) then
    // finds it loaded.
    QThreadPool::globalInstance()->start(
        [] { tokenizer::sharedTokenEncoder().countTokens(QStringLiteral("warm")); });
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

// With VELMORA_REPORT_FIRST_PAINT set, prints when the main window has painted for the first time, on
// the monotonic clock, so the start-up benchmark can time a launch from fork to first paint.
class FirstPaintReporter final : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !m_done) {
            m_done = true;
            // After the paint that is under way now has been done.
            QMetaObject::invokeMethod(
                this,
                [] {
                    timespec now {};
                    clock_gettime(CLOCK_MONOTONIC, &now);
                    std::printf("first-paint-ns: %lld\n",
                        static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
                    std::fflush(stdout);
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    bool m_done = false;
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
    static bool reportFirstPaint = qEnvironmentVariableIsSet("VELMORA_REPORT_FIRST_PAINT");
    if (reportFirstPaint) {
        reportFirstPaint = false;
        window->installEventFilter(new FirstPaintReporter(window));
    }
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
