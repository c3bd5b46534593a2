/*
 * Checks over real sockets that the local HTTP server routes by method and path, records what it
 * was sent, streams pieces in order and can cut an answer short. Each test registers its handlers,
 * then has fetch() send a request and run a nested event loop until the reply finishes. Server and
 * client share that loop, so handlers run only while fetch() waits.
 */
#include "tests/fakes/FakeHttpServer.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <gtest/gtest.h>

using velmora::test::FakeHttpServer;

namespace {

struct Outcome {
    int status = 0;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
};

// A null body sends GET, while an empty but non-null one would still go out as POST. When the
// timer ends the loop first, the outcome holds what the unfinished reply has by then: status can
// be 0 with error still NoError.
Outcome fetch(QNetworkAccessManager& nam, QNetworkRequest request, const QByteArray& body = {})
{
    QNetworkReply* reply = body.isNull() ? nam.get(request) : nam.post(request, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit); // generous: a busy machine can stall for seconds
    loop.exec();
    Outcome outcome { reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(),
        reply->error() };
    reply->deleteLater();
    return outcome;
}

} // namespace

// The tests of the clients lean on this server; check the parts they rely on.
TEST(FakeHttpServer, RoutesRecordsAndStreams)
{
    FakeHttpServer server;
    server.route("POST", "/echo", [](const FakeHttpServer::Request& request, auto responder) {
        FakeHttpServer::reply(responder, 201,
            request.body + '|' + request.header("X-Test") + '|'
                + request.query.queryItemValue(QStringLiteral("q")).toUtf8());
    });
    server.route("GET", "/stream", [](const FakeHttpServer::Request&, auto responder) {
        responder->head(200, { { "Content-Type", "text/event-stream" } });
        responder->writeLater(10, "data: a\n\n");
        responder->writeLater(10, "data: b\n\n");
        responder->endLater(10);
    });
    QNetworkAccessManager nam;

    // The %26 is an ampersand inside the value, so the query must be split before it is decoded: q
    // comes out as "a&b", while target keeps the encoded form.
    QNetworkRequest echo(server.url(QStringLiteral("/echo?q=a%26b")));
    echo.setRawHeader("X-Test", "yes");
    const Outcome posted = fetch(nam, echo, "hello");
    EXPECT_EQ(posted.status, 201);
    EXPECT_EQ(posted.body, QByteArray("hello|yes|a&b"));

    const Outcome streamed = fetch(nam, QNetworkRequest(server.url(QStringLiteral("/stream"))));
    EXPECT_EQ(streamed.status, 200);
    EXPECT_EQ(streamed.body, QByteArray("data: a\n\ndata: b\n\n"));

    // Neither a route nor a fallback takes this path, yet the request is recorded, hence three
    // requests below.
    EXPECT_EQ(fetch(nam, QNetworkRequest(server.url(QStringLiteral("/missing")))).status, 404);
    QByteArray seen; // what reached the server, for the failure message
    for (const auto& request : server.requests())
        seen += request.method + ' ' + request.target + "; ";
    ASSERT_EQ(server.requests().size(), 3) << seen.constData();
    EXPECT_EQ(server.requests().at(0).path, QByteArray("/echo"));
    EXPECT_EQ(server.requests().at(0).target, QByteArray("/echo?q=a%26b"));
}

TEST(FakeHttpServer, DroppedConnectionIsAnErrorForTheClient)
{
    FakeHttpServer server;
    server.route("GET", "/drop", [](const FakeHttpServer::Request&, auto responder) {
        // Promises 100 bytes but sends 7, so the client can tell the close from the end of the
        // body.
        responder->head(200, { { "Content-Length", "100" } });
        responder->write("partial");
        responder->drop();
    });
    QNetworkAccessManager nam;
    const Outcome outcome = fetch(nam, QNetworkRequest(server.url(QStringLiteral("/drop"))));
    EXPECT_NE(outcome.error, QNetworkReply::NoError);
}
