#include "Velmora/App/MenuBarItem.h"
#include "Velmora/App/MenuBarMenu.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QThread>

#include <gtest/gtest.h>

#include "tests/x11/XTestKeyboard.h"

using namespace velmora;

namespace {
bool waitFor(const std::function<bool()>& done, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}
// trayer, docked at the top right of the display, until the test ends.
class TrayHost {
public:
    bool start()
    {
        const QString trayer = QStandardPaths::findExecutable(QStringLiteral("trayer"));
        if (trayer.isEmpty())
            return false;
        m_process.start(trayer,
            { QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request") });
        return m_process.waitForStarted(5000);
    }
    ~TrayHost()
    {
        m_process.terminate();
        m_process.waitForFinished(3000);
    }

private:
    QProcess m_process;
};

// Each test with a tray host on its display.
class TrayIconX11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!qEnvironmentVariableIsEmpty("VELMORA_X11_UNAVAILABLE"))
            GTEST_SKIP() << qPrintable(qEnvironmentVariable("VELMORA_X11_UNAVAILABLE"));
        if (!host.start())
            GTEST_SKIP() << "trayer is not installed";
        ASSERT_TRUE(waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }))
            << "no tray on the display";
    }

    static bool docked(const app::TrayIcon& tray)
    {
        return waitFor(
            [&] { return tray.trayIcon()->isVisible() && !tray.trayIcon()->geometry().isEmpty(); });
    }

    TrayHost host;
};

} // namespace

// A tray host on the display (trayer, an XEmbed system tray): the item docks into it.
TEST_F(TrayIconX11Test, TheItemAppearsInATray)
{
    app::MenuBarItem item;
    app::TrayIcon tray(item);
    EXPECT_TRUE(docked(tray)) << "the icon never docked";
    // Typing in place turns the image and the tooltip over; the menu gains its stop entry.
    item.setTyping(true);
    EXPECT_TRUE(tray.trayIcon()->toolTip().startsWith(item.toolTip().left(3)));
    EXPECT_EQ(tray.menu()->actions().first()->objectName(), QStringLiteral("stop"));
}

// The program usually runs with no window of its own open: a right click on the icon must still open
// the menu and keep it open for the keyboard, whose first entry opens the window and last one quits.
TEST_F(TrayIconX11Test, TheMenuWorksWithNoWindowOpen)
{
    app::MenuBarItem item;
    int opened = 0;
    int quits = 0;
    item.openMainWindow = [&] { ++opened; };
    item.quit = [&] { ++quits; };
    app::TrayIcon tray(item);
    ASSERT_TRUE(docked(tray)) << "the icon never docked";

    // The tray host places and sizes the icon in a few steps.
    QRect docked;
    ASSERT_TRUE(waitFor([&] {
        const QRect now = tray.trayIcon()->geometry();
        const bool settled = now == docked;
        docked = now;
        QTest::qWait(200);
        return settled;
    }));
    test::XTestKeyboard user;
    ASSERT_TRUE(user.isOpen());
    const QPoint icon = docked.center();
    struct Step {
        KeySym key;
        const int* count;
    };
    for (const Step& step : { Step { XK_Down, &opened }, Step { XK_Up, &quits } }) {
        XTestFakeMotionEvent(user.display(), -1, icon.x(), icon.y(), CurrentTime);
        XSync(user.display(), False);
        QTest::qWait(100);
        XTestFakeButtonEvent(user.display(), 3, True, CurrentTime);
        XTestFakeButtonEvent(user.display(), 3, False, CurrentTime);
        XSync(user.display(), False);
        ASSERT_TRUE(waitFor([&] { return tray.menu()->isVisible(); }))
            << "the menu did not open; icon at " << icon.x() << "," << icon.y();
        // Still open a moment later: not closed again by the click that opened it.
        QTest::qWait(300);
        ASSERT_TRUE(tray.menu()->isVisible()) << "the menu closed at once";
        user.tap(step.key);
        user.tap(XK_Return);
        EXPECT_TRUE(waitFor([&] { return *step.count == 1; })) << "the entry did not act";
        EXPECT_TRUE(waitFor([&] { return !tray.menu()->isVisible(); }));
    }
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(quits, 1);
}
