/*
 * Drives the account client against a fake account server and checks what reaches the server, the
 * session store, the cookie jar, the token holder and the signal bus. A successful operation sends
 * a signal on a later turn of the event loop, and the store answers such a signal with a
 * get-session request, so the tests wait for these effects and do not read them straight after a
 * call. Cookie saves are awaited as well before the stored bytes are compared. The later tests
 * take the bus, the middleware keys and the plugin registry by themselves, and the last one
 * repeats sign-up over TLS with process-wide settings that it must put back.
 */
#include "AccountFixture.h"

#include "BetterAuth/BetterAuthError.h"
#include "BetterAuth/Events.h"
#include "Platform/Network/RequestError.h"
#include "tests/fakes/TestCertificate.h"
#include "tests/support/OffMainThread.h"

#include <QSet>
#include <QSignalSpy>

#include <unordered_set>

using namespace velmora;
using namespace velmora::betterauth;
using test::awaitTask;
using test::FakeAccountServer;
using test::FakeHttpServer;

namespace {

class AccountClientTest : public test::AccountFixture {
protected:
    // Counts the signals sent on the bus while the test runs.
    std::vector<Signal> heard;
    // Declared after heard on purpose: members are destroyed in reverse order, so the listener,
    // which writes to heard through this, is released before the vector goes.
    Subscription subscription = SignalBus::shared().listen(
        { Signal::signout, Signal::signIn, Signal::signUp, Signal::updateUser, Signal::verifyEmail },
        [this](Signal s) { heard.push_back(s); });

    // Counts since the start of the test or since the last heard.clear(), which the tests use to
    // leave earlier steps out.
    int count(Signal signal) const
    {
        return static_cast<int>(std::count(heard.begin(), heard.end(), signal));
    }
};

// A filler account for saving a token; the tests that use it look at the token and not at the
// user.
User someUser()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return User { QStringLiteral("u"), QStringLiteral("ann@example.com"), QStringLiteral("Ann"), std::nullopt,
        false, now, now };
}

} // namespace

TEST_F(AccountClientTest, ConstructionSendsNothingAndSignalsRefreshTheStore)
{
    start();
    QSignalSpy changes(client.get(), &BetterAuthClient::objectWillChange);
    EXPECT_FALSE(client->session().data());
    EXPECT_FALSE(client->session().isPending());
    EXPECT_EQ(client->baseUrl().path(), QStringLiteral("/api/auth"));

    // A signal the store does not follow starts nothing. Listeners hear a signal in the order they
    // subscribed, each on a turn of its own: once a listener that came after the store's has heard it,
    // so has the store (and whatever the construction left for a later turn has run).
    bool heard = false;
    const Subscription after
        = SignalBus::shared().listen({ Signal::passkeyVerifyRegistration }, [&](Signal) { heard = true; });
    SignalBus::shared().emitSignal(Signal::passkeyVerifyRegistration);
    ASSERT_TRUE(waitFor([&] { return heard; }));
    EXPECT_FALSE(client->session().isPending());
    EXPECT_EQ(changes.count(), 0);
    EXPECT_TRUE(server.requests().isEmpty());

    // Nobody has signed in at the server: the signal by itself makes the store ask for the
    // session, exactly once.
    SignalBus::shared().emitSignal(Signal::signIn);
    ASSERT_TRUE(waitFor(
        [&] { return server.requests("/get-session").size() == 1 && !client->session().isPending(); }));
    EXPECT_EQ(changes.count(), 3) << "pending on, the session, pending off";
}

