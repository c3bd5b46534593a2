#include "Platform/Desktop/Desktop.h"
#include "Platform/Desktop/FakeDesktop.h"
#include "Platform/Foundation/Localizer.h"
#include "Velmora/MainWindow/MainSplitView.h"
#include "Velmora/MainWindow/MainWindow.h"
#include "Velmora/Settings/AccessibilityOnboardingModel.h"
#include "Velmora/Settings/AccessibilityOnboardingView.h"
#include "Velmora/Settings/SettingsHooks.h"
#include "tests/Velmora/Storage/AgentStoreFixture.h"
#include "tests/support/TempHome.h"
#include "tests/x11/X11TestSession.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDialog>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QResource>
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
    const auto values = test::windowProperty32(display, window, name, XA_WINDOW, 1);
    return values.empty() ? 0 : values.front();
}

// The first (the preferred) type a window gives itself in _NET_WM_WINDOW_TYPE.
QString windowType(Display* display, unsigned long window)
{
    const auto types = test::windowProperty32(display, window, "_NET_WM_WINDOW_TYPE", XA_ATOM, 16);
    if (types.empty())
        return {};
    char* atomName = XGetAtomName(display, Atom(types.front()));
    const QString name = QString::fromLatin1(atomName);
    XFree(atomName);
    return name;
}

