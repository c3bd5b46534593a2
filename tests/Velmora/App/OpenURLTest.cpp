#include "Velmora/App/OpenURL.h"

#include "Velmora/MainWindow/ShellHooks.h"
#include "Velmora/MainWindow/WindowBridge.h"
#include "Velmora/Settings/SettingsWindow.h"

#include <QApplication>
#include <QMainWindow>

#include <gtest/gtest.h>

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
    for (const Case& c : { Case { false, false, "[AppDelegate] open url: velmora://ott\n" },
             Case { true, false, "[AUTH] Main.onOpenURL -> velmora://ott\n" },
             Case { true, true, "[AUTH] Settings.onOpenURL -> velmora://ott\n" } }) {
        QMainWindow window;
        mainwindow::WindowBridge::shared().mainWindow = c.mainWindowOpen ? &window : nullptr;
        settings::SettingsWindow settingsWindow([](settings::SettingsTab) { return new QWidget; });
        if (c.settingsActive) {
            settingsWindow.show();
            QApplication::setActiveWindow(&settingsWindow);
        }
        testing::internal::CaptureStdout();
        app::openURL(url);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(out.find("SECRET1"), std::string::npos);
    }
    mainwindow::WindowBridge::shared().mainWindow = nullptr;
    // The account client still gets the whole URL.
    ASSERT_EQ(handed.size(), 3);
    EXPECT_EQ(handed[0], url);
    mainwindow::ShellHooks::shared().handleSignInURL = nullptr;
}

TEST(OpenURLTest, OnlyOurSchemeIsTakenFromArguments)
{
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
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(out.find("SECRET2"), std::string::npos);
    mainwindow::WindowBridge::shared().openMainWindow = nullptr;
}
