/*
 * Drives the account client's HTTP layer against a fake server and checks both ends: the answer or
 * exception the caller gets, and the request the server recorded. Cases call start() to have a
 * client, register or break a route on the server, then run the client's coroutine tasks to
 * completion with awaitTask. TokenAuth, UserDefaults and the keychain are shared objects outside
 * the client, so the keyring case fills and swaps them before start(), while other cases change
 * the token on a running client.
 */
#include "AccountFixture.h"

#include "BetterAuth/BetterAuthError.h"
#include "BetterAuth/HTTPClient.h"
#include "Platform/Network/RequestError.h"
#include "tests/fakes/PromptingKeychain.h"
#include "tests/support/OffMainThread.h"

#include <QTimer>

#include <QJsonDocument>
#include <QJsonObject>

using namespace velmora;
using namespace velmora::betterauth;
using test::awaitTask;
using test::FakeAccountServer;
using test::FakeHttpServer;

namespace {

class HTTPClientTest : public test::AccountFixture {
protected:
    // A route of the test whose answer each case sets.
    void answerWith(int status, QByteArray body, QByteArray contentType)
    {
        // The handler captures by value because it runs later, when a request arrives and the
        // arguments of answerWith are gone. Calling this again for the same path must make the
        // newest answer win: the status table relies on that, with one call per row.
        server.addRoute("POST", "/probe",
            [status, body, contentType](
                const FakeHttpServer::Request&, std::shared_ptr<FakeHttpServer::Responder> r) {
                FakeHttpServer::reply(r, status, body, { { "Content-Type", contentType } });
            });
    }
    // Path and method must match the route registered in answerWith. Paths are given here without
    // the /api/auth base, which the client puts in front.
    const AuthRoutable probe { QStringLiteral("/probe"), QStringLiteral("POST") };
};

// Sees every request with an action: drops the bearer header, changes the content type, and adds a
// meta entry that replaces the body's member of the same name.
class RewritingPlugin : public Pluggable {
public:
    QCoro::Task<void> willSend(MiddlewareAction action, HTTPRequestContext& context) override
    {
        // Counted before the name is compared, so the counter covers every action that reaches the
        // hook and not just the one rewritten below.
        ++requests;
        if (action.name == QLatin1String("probe.rewrite")) {
            // The context is a reference, so edits made here change the request that is about to
            // be sent; the test reads them back from the server's record.
            context.headers.erase(QStringLiteral("Authorization"));
            context.headers[QStringLiteral("Content-Type")] = QStringLiteral("text/plain");
        }
        // Nothing is awaited, but the co_return is what makes this body a coroutine and so able to
        // return a Task.
        co_return;
    }
    QCoro::Task<void> didReceive(MiddlewareAction action, HTTPResponseContext& context) override
    {
        // Runs once the answer's meta has been filled from the body. That order is why the entry
        // below has to overwrite: a plain insert would keep the body's value for an existing key.
        ++responses;
        if (action.name == QLatin1String("probe.rewrite"))
            context.meta.insert_or_assign(
                QStringLiteral("extra"), AnyCodable(QStringLiteral("from the hook")));
        co_return;
    }
    int requests = 0;
    int responses = 0;
};

} // namespace

