#include "Velmora/App/SystemIntegration.h"

#include "Platform/Foundation/Memory.h"
#include "Platform/Foundation/Worker.h"
#include "Platform/Widgets/EmojiImages.h"
#include "Velmora/App/MenuBarMenu.h"
#include "Velmora/App/StartAppTask.h"
#include "Velmora/Bots/BotEditorDialogs.h"
#include "Velmora/Bots/EmojiManager.h"
#include "Velmora/MainWindow/MainWindow.h"
#include "Velmora/MainWindow/WindowBridge.h"
#include "Velmora/QuickCommand/HotKeyManager.h"
#include "Velmora/QuickCommand/KeyMonitor.h"
#include "Velmora/QuickCommand/PreviousAppPaster.h"
#include "Velmora/QuickCommand/TypingInPlace.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <functional>
#include <vector>

#include <cstdio>
#include <ctime>

namespace velmora::app {

AppState::AppState()
{
    // The hot keys are grabbed once the window has painted: the grabs wait on the X server, and no one
    // can press them sooner. Until then the registrar that does nothing takes the stores' calls.
    afterFirstPaint([] {
        storage::HotKeyRegistrar::install(quickcommand::HotKeyManager::shared());
        storage::HotKeyRegistrar::installed().registerAllHotKeys();
    });
    quickcommand::TypingInPlace::shared();
    // "Paste the last answer" goes to the application the user was in before ours.
    chat::AnswerPaster::install(std::make_shared<quickcommand::PreviousAppPaster>());
    // The main window's bot settings sheet and template picker.
    bots::installShellHooks();
    // The emoji table (for the pickers) loads on a worker once the window has painted: nothing before
    // needs it, and it would only compete with the window for the processor. The token vocabulary
    // (about 5 MiB) loads with the first count instead, nearly always the input bar's hint or a
    // history load on a worker: a program left idle in the background never holds it.
    afterFirstPaint([] {
        // The sidebar drew its emoji from the image cache; a changed emoji font empties it.
        widgets::EmojiImages::shared().checkFont();
        // Its scratch memory is freed but stays with the worker's allocator arena: once the table is
        // read it is handed back.
        const auto finished = [] {
            foundation::runOnWorker(
                foundation::Worker::General, nullptr, [] { foundation::returnFreeMemory(); },
                [](const foundation::Outcome<void>&) {}, foundation::AtProgramEnd::Drop);
        };
        // The manager reads its table on a worker and reports on this thread.
        auto& emojis = bots::EmojiManager::shared();
        if (emojis.isLoaded())
            finished();
        else
            QObject::connect(
                &emojis, &bots::EmojiManager::loaded, &emojis, finished, Qt::SingleShotConnection);
    });
}

namespace {
std::vector<std::function<void()>>& pendingAfterPaint()
{
    static std::vector<std::function<void()>> pending;
    return pending;
}
bool g_painted = false;

void firstPaintDone()
{
    if (g_painted)
        return;
    g_painted = true;
    auto pending = std::move(pendingAfterPaint());
    for (auto& work : pending)
        work();
}
} // namespace

void afterFirstPaint(std::function<void()> work)
{
    if (g_painted) {
        work();
        return;
    }
    pendingAfterPaint().push_back(std::move(work));
    // A main window that never paints (no display, a window manager that never maps it) must not
    // hold the work back for long.
    static bool fallbackArmed = false;
    if (!fallbackArmed && QCoreApplication::instance()) {
        fallbackArmed = true;
        QTimer::singleShot(2000, QCoreApplication::instance(), [] { firstPaintDone(); });
    }
}

void armDoubleTap()
{
    quickcommand::KeyMonitorManager::shared().arm();
}

namespace {

// Each time the window's content is shown, as the window scene does: installs the open action and
// runs the start task. A window shown again by the window manager (restored from the task bar) was
// never taken off screen by the program: only the program's own showing counts.
class WindowAppearance final : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Show) {
            installOpenMainWindowAction();
            if (!event->spontaneous())
                runStartAppTask();
        }
        return false;
    }
};

long long monotonicNs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

bool reportingStart()
{
    static const bool reporting = qEnvironmentVariableIsSet("VELMORA_REPORT_FIRST_PAINT");
    return reporting;
}

// Runs the work waiting for the main window's first paint once it is done; with
// VELMORA_REPORT_FIRST_PAINT set, also prints the moment on the monotonic clock, so the start-up
// benchmark can time a launch from fork to first paint.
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
                    if (reportingStart()) {
                        std::printf("first-paint-ns: %lld\n", monotonicNs());
                        std::fflush(stdout);
                    }
                    firstPaintDone();
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    bool m_done = false;
};

} // namespace

void reportStartPhase(const char* name)
{
    if (!reportingStart())
        return;
    std::printf("phase-ns: %s %lld\n", name, monotonicNs());
    std::fflush(stdout);
}

void reportLargeBlocks(foundation::LargeBlocks where)
{
    if (!reportingStart())
        return;
    switch (where) {
    case foundation::LargeBlocks::Mapped:
        std::printf("large-blocks: mapped on their own from %zu bytes\n", foundation::kMappedBlockSize);
        break;
    case foundation::LargeBlocks::Ignored:
        std::printf("large-blocks: the allocator ignores its thresholds\n");
        break;
    case foundation::LargeBlocks::AllocatorsOwn:
        std::printf("large-blocks: the allocator's own thresholds\n");
        break;
    }
    std::fflush(stdout);
}

MenuBarItem& menuBarItem()
{
    static auto* item = new MenuBarItem(qApp);
    return *item;
}

QWidget* openMainWindowScene()
{
    // Building the window opens the store, and a report of a store another program holds waits for the
    // user in an event loop of its own: a later start's hand-over handled there must not build a second
    // window beside this one.
    mainwindow::WindowBridge::shared().openingMain = true;
    auto* window = new mainwindow::MainWindow;
    window->setAttribute(Qt::WA_DeleteOnClose);
    new MenuBarMenu(menuBarItem(), MenuBarItem::Placement::Window, window->applicationMenu(), window);
    window->installEventFilter(new WindowAppearance(window));
    if (!g_painted)
        window->installEventFilter(new FirstPaintReporter(window));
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
