#include "Platform/Desktop/Desktop.h"
#include "Platform/Foundation/Localizer.h"
#include "Velmora/MainWindow/MainSplitView.h"
#include "Velmora/MainWindow/MainWindow.h"
#include "Velmora/Settings/AccessibilityOnboardingModel.h"
#include "Velmora/Settings/AccessibilityOnboardingView.h"
#include "Velmora/Settings/SettingsHooks.h"
#include "tests/Velmora/Storage/AgentStoreFixture.h"
#include "tests/support/TempHome.h"
#include "tests/x11/X11TestSession.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

// Xlib last: its macros clash with names in GoogleTest's and Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace velmora;
using namespace velmora::settings;

namespace {

bool setBusEnabled(bool enabled)
{
    QDBusMessage set
        = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
    set << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled")
        << QVariant::fromValue(QDBusVariant(enabled));
    return QDBusConnection::sessionBus().call(set, QDBus::Block, 2000).type() == QDBusMessage::ReplyMessage;
}

bool busEnabled()
{
    QDBusMessage get
        = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 2000);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
        && reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

// The main window with the program's onboarding, on the X11 desktop of the test's display.
class OnboardingMainWindowTest : public test::AgentStoreTest {
protected:
    void TearDown() override
    {
        // The desktop goes after the windows that use it (the test's own, gone by now).
        desktop::Desktop::setShared(nullptr);
        test::AgentStoreTest::TearDown();
    }
    void useX11Desktop()
    {
        settings::installSettingsHooks();
        QString whyNot;
        auto x11 = desktop::Desktop::createX11(&whyNot);
        ASSERT_TRUE(x11) << whyNot.toStdString();
        desktop::Desktop::setShared(std::move(x11));
    }
};

// A window property that holds one window (WM_TRANSIENT_FOR), 0 when it is not set.
unsigned long windowProperty(Display* display, unsigned long window, const char* name)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False, XA_WINDOW, &type,
            &format, &count, &after, &data)
            != Success
        || !data)
        return 0;
    const unsigned long value = count == 1 ? *reinterpret_cast<const unsigned long*>(data) : 0;
    XFree(data);
    return value;
}

// The first (the preferred) type a window gives itself in _NET_WM_WINDOW_TYPE.
QString windowType(Display* display, unsigned long window)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), 0, 16, False,
            XA_ATOM, &type, &format, &count, &after, &data)
            != Success
        || !data)
        return {};
    QString name;
    if (count > 0) {
        char* atomName = XGetAtomName(display, *reinterpret_cast<const Atom*>(data));
        name = QString::fromLatin1(atomName);
        XFree(atomName);
    }
    XFree(data);
    return name;
}

// The managed windows from the bottom of the stack to its top, as the window manager keeps them.
std::vector<unsigned long> stacking(Display* display)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> order;
    if (XGetWindowProperty(display, DefaultRootWindow(display),
            XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False), 0, 0x1fffffff, False, XA_WINDOW, &type,
            &format, &count, &after, &data)
            != Success
        || !data)
        return order;
    const auto* windows = reinterpret_cast<const unsigned long*>(data);
    order.assign(windows, windows + count);
    XFree(data);
    return order;
}

// True when `above` stands higher in the window manager's stack than `below`.
bool stackedAbove(Display* display, unsigned long above, unsigned long below)
{
    const auto order = stacking(display);
    const auto top = std::find(order.begin(), order.end(), above);
    const auto bottom = std::find(order.begin(), order.end(), below);
    return top != order.end() && bottom != order.end() && top > bottom;
}

} // namespace

