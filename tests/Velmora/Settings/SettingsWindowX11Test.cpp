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

#include <functional>
#include <optional>

#include <X11/Xatom.h>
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

// The frame the window manager told for `window` (left, right, top, bottom), none before it has.
std::optional<QMargins> toldFrame(Display* display, const QWidget& window)
{
    const auto extents
        = test::windowProperty32(display, window.winId(), "_NET_FRAME_EXTENTS", XA_CARDINAL, 4);
    if (extents.size() != 4 || (extents[0] | extents[1] | extents[2] | extents[3]) == 0)
        return std::nullopt;
    return QMargins(int(extents[0]), int(extents[2]), int(extents[1]), int(extents[3]));
}

// Where the X server has `window` with the frame its window manager told, as the user sees it (Qt's
// own idea of a frame is the one of the window's last move).
QRect frameOnTheServer(Display* display, const QWidget& window)
{
    Window child = 0;
    int x = 0, y = 0;
    XWindowAttributes attributes {};
    if (!XTranslateCoordinates(display, window.winId(), DefaultRootWindow(display), 0, 0, &x, &y, &child)
        || !XGetWindowAttributes(display, window.winId(), &attributes))
        return {};
    return QRect(x, y, attributes.width, attributes.height)
        .marginsAdded(toldFrame(display, window).value_or(QMargins()));
}

// The window manager has framed `window` and told its frame, a new window got the focus, and Qt has
// heard of it all.
bool settled(Display* display, QWidget& window)
{
    return QTest::qWaitFor([&] { return toldFrame(display, window).has_value(); }, 20000)
        && QTest::qWaitForWindowActive(&window, 20000)
        && test::waitForQtToCatchUp(display, window.windowHandle());
}

// `window`, closed or hidden, is gone from the window manager: the next show is framed anew, and the
// focus it then gets is the new one's.
bool gone(const QWidget& window)
{
    return test::waitUntilUnmanaged(window.winId());
}

std::string describe(const QRect& rect)
{
    return QStringLiteral("%1,%2 %3x%4")
        .arg(rect.x())
        .arg(rect.y())
        .arg(rect.width())
        .arg(rect.height())
        .toStdString();
}

} // namespace

// Settings with a page taller than the screen, opened through the shell's hook as the program opens it,
// and a connection of the test's own to the X server.
class SettingsWindowX11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const QString why = test::x11Unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        SettingsWindow::setSharedPageFactoryForTesting(&tallPage);
        settings::installSettingsHooks();
        display = XOpenDisplay(nullptr);
        ASSERT_TRUE(display);
    }
    void TearDown() override
    {
        SettingsWindow::resetSharedForTesting();
        SettingsWindow::setSharedPageFactoryForTesting({});
        if (display)
            XCloseDisplay(display);
    }

    test::TempHome home;
    Display* display = nullptr;
};

// Settings opens over the main window, centred on it, and whole on the screen: moved in where the
// main window sits at the screen's edge. The program opens it through the shell's hook, which knows
// the main window.
TEST_F(SettingsWindowX11Test, OpensCentredOverTheMainWindowAndWholeOnTheScreen)
{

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

        const QRect frame = frameOnTheServer(display, window);
        const QRect mainFrame = frameOnTheServer(display, main);
        EXPECT_TRUE(available.contains(frame)) << "frame " << describe(frame);
        if (c.centred) {
            const QPoint offset = frame.center() - mainFrame.center();
            EXPECT_LE(std::abs(offset.x()), 1) << "centred on the main window";
            EXPECT_LE(std::abs(offset.y()), 1) << "centred on the main window";
        } else {
            EXPECT_TRUE(frame.intersects(mainFrame)) << "over the main window " << describe(mainFrame);
        }
        window.close();
        main.hide();
        ASSERT_TRUE(gone(window));
        ASSERT_TRUE(gone(main));
    }
}

// The program places Settings before it shows, taking the window manager's frame to be the one around
// the window it opens over, and none when it opens over nothing. The window manager tells the real
// frame only once it has framed the window (a busy desktop tells it late, and the main window's too
// when it has only just appeared): the window then moves in so that its whole frame, title bar
// included, is on the screen.
TEST_F(SettingsWindowX11Test, KeepsItsTitleBarOnTheScreenWhenTheFrameIsToldLate)
{
    QMainWindow main;
    mainwindow::WindowBridge::shared().track(&main);
    const QRect available = main.screen()->availableGeometry();

    struct Case {
        const char* what;
        std::function<void()> open;
    };
    const Case cases[] = {
        // As the providers link and the tray's menu open it while the main window is hidden, after
        // the user made it as tall as the screen.
        { "over nothing, as tall as the screen",
            [&] {
                SettingsWindow::shared().resize(920, available.height());
                settings::openSettingsWindow(QStringLiteral("providers"));
            } },
        // Opened the moment the main window appears, before the window manager has framed it.
        { "over a main window at the top-left corner that has only just appeared",
            [&] {
                main.setGeometry(0, 0, 300, 200);
                main.show();
                mainwindow::openSettingsSection(QStringLiteral("providers"));
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.open();
        SettingsWindow& window = SettingsWindow::shared();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ASSERT_TRUE(settled(display, window));
        // The window moves once the window manager has told its frame: the wait bounds a hang.
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return available.contains(frameOnTheServer(display, window)); }, 20000))
            << "frame " << describe(frameOnTheServer(display, window)) << " on a screen of "
            << describe(available);
        screenshot(window, QStringLiteral("settings-frame-told-late-%1").arg(&c - cases));
        window.close();
        main.hide();
        ASSERT_TRUE(gone(window));
        ASSERT_TRUE(gone(main));
    }
}
