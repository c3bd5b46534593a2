#include "Velmora/App/MenuBarItem.h"
#include "Velmora/App/MenuBarMenu.h"
#include "tests/x11/X11TestSession.h"

#include <QApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QStyleHints>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include "tests/x11/XTestKeyboard.h"

using namespace velmora;

namespace {
bool waitFor(const std::function<bool()>& done, int timeoutMs = 20000)
{
    return QTest::qWaitFor(done, timeoutMs);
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
        ASSERT_TRUE(user.isOpen());
        Display* display = user.display();
        // The tray host's announcement goes to the root window's listeners.
        XSelectInput(display, DefaultRootWindow(display), StructureNotifyMask);
        XSync(display, False);
        if (!host.start())
            GTEST_SKIP() << "trayer is not installed";
        ASSERT_TRUE(waitFor([&] { return heardTheTrayHost(); })) << "the tray host never announced itself";
        XSelectInput(display, DefaultRootWindow(display), NoEventMask);
        // Qt makes the icon's window anew whenever it hears a tray announce itself, so an icon made
        // before Qt has handled this announcement loses its window, and with it the clicks aimed there.
        QWindow probe;
        probe.create();
        ASSERT_TRUE(test::waitForQtToCatchUp(display, &probe));
        ASSERT_TRUE(waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }))
            << "no tray on the display";
    }

    // True once the tray host has taken the tray and said so: the MANAGER message of the tray protocol.
    bool heardTheTrayHost() const
    {
        Display* display = user.display();
        const Atom manager = XInternAtom(display, "MANAGER", False);
        const QByteArray selection = "_NET_SYSTEM_TRAY_S" + QByteArray::number(DefaultScreen(display));
        const Atom tray = XInternAtom(display, selection.constData(), False);
        XEvent event;
        while (XCheckTypedEvent(display, ClientMessage, &event)) {
            if (event.xclient.message_type == manager && Atom(event.xclient.data.l[1]) == tray)
                return true;
        }
        return false;
    }

    // The icon's own window: Qt's tray icon is a frameless widget that asks the tray host to embed it.
    static Window iconWindow()
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (qstrcmp(widget->metaObject()->className(), "QSystemTrayIconSys") == 0
                && widget->testAttribute(Qt::WA_WState_Created))
                return Window(widget->winId());
        }
        return 0;
    }

    // Docked: the tray host took the icon's window into its own and shows it there.
    bool isDocked(Window icon) const
    {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!icon || !XQueryTree(user.display(), icon, &root, &parent, &children, &count))
            return false;
        if (children)
            XFree(children);
        XWindowAttributes attributes;
        return parent != root && XGetWindowAttributes(user.display(), icon, &attributes)
            && attributes.map_state == IsViewable;
    }

    bool docked(const app::TrayIcon& tray) const
    {
        return waitFor([&] { return tray.trayIcon()->isVisible() && isDocked(iconWindow()); });
    }

    // Moves the pointer to the middle of the icon where the server shows it now; true once the pointer
    // rests on it (the tray host places and sizes its icons in a few steps).
    bool pointAtIcon(Window icon) const
    {
        Display* display = user.display();
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, icon, &attributes))
            return false;
        const Window root = DefaultRootWindow(display);
        int x = 0;
        int y = 0;
        Window child = 0;
        XTranslateCoordinates(
            display, icon, root, attributes.width / 2, attributes.height / 2, &x, &y, &child);
        XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
        XSync(display, False);
        // The deepest window under the pointer.
        Window under = root;
        for (;;) {
            Window rootReturn = 0;
            Window childReturn = 0;
            int rootX = 0, rootY = 0, winX = 0, winY = 0;
            unsigned mask = 0;
            if (!XQueryPointer(display, under, &rootReturn, &childReturn, &rootX, &rootY, &winX, &winY, &mask)
                || childReturn == 0)
                break;
            under = childReturn;
        }
        return under == icon;
    }

    TrayHost host;
    test::XTestKeyboard user;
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
    const Window icon = iconWindow();
    struct Step {
        KeySym key;
        const int* count;
    };
    for (const Step& step : { Step { XK_Down, &opened }, Step { XK_Up, &quits } }) {
        ASSERT_TRUE(waitFor([&] { return pointAtIcon(icon); })) << "the pointer never rested on the icon";
        // A press within the toolkit's double-click time of the one before, at the same spot, is taken
        // as the end of a double click and opens nothing: let that time pass, as a user's would.
        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 200);
        XTestFakeButtonEvent(user.display(), 3, True, CurrentTime);
        XTestFakeButtonEvent(user.display(), 3, False, CurrentTime);
        XSync(user.display(), False);
        ASSERT_TRUE(waitFor([&] { return tray.menu()->isVisible(); })) << "the menu did not open";
        // Still open once the whole click is handled: not closed again by the release that followed.
        ASSERT_TRUE(test::waitForQtToCatchUp(user.display(), tray.menu()->windowHandle()));
        ASSERT_TRUE(tray.menu()->isVisible()) << "the menu closed at once";
        user.tap(step.key);
        user.tap(XK_Return);
        EXPECT_TRUE(waitFor([&] { return *step.count == 1; })) << "the entry did not act";
        EXPECT_TRUE(waitFor([&] { return !tray.menu()->isVisible(); }));
    }
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(quits, 1);
}