TEST_F(AccountClientTest, SignUpSessionAndSignOutThroughTheCookie)
{
    start();
    signUp();
    EXPECT_EQ(count(Signal::signUp), 0) << "delivered later, on the loop";
    ASSERT_TRUE(waitFor([&] { return client->session().data().has_value(); }));
    EXPECT_EQ(count(Signal::signUp), 1);
    EXPECT_EQ(client->session().data()->user.email, QStringLiteral("ann@example.com"));
    EXPECT_TRUE(server.requests("/get-session")
                    .last()
                    .header("cookie")
                    .startsWith(FakeAccountServer::kSessionCookieName));
    // Saves run in the background, so reading the stored cookies without this wait could still
    // show the state before the sign-up.
    jar().waitForPendingSaves();
    EXPECT_TRUE(storedCookies()->contains(FakeAccountServer::kSessionCookieName));

    awaitTask(client->signOut());
    EXPECT_EQ(server.sessionCount(), 0);
    ASSERT_TRUE(waitFor([&] { return !client->session().data() && !client->session().isPending(); }));
    jar().waitForPendingSaves();
    // After a sign-out the entry stays in the keychain as an empty list; it is not removed.
    EXPECT_EQ(*storedCookies(), QByteArray("[]"));

    // A wrong password: the server's error, no signal, no session.
    heard.clear();
    // Caught by hand because the status and the code are checked too; the ADD_FAILURE covers the
    // case where nothing is thrown.
    try {
        awaitTask(client->signIn()->email(
            SignInEmailRequest { QStringLiteral("ann@example.com"), QStringLiteral("wrong"), {}, {} }));
        ADD_FAILURE() << "signed in with a wrong password";
    } catch (const BetterAuthApiError& error) {
        EXPECT_EQ(error.status(), 401);
        EXPECT_EQ(error.code(), QStringLiteral("INVALID_EMAIL_OR_PASSWORD"));
    }
    auto answer = awaitTask(client->signIn()->email(
        SignInEmailRequest { QStringLiteral("ann@example.com"), QStringLiteral("pass-word-1"), {}, {} }));
    ASSERT_TRUE(answer.data);
    // The body is compared byte for byte, which also shows that the two fields left unset are
    // omitted and not sent as null.
    EXPECT_EQ(server.requests("/sign-in/email").last().body,
        QByteArray(R"({"email":"ann@example.com","password":"pass-word-1"})"));
    ASSERT_TRUE(waitFor([&] { return client->session().data().has_value(); }));
    // The list was cleared before the wrong password was tried, so a count of 1 proves that the
    // refused attempt sent no signal.
    EXPECT_EQ(count(Signal::signIn), 1);
    EXPECT_TRUE(client->session().data()->user.pluginData.empty());
}

// An offline sign-out still signs the user out here: token, cookies, signal, then the error.
TEST_F(AccountClientTest, FailedSignOutStillForgetsTokenAndCookies)
{
    start();
    signUp();
    ::velmora::test::offMainThread([&] { TokenAuth::shared().save(QStringLiteral("bearer-9"), someUser()); });
    ASSERT_TRUE(waitFor([&] { return client->session().data().has_value(); }));
    server.setFault("/sign-out", FakeAccountServer::Fault::drop());
    heard.clear();
    // The dropped connection surfaces as a network error, yet the expectations below hold: the
    // local state is forgotten whether or not the server heard of it.
    EXPECT_THROW(awaitTask(client->signOut()), network::RequestError);
    EXPECT_FALSE(TokenAuth::shared().currentToken());
    EXPECT_FALSE(TokenAuth::shared().isEnabled());
    EXPECT_TRUE(jar().cookies().isEmpty());
    EXPECT_FALSE(client->sessionCookie());
    ASSERT_TRUE(waitFor([&] { return count(Signal::signout) == 1 && !client->session().data(); }));
    jar().waitForPendingSaves();
    EXPECT_EQ(*storedCookies(), QByteArray("[]"));

    // A server refusal is handled the same way.
    server.setFault("/sign-out", FakeAccountServer::Fault::withStatus(500, "", ""));
    ::velmora::test::offMainThread(
        [&] { TokenAuth::shared().save(QStringLiteral("bearer-10"), someUser()); });
    // The cookies went with the first sign-out, so the fresh token is what this second round has
    // to forget. A reply with a status ends in the client's own error type, unlike the dropped
    // connection above.
    EXPECT_THROW(awaitTask(client->signOut()), BetterAuthSwiftError);
    EXPECT_FALSE(TokenAuth::shared().currentToken());
}

