#include "BrowserSignInFixture.h"

#include "BetterAuth/BetterAuthError.h"

using namespace velmora;
using namespace velmora::betterauth;
using test::awaitTask;

namespace {

class SocialSignInTest : public test::BrowserSignInFixture { };

// The callback URL stays optional so that a request without one can be tried too.
SignInSocialRequest socialRequest(std::optional<QString> callbackURL)
{
    SignInSocialRequest request;
    request.provider = QStringLiteral("github");
    request.callbackURL = std::move(callbackURL);
    return request;
}

} // namespace

// The cookie of the callback at the request's own callback URL is stored for the server's host;
// the same callback at another path is not taken.
TEST_F(SocialSignInTest, TheCallbackAtTheRequestsURLSignsIn)
{
    browser.deliver = [](const QUrl& genuine) {
        QUrl elsewhere = genuine;
        elsewhere.setPath(QStringLiteral("/elsewhere"));
        // The wrong path comes first, so the sign-in succeeds only if that URL leaves the wait
        // running.
        return QList<QUrl> { elsewhere, genuine };
    };
    auto answer = awaitTask(client->signIn()->social(socialRequest(QStringLiteral("velmora://social/done"))));
    EXPECT_TRUE(answer.data.redirect);
    ASSERT_EQ(browser.opened.size(), 1);
    ASSERT_TRUE(client->sessionCookie() || !jar().cookies().isEmpty());
    EXPECT_EQ(jar().cookies().first().domain(), server.baseURL().host());
    EXPECT_FALSE(OAuthHandler::isWaiting());
    ASSERT_TRUE(waitFor([&] { return client->session().data().has_value(); }));
    EXPECT_EQ(client->session().data()->user.email, server.browserUserEmail());
}

// Any page or program can open a URL of our scheme. One at the callback that lacks this sign-in's
// state, slipping in a session of its own, is not taken: the wait goes on, and the browser's own
// callback signs the user in to their account.
TEST_F(SocialSignInTest, OnlyTheCallbackWithThisSignInsStateIsTaken)
{
    const QString forged = QStringLiteral("better-auth.session_token=forged-session; Path=/; HttpOnly");
    // Three ways to lack the state: the item removed, the item present but empty, and a wrong
    // value. `withItem` removes the item for `nullopt` but keeps `state=` for the empty string.
    const std::optional<QString> forgedStates[] = { std::nullopt, QString(), QStringLiteral("guessed") };
    // Three forged URLs arrive before the genuine one, each with the forged cookie, so taking one
    // of them would leave that cookie in the jar.
    browser.deliver = [&](const QUrl& genuine) {
        QList<QUrl> urls;
        for (const auto& state : forgedStates)
            urls << test::withItem(
                test::withItem(genuine, QStringLiteral("cookie"), forged), QStringLiteral("state"), state);
        return urls << genuine;
    };
    auto answer = awaitTask(client->signIn()->social(socialRequest(QStringLiteral("velmora://social/done"))));
    EXPECT_TRUE(answer.data.redirect);
    // Redirects are recorded once for each fetched page, so there is one entry although four URLs
    // were handed over.
    ASSERT_EQ(browser.redirects.size(), 1);
    EXPECT_FALSE(callbackQueryValue(browser.redirects.first(), QStringLiteral("state"), true)
                     .value_or(QString())
                     .isEmpty())
        << "the server was not given a state to send back";
    for (const QNetworkCookie& cookie : jar().cookies())
        EXPECT_NE(cookie.value(), QByteArray("forged-session")) << "a forged callback's session was taken";
    ASSERT_TRUE(waitFor([&] { return client->session().data().has_value(); }));
    EXPECT_EQ(client->session().data()->user.email, server.browserUserEmail());
    EXPECT_FALSE(OAuthHandler::isWaiting());
}

TEST_F(SocialSignInTest, CallbacksOfAnotherSchemeFailBeforeAnythingIsOpened)
{
    // No callback at all, a web address, and text that has no scheme.
    const std::optional<QString> refused[]
        = { std::nullopt, QStringLiteral("https://app.example.com/done"), QStringLiteral("no scheme") };
    for (const auto& callback : refused) {
        EXPECT_THROW(awaitTask(client->signIn()->social(socialRequest(callback))), BetterAuthSwiftError);
        EXPECT_TRUE(browser.opened.isEmpty());
    }
    try {
        callbackURLScheme(std::nullopt);
    } catch (const BetterAuthSwiftError& error) {
        EXPECT_EQ(
            error.message(), QStringLiteral("Failed to create scheme from the callbackURL, received nil"));
    }
    try {
        callbackURLScheme(QStringLiteral("plain"));
    } catch (const BetterAuthSwiftError& error) {
        EXPECT_EQ(error.message(),
            QStringLiteral("Failed to create scheme from the callbackURL, received Optional(\"plain\")"));
    }

    // This callback URL is acceptable, so the page does open, but its redirect is dropped and the
    // 200 ms limit ends the wait with an error.
    OAuthHandler::setTimeoutForTesting(std::chrono::milliseconds(200));
    browser.deliver = [](const QUrl&) { return QList<QUrl> {}; };
    EXPECT_THROW(awaitTask(client->signIn()->social(socialRequest(QStringLiteral("velmora://social/done")))),
        BetterAuthSwiftError);
    EXPECT_FALSE(OAuthHandler::isWaiting());
}

TEST(SessionCookieOfACallback, FirstCookieItemDecoded)
{
    struct Case {
        const char* url;
        std::optional<QString> cookie;
    };
    // The first of two `cookie` items wins and is percent-decoded: `a%3D1%3B%20Path%3D%2F` becomes
    // `a=1; Path=/`. The name is case-sensitive and a fragment is not searched. An item without
    // `=` counts as absent, while `cookie=` gives an empty string.
    const Case cases[] = {
        { "velmora://social?cookie=a%3D1%3B%20Path%3D%2F&cookie=second", QStringLiteral("a=1; Path=/") },
        { "velmora://social?Cookie=a", std::nullopt },
        { "velmora://social?cookie", std::nullopt },
        { "velmora://social#cookie=a", std::nullopt },
        { "velmora://social?other=1&cookie=", QString() },
    };
    for (const Case& c : cases)
        EXPECT_EQ(extractSessionCookie(QUrl(QString::fromLatin1(c.url))), c.cookie) << c.url;
}
