/*
 * Checks how outgoing requests are rewritten by a proxy and then sent as data or download tasks.
 * Two small proxies stand for a mapping that works and one that cannot be parsed, and the first
 * tests run them through apply(), mapUrl() and the three request helpers without any network. The
 * last test starts a local HTTP server and passes a null proxy, so requests reach its routes
 * directly. There a status of 500 is an ordinary result for dataTask but an HttpStatusError for
 * fetchData and downloadFile.
 */
#include "Packages/Tollwick/URLRequestProxy.h"
#include "Packages/Tollwick/TollwickErrors.h"
#include "Packages/Tollwick/Transfers.h"
#include "tests/fakes/FakeHttpServer.h"
#include "tests/support/AwaitTask.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace velmora::tollwick;

namespace {
class PrefixProxy : public URLRequestProxy {
public:
    QString mapString(const QString& string) const override
    {
        // The whole URL, scheme included, is appended unescaped, so the original address stays
        // readable in the mapped path.
        return QStringLiteral("https://mirror.test/") + string;
    }
};
class BrokenProxy : public URLRequestProxy {
public:
    // Two colons do not parse as a URL, which makes mapUrl() throw InvalidURL whatever the input
    // was.
    QString mapString(const QString&) const override { return QStringLiteral("::"); }
};
} // namespace

TEST(URLRequestProxy, ApplyBuildsAPlainGetForTheMappedURL)
{
    QNetworkRequest request(QUrl(QStringLiteral("https://api.github.com/repos/o/r/releases")));
    request.setRawHeader("Authorization", "token x");
    request.setTransferTimeout(5);

    // The base class leaves the URL text alone, so any difference comes from apply() itself: it
    // builds a new request, in which the 5 ms timeout becomes 60000 and the Authorization header
    // is gone.
    const QNetworkRequest unchanged = URLRequestProxy().apply(request);
    EXPECT_EQ(unchanged.url(), request.url());
    EXPECT_EQ(unchanged.transferTimeout(), 60000);
    EXPECT_TRUE(unchanged.rawHeaderList().isEmpty()) << "headers are not carried over";

    // Overriding mapString alone changes what apply() sends.
    EXPECT_EQ(PrefixProxy().apply(request).url().toString(),
        QStringLiteral("https://mirror.test/https://api.github.com/repos/o/r/releases"));
}

TEST(URLRequestProxy, RequestWithoutURLOrUnparsableMappingIsInvalid)
{
    EXPECT_THROW(URLRequestProxy().apply(QNetworkRequest()), TollwickProxyError);
    try {
        BrokenProxy().mapUrl(QUrl(QStringLiteral("https://api.github.com/")));
        // Reached only if mapUrl() returns. ADD_FAILURE records the failure without throwing, so
        // the handler below cannot swallow it.
        ADD_FAILURE() << "expected a failure";
    } catch (const TollwickProxyError& error) {
        EXPECT_EQ(error, TollwickProxyError(TollwickProxyError::Kind::InvalidURL));
    }
}

TEST(URLRequestProxy, TheRequestHelpersPassOnDropOrIgnoreAFailure)
{
    QNetworkRequest request(QUrl(QStringLiteral("https://api.github.com/repos/o/r/releases")));
    request.setRawHeader("Accept", "application/json");
    const QString mapped = QStringLiteral("https://mirror.test/https://api.github.com/repos/o/r/releases");
    const PrefixProxy prefix;
    const BrokenProxy broken;

    EXPECT_EQ(proxied(request, prefix).url().toString(), mapped);
    EXPECT_THROW(proxied(request, broken), TollwickProxyError);

    // A failed mapping and a null proxy both give an empty result here, so a caller cannot tell
    // the two apart from the result alone.
    EXPECT_EQ(proxiedIfPossible(request, &prefix)->url().toString(), mapped);
    EXPECT_FALSE(proxiedIfPossible(request, &broken));
    EXPECT_FALSE(proxiedIfPossible(request, nullptr));

    EXPECT_EQ(proxiedOrUnchanged(request, &prefix).url().toString(), mapped);
    // The casts give both list elements one pointer type; a BrokenProxy pointer and a bare nullptr
    // would not deduce to a common initializer list.
    for (const URLRequestProxy* proxy :
        { static_cast<const URLRequestProxy*>(&broken), static_cast<const URLRequestProxy*>(nullptr) }) {
        const QNetworkRequest sent = proxiedOrUnchanged(request, proxy);
        EXPECT_EQ(sent.url(), request.url());
        EXPECT_EQ(sent.rawHeader("Accept"), "application/json") << "the request goes out as it was";
    }
}

