#include "BrowserSignInFixture.h"

#include "BetterAuth/BetterAuthError.h"
#include "BetterAuth/ClientUtilities.h"
#include "BetterAuth/Events.h"
#include "Platform/Security/KeychainError.h"
#include "tests/BetterAuth/CapturedOutput.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QUrlQuery>

using namespace velmora;
using namespace velmora::betterauth;
using test::awaitTask;
using test::FakeAccountServer;

namespace {

class BrowserOTTTest : public test::BrowserSignInFixture {
protected:
    // Turns a sign-in that should fail into its error text. A sign-in that succeeds gives "<no
    // error>", so the caller's comparison fails with a readable value.
    QString errorOf(QCoro::Task<APIResource<BrowserOTTExchangeResponse>> task)
    {
        try {
            awaitTask(std::move(task));
        } catch (...) {
            return describeError(std::current_exception());
        }
        return QStringLiteral("<no error>");
    }
};

} // namespace

// Only the callback of this sign-in, with its state, completes it; every other URL is refused with
// one line without its query, and the genuine callback that follows still signs in.
TEST_F(BrowserOTTTest, CallbacksAreTakenOnlyWithThisSignInsState)
{
    struct Case {
        const char* name;
        // Maps the genuine callback to the URLs the program receives, in the order they arrive.
        std::function<QList<QUrl>(const QUrl&)> deliver;
        const char* error; // nullptr: signed in
        // True when the first URL must be refused with a printed line while the sign-in keeps
        // waiting.
        bool refusedFirst;
    };
    // Hands over the changed URL first and the genuine one second, so a case signs in only if
    // refusing the first leaves the wait alive.
    const auto both = [](std::function<QUrl(const QUrl&)> change) {
        return [change](const QUrl& genuine) { return QList<QUrl> { change(genuine), genuine }; };
    };
    const Case cases[] = {
        { "right", [](const QUrl& u) { return QList<QUrl> { u }; }, nullptr, false },
        { "wrong state", both([](const QUrl& u) {
             return test::withItem(u, QStringLiteral("state"), QStringLiteral("forged"));
         }),
            nullptr, true },
        { "missing state",
            both([](const QUrl& u) { return test::withItem(u, QStringLiteral("state"), std::nullopt); }),
            nullptr, true },
        { "other host", both([](const QUrl& u) {
             QUrl c = u;
             c.setHost(QStringLiteral("evil"));
             return c;
         }),
            nullptr, true },
        { "other scheme", both([](const QUrl& u) {
             QUrl c = u;
             c.setScheme(QStringLiteral("other"));
             return c;
         }),
            nullptr, true },
        { "no ott",
            [](const QUrl& u) {
                // The state still matches here, so the callback is taken and ends the sign-in with
                // an error. That is why no refusal line is expected and no genuine URL follows.
                return QList<QUrl> { test::withItem(u, QStringLiteral("ott"), std::nullopt) };
            },
            "Browser OTT: missing ott in callback", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        browser.deliver = c.deliver;
        // The server keeps its requests from case to case, so the count before the sign-in is the
        // base: a success adds one exchange, a failure adds none.
        const int exchanges = server.requests("/app-ott/exchange").size();
        test::CapturedOutput capture;
        QString error;
        std::optional<APIResource<BrowserOTTExchangeResponse>> answer;
        try {
            answer.emplace(awaitTask(signIn()));
        } catch (...) {
            error = describeError(std::current_exception());
        }
        const QByteArray printed = capture.finish();
        if (c.error) {
            EXPECT_TRUE(error.contains(QLatin1String(c.error))) << error.toStdString();
            EXPECT_EQ(server.requests("/app-ott/exchange").size(), exchanges);
        } else {
            ASSERT_TRUE(answer) << error.toStdString();
            EXPECT_EQ(answer->data.user.email, server.browserUserEmail());
            EXPECT_EQ(server.requests("/app-ott/exchange").size(), exchanges + 1);
        }
        // Where two URLs are delivered, one line means that the changed one was refused and the
        // genuine one was not.
        EXPECT_EQ(printed.count("[BrowserOTT] refused callback"), c.refusedFirst ? 1 : 0)
            << printed.constData();
        EXPECT_FALSE(printed.contains("ott=")) << "a refused line shows no query";
        EXPECT_FALSE(BrowserOTTDeepLinkCenter::isWaiting());
    }

    // Nothing pending, and a replay of a used callback: refused, nothing sent.
    ASSERT_FALSE(browser.redirects.isEmpty());
    // `redirects` also grows over the cases, so its first entry is the callback of the "right"
    // case, whose one-time token has already been exchanged.
    const int exchanges = server.requests("/app-ott/exchange").size();
    test::CapturedOutput capture;
    // Refused as it arrives: nothing is left to run later.
    BrowserOTTDeepLinkCenter::handle(browser.redirects.first());
    EXPECT_TRUE(
        capture.finish().contains("[BrowserOTT] refused callback: velmora://ott (no sign-in is waiting)"));
    EXPECT_EQ(server.requests("/app-ott/exchange").size(), exchanges);
}

TEST_F(BrowserOTTTest, AnErrorCallbackWithTheRightStateEndsTheSignIn)
{
    // The server's page now reports an error in its callback. The state is right, so the callback
    // ends the wait, and its error code becomes the message without any exchange.
    server.setPageError(QStringLiteral("access_denied"));
    EXPECT_EQ(errorOf(signIn()), QStringLiteral("BetterAuthSwiftError: access_denied"));
    EXPECT_TRUE(server.requests("/app-ott/exchange").isEmpty());
}

TEST_F(BrowserOTTTest, StartAnswersWithoutAnOpenablePageOpenNothing)
{
    struct Case {
        FakeAccountServer::StartAnswer answer;
        const char* error;
    };
    const Case cases[] = {
        { FakeAccountServer::StartAnswer::NoRedirect, "Browser OTT: missing redirect URL" },
        { FakeAccountServer::StartAnswer::NoURL, "Browser OTT: missing redirect URL" },
        { FakeAccountServer::StartAnswer::InsecureURL,
            "Refused to open http://sign-in.example.org/app-ott/page" },
    };
    for (const Case& c : cases) {
        server.setStartAnswer(c.answer);
        const QString error = errorOf(signIn());
        EXPECT_TRUE(error.contains(QLatin1String(c.error))) << error.toStdString();
        // `opened` is not cleared between cases, so being empty here covers the earlier cases as
        // well.
        EXPECT_TRUE(browser.opened.isEmpty());
        EXPECT_FALSE(BrowserOTTDeepLinkCenter::isWaiting());
    }
    // The start request carries a fresh state of its own (32 random bytes, URL-safe Base64).
    const auto body = QJsonDocument::fromJson(server.requests("/app-ott/start-sign-in").last().body).object();
    EXPECT_EQ(body.value("redirect_uri").toString(), QStringLiteral("velmora://ott"));
    // A state that cannot be decoded becomes an empty array, whose size of 0 fails the comparison
    // with 32.
    EXPECT_EQ(base64URLDecoded(body.value("state").toString()).value_or(QByteArray()).size(), 32);
}

TEST_F(BrowserOTTTest, ANewSignInReplacesAWaitAndAWaitEnds)
{
    // The first sign-in's redirect is dropped, so it stays waiting until something else ends it.
    browser.deliver = [](const QUrl&) { return QList<QUrl> {}; };
    auto first = signIn();
    // The second sign-in must find a wait to replace, so it is not started before the first one is
    // waiting.
    ASSERT_TRUE(waitFor([] { return BrowserOTTDeepLinkCenter::isWaiting(); }));
    browser.deliver = [](const QUrl& u) { return QList<QUrl> { u }; };
    auto second = signIn();
    // The first task is awaited after the second has started, since the newer sign-in is what
    // makes it fail.
    EXPECT_TRUE(errorOf(std::move(first)).contains(QLatin1String("replaced by a newer one")));
    EXPECT_EQ(awaitTask(std::move(second)).data.user.email, server.browserUserEmail());

    // With no callback delivered, the 200 ms limit is what ends this wait. The fixture's
    // destructor removes the override for later tests.
    BrowserOTTDeepLinkCenter::setTimeoutForTesting(std::chrono::milliseconds(200));
    browser.deliver = [](const QUrl&) { return QList<QUrl> {}; };
    EXPECT_TRUE(errorOf(signIn()).contains(QLatin1String("did not come back within the time limit")));
    EXPECT_FALSE(BrowserOTTDeepLinkCenter::isWaiting());
}

// The token is stored and token mode on before `signIn` goes out, so the session refresh that the
// signal starts carries the bearer header.
TEST_F(BrowserOTTTest, TheSessionRefreshAfterSignInCarriesTheBearerToken)
{
    // The capture runs until the session has arrived, so the search for secrets below covers the
    // lines of the refresh as well as those of the sign-in.
    test::CapturedOutput capture;
    const auto answer = awaitTask(signIn());
    ASSERT_TRUE(waitFor([&] { return client->session().data().has_value(); }));
    const QByteArray printed = capture.finish();
    // Exactly one request: the sign-in must not start the refresh twice.
    EXPECT_EQ(server.requests("/get-session").size(), 1);
    EXPECT_EQ(server.requests("/get-session").last().header("authorization"),
        "Bearer " + answer.data.token.toUtf8());
    EXPECT_EQ(client->session().data()->user.email, server.browserUserEmail());
    EXPECT_TRUE(TokenAuth::shared().isEnabled());
    EXPECT_EQ(TokenAuth::shared().currentUser()->email, server.browserUserEmail());

    // No one-time token, bearer token, state or cookie in any line.
    const QUrlQuery callback(browser.redirects.last());
    const QString secrets[] = { callback.queryItemValue(QStringLiteral("ott")),
        callback.queryItemValue(QStringLiteral("state")), answer.data.token };
    for (const QString& secret : secrets) {
        // An empty string is found in any text, so an empty secret would make the next check fail
        // for the wrong reason.
        ASSERT_FALSE(secret.isEmpty());
        EXPECT_FALSE(printed.contains(secret.toUtf8())) << printed.constData();
    }
    EXPECT_TRUE(printed.contains("[BrowserOTT] exchange success: user="));
    EXPECT_FALSE(printed.contains("better-auth.session_token="));
    EXPECT_FALSE(settingsFile().contains(answer.data.token.toUtf8()));
}

// A keyring that refuses the account token does not undo the sign-in the server accepted: the user
// is signed in for this run (the session refresh carries the token), the token is held in memory
// and offered to the keyring again on its own, and once the keyring takes it the next start is
// signed in.
TEST_F(BrowserOTTTest, ATokenTheKeyringRefusesIsHeldAndKeptOnceTheKeyringAnswers)
{
    // Short delays bring the repeated write within the waits of this test. The hold is shared, so
    // longer delays are set again at the end.
    TokenAuth::sharedHold().setRetryDelays(std::chrono::milliseconds(50), std::chrono::milliseconds(200));
    keychain->setWriteFailure(security::KeychainStatus::Internal);
    const auto answer = awaitTask(signIn());
    ASSERT_TRUE(waitFor([&] { return client->session().data().has_value(); }));
    EXPECT_EQ(server.requests("/get-session").last().header("authorization"),
        "Bearer " + answer.data.token.toUtf8());
    EXPECT_TRUE(TokenAuth::shared().isEnabled());
    EXPECT_EQ(TokenAuth::shared().currentUser()->email, server.browserUserEmail());
    // The sign-in can return before the refused write is reported, so the report is waited for.
    ASSERT_TRUE(waitFor([&] { return TokenAuth::sharedHold().notKept().has_value(); }));
    EXPECT_EQ(TokenAuth::sharedHold().notKept()->change, HeldChange::SignIn);
    const security::KeychainQuery tokenItem { QStringLiteral("BetterAuth"),
        QStringLiteral("betterauth.tokenauth.token"), {} };
    EXPECT_FALSE(keychain->storedValue(tokenItem));

    // The test asks for no save of its own from here on: clearing the failure is enough, and the
    // value stored below comes from the hold's retry.
    keychain->setWriteFailure(std::nullopt);
    ASSERT_TRUE(waitFor([&] { return !TokenAuth::sharedHold().notKept(); }));
    EXPECT_EQ(keychain->storedValue(tokenItem), answer.data.token.toUtf8());

    // The next start.
    client.reset();
    foundation::UserDefaults::resetStandardForTesting();
    TokenAuth::resetSharedForTesting();
    // The stored token is loaded by a task, so the header and the user are read after it has
    // ended.
    awaitTask(TokenAuth::sharedLoaded());
    EXPECT_EQ(TokenAuth::shared().authorizationHeader(), "Bearer " + answer.data.token);
    // A missing user becomes an empty `User`, which fails the comparison instead of reading an
    // empty optional.
    EXPECT_EQ(TokenAuth::shared().currentUser().value_or(User {}).email, server.browserUserEmail());
    TokenAuth::sharedHold().setRetryDelays(std::chrono::seconds(5), std::chrono::minutes(5));
}

TEST_F(BrowserOTTTest, StepsAndTheApplicationsClient)
{
    EXPECT_TRUE(browserOTT(*client));
    BetterAuthClient bare(server.baseURL());
    EXPECT_FALSE(browserOTT(bare)) << "a client made without the plugin has none";

    // `appRequest` sets just the redirect URI. Choosing a state is left to the caller when the
    // steps are used one by one.
    auto started = awaitTask(browserOTT(*client)->startSignIn(appRequest()));
    EXPECT_FALSE(started.data.state) << "a request without a state gets none from startSignIn";
    // A callback without a state is refused when a state is expected.
    EXPECT_THROW(awaitTask(browserOTT(*client)->completeSignIn(
                     QUrl(QStringLiteral("velmora://ott?ott=x")), QStringLiteral("s"))),
        BetterAuthSwiftError);
    EXPECT_TRUE(server.requests("/app-ott/exchange").isEmpty());
}
