/*
 * Drives the request provider against an in-process HTTP server and checks what comes back: a
 * response for a completed exchange whatever its status, an error for one that was not completed.
 * Most tests go through a helper that starts a call, lets the test interfere while it is in
 * flight, then runs the event loop until the call has reported and deleted itself. Server routes
 * decide how the exchange goes, by answering, breaking off or stalling, and the session's time-out
 * decides how long a stall may last.
 */
#include "Platform/Network/RequestProvider.h"

#include "tests/fakes/FakeHttpServer.h"
#include "tests/support/AwaitTask.h"

#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace velmora::network;
using velmora::test::FakeHttpServer;

namespace {

// Runs a request through the callback interface and counts the reports until the call is gone: a
// call reports once and then deletes itself, so once it is gone no second report can follow.
struct Reported {
    int calls = 0;
    std::optional<RequestResult> result;
};

// The optional hook runs after the start and before the event loop turns, so a test can attach a
// cancel or a teardown before any outcome has been delivered. The provider reference is not used
// after request() has returned, which lets the hook's handlers destroy the provider.
Reported runRequest(const RequestProvider& provider, const Target& target,
    const std::function<void(QPointer<HttpCall>)>& afterStart = {})
{
    Reported reported;
    const QPointer<HttpCall> call = provider.request(target, [&](RequestResult result) {
        ++reported.calls;
        reported.result = std::move(result);
    });
    EXPECT_EQ(reported.calls, 0) << "the completion must not run inside request()";
    if (afterStart)
        afterStart(call);
    // Waiting runs the event loop, without which no report would arrive. The QPointer becomes null
    // when the call is deleted, so the condition needs both the report and the deletion, within 20
    // seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return reported.calls > 0 && call.isNull(); }, 20000))
        << "reports " << reported.calls << ", call alive " << !call.isNull();
    return reported;
}

class AddHeaderPlugin : public RequestPlugin {
public:
    // The request comes in by value and the changed copy is returned, so the header reaches the
    // server only if the provider sends what this returns. The counter and the path let a test see
    // how often it ran and for which target.
    QNetworkRequest prepare(QNetworkRequest request, const Target& target) override
    {
        ++calls;
        seenPath = target.path;
        request.setRawHeader("X-Plugin", "1");
        return request;
    }
    int calls = 0;
    QString seenPath;
};

// Method, task and headers stay at their defaults, which the GET routes below answer; a test sets
// the ones it is about.
Target target(const FakeHttpServer& server, const QString& path)
{
    Target t;
    t.baseURL = server.url(QStringLiteral(""));
    t.path = path;
    return t;
}

} // namespace

TEST(RequestProvider, EveryStatusIsAResponseWithBodyHeadersAndTheRequestAsSent)
{
    FakeHttpServer server;
    // The query picks the answer: status=404 gives code 404 with the body "body 404", so one route
    // serves the whole loop and a mixed-up reply would show in the body.
    server.route("GET", "/api/x", [](const FakeHttpServer::Request& request, auto responder) {
        const int status = request.query.queryItemValue(QStringLiteral("status")).toInt();
        FakeHttpServer::reply(
            responder, status, "body " + QByteArray::number(status), { { "ETag", "\"t\"" } });
    });
    auto plugin = std::make_shared<AddHeaderPlugin>();
    const RequestProvider provider(std::make_shared<HttpSession>(), { plugin });

    for (const int status : { 200, 304, 404, 500, 503 }) {
        Target t = target(server, QStringLiteral("/api/x"));
        t.task = RequestTask::query({ { QStringLiteral("status"), QString::number(status) } });
        t.headers = { { "Accept", "application/json" } };
        const Reported reported = runRequest(provider, t);
        // The result is dereferenced next and is empty when nothing was reported, so this has to
        // stop the test and not just note a failure.
        ASSERT_EQ(reported.calls, 1) << status;
        const auto* response = std::get_if<Response>(&*reported.result);
        ASSERT_NE(response, nullptr) << status;
        EXPECT_EQ(response->statusCode, status);
        // HTTP gives a 304 no body, so there is nothing to compare for it.
        if (status != 304)
            EXPECT_EQ(response->data, "body " + QByteArray::number(status));
        EXPECT_EQ(response->request.rawHeader("X-Plugin"), QByteArray("1")) << "the plugin's change is sent";
        ASSERT_TRUE(response->response);
        // Sent as ETag and looked up as etag: the lookup must not depend on case.
        EXPECT_EQ(response->response->header("etag").value_or(""), QByteArray("\"t\""));
        EXPECT_EQ(response->response->url, targetURL(t));
        EXPECT_EQ(server.requests().last().header("x-plugin"), QByteArray("1"));
        EXPECT_EQ(server.requests().last().header("accept"), QByteArray("application/json"));
    }
    // Five statuses were requested, so five calls mean the plugin ran once per request.
    EXPECT_EQ(plugin->calls, 5);
    EXPECT_EQ(plugin->seenPath, QStringLiteral("/api/x"));
}

