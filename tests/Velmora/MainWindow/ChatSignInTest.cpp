#include "Velmora/MainWindow/ChatSignIn.h"

#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Notifications.h"
#include "tests/BetterAuth/CapturedOutput.h"
#include "tests/BetterAuthBrowserOTT/BrowserSignInFixture.h"
#include "tests/support/OffMainThread.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

using namespace velmora;

namespace {

// The chat's sign-in through the process's account client against the fake account server, the
// stand-in browser following the sign-in page's redirect and handing the velmora: URL back.
class ChatSignInTest : public test::BrowserSignInFixture {
protected:
    ChatSignInTest()
    {
        // The process's client is made anew against the fake server.
        modelaccess::resetAuthClientForTesting();
        foundation::NotificationCenter::defaultCenter().addObserver(
            QString(foundation::Notifications::BetterAuthSessionChanged), &context,
            [this](const QVariantMap&) { ++sessionChanged; });
    }
    ~ChatSignInTest() override { modelaccess::resetAuthClientForTesting(); }

    // Asks for a sign-in as the chat does and returns everything printed until the flow ends.
    QByteArray requestSignIn()
    {
        const int before = sessionChanged;
        test::CapturedOutput capture;
        foundation::NotificationCenter::defaultCenter().post(
            QString(foundation::Notifications::BetterAuthLoginRequestedFromChat));
        // The announcement is the flow's last step: every line is printed by then.
        const bool ended = waitFor([&] { return sessionChanged > before; }, 30000);
        const QByteArray printed = capture.finish();
        EXPECT_TRUE(ended) << printed.constData();
        EXPECT_EQ(sessionChanged, before + 1);
        return printed;
    }

    QObject context;
    mainwindow::ChatSignIn observer;
    int sessionChanged = 0;
};

} // namespace

TEST_F(ChatSignInTest, ASignInEndsWithTheUserLineAndTheAnnouncement)
{
    const QByteArray printed = requestSignIn();
    EXPECT_TRUE(printed.contains("[AUTH] ChatDetailView.loginRequested -> start signIn\n"))
        << printed.constData();
    EXPECT_TRUE(printed.contains("[AUTH] ChatDetailView.signIn returned (resume received)\n"));
    // The address is the user's own: only its length is printed.
    const QString email = server.browserUserEmail();
    EXPECT_TRUE(printed.contains(QStringLiteral("[AUTH] ChatDetailView.afterExchange tokenUser=<%1 chars>\n")
                                     .arg(email.size())
                                     .toUtf8()))
        << printed.constData();
    EXPECT_FALSE(printed.contains(email.toUtf8())) << printed.constData();
    EXPECT_EQ(server.requests("/app-ott/exchange").size(), 1);
    const auto start
        = QJsonDocument::fromJson(server.requests("/app-ott/start-sign-in").last().body).object();
    EXPECT_EQ(start.value("redirect_uri").toString(), QStringLiteral("velmora://ott"));

    // Neither the return address's one-time token nor its state shows on any line.
    ASSERT_FALSE(browser.redirects.isEmpty());
    const QUrlQuery query(browser.redirects.last());
    const QByteArray ott = query.queryItemValue(QStringLiteral("ott")).toUtf8();
    const QByteArray state = query.queryItemValue(QStringLiteral("state")).toUtf8();
    ASSERT_FALSE(ott.isEmpty());
    EXPECT_FALSE(printed.contains(ott)) << printed.constData();
    EXPECT_FALSE(printed.contains(state)) << printed.constData();
    EXPECT_FALSE(printed.contains("ott=")) << printed.constData();
}

TEST_F(ChatSignInTest, AFailedSignInStillReadsTheUserAndAnnounces)
{
    ::velmora::test::offMainThread([&] { betterauth::TokenAuth::shared().clear(); });
    server.setPageError(QStringLiteral("access_denied"));
    const QByteArray printed = requestSignIn();
    EXPECT_TRUE(printed.contains("[AUTH] ChatDetailView.signIn error: BetterAuthSwiftError: access_denied\n"))
        << printed.constData();
    EXPECT_TRUE(printed.contains("[AUTH] ChatDetailView.afterExchange tokenUser=<nil>\n"));
    EXPECT_FALSE(printed.contains("signIn returned"));
    EXPECT_TRUE(server.requests("/app-ott/exchange").isEmpty());
    ASSERT_FALSE(browser.redirects.isEmpty());
    const QByteArray state
        = QUrlQuery(browser.redirects.last()).queryItemValue(QStringLiteral("state")).toUtf8();
    ASSERT_FALSE(state.isEmpty());
    EXPECT_FALSE(printed.contains(state)) << printed.constData();
}