// Success is decided by status alone; error bodies become the server's error when they read as one.
TEST_F(HTTPClientTest, StatusesAndErrorBodies)
{
    // One row of the table. A failing row expects one of two exception types, and swiftMessage
    // tells which: empty means BetterAuthApiError with the code and message given, non-empty means
    // BetterAuthSwiftError with exactly that text.
    struct Case {
        int status;
        QByteArray body;
        QByteArray contentType;
        // Expected: success, or the error's kind and text.
        bool success;
        // Optional so that a member absent from the error body stays distinct from one that is
        // present but empty.
        std::optional<QString> code;
        std::optional<QString> message;
        QString swiftMessage;
    };
    // 399 and 400 sit on either side of the success limit. The two 401 rows differ only in their
    // bodies: {} is a JSON object and still gives the server's error, with neither code nor
    // message, while HTML cannot be read as one and gives the generic text with the status number.
    // An empty 500 body takes that generic path too, even though it is labelled as JSON.
    const Case cases[] = {
        { 200, R"({"success":true})", "application/json", true, {}, {}, {} },
        { 399, R"({"success":true})", "application/json", true, {}, {}, {} },
        { 400, R"({"code":"BAD","message":"Bad input"})", "application/json", false, QStringLiteral("BAD"),
            QStringLiteral("Bad input"), {} },
        { 401, R"({})", "application/json", false, {}, {}, {} },
        { 401, "<html><body>Sign in</body></html>", "text/html", false, {}, {},
            QStringLiteral("HTTP request failed with status code 401") },
        { 500, "", "application/json", false, {}, {},
            QStringLiteral("HTTP request failed with status code 500") },
        { 502, "<html>Bad Gateway</html>", "text/html", false, {}, {},
            QStringLiteral("HTTP request failed with status code 502") },
    };
    start();
    for (const Case& c : cases) {
        // Adds the status to any failure message, as all rows share the same assertions.
        SCOPED_TRACE(c.status);
        answerWith(c.status, c.body, c.contentType);
        auto* http = client->httpClient().get();
        try {
            auto answer = awaitTask(http->request<SignOutResponse>(probe));
            // Reaching this line means nothing was thrown, so a failing row that is wrongly
            // accepted is caught here.
            EXPECT_TRUE(c.success);
            EXPECT_TRUE(answer.data.success);
        } catch (const BetterAuthApiError& error) {
            EXPECT_FALSE(c.success);
            // Fails when a row that expects the generic error arrives as the server's error
            // instead.
            EXPECT_TRUE(c.swiftMessage.isEmpty());
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(error.message(), c.message);
            EXPECT_EQ(error.status(), c.status);
            EXPECT_EQ(error.statusText(), httpStatusText(c.status));
        } catch (const BetterAuthSwiftError& error) {
            EXPECT_FALSE(c.success);
            EXPECT_EQ(error.message(), c.swiftMessage);
        }
    }
}

// Server dates with or without fractional seconds both read.
TEST_F(HTTPClientTest, SessionDatesWithAndWithoutMilliseconds)
{
    start();
    // Gives the client a session; without one there would be no dates to read.
    signUp();
    for (const bool whole : { false, true }) {
        server.setWholeSecondDates(whole);
        auto answer = awaitTask(client->getSession());
        ASSERT_TRUE(answer.data.has_value()) << "whole seconds: " << whole;
        EXPECT_EQ(answer.data->user.email, QStringLiteral("ann@example.com"));
        // Shows that the expiry was read as a real moment in the future, not merely that the
        // answer parsed.
        EXPECT_GT(answer.data->session.expiresAt, QDateTime::currentDateTimeUtc());
    }
}

TEST_F(HTTPClientTest, BearerHeaderOnlyInTokenMode)
{
    start();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    ::velmora::test::offMainThread([&] {
        TokenAuth::shared().save(
            QStringLiteral("bearer-7"), User { "u", "a@b.c", "A", std::nullopt, false, now, now });
    });
    // The token is already saved at this point, so the missing header below comes from the mode
    // and not from an empty store.
    TokenAuth::shared().disable();
    answerWith(200, R"({"success":true})", "application/json");
    awaitTask(client->httpClient()->request<SignOutResponse>(probe));
    EXPECT_TRUE(server.requests("/probe").last().header("authorization").isEmpty());

    // No second save is needed: the token saved earlier outlives the disabled spell and is sent
    // again.
    TokenAuth::shared().enable();
    awaitTask(client->httpClient()->request<SignOutResponse>(probe));
    EXPECT_EQ(server.requests("/probe").last().header("authorization"), QByteArray("Bearer bearer-7"));
    EXPECT_EQ(server.requests("/probe").last().header("content-type"), QByteArray("application/json"));
}