// A get-session that was on its way before a sign-out must not bring the session back.
TEST_F(AccountClientTest, AnOvertakenRefreshDoesNotOverwriteTheNewerOne)
{
    start();
    signUp();
    ASSERT_TRUE(waitFor([&] { return client->session().data().has_value(); }));
    int calls = 0;
    server.addRoute("GET", "/get-session",
        [this, &calls](const FakeHttpServer::Request& request, std::shared_ptr<FakeHttpServer::Responder> r) {
            // The body is made when the request arrives, not when it is sent. The first answer
            // therefore still describes the signed-in user although it goes out 500 ms later,
            // after the sign-out, and that makes it stale.
            const QByteArray body = server.getSessionBody(request);
            // The first answer is slow; later, the third comes before the fourth.
            const int delay = ++calls == 1 ? 500 : calls == 3 ? 100 : calls == 4 ? 400 : 0;
            if (delay > 0) {
                // The head goes out at once and the body follows on a timer, so the server can
                // answer later requests while this one is still open.
                r->head(200, { { "Content-Type", "application/json" } });
                r->writeLater(delay, body);
                r->endLater(0);
                return;
            }
            FakeHttpServer::reply(r, 200, body, { { "Content-Type", "application/json" } });
        });
    auto slow = client->session().refreshSession();
    // The first request must have reached the server before the sign-out starts, or the delays,
    // which go by order of arrival, would fall on the wrong calls.
    ASSERT_TRUE(waitFor([&] { return calls == 1; }));
    awaitTask(client->signOut());
    // The second call is not made here: it is the store's own refresh, set off by the sign-out
    // signal.
    ASSERT_TRUE(waitFor([&] { return calls == 2; }));
    // The first call may still be open at this point, so pending follows the newest refresh and
    // not the number of requests on their way.
    ASSERT_TRUE(waitFor([&] { return !client->session().isPending(); })) << "the newest refresh has ended";
    EXPECT_FALSE(client->session().data());
    // Waits until the stale answer has really come in; without this the next expectation could
    // pass before the store had anything to drop.
    awaitTask(std::move(slow));
    EXPECT_FALSE(client->session().data()) << "the overtaken answer was dropped";
    EXPECT_FALSE(client->session().isPending());

    // An older refresh that ends first leaves the store pending until the newest one ends.
    auto older = client->session().refreshSession();
    auto newer = client->session().refreshSession();
    awaitTask(std::move(older));
    EXPECT_TRUE(client->session().isPending());
    awaitTask(std::move(newer));
    EXPECT_FALSE(client->session().isPending());
}

TEST_F(AccountClientTest, RefreshErrorsAreSortedAndKept)
{
    start();
    server.setFault("/get-session",
        FakeAccountServer::Fault::withStatus(401, R"({"code":"EXPIRED","message":"Session expired"})"));
    // The refresh does not throw: awaitTask returns normally and the failure is left in error(). A
    // JSON body with a code and a message becomes an ApiError that keeps the server's text.
    awaitTask(client->session().refreshSession());
    ASSERT_TRUE(client->session().error());
    EXPECT_EQ(client->session().error()->kind(), BetterAuthError::Kind::ApiError);
    EXPECT_EQ(client->session().error()->apiErrorValue()->message(), QStringLiteral("Session expired"));

    server.setFault(
        "/get-session", FakeAccountServer::Fault::withStatus(502, "<html>bad gateway</html>", "text/html"));
    // The same path with a body that is not the expected JSON: the error is sorted as LibError,
    // and it replaces the one kept from before.
    awaitTask(client->session().refreshSession());
    EXPECT_EQ(client->session().error()->kind(), BetterAuthError::Kind::LibError);

    server.setFault("/get-session", FakeAccountServer::Fault::drop());
    // With the connection dropped there is no response to sort by, and the kind becomes
    // UnknownError.
    awaitTask(client->session().refreshSession());
    EXPECT_EQ(client->session().error()->kind(), BetterAuthError::Kind::UnknownError);

    server.clearFault("/get-session");
    signUp();
    ASSERT_TRUE(waitFor([&] { return client->session().data() && !client->session().isPending(); }));
    EXPECT_EQ(client->session().error()->kind(), BetterAuthError::Kind::UnknownError)
        << "a success keeps the last error";
}