// Accessibility is a setting of the whole desktop session: the main window's first start opens the
// onboarding without touching it, the sheet says what its switch changes, the trust check reads
// "off" (also after the program becomes active again), and only the sheet's button switches it on.
TEST_F(OnboardingMainWindowTest, TheSessionSettingChangesOnlyWithTheSheetsButton)
{
    if (!setBusEnabled(false))
        GTEST_SKIP() << "no accessibility bus on this session bus";
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    useX11Desktop();
    ASSERT_FALSE(HasFatalFailure());
    mainwindow::MainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* sheet = qobject_cast<AccessibilityOnboardingView*>(window.splitView()->openSheet());
    ASSERT_TRUE(sheet) << "the onboarding opens while accessibility is off";
    // It opens once the window is on screen.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->isVisible(); }, 20000));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    EXPECT_FALSE(busEnabled()) << "the main window left the session's setting alone";
    EXPECT_FALSE(sheet->model().isAuthorized());
    EXPECT_TRUE(sheet->busLine()->text().endsWith(QStringLiteral("off")));
    EXPECT_TRUE(sheet->switchScope()->isVisible());
    EXPECT_FALSE(sheet->getStartedButton()->isVisible());
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_FALSE(busEnabled());
    EXPECT_FALSE(sheet->model().isAuthorized());
    if (const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR"); !dir.isEmpty())
        window.screen()->grabWindow(0).save(dir + QStringLiteral("/onboarding-first-start.png"));

    sheet->switchOnButton()->click();
    EXPECT_TRUE(busEnabled());
    EXPECT_TRUE(sheet->model().isAuthorized());
    EXPECT_TRUE(sheet->getStartedButton()->isVisible());
    EXPECT_FALSE(sheet->switchScope()->isVisible());
    setBusEnabled(true);
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

// The sheet belongs to the window it blocks: it is that window's transient, so the window manager
// keeps it above the window; a click on the window (which takes no input while the sheet is open)
// must not bury the sheet behind it, where the user could not find what the window waits for.
TEST_F(OnboardingMainWindowTest, TheSheetStaysAboveTheWindowItBlocks)
{
    if (const QString why = test::x11Unavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    if (!setBusEnabled(false))
        GTEST_SKIP() << "no accessibility bus on this session bus";
    const auto busBack = qScopeGuard([] { setBusEnabled(true); });
    useX11Desktop();
    ASSERT_FALSE(HasFatalFailure());
    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    const auto closeDisplay = qScopeGuard([display] { XCloseDisplay(display); });

    mainwindow::MainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QDialog* sheet = window.splitView()->openSheet();
    ASSERT_TRUE(sheet) << "the onboarding opens while accessibility is off";
    // It opens once the window is on screen.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->isVisible(); }, 20000));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    EXPECT_EQ(windowProperty(display, sheet->winId(), "WM_TRANSIENT_FOR"), window.winId())
        << "the sheet is the main window's transient";
    EXPECT_EQ(windowType(display, sheet->winId()).toStdString(), "_NET_WM_WINDOW_TYPE_DIALOG")
        << "a dialog, not a free-floating utility window";
    ASSERT_TRUE(QTest::qWaitFor([&] { return stackedAbove(display, sheet->winId(), window.winId()); }, 20000))
        << "the sheet opens above its window";

    // A click on a part of the main window the sheet does not cover (the window manager gives the
    // window the focus and raises it, as it does for any click).
    const QRect sheetArea = sheet->frameGeometry();
    const QRect windowArea = window.frameGeometry();
    QPoint at = windowArea.topLeft() + QPoint(windowArea.width() / 2, windowArea.height() / 2);
    for (const QPoint candidate :
        { windowArea.topLeft() + QPoint(40, 60), windowArea.bottomLeft() + QPoint(40, -40),
            windowArea.topRight() + QPoint(-40, 60), windowArea.bottomRight() + QPoint(-40, -40) }) {
        if (!sheetArea.contains(candidate)) {
            at = candidate;
            break;
        }
    }
    ASSERT_FALSE(sheetArea.contains(at)) << "some of the window shows beside the sheet";
    for (int clicks = 0; clicks < 2; ++clicks) {
        XTestFakeMotionEvent(display, -1, at.x(), at.y(), CurrentTime);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        XSync(display, False);
        ASSERT_TRUE(test::waitForQtToCatchUp(display, window.windowHandle()));
    }
    // The application asks for its main window again (the tray's entry, the double tap).
    window.raise();
    window.activateWindow();
    ASSERT_TRUE(test::waitForQtToCatchUp(display, window.windowHandle()));
    EXPECT_TRUE(stackedAbove(display, sheet->winId(), window.winId()))
        << "the sheet is still above the window after a click on it";
    EXPECT_TRUE(sheet->isVisible());
    if (const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR"); !dir.isEmpty())
        window.screen()->grabWindow(0).save(dir + QStringLiteral("/onboarding-after-click.png"));
}

// The real accessibility bus: off, the sheet offers to switch it on; the switch turns IsEnabled on and
// the sheet offers to go on at once.
TEST(OnboardingX11Test, TheSwitchTurnsTheAccessibilityBusOn)
{
    test::TempHome home;
    if (!setBusEnabled(false))
        GTEST_SKIP() << "no accessibility bus on this session bus";
    QString whyNot;
    std::unique_ptr<desktop::Desktop> x11 = desktop::Desktop::createX11(&whyNot);
    ASSERT_TRUE(x11) << whyNot.toStdString();

    AccessibilityOnboardingView view({}, x11->selectedText(), desktop::detectSession());
    view.show();
    EXPECT_TRUE(view.sessionLine()->text().contains(QStringLiteral("X11")));
    EXPECT_FALSE(view.getStartedButton()->isVisible());
    ASSERT_TRUE(view.switchOnButton()->isEnabled());
    view.switchOnButton()->click();
    EXPECT_TRUE(view.getStartedButton()->isVisible());
    EXPECT_TRUE(x11->selectedText().isTrusted(false));
    setBusEnabled(true);
}