// The stored cookies and the bearer token come from the keyring, which may hold its answer behind an
// unlock prompt: the client is built and the window goes on meanwhile, and a request made before the
// answer waits for it rather than going out without its cookie and header.
TEST_F(HTTPClientTest, ARequestMadeBeforeTheKeyringAnswersWaitsForItsCookiesAndToken)
{
    // The domain and path have to fit the fake server's address, or the cookie would not be sent
    // and the check for kept=c1 would fail.
    keychain->setStoredValue(
        { QStringLiteral("BetterAuth"), QStringLiteral("better-auth.persistent-cookies"), {} },
        QByteArray(R"([{"name":"kept","value":"c1","domain":"127.0.0.1","path":"/","isSecure":false,)"
                   R"("isHTTPOnly":true}])"));
    keychain->setStoredValue(
        { QStringLiteral("BetterAuth"), QStringLiteral("betterauth.tokenauth.token"), {} },
        QByteArray("bearer-8"));
    foundation::UserDefaults::standard().set(QStringLiteral("betterauth.tokenauth.enabled"), true);
    auto prompting = std::make_shared<test::PromptingKeychain>(keychain);
    prompting->setOpen(false);
    // Swapped in before TokenAuth is reset and the client is built, so that both do their first
    // reads through the keychain that is still holding its answer.
    security::Keychain::setSharedForTesting(prompting);
    TokenAuth::resetSharedForTesting();
    answerWith(200, R"({"success":true})", "application/json");

    start();
    ASSERT_TRUE(waitFor([&] { return prompting->waiting(); }));
    // Kept as a task instead of being awaited at once: the answer cannot come while the prompt is
    // closed, so awaiting here would never get to the step that opens it.
    auto request = client->httpClient()->request<SignOutResponse>(probe);
    bool turned = false;
    // A zero timer fires only when the event loop gets a turn, so the flag proves that the pending
    // read is not blocking this thread.
    QTimer::singleShot(0, [&turned] { turned = true; });
    EXPECT_TRUE(waitFor([&] { return turned; })) << "the event loop runs while the keyring holds the read";
    EXPECT_TRUE(prompting->waiting());
    EXPECT_TRUE(server.requests("/probe").isEmpty()) << "nothing goes out before the keyring answers";

    // Order matters: the prompt opens first, and only then can the waiting request finish.
    prompting->setOpen(true);
    awaitTask(std::move(request));
    // Exactly one request shows that the early call was held back and then sent once, not sent
    // bare and repeated.
    ASSERT_EQ(server.requests("/probe").size(), 1);
    const auto sent = server.requests("/probe").last();
    EXPECT_EQ(sent.header("cookie"), QByteArray("kept=c1"));
    EXPECT_EQ(sent.header("authorization"), QByteArray("Bearer bearer-8"));
    // Puts the ordinary keychain back, since the shared one outlives this client.
    security::Keychain::setSharedForTesting(keychain);
}

TEST_F(HTTPClientTest, HooksSeeOnlyRequestsWithAnActionAndMayRewriteThem)
{
    auto plugin = std::make_shared<RewritingPlugin>();
    // The factory hands out the instance the test also holds, so its counters can be read after
    // each request.
    start({ PluginFactory { QStringLiteral("rewriter"), [plugin](BetterAuthClient&) { return plugin; } } });
    const QDateTime now = QDateTime::currentDateTimeUtc();
    ::velmora::test::offMainThread([&] {
        TokenAuth::shared().save(
            QStringLiteral("bearer-8"), User { "u", "a@b.c", "A", std::nullopt, false, now, now });
    });
    // Three members for three outcomes: extra is also set by the hook, other is left to the body,
    // and success belongs to SignOutResponse itself.
    answerWith(200, R"({"success":true,"extra":"from the body","other":[1,2]})", "application/json");

    auto plain = awaitTask(client->httpClient()->request<SignOutResponse>(probe));
    EXPECT_EQ(plugin->requests, 0);
    EXPECT_EQ(
        plain.context.meta.at(QStringLiteral("extra")).value.stringValue(), QStringLiteral("from the body"));

    auto rewritten
        = awaitTask(client->httpClient()->request<SignOutResponse>(probe, MiddlewareAction("probe.rewrite")));
    EXPECT_EQ(plugin->requests, 1);
    EXPECT_EQ(plugin->responses, 1);
    const auto sent = server.requests("/probe").last();
    EXPECT_TRUE(sent.header("authorization").isEmpty());
    EXPECT_EQ(sent.header("content-type"), QByteArray("text/plain"));
    // The returned context is the one the hook edited, so its entry replaces "from the body".
    EXPECT_EQ(rewritten.context.meta.at(QStringLiteral("extra")).value.stringValue(),
        QStringLiteral("from the hook"));
    EXPECT_TRUE(rewritten.context.meta.count(QStringLiteral("other")));
    // Meta carries only what the response type does not declare, so success is found in the data
    // and not here.
    EXPECT_FALSE(rewritten.context.meta.count(QStringLiteral("success")));
}