// The managed windows from the bottom of the stack to its top, as the window manager keeps them.
std::vector<unsigned long> stacking(Display* display)
{
    return test::windowProperty32(
        display, DefaultRootWindow(display), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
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

namespace {

// Whether the process has a library of this name mapped.
bool isLoaded(const char* library)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(library);
}

// What the guide video's area shows at its corners and its centre: 'r' or 'b' when all of them are
// the clip's red or blue, '?' otherwise (the placeholder, a bar beside the video).
char videoAreaColour(QWidget* area)
{
    const QImage image = area->grab().toImage();
    const int w = image.width() - 1;
    const int h = image.height() - 1;
    char found = 0;
    for (const QPoint p :
        { QPoint(1, 1), QPoint(w - 1, 1), QPoint(1, h - 1), QPoint(w - 1, h - 1), QPoint(w / 2, h / 2) }) {
        const QColor c = image.pixelColor(p);
        const char here = c.red() > 190 && c.green() < 70 && c.blue() < 70 ? 'r'
            : c.blue() > 190 && c.red() < 70 && c.green() < 70             ? 'b'
                                                                           : '?';
        if (here == '?' || (found && here != found))
            return '?';
        found = here;
    }
    return found;
}

} // namespace

// The guide video among the program's resources (here a clip of half a second of red, half a second
// of blue, with a sound track) plays once the sheet shows, Qt Multimedia coming only then: silent,
// without controls, over the whole area whatever its shape, and from the beginning again at its end.
TEST(OnboardingVideoX11Test, TheGuideVideoLoopsSilentlyOverTheWholeArea)
{
    test::TempHome home;
    ASSERT_TRUE(QResource::registerResource(QStringLiteral(VELMORA_GUIDE_CLIP_RCC)));
    const auto dropClip
        = qScopeGuard([] { QResource::unregisterResource(QStringLiteral(VELMORA_GUIDE_CLIP_RCC)); });
    desktop::FakeDesktop desktop;
    AccessibilityOnboardingView view({}, desktop.fakeSelectedText(), desktop::SessionKind::X11);
    EXPECT_FALSE(view.guideVideo());
    EXPECT_FALSE(isLoaded("libQt6Multimedia")) << "the sheet made but not shown has not loaded the player";

    view.resize(860, 640); // a wide area: the clip is 4:3
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_TRUE(view.guideVideo());
    EXPECT_TRUE(isLoaded("libQt6Multimedia"));
    EXPECT_GT(view.videoArea()->width(), view.videoArea()->height() * 4 / 3) << "wider than the clip";
    // Seen through its properties: this test does not link Qt Multimedia itself.
    QObject* player = nullptr;
    for (QObject* child : view.guideVideo()->findChildren<QObject*>())
        if (qstrcmp(child->metaObject()->className(), "QMediaPlayer") == 0)
            player = child;
    ASSERT_TRUE(player);
    QTRY_VERIFY_WITH_TIMEOUT(player->property("hasAudio").toBool(), 60000);
    const auto* audio = player->property("audioOutput").value<QObject*>();
    EXPECT_TRUE(!audio || audio->property("muted").toBool()) << "the clip's sound track is not heard";
    EXPECT_TRUE(view.videoArea()->findChildren<QAbstractButton*>().isEmpty()) << "no controls";
    EXPECT_TRUE(view.videoArea()->findChildren<QAbstractSlider*>().isEmpty()) << "no controls";

    // Red only ever follows blue when the clip starts over.
    std::string seen;
    const bool looped = QTest::qWaitFor(
        [&] {
            const char now = videoAreaColour(view.videoArea());
            if (now != '?' && (seen.empty() || seen.back() != now))
                seen += now;
            return seen.find("rbr") != std::string::npos;
        },
        60000);
    EXPECT_TRUE(looped) << "colours seen in the video area: " << seen
                        << "; player error: " << player->property("errorString").toString().toStdString();
}

// Without the guide video the placeholder stays, with its two texts, and nothing is said about it.
TEST(OnboardingVideoX11Test, WithoutTheVideoThePlaceholderStaysAndNothingIsReported)
{
    test::TempHome home;
    ASSERT_FALSE(QFile::exists(AccessibilityOnboardingModel::kGuideVideoResource));
    desktop::FakeDesktop desktop;
    testing::internal::CaptureStdout();
    AccessibilityOnboardingView view({}, desktop.fakeSelectedText(), desktop::SessionKind::X11);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QCoreApplication::processEvents();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(view.guideVideo());
    EXPECT_TRUE(view.model().guideVideo().isEmpty());
    QStringList texts;
    for (const QLabel* label : view.videoArea()->findChildren<QLabel*>())
        if (label->isVisible())
            texts << label->text();
    EXPECT_EQ(texts,
        QStringList({ foundation::L(QStringLiteral("ax_video_title")),
            foundation::L(QStringLiteral("ax_video_subtitle")) }));
    EXPECT_EQ(videoAreaColour(view.videoArea()), '?');
    EXPECT_EQ(log.find("[ONBOARDING]"), std::string::npos) << log;
}

// A guide video the player cannot play: one "[ONBOARDING]" line says why, the placeholder stays with
// its two texts, and showing the sheet again neither tries again nor says it again.
TEST(OnboardingVideoX11Test, ABrokenVideoIsSaidOnceAndThePlaceholderStays)
{
    test::TempHome home;
    ASSERT_TRUE(QResource::registerResource(QStringLiteral(VELMORA_BROKEN_CLIP_RCC)));
    const auto dropClip
        = qScopeGuard([] { QResource::unregisterResource(QStringLiteral(VELMORA_BROKEN_CLIP_RCC)); });
    desktop::FakeDesktop desktop;
    testing::internal::CaptureStdout();
    bool capturing = true;
    const auto stopCapture = qScopeGuard([&capturing] {
        if (capturing)
            testing::internal::GetCapturedStdout();
    });
    AccessibilityOnboardingView view({}, desktop.fakeSelectedText(), desktop::SessionKind::X11);
    view.resize(860, 640);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_FALSE(view.model().guideVideo().isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.guideVideo(); }, 60000))
        << "the player's failure is not taken up";
    view.hide();
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QCoreApplication::processEvents();
    capturing = false;
    const std::string log = testing::internal::GetCapturedStdout();
    if (const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR"); !dir.isEmpty())
        view.grab().save(dir + QStringLiteral("/onboarding-broken-video.png"));

    const auto first = log.find("[ONBOARDING]");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("[ONBOARDING]", first + 1), std::string::npos) << "said once: " << log;
    EXPECT_FALSE(view.guideVideo());
    QStringList texts;
    for (const QLabel* label : view.videoArea()->findChildren<QLabel*>())
        if (label->isVisible())
            texts << label->text();
    EXPECT_EQ(texts,
        QStringList({ foundation::L(QStringLiteral("ax_video_title")),
            foundation::L(QStringLiteral("ax_video_subtitle")) }));
}