TEST_F(AccountClientTest, AccountOperationsReachTheirRoutes)
{
    start();
    signUp();
    heard.clear();
    EXPECT_EQ(awaitTask(client->listSessions()).data.size(), 1u);
    EXPECT_EQ(awaitTask(client->listAccounts()).data.size(), 1u);
    EXPECT_TRUE(awaitTask(client->updateUser(UpdateUserRequest { {}, QStringLiteral("Ann B") })).data.status);
    EXPECT_TRUE(
        awaitTask(client->verifyEmail(VerifyEmailRequest { QStringLiteral("v-token"), {} })).data.status);
    // The token travels in the query, so the target is compared whole and the body has to be
    // empty.
    EXPECT_EQ(
        server.requests("/verify-email").last().target, QByteArray("/api/auth/verify-email?token=v-token"));
    EXPECT_TRUE(server.requests("/verify-email").last().body.isEmpty());
    EXPECT_EQ(awaitTask(client->accountInfo(AccountInfoRequest { QStringLiteral("a") })).data.email,
        QStringLiteral("ann@example.com"));
    EXPECT_EQ(awaitTask(client->refreshToken(RefreshTokenRequest { QStringLiteral("google"), {}, {} }))
                  .data.tokenType,
        QStringLiteral("Bearer"));
    EXPECT_TRUE(awaitTask(
        client->changePassword(ChangePasswordRequest { QStringLiteral("pass-word-1"),
            QStringLiteral("new-pass"),
            {} })).data.user.email.size());
    EXPECT_TRUE(awaitTask(client->revokeOtherSessions()).data.status);
    // The answers above come back before their signals are delivered, so the counts are waited
    // for.
    ASSERT_TRUE(waitFor([&] { return count(Signal::updateUser) == 1 && count(Signal::verifyEmail) == 1; }));

    // A namespace kept after its client is gone.
    auto signIn = client->signIn();
    // While the client lives, repeated calls give the same namespace object. The copy held here
    // outlives the client and must then fail with an error of its own instead of reaching into the
    // destroyed client.
    EXPECT_EQ(signIn, client->signIn());
    client.reset();
    try {
        awaitTask(signIn->email(SignInEmailRequest { QStringLiteral("a"), QStringLiteral("b"), {}, {} }));
        ADD_FAILURE() << "no error";
    } catch (const BetterAuthSwiftError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Client deallocated"));
    }
}

TEST(SignalBusTest, PerformAndSubscriptions)
{
    std::vector<Signal> heard;
    auto subscription = SignalBus::shared().listen({ Signal::signIn }, [&](Signal s) { heard.push_back(s); });
    // The co_return that is never reached makes this lambda a coroutine. The exception is then
    // stored in the task and comes out when it is awaited, not when failing() is called.
    auto failing = []() -> QCoro::Task<int> {
        throw std::runtime_error("no");
        co_return 0;
    };
    // The signal depends on success: of the two perform calls here, only the one that returns 7
    // adds a signIn to heard.
    EXPECT_THROW(awaitTask(SignalBus::perform(failing(), Signal::signIn)), std::runtime_error);
    auto succeeding = []() -> QCoro::Task<int> { co_return 7; };
    EXPECT_EQ(awaitTask(SignalBus::perform(succeeding(), Signal::signIn)), 7);
    // A listener that subscribed later hears each signal after the first one did.
    int markers = 0;
    auto marker = SignalBus::shared().listen({ Signal::signout, Signal::signIn }, [&](Signal) { ++markers; });
    SignalBus::shared().emitSignal(Signal::signout);
    // The marker subscribed second, so once it has counted the signout the first listener has had
    // its turn as well, and what is missing from heard was truly not delivered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return markers == 1; }, 20000));
    EXPECT_EQ(heard, std::vector<Signal>({ Signal::signIn }));
    SignalBus::shared().emitSignal(Signal::signIn);
    // Released after the signal was sent but before the loop has run, which is the moment the
    // expectation below is about.
    subscription.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return markers == 2; }, 20000));
    EXPECT_EQ(heard.size(), 1u) << "a released subscription hears nothing, not even what was on its way";
}

TEST(MiddlewareActionTest, ActionsAreKeysByName)
{
    // Plain strings turn into actions, and equality goes by the name: the literal "signIn.email"
    // and signInEmail() are one key, so three entries leave two.
    const QSet<MiddlewareAction> qtSet { "browserOTTExchange", MiddlewareAction::signInEmail(),
        "signIn.email" };
    EXPECT_EQ(qtSet.size(), 2);
    EXPECT_TRUE(qtSet.contains(MiddlewareAction(QStringLiteral("signIn.email"))));
    const std::unordered_set<MiddlewareAction> stdSet { "a", "b", MiddlewareAction(QStringLiteral("a")) };
    EXPECT_EQ(stdSet.size(), 2u);
    // Equal actions must hash alike, however they were made, or the hashed containers would keep
    // both.
    EXPECT_EQ(std::hash<MiddlewareAction>()("signIn.email"),
        std::hash<MiddlewareAction>()(MiddlewareAction::signInEmail()));
}

