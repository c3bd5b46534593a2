#include "Velmora/MainWindow/ChatBanners.h"
#include "Velmora/MainWindow/ChatDetailView.h"
#include "Velmora/MainWindow/ChatSignIn.h"

#include "BetterAuth/ExternalURL.h"
#include "BetterAuthBrowserOTT/BrowserOTTDeepLinkCenter.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Notifications.h"
#include "Velmora/ModelAccess/AuthClient.h"
#include "tests/BetterAuthBrowserOTT/BrowserSignInFixture.h"
#include "tests/Velmora/Chat/ChatFixture.h"
#include "tests/support/OffMainThread.h"

#include <QPushButton>
#include <QTcpServer>
#include <QTest>

using namespace velmora;
using mainwindow::ChatDetailView;
using mainwindow::ChatSignIn;

namespace {

// The chat screen of a signed-out user whose send asked for a sign-in, the account server on
// 127.0.0.1 and a stand-in browser that the test lets come back, or not.
class ChatSignInBannerTest : public test::ChatFixture {
protected:
    static constexpr std::chrono::milliseconds kWaitLimit { 15000 };

    void SetUp() override
    {
        ChatFixture::SetUp();
        useAccountServer(account.baseURL());
        betterauth::setExternalURLOpenerForTesting(
            [this](const QUrl& url) { return browserWorks && browser.open(url); });
        // The browser comes back only when the test hands its return on.
        browser.deliver = [](const QUrl&) { return QList<QUrl> {}; };
        ::velmora::test::offMainThread([&] { betterauth::TokenAuth::shared().clear(); });
        // A sign-in left waiting by a failed check ends on its own, before the next test.
        betterauth::BrowserOTTDeepLinkCenter::setTimeoutForTesting(kWaitLimit);
    }
    void TearDown() override
    {
        EXPECT_TRUE(waitUntil([] { return !ChatSignIn::isRunning(); }, 2 * int(kWaitLimit.count())));
        // The screen refreshes the catalogue after a sign-in; that fetch must end with this test's
        // catalogue, not in the next test's.
        EXPECT_TRUE(waitUntil([this] { return !catalogue->isFetching(); }));
        screen.reset();
        vm.reset();
        betterauth::setExternalURLOpenerForTesting(nullptr);
        betterauth::BrowserOTTDeepLinkCenter::setTimeoutForTesting(std::nullopt);
        modelaccess::resetAuthClientForTesting();
        ChatFixture::TearDown();
    }

    static void useAccountServer(const QUrl& url)
    {
        foundation::UserDefaults::standard().set(
            QString::fromLatin1(modelaccess::BackendEnvironment::kBaseURLOverrideKey), url.toString());
        modelaccess::resetAuthClientForTesting();
    }

    // The chat screen after a send that the gateway refused for want of a sign-in.
    void openAfterRefusedSend()
    {
        const storage::GPTConversation bot = makeBot(QStringLiteral("Helper"));
        vm = std::make_unique<chat::ChatSessionViewModel>(bot);
        screen = std::make_unique<ChatDetailView>(*vm, bot, nullptr, nullptr);
        screen->resize(760, 560);
        screen->show();
        vm->setInput(QStringLiteral("Hello"));
        vm->send();
        ASSERT_TRUE(waitUntil([&] { return banner()->isVisible() && signInButton()->isVisible(); }));
        ASSERT_EQ(signInButton()->text(), foundation::L(QStringLiteral("去登录")));
        ASSERT_TRUE(signInButton()->isEnabled());
    }

    mainwindow::ChatBanner* banner() const { return screen->errorBanner(); }
    QPushButton* signInButton() const { return banner()->primaryButton(); }
    void click() { QTest::mouseClick(signInButton(), Qt::LeftButton); }
    int startRequests() const { return account.requests("/app-ott/start-sign-in").size(); }

    test::FakeAccountServer account;
    test::StandInBrowser browser;
    bool browserWorks = true;
    std::unique_ptr<chat::ChatSessionViewModel> vm;
    std::unique_ptr<ChatDetailView> screen;
};

} // namespace

