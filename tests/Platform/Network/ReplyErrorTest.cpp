#include "Platform/Network/ReplyError.h"

#include "tests/fakes/FakeHttpServer.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using velmora::network::ReplyError;
using velmora::test::FakeHttpServer;

// Every failed transfer the user may see says why in words; Qt leaves some reasons empty.
TEST(ReplyErrorTest, BrokenCompressedBodiesAreDescribedWithAReason)
{
    struct Case {
        const char* name;
        QByteArray encoding;
        QByteArray body;
    };
    const Case cases[] = {
        { "gzip that is not gzip", "gzip", "this is no gzip stream at all" },
        { "deflate that is not deflate", "deflate", QByteArray(64, '\xff') },
        { "gzip cut after its header", "gzip", QByteArray::fromHex("1f8b0800000000000003") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server;
        server.setFallback(
            [&c](const FakeHttpServer::Request&, std::shared_ptr<FakeHttpServer::Responder> r) {
                FakeHttpServer::reply(r, 200, c.body, { { "Content-Encoding", c.encoding } });
            });
        QNetworkAccessManager manager;
        std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(server.url())));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        ASSERT_TRUE(finished.wait(30000));
        if (reply->error() == QNetworkReply::NoError)
            continue; // this Qt read past the damage; nothing to describe
        const ReplyError error = ReplyError::fromReply(*reply);
        const QString text = error.localizedDescription().trimmed();
        EXPECT_FALSE(text.endsWith(QLatin1Char(':'))) << text.toStdString();
        EXPECT_GT(text.size(), 20) << text.toStdString();
    }
}