TEST(RequestProvider, JsonBodyIsPosted)
{
    FakeHttpServer server;
    // Echoes content type and body joined by a bar, so one comparison checks both. The test sets
    // no Content-Type itself; the value expected below comes from the JSON task.
    server.route("POST", "/api/chat/title", [](const FakeHttpServer::Request& request, auto responder) {
        FakeHttpServer::reply(responder, 200, request.header("content-type") + "|" + request.body);
    });
    const RequestProvider provider(std::make_shared<HttpSession>());
    Target t = target(server, QStringLiteral("/api/chat/title"));
    t.method = HttpMethod::Post;
    t.task = RequestTask::json(R"({"maxLen":30})");
    const Response response = velmora::test::awaitTask(provider.send(t));
    EXPECT_EQ(response.data, QByteArray(R"(application/json|{"maxLen":30})"));
}

TEST(RequestProvider, FailuresAreReportedOnceAsErrors)
{
    FakeHttpServer server;
    server.route("GET", "/drop", [](const FakeHttpServer::Request&, auto responder) { responder->drop(); });
    server.route("GET", "/cut", [](const FakeHttpServer::Request&, auto responder) {
        // Promises 100 bytes and sends 7 before dropping the connection. A 200 status already
        // received must not turn the cut body into a response.
        responder->head(200, { { "Content-Length", "100" } });
        responder->write("partial");
        responder->drop();
    });
    server.route("GET", "/stall", [](const FakeHttpServer::Request&, auto responder) { responder->stall(); });
    struct Case {
        const char* path;
        RequestError::Kind expected;
        bool cancel;
        // Short only where the time-out is what the case is about: on a busy machine a short one
        // would overtake the server's own answer.
        std::chrono::milliseconds timeout;
    };
    // Both /stall cases meet the same silent server and differ in what ends the wait: the 300 ms
    // limit gives TimedOut, the cancel gives Cancelled well before its 60 seconds are up.
    const Case cases[] = {
        { "/drop", RequestError::Kind::Transport, false, std::chrono::seconds(60) },
        { "/cut", RequestError::Kind::Transport, false, std::chrono::seconds(60) },
        { "/stall", RequestError::Kind::TimedOut, false, std::chrono::milliseconds(300) },
        { "/stall", RequestError::Kind::Cancelled, true, std::chrono::seconds(60) },
    };
    for (const Case& c : cases) {
        // The time-out belongs to the session's configuration, so each case builds its own session
        // and provider.
        HttpSession::Configuration configuration;
        configuration.timeout = c.timeout;
        const RequestProvider provider(std::make_shared<HttpSession>(configuration));
        const Reported reported
            = runRequest(provider, target(server, QString::fromLatin1(c.path)), [&](QPointer<HttpCall> call) {
                  // Cancelled while the server holds the request.
                  if (c.cancel)
                      QObject::connect(
                          &server, &FakeHttpServer::requestReceived, call,
                          [call] {
                              if (call)
                                  call->cancel();
                          },
                          Qt::QueuedConnection);
              });
        ASSERT_EQ(reported.calls, 1) << c.path;
        const auto* error = std::get_if<RequestError>(&*reported.result);
        ASSERT_NE(error, nullptr) << c.path;
        EXPECT_EQ(error->kind(), c.expected) << c.path << " " << error->what();
    }
}

TEST(RequestProvider, RequestThatCannotBeBuiltFailsWithoutTouchingTheNetwork)
{
    FakeHttpServer server;
    const RequestProvider provider(std::make_shared<HttpSession>());
    Target t = target(server, QStringLiteral("/x"));
    // The line feed would end the header line and make the rest a header of its own, so the build
    // is refused. The failure still arrives through the completion, after request() has returned,
    // as the helper checks.
    t.headers = { { "Authorization", "Bearer x\nHost: elsewhere" } };
    const Reported reported = runRequest(provider, t);
    ASSERT_EQ(reported.calls, 1);
    const auto* error = std::get_if<RequestError>(&*reported.result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind(), RequestError::Kind::InvalidRequest);
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST(RequestProvider, SessionDestroyedMidRequestStillReportsOnce)
{
    FakeHttpServer server;
    server.route("GET", "/stall", [](const FakeHttpServer::Request&, auto responder) { responder->stall(); });
    auto session = std::make_shared<HttpSession>();
    auto provider = std::make_unique<RequestProvider>(session);
    // Leaves the test holding the session only through the provider, so that resetting the
    // provider mid-request can take the session with it.
    session.reset();
    const Reported reported
        = runRequest(*provider, target(server, QStringLiteral("/stall")), [&](QPointer<HttpCall> call) {
              // Waits until the server has the request, so that the teardown hits an open
              // transfer, and is queued so that it does not run inside the signal. The report
              // expected is Cancelled, since no answer and no time-out ended the call.
              QObject::connect(
                  &server, &FakeHttpServer::requestReceived, call, [&] { provider.reset(); },
                  Qt::QueuedConnection);
          });
    ASSERT_EQ(reported.calls, 1);
    const auto* error = std::get_if<RequestError>(&*reported.result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind(), RequestError::Kind::Cancelled);
}