// While the browser sign-in waits, the banner's button starts nothing more; once the browser comes
// back the account is signed in and the banner goes.
TEST_F(ChatSignInBannerTest, TheBannersSignInRunsOnceWhileTheBrowserIsOpen)
{
    openAfterRefusedSend();
    click();
    click();
    vm->runErrorPrimaryAction();
    ASSERT_TRUE(waitUntil(
        [&] { return betterauth::BrowserOTTDeepLinkCenter::isWaiting() && !browser.redirects.isEmpty(); }));
    EXPECT_TRUE(ChatSignIn::isRunning());
    EXPECT_TRUE(banner()->isVisible());
    EXPECT_FALSE(signInButton()->isEnabled()) << "the button stays, and does nothing while the sign-in waits";
    click();
    // Another request of the chat (another error's button) meanwhile starts nothing either.
    foundation::NotificationCenter::defaultCenter().post(
        QString(foundation::Notifications::BetterAuthLoginRequestedFromChat));

    ASSERT_EQ(browser.redirects.size(), 1);
    betterauth::BrowserOTTDeepLinkCenter::handle(browser.redirects.last());
    ASSERT_TRUE(waitUntil([&] { return !banner()->isVisible(); }));
    EXPECT_TRUE(betterauth::TokenAuth::shared().currentUser().has_value());
    EXPECT_FALSE(ChatSignIn::isRunning());
    EXPECT_EQ(startRequests(), 1) << "one sign-in, whatever the clicks";
    EXPECT_EQ(browser.opened.size(), 1);
    EXPECT_EQ(account.requests("/app-ott/exchange").size(), 1);
}

// A sign-in that fails says why in words on the banner, whose button offers the sign-in again.
TEST_F(ChatSignInBannerTest, AFailedSignInSaysWhyOnTheBannerAndOffersItAgain)
{
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* words;
    };
    const Case cases[] = {
        { "the sign-in page refuses",
            [this] {
                account.setPageError(QStringLiteral("access_denied"));
                browser.deliver = [](const QUrl& url) { return QList<QUrl> { url }; };
            },
            "sign_in_failed_refused" },
        { "no browser opens", [this] { browserWorks = false; }, "sign_in_failed_browser" },
        { "the account server is down",
            [] {
                QTcpServer closed;
                ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
                const quint16 port = closed.serverPort();
                closed.close();
                useAccountServer(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
            },
            "sign_in_failed_unreachable" },
        { "the browser never comes back",
            [] {
                betterauth::BrowserOTTDeepLinkCenter::setTimeoutForTesting(std::chrono::milliseconds(300));
            },
            "sign_in_failed_timeout" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        openAfterRefusedSend();
        const QString words = foundation::L(QString::fromLatin1(c.words));
        ASSERT_NE(words, QString::fromLatin1(c.words)) << "a text of the string table";
        click();
        ASSERT_TRUE(waitUntil([&] { return banner()->text() == words; })) << banner()->text().toStdString();
        EXPECT_TRUE(banner()->isVisible());
        EXPECT_FALSE(ChatSignIn::isRunning());
        ASSERT_TRUE(signInButton()->isVisible());
        EXPECT_TRUE(signInButton()->isEnabled());
        EXPECT_EQ(signInButton()->text(), foundation::L(QStringLiteral("去登录")));

        // Pressed again, it starts another sign-in.
        click();
        EXPECT_TRUE(ChatSignIn::isRunning());
        ASSERT_TRUE(waitUntil([&] { return !ChatSignIn::isRunning(); }));

        screen.reset();
        vm.reset();
        account.setPageError(std::nullopt);
        browser.deliver = [](const QUrl&) { return QList<QUrl> {}; };
        browserWorks = true;
        betterauth::BrowserOTTDeepLinkCenter::setTimeoutForTesting(kWaitLimit);
        useAccountServer(account.baseURL());
    }
}