TEST(Transfers, RequestsAreMadeFromARequestAURLOrItsText)
{
    const QUrl url(QStringLiteral("https://api.github.com/repos/o/r/releases"));
    const URLRequestConvertible fromUrl(url);
    EXPECT_EQ(fromUrl.urlRequest().url(), url);
    EXPECT_EQ(fromUrl.urlRequest().transferTimeout(), 60000);
    EXPECT_TRUE(fromUrl.urlRequest().rawHeaderList().isEmpty());
    EXPECT_EQ(URLRequestConvertible(url.toString()).urlRequest().url(), url);
    // Unlike a URL or text, which gets the 60000 ms default, a ready-made request keeps its own
    // headers and its timeout of 5.
    QNetworkRequest own(url);
    own.setRawHeader("Accept", "application/json");
    own.setTransferTimeout(5);
    EXPECT_EQ(URLRequestConvertible(own).urlRequest().rawHeader("Accept"), "application/json");
    EXPECT_EQ(URLRequestConvertible(own).urlRequest().transferTimeout(), 5);
    // Text must be an absolute URL: a relative path and empty text already fail in the
    // constructor, before urlRequest() is called.
    for (const char* text : { "not a url", "/relative/path", "" })
        EXPECT_THROW(URLRequestConvertible { QString::fromLatin1(text) }, TollwickProxyError) << text;
}

TEST(Transfers, ADataTaskHandsOverEveryStatusAndADownloadReportsItsFile)
{
    velmora::test::FakeHttpServer server;
    server.route("GET", "/down", [](const auto&, auto responder) {
        velmora::test::FakeHttpServer::reply(responder, 500, "down", { { "X-Trace", "7" } });
    });
    // Echoing the Accept header in the body lets the checks below see which headers really
    // arrived.
    server.route("GET", "/file", [](const auto& request, auto responder) {
        velmora::test::FakeHttpServer::reply(responder, 200, "payload:" + request.header("Accept"));
    });
    QNetworkAccessManager network;
    using velmora::test::awaitTask;

    const URLTaskResult down = awaitTask(dataTask(&network, server.url("/down"), nullptr, {}));
    EXPECT_EQ(down.response.statusCode, 500);
    EXPECT_EQ(down.data, "down");
    EXPECT_TRUE(down.response.headers.contains(std::pair<QByteArray, QByteArray>("X-Trace", "7")));
    try {
        QUrl signedUrl = server.url("/down");
        // The query puts a recognisable value in the URL, to prove that neither error text repeats
        // it, while the response headers do appear in the description.
        signedUrl.setQuery(QStringLiteral("signature=secret"));
        awaitTask(fetchData(&network, signedUrl, nullptr, {}));
        ADD_FAILURE() << "a status outside 2xx fails a fetch";
    } catch (const HttpStatusError& error) {
        EXPECT_EQ(error.status(), 500);
        EXPECT_EQ(error.body(), "down");
        EXPECT_TRUE(error.description().contains(R"("X-Trace" = "7";)")) << error.description().toStdString();
        EXPECT_FALSE(error.description().contains("secret") || error.errorDescription().contains("secret"));
    }

    // A request of its own goes out as it is when no proxy rewrites it.
    QNetworkRequest own(server.url("/file"));
    own.setRawHeader("Accept", "text/plain");
    EXPECT_EQ(awaitTask(fetchData(&network, own, nullptr, {})), "payload:text/plain");

    QTemporaryDir dir;
    const QString destination = dir.filePath("download");
    // The download sends no Accept header, so the body is these 8 bytes, and 8 received of 8
    // expected gives the fraction 1.0 below.
    const QByteArray expected = "payload:";
    std::vector<DownloadingState> states;
    const DownloadResult result = awaitTask(downloadFile(&network, server.url("/file"), nullptr, destination,
        expected.size(), [&](const DownloadingState& state) { states.push_back(state); }, {}));
    // An assertion, not an expectation, because the lines below index both states.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].kind, DownloadingState::Kind::progress);
    EXPECT_EQ(states[0].progress->fraction(), 1.0) << "the counter is live: it saw the whole file";
    EXPECT_EQ(states[1].kind, DownloadingState::Kind::finished);
    EXPECT_EQ(states[1].saveLocation, destination);
    EXPECT_EQ(states[1].response.statusCode, 200);
    EXPECT_EQ(result.response.statusCode, 200);

    states.clear();
    // The expected size of 4 matches the body "down", so the status is what fails this download,
    // not a length mismatch.
    EXPECT_THROW(awaitTask(downloadFile(&network, server.url("/down"), nullptr, dir.filePath("again"), 4,
                     [&](const DownloadingState& state) { states.push_back(state); }, {})),
        HttpStatusError);
    ASSERT_EQ(states.size(), 1u) << "a failed download reports no finished file";
    EXPECT_EQ(states[0].kind, DownloadingState::Kind::progress);
}