TEST(PluginRegistryDeathTest, RepeatedIdsAndMissingPluginsStopTheProgram)
{
    // In this style each death check runs the test program anew in the child instead of carrying
    // on from a bare fork, which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A plugin that leaves requests and responses untouched; it exists to be registered and looked
    // up by type.
    struct Nothing : Pluggable {
        QCoro::Task<void> willSend(MiddlewareAction, HTTPRequestContext&) override { co_return; }
        QCoro::Task<void> didReceive(MiddlewareAction, HTTPResponseContext&) override { co_return; }
    };
    auto make = [](BetterAuthClient&) -> std::shared_ptr<Pluggable> { return std::make_shared<Nothing>(); };
    EXPECT_DEATH(
        {
            BetterAuthClient client(QUrl(QStringLiteral("http://127.0.0.1:9")),
                { PluginFactory { QStringLiteral("same"), make },
                    PluginFactory { QStringLiteral("same"), make } });
        },
        "registered twice");
    EXPECT_DEATH(
        {
            BetterAuthClient client(QUrl(QStringLiteral("http://127.0.0.1:9")),
                { PluginFactory { QStringLiteral("one"), make } });
            client.pluginRegistry()->plugin<Nothing>(QStringLiteral("other"));
        },
        "No account client plugin");
    // The id is registered, but the object behind it is a Nothing and not an Other, so asking for
    // the wrong type ends the program with the same message as an unknown id.
    EXPECT_DEATH(
        {
            BetterAuthClient client(QUrl(QStringLiteral("http://127.0.0.1:9")),
                { PluginFactory { QStringLiteral("one"), make } });
            struct Other : Nothing { };
            client.pluginRegistry()->plugin<Other>(QStringLiteral("one"));
        },
        "No account client plugin");
    // The counterpart to the deaths above: with the right id and type the lookup succeeds, and two
    // lookups give the same plugin.
    BetterAuthClient client(
        QUrl(QStringLiteral("http://127.0.0.1:9")), { PluginFactory { QStringLiteral("one"), make } });
    EXPECT_EQ(client.pluginRegistry()->plugin<Nothing>(QStringLiteral("one")),
        client.pluginRegistry()->plugin<Nothing>(QStringLiteral("one")));
}

// Over TLS the server's cookie is Secure: it goes back over https and never over plain http.
TEST(AccountClientOverTLS, SecureSessionCookie)
{
    test::TempHome home;
    auto keychain = std::make_shared<security::InMemoryKeychain>();
    security::Keychain::setSharedForTesting(keychain);
    TokenAuth::resetSharedForTesting();
    const auto certificate = test::TestCertificate::selfSigned({ QStringLiteral("localhost") });
    // The default TLS configuration is shared by the whole process, so the old one is kept for
    // putting back. The certificate has to be trusted before the client opens its first
    // connection.
    const QSslConfiguration previous = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = previous;
    trusting.addCaCertificate(certificate.certificate);
    QSslConfiguration::setDefaultConfiguration(trusting);
    {
        // The inner block destroys the client and the server before the TLS, token and keychain
        // settings they work with are reset below.
        FakeAccountServer server(certificate.serverConfiguration());
        QUrl base = server.baseURL();
        // The certificate is made out to localhost, so the URL has to name that host for the check
        // of the peer's name to pass.
        base.setHost(QStringLiteral("localhost"));
        BetterAuthClient client(base);
        awaitTask(client.signUp()->email(SignUpEmailRequest { QStringLiteral("ann@example.com"),
            QStringLiteral("pass-word-1"), QStringLiteral("Ann"), {}, {}, {} }));
        // A session in the answer shows that the cookie from the sign-up was sent back over https.
        auto session = awaitTask(client.getSession());
        ASSERT_TRUE(session.data);
        // The client hands out the general interface; the jar belongs to HTTPClient, which is what
        // this cast relies on.
        auto& jar = *static_cast<HTTPClient&>(*client.httpClient()).cookieJar();
        ASSERT_EQ(jar.cookies().size(), 1);
        EXPECT_TRUE(jar.cookies().first().isSecure());
        // Host and port stay as they are and the path is that of a real request, so the changed
        // scheme is what keeps the cookie back.
        QUrl plain = base;
        plain.setScheme(QStringLiteral("http"));
        plain.setPath(QStringLiteral("/api/auth/get-session"));
        EXPECT_TRUE(jar.cookiesForUrl(plain).isEmpty());
    }
    QSslConfiguration::setDefaultConfiguration(previous);
    TokenAuth::resetSharedForTesting();
    security::Keychain::setSharedForTesting(nullptr);
}
