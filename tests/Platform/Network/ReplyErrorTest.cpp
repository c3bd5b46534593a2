#include "Platform/Network/ReplyError.h"

#include "Platform/Foundation/Localizer.h"
#include "tests/fakes/FakeHttpServer.h"
#include "tests/support/ToolkitTranslation.h"

#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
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

// A Chinese line says why a transfer failed in Chinese: Qt's own reason (a refused connection) as
// much as the words this program puts around it.
TEST(ReplyErrorTest, AFailedTransferIsSaidInTheLanguageOfTheTables)
{
    struct Case {
        const char* language;
        const char* expected; // nullptr: no English word in it
    };
    const Case cases[] = { { "en", "Connection refused" }, { "zh-Hans", nullptr } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        const QString language = QString::fromLatin1(c.language);
        velmora::foundation::Localizer::shared().setPreferredLanguagesForTesting({ language });
        const auto english = qScopeGuard(
            [] { velmora::foundation::Localizer::shared().setPreferredLanguagesForTesting({}); });
        VELMORA_REQUIRE_TOOLKIT_TRANSLATION(translation, language);
        // A port nothing listens on any more.
        QTcpServer closed;
        ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();

        QNetworkAccessManager manager;
        std::unique_ptr<QNetworkReply> reply(
            manager.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)))));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        ASSERT_TRUE(finished.wait(30000));
        ASSERT_EQ(reply->error(), QNetworkReply::ConnectionRefusedError);
        const QString text = ReplyError::fromReply(*reply).localizedDescription();
        if (c.expected) {
            EXPECT_EQ(text, QString::fromLatin1(c.expected));
            continue;
        }
        EXPECT_FALSE(text.isEmpty());
        EXPECT_FALSE(text.contains(QRegularExpression(QStringLiteral("[A-Za-z]{3,}")))) << text.toStdString();
        // As are the program's own words around a reason Qt left empty.
        const QString cancelled = ReplyError::fromReply(*reply, true).localizedDescription();
        EXPECT_FALSE(cancelled.contains(QRegularExpression(QStringLiteral("[A-Za-z]{3,}"))))
            << cancelled.toStdString();
    }
}
