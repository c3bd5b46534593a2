#include "Velmora/Settings/SettingsHooks.h"
#include "Velmora/Settings/SettingsWindow.h"

#include "Platform/Foundation/UserDefaults.h"
#include "Velmora/MainWindow/ShellHooks.h"
#include "Velmora/MainWindow/WindowBridge.h"
#include "tests/support/TempHome.h"
#include "tests/x11/X11TestSession.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QScopeGuard>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

// Where the window manager puts the window, and how large its frame is, is the X server's and the
// window manager's business: these run on a real X server (1280x800) with a window manager.
using namespace velmora;
using settings::SettingsWindow;

namespace {

// A page taller than the screen, as the providers page becomes with a few instances and the
// catalogue; the window scrolls it.
QWidget* tallPage(settings::SettingsTab)
{
    auto* page = new QLabel(QStringLiteral("A page taller than the screen"));
    page->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    page->setMinimumSize(400, 1400);
    return page;
}

// A look at the whole screen, as the user sees it, when VELMORA_SCREENSHOT_DIR is set.
void screenshot(QWidget& window, const QString& name)
{
    const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
    if (!dir.isEmpty())
        window.screen()->grabWindow(0).save(dir + u'/' + name + QStringLiteral(".png"));
}

// The window manager has framed and placed `window` (a new window gets the focus), and Qt has heard
// of it all.
bool settled(Display* display, QWidget& window)
{
    return QTest::qWaitForWindowActive(&window, 20000)
        && test::waitForQtToCatchUp(display, window.windowHandle());
}

} // namespace

// Settings opens over the main window, centred on it, and whole on the screen: moved in where the
// main window sits at the screen's edge. The program opens it through the shell's hook, which knows
// the main window.
TEST(SettingsWindowX11Test, OpensCentredOverTheMainWindowAndWholeOnTheScreen)
{
    if (const QString why = test::x11Unavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    test::TempHome home;
    SettingsWindow::setSharedPageFactoryForTesting(&tallPage);
    const auto reset = qScopeGuard([] {
        SettingsWindow::resetSharedForTesting();
        SettingsWindow::setSharedPageFactoryForTesting({});
    });
    settings::installSettingsHooks();
    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    const auto closeDisplay = qScopeGuard([display] { XCloseDisplay(display); });

    QMainWindow main;
    mainwindow::WindowBridge::shared().track(&main);
    const QRect available = main.screen()->availableGeometry();
    ASSERT_EQ(main.screen()->geometry().size(), QSize(1280, 800)) << "the test session's screen";

    struct Case {
        const char* what;
        QRect mainGeometry;
        bool centred;
    };
    const Case cases[] = {
        { "main window in the middle", QRect(340, 200, 600, 400), true },
        { "main window at the right edge, low down", QRect(900, 450, 360, 300), false },
        { "main window at the top-left corner", QRect(0, 0, 300, 200), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        main.setGeometry(c.mainGeometry);
        main.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
        ASSERT_TRUE(settled(display, main));

        mainwindow::openSettingsSection(QStringLiteral("providers"));
        SettingsWindow& window = SettingsWindow::shared();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ASSERT_TRUE(settled(display, window));
        screenshot(window, QStringLiteral("settings-over-main-%1").arg(&c - cases));

        const QRect frame = window.frameGeometry();
        EXPECT_TRUE(available.contains(frame))
            << "frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
        if (c.centred) {
            const QPoint offset = frame.center() - main.frameGeometry().center();
            EXPECT_LE(std::abs(offset.x()), 1) << "centred on the main window";
            EXPECT_LE(std::abs(offset.y()), 1) << "centred on the main window";
        } else {
            EXPECT_TRUE(frame.intersects(main.frameGeometry())) << "over the main window";
        }
        window.close();
        main.hide();
        QTest::qWait(0);
    }
}
