/*
 * Follows URLs into the program by four ways: a direct openURL, the command line, a hand-over and
 * Open calls over D-Bus. The tests put their own callbacks into the process-wide ShellHooks and
 * WindowBridge, then check what reached them and what was printed. Those callbacks refer to locals
 * of the test, so each test clears them before it ends.
 */
#include "Velmora/App/OpenURL.h"

#include "Platform/Desktop/ApplicationService.h"
#include "Platform/Desktop/FakeDesktop.h"
#include "Velmora/App/LauncherSetup.h"
#include "Velmora/MainWindow/ShellHooks.h"
#include "Velmora/MainWindow/WindowBridge.h"
#include "Velmora/Settings/SettingsWindow.h"
#include "tests/fakes/SessionBus.h"

#include <QApplication>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QMainWindow>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace velmora;

TEST(OpenURLTest, URLLinesNeverCarryTheQuery)
{
    QList<QUrl> handed;
    mainwindow::ShellHooks::shared().handleSignInURL = [&](const QUrl& url) { handed << url; };
    const QUrl url(QStringLiteral("velmora://ott?ott=SECRET1&state=x#frag"));

    struct Case {
        bool mainWindowOpen;
        bool settingsActive;
        const char* expected;
    };
    // The active settings window takes precedence over an open main window, and with neither the
    // line names the app delegate. All three lines keep just the scheme and host, dropping query
    // and fragment.
    for (const Case& c : { Case { false, false, "[AppDelegate] open url: velmora://ott\n" },
             Case { true, false, "[AUTH] Main.onOpenURL -> velmora://ott\n" },
             Case { true, true, "[AUTH] Settings.onOpenURL -> velmora://ott\n" } }) {
        QMainWindow window;
        mainwindow::WindowBridge::shared().mainWindow = c.mainWindowOpen ? &window : nullptr;
        settings::SettingsWindow settingsWindow([](settings::SettingsTab) { return new QWidget; });
        if (c.settingsActive) {
            settingsWindow.show();
            // Showing a window does not make it active at once, as that comes through the event
            // loop, which does not run here.
            QApplication::setActiveWindow(&settingsWindow);
        }
        // Starts after the windows are built, so that the exact comparison sees only what openURL
        // prints.
        testing::internal::CaptureStdout();
        app::openURL(url);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(out.find("SECRET1"), std::string::npos);
    }
    // The window it was given lived only for one pass of the loop.
    mainwindow::WindowBridge::shared().mainWindow = nullptr;
    // The account client still gets the whole URL.
    ASSERT_EQ(handed.size(), 3);
    EXPECT_EQ(handed[0], url);
    mainwindow::ShellHooks::shared().handleSignInURL = nullptr;
}

TEST(OpenURLTest, OnlyOurSchemeIsTakenFromArguments)
{
    // Two of the six arguments stay, in their order: the scheme matches in upper case too, while a
    // bare "velmora" without a colon is no URL of ours.
    const auto urls = app::urlsInArguments({ QStringLiteral("--quick-command"),
        QStringLiteral("velmora://ott?ott=a"), QStringLiteral("https://example.com/"),
        QStringLiteral("file:///etc/passwd"), QStringLiteral("VELMORA://x"), QStringLiteral("velmora") });
    ASSERT_EQ(urls.size(), 2);
    EXPECT_EQ(urls[0].host(), QStringLiteral("ott"));
    EXPECT_EQ(urls[1].host(), QStringLiteral("x"));
}

TEST(OpenURLTest, AHandOverWithoutURLsReopensTheMainWindow)
{
    int opened = 0;
    mainwindow::WindowBridge::shared().openMainWindow = [&] { ++opened; };
    testing::internal::CaptureStdout();
    app::handleHandOver({}, QStringLiteral("id"));
    app::handleHandOver({ QStringLiteral("velmora://ott?ott=SECRET2") }, QString());
    const std::string out = testing::internal::GetCapturedStdout();
    // One of the two hand-overs opens the window: the one with a URL leaves it alone.
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(out.find("SECRET2"), std::string::npos);
    mainwindow::WindowBridge::shared().openMainWindow = nullptr;
}