TEST_F(HTTPClientTest, QueryItemsBodiesAndPaths)
{
    start();
    server.addRoute("GET", "/probe-get",
        [](const FakeHttpServer::Request&, std::shared_ptr<FakeHttpServer::Responder> r) {
            FakeHttpServer::reply(r, 200, R"({"success":true})", { { "Content-Type", "application/json" } });
        });
    const AuthRoutable get { QStringLiteral("/probe-get"), QStringLiteral("GET") };

    // A null member is left out; numbers, Booleans and arrays follow the query-item rule.
    awaitTask(client->httpClient()->requestQuery<SignOutResponse>(get,
        AnyEncodable(AnyValue::object({ { "token", "t 1&x" }, { "gone", nullptr }, { "flag", true },
            { "ids", AnyValue::Array { 1, 2 } } }))));
    // The value "t 1&x" tests the escaping: an unescaped ampersand would end the item after "t 1"
    // and start another named x. The Boolean true arrives as 1, and the array [1, 2] becomes a
    // single item joined with a slash.
    auto sent = server.requests("/probe-get").last();
    EXPECT_EQ(sent.path, QByteArray("/api/auth/probe-get"));
    EXPECT_EQ(
        sent.query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded), QStringLiteral("t 1&x"));
    EXPECT_FALSE(sent.query.hasQueryItem(QStringLiteral("gone")));
    EXPECT_EQ(sent.query.queryItemValue(QStringLiteral("flag")), QStringLiteral("1"));
    EXPECT_EQ(sent.query.queryItemValue(QStringLiteral("ids"), QUrl::FullyDecoded), QStringLiteral("1/2"));

    // A query that is not an object gives no items, and the request still goes out.
    awaitTask(
        client->httpClient()->requestQuery<SignOutResponse>(get, AnyEncodable(AnyValue::Array { 1, 2 })));
    EXPECT_TRUE(server.requests("/probe-get").last().query.isEmpty());

    // A GET with a body sends the body.
    awaitTask(client->httpClient()->requestBody<SignOutResponse>(
        get, AnyEncodable(AnyValue::object({ { "k", "v" } }))));
    // Compared byte for byte, so the JSON has to be written compactly, without spaces.
    EXPECT_EQ(server.requests("/probe-get").last().body, QByteArray(R"({"k":"v"})"));

    // The session route lies below the auth base with one slash.
    awaitTask(client->getSession());
    EXPECT_EQ(server.requests("/get-session").last().target, QByteArray("/api/auth/get-session"));
}

TEST_F(HTTPClientTest, TransportFailuresPassThrough)
{
    start();
    // A connection dropped by the server yields no status at all, so the failure reaches the
    // caller as the network layer's own error type.
    server.setFault("/get-session", FakeAccountServer::Fault::drop());
    EXPECT_THROW(awaitTask(client->getSession()), network::RequestError);

    // The timeout setter is reached through the concrete class. The cast is unchecked, so it holds
    // only while the client is built with an HTTPClient. At 300 ms, the stalled route below ends
    // quickly.
    static_cast<HTTPClient&>(*client->httpClient()).setTimeoutForTesting(std::chrono::milliseconds(300));
    server.setFault("/get-session", FakeAccountServer::Fault::stall());
    EXPECT_THROW(awaitTask(client->getSession()), network::RequestError);
}

TEST_F(HTTPClientTest, RedirectsStayWithinTheOrigin)
{
    start();
    // A second server stands for the other origin and keeps its own record of requests, which
    // should stay empty.
    FakeHttpServer elsewhere;
    elsewhere.route(
        "GET", "/steal", [](const FakeHttpServer::Request&, std::shared_ptr<FakeHttpServer::Responder> r) {
            FakeHttpServer::reply(r, 200, "null", { { "Content-Type", "application/json" } });
        });
    const QByteArray location = elsewhere.url(QStringLiteral("/steal")).toEncoded();
    // Signing up comes before the route is replaced, so the client already has a session when the
    // redirect arrives.
    signUp();
    server.addRoute("GET", "/get-session",
        [location](const FakeHttpServer::Request&, std::shared_ptr<FakeHttpServer::Responder> r) {
            FakeHttpServer::reply(r, 302, "", { { "Location", location } });
        });
    // The exception type is left open; what counts is that the redirect does not pass for an
    // answer. The decisive check is the next one, on the other server's record.
    EXPECT_ANY_THROW(awaitTask(client->getSession()));
    EXPECT_TRUE(elsewhere.requests().isEmpty())
        << "the cookie and bearer must not follow a redirect to another origin";
}