// A desktop passing on a burst of web links (thousands of Open calls over the session bus): each call
// is answered and each of our URLs among them is opened, in order, but the window comes forward a few
// times, not once per call, and every launch's start-up feedback still ends.
TEST(OpenURLTest, ABurstOfOpenCallsOpensEveryURLAndBringsTheWindowForwardAFewTimes)
{
    VELMORA_REQUIRE_SESSION_BUS(bus);
    auto fake = std::make_unique<desktop::FakeDesktop>();
    // Taken before the pointer is moved away. The object itself stays where it is, so the
    // reference holds for as long as Desktop keeps the fake.
    desktop::FakeFrontmostApp& frontmost = fake->fakeFrontmostApp();
    desktop::Desktop::setShared(std::move(fake));
    int broughtForward = 0;
    mainwindow::WindowBridge::shared().openMainWindow = [&] {
        ++broughtForward;
        // Bringing a window forward takes the program real time: the calls pile up meanwhile.
        QThread::msleep(20);
    };
    QList<QUrl> opened;
    mainwindow::ShellHooks::shared().handleSignInURL = [&](const QUrl& url) { opened << url; };

    const QString id = app::launcherEntryId();
    desktop::ApplicationService service(id);
    // Routed before the name is taken on the bus, so that no call can arrive with nothing behind
    // the service.
    app::routeApplicationRequests(service);
    QString error;
    ASSERT_TRUE(service.registerOn(bus.connect(QStringLiteral("program")), &error)) << error.toStdString();
    // A second connection plays the desktop, so the calls really travel over the bus.
    const QDBusConnection desktopSide = bus.connect(QStringLiteral("desktop"));

    constexpr int kCalls = 300;
    // Filled in sending order with the calls numbered 5, 15, up to 295: 30 URLs of ours, against
    // 270 web links.
    QList<QUrl> ours;
    QStringList startupIds;
    std::vector<QDBusPendingCall> calls;
    testing::internal::CaptureStdout();
    for (int i = 0; i < kCalls; ++i) {
        // Mostly web links, which ask for the window; now and then a sign-in return of ours.
        const QString uri = i % 10 == 5 ? QStringLiteral("velmora://ott/?ott=t%1").arg(i)
                                        : QStringLiteral("https://example.com/page/%1").arg(i);
        if (i % 10 == 5)
            ours << QUrl(uri);
        startupIds << QStringLiteral("id-%1").arg(i);
        QDBusMessage message = QDBusMessage::createMethodCall(id, desktop::ApplicationService::objectPath(id),
            QStringLiteral("org.freedesktop.Application"), QStringLiteral("Open"));
        message.setArguments(
            { QStringList { uri }, QVariantMap { { "desktop-startup-id", startupIds.last() } } });
        // Sent without waiting, so the calls pile up before the event loop runs in the wait below.
        // The long timeout keeps a slow burst from failing as a D-Bus timeout.
        calls.push_back(desktopSide.asyncCall(message, 120000));
    }
    const bool answered = QTest::qWaitFor(
        [&] { return std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c.isFinished(); }); },
        120000);
    // Every launch ends, the last one's once the loop has gone through the burst.
    QTest::qWaitFor([&] { return frontmost.completedStartups().size() >= kCalls; }, 30000);
    // Ends the capture before the first assertion that can leave the test, or standard output
    // would stay captured. The text itself is not needed.
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(answered);
    // A call that failed counts as finished too, so the type of each reply is checked.
    for (const QDBusPendingCall& c : calls)
        ASSERT_EQ(c.reply().type(), QDBusMessage::ReplyMessage) << c.reply().errorMessage().toStdString();

    EXPECT_EQ(opened, ours);
    EXPECT_GE(broughtForward, 1);
    // At most 15 times for 300 calls, so requests that arrive while the window is being brought
    // forward have to be merged.
    EXPECT_LE(broughtForward, kCalls / 20) << "brought forward once per call, or nearly";
    // The order in which launches end is left open, so both lists are sorted. Comparing them whole
    // still catches an id that is missing or ended twice.
    QStringList completed = frontmost.completedStartups();
    completed.sort();
    startupIds.sort();
    EXPECT_EQ(completed, startupIds);

    mainwindow::WindowBridge::shared().openMainWindow = nullptr;
    mainwindow::ShellHooks::shared().handleSignInURL = nullptr;
    // Comes last, since frontmost refers into the fake that is let go here.
    desktop::Desktop::setShared(nullptr);
}
