/*
 * Runs ModelsAPI against a fake HTTP server and checks three things: the requests that arrived,
 * the data or error that came back, and the entry kept on disk. The fixture owns the server, a
 * temporary directory and a clock set by hand, and the clients a test builds share them, so an
 * answer stored by one client can be found by the next. Most tests first fetch a good answer to
 * fill the cache, then change the server or the clock and fetch again. Files are written by a
 * worker, so a test must call cacheSaved() before it looks at one.
 */
#include "VelmoraServiceKit/ModelsAPI.h"

#include "tests/fakes/FakeServiceServer.h"
#include "tests/support/AwaitTask.h"

#include "Platform/Foundation/Worker.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace velmora::servicekit;
using velmora::test::FakeServiceServer;

namespace {

// Until the files worker has saved what the cache was given, and the cache has heard so.
void cacheSaved()
{
    // The order matters: what a worker posts to this thread while it finishes is delivered by the
    // second call. The other way round, it would stay queued.
    velmora::foundation::waitForWorkersForTesting();
    QCoreApplication::sendPostedEvents();
}

// Time stands still until a test changes it, so ages of hours are tested without waiting and
// timestamps can be compared exactly.
class FixedClock final : public DateProviding {
public:
    QDateTime now() const override
    {
        // Multiplied before the cast, so fractions of a second survive as milliseconds:
        // 1700000000.25 becomes 1700000000250.
        return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(seconds * 1000), Qt::UTC);
    }
    // Public and changeable because clients already built hold the same clock: a new value here
    // counts from their next look at the time.
    double seconds = 1700000000;
};

using Outcome = std::variant<AvailableModelsData, std::exception_ptr>;

// GoogleTest builds a new fixture for each test, so the server, directory and clock start fresh.
// Within one test they are shared by its clients, and a loop over cases has to reset the server
// itself.
class ModelsAPITest : public ::testing::Test {
protected:
    // The time-out is short only where a stall is what the case is about: on a busy machine a short
    // one would overtake the server's own answer.
    std::unique_ptr<ModelsAPI> makeClient(bool etagAndStale = true, double ttl = 43200,
        std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        velmora::network::HttpSession::Configuration session;
        session.timeout = timeout;
        // etagAndStale fills two settings, entity tags and stale answers, so false turns both off
        // together.
        return std::make_unique<ModelsAPI>(ServiceConfig(server.baseURL(), nullptr, dir.path(), ttl,
            etagAndStale, etagAndStale, clock, std::make_shared<velmora::network::HttpSession>(session)));
    }

    // Waits for the task and turns its end into a value: the data, or the exception it threw. That
    // lets one check handle success and failure alike.
    static Outcome fetch(ModelsAPI& api, std::optional<QString> provider = std::nullopt,
        std::optional<QString> q = std::nullopt)
    {
        try {
            return velmora::test::awaitTask(api.fetchAvailableModels(Mode::Effective, provider, q));
        } catch (const velmora::test::AwaitTimeout&) {
            // A task that never finished is no failure of the API. Passed on, it fails the test
            // instead of being taken for an expected error.
            throw;
        } catch (...) {
            return std::current_exception();
        }
    }

    // Decoded from the very bytes the server hands out, so the expected data follows when the
    // sample catalogue changes.
    static AvailableModelsData sample()
    {
        return AvailableModelsResponse::decode(FakeServiceServer::sampleCatalogue()).data;
    }

    // The full URL of a fetch without filters, under which its answer is stored. It is written out
    // here instead of built with ModelsAPI::queryString, so a change in the client's spelling
    // shows up as a missing entry.
    QString defaultKey() const
    {
        return server.baseURL().toString() + QStringLiteral("/api/public/models/available?mode=effective");
    }

    FakeServiceServer server;
    QTemporaryDir dir;
    std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
};

APIError apiError(const Outcome& outcome)
{
    const auto* error = std::get_if<std::exception_ptr>(&outcome);
    if (!error) {
        ADD_FAILURE() << "expected an error, got data";
        return APIError::invalidURL();
    }
    try {
        std::rethrow_exception(*error);
    } catch (const APIError& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "expected an APIError, got: " << e.what();
    }
    return APIError::invalidURL();
}

} // namespace

TEST_F(ModelsAPITest, FirstFetchIsPlainAndTheNextIsRevalidatedAndServedFromTheCache)
{
    auto api = makeClient();
    const Outcome first = fetch(*api);
    ASSERT_TRUE(std::holds_alternative<AvailableModelsData>(first));
    EXPECT_EQ(std::get<AvailableModelsData>(first), sample());
    ASSERT_EQ(server.modelsRequests().size(), 1);
    EXPECT_TRUE(server.modelsRequests().at(0).header("if-none-match").isEmpty());
    EXPECT_EQ(
        server.modelsRequests().at(0).target, QByteArray("/api/public/models/available?mode=effective"));
    EXPECT_EQ(server.modelsRequests().at(0).header("accept"), QByteArray("application/json"));

    // Read without waiting for the worker: the entry has to be found as soon as the fetch is over,
    // whether or not its file is written yet.
    const auto stored = api->cache().read(defaultKey());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->urlKey, defaultKey());
    // The quotes belong to the tag. It is kept as received, because the next request must send it
    // back unchanged.
    EXPECT_EQ(stored->etag, QStringLiteral("\"v1\""));
    EXPECT_EQ(stored->timestamp, 1700000000);
    // The body is stored byte for byte as it came, not encoded again from the decoded data.
    EXPECT_EQ(stored->data, FakeServiceServer::sampleCatalogue());

    // Moves the time so that a rewritten entry would show: its timestamp would be 1700000060
    // instead of 1700000000.
    clock->seconds += 60;
    auto next = makeClient(); // a new client per use, as the application builds them
    const Outcome second = fetch(*next);
    ASSERT_TRUE(std::holds_alternative<AvailableModelsData>(second));
    EXPECT_EQ(std::get<AvailableModelsData>(second), sample());
    ASSERT_EQ(server.modelsRequests().size(), 2);
    EXPECT_EQ(server.modelsRequests().at(1).header("if-none-match"), QByteArray("\"v1\""));
    EXPECT_EQ(api->cache().read(defaultKey())->timestamp, 1700000000) << "a 304 does not rewrite the entry";
}

TEST_F(ModelsAPITest, AnswerWithoutEntityTagIsStoredWithoutOneAndTheNextRequestIsPlain)
{
    // With no tag on the answer there is nothing to revalidate with, so the second request must go
    // out without If-None-Match although an entry is stored.
    server.setCatalogue(FakeServiceServer::sampleCatalogue(), std::nullopt);
    auto api = makeClient();
    ASSERT_TRUE(std::holds_alternative<AvailableModelsData>(fetch(*api)));
    EXPECT_EQ(api->cache().read(defaultKey())->etag, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<AvailableModelsData>(fetch(*api)));
    EXPECT_TRUE(server.modelsRequests().at(1).header("if-none-match").isEmpty());
}

// Each case fills the cache with a good fetch, breaks the server in one way and fetches again with
// the same client. The caller must get the stored data and no error, and the file must keep its
// bytes.
TEST_F(ModelsAPITest, FailuresAreAnsweredFromTheStoredCopyWhenStaleAnswersAreAllowed)
{
    struct Case {
        const char* name;
        FakeServiceServer::Fault fault;
        std::optional<int> status;
        QByteArray body; // replaces the catalogue when set
    };
    const Case cases[] = {
        { "500 with HTML", FakeServiceServer::Fault::ServerErrorHtml, std::nullopt, {} },
        { "dropped connection", FakeServiceServer::Fault::Drop, std::nullopt, {} },
        { "stall", FakeServiceServer::Fault::Stall, std::nullopt, {} },
        { "503", FakeServiceServer::Fault::None, 503, {} },
        { "200 that does not decode", FakeServiceServer::Fault::None, std::nullopt,
            "<html>maintenance</html>" },
    };
    for (const Case& c : cases) {
        // The server outlives the case, so the fault, status and body of the case before have to
        // be cleared, or the fetch that fills the cache would fail.
        server.setCatalogue(FakeServiceServer::sampleCatalogue(), std::nullopt);
        server.setModelsFault(FakeServiceServer::Fault::None);
        server.setModelsStatus(std::nullopt);
        auto api = makeClient(true, 43200,
            c.fault == FakeServiceServer::Fault::Stall ? std::chrono::milliseconds(300)
                                                       : std::chrono::seconds(60));
        ASSERT_TRUE(std::holds_alternative<AvailableModelsData>(fetch(*api))) << c.name;
        // Waits for the worker before reading; otherwise the file might not be there yet and the
        // later comparison would be with empty bytes.
        const QByteArray storedFile = [&] {
            cacheSaved();
            QFile file(api->cache().fileURL(defaultKey()));
            file.open(QIODevice::ReadOnly);
            return file.readAll();
        }();

        server.setModelsFault(c.fault);
        server.setModelsStatus(c.status);
        if (!c.body.isEmpty())
            server.setCatalogue(c.body, std::nullopt);
        const Outcome outcome = fetch(*api);
        ASSERT_TRUE(std::holds_alternative<AvailableModelsData>(outcome))
            << c.name << ": " << apiError(outcome).what();
        EXPECT_EQ(std::get<AvailableModelsData>(outcome), sample()) << c.name;
        // Waits once more, so that a write wrongly started by the failed fetch would have reached
        // the file before it is compared.
        cacheSaved();
        QFile file(api->cache().fileURL(defaultKey()));
        file.open(QIODevice::ReadOnly);
        EXPECT_EQ(file.readAll(), storedFile) << c.name << ": a failure never changes the cache";
    }
}

// The error has two layers: the outer one is of kind Network in every case, and underlying() holds
// the cause. The outer text is "Network error: " followed by the cause's own, so a 503 reads
// "Network error: HTTP error: 503".
TEST_F(ModelsAPITest, FailuresWithoutStoredCopyAreNetworkErrorsWrappingTheCause)
{
    struct Case {
        const char* name;
        FakeServiceServer::Fault fault;
        std::optional<int> status;
        QByteArray body;
        APIError::Kind wrapped; // HttpStatus / Decoding, or Network for the layer's own error
        const char* textStart;
    };
    // The body {"success":true} is valid JSON without data, so it fails in decoding and not in
    // parsing. For the dropped connection just the prefix is checked, as the rest is the network
    // layer's wording.
    const Case cases[] = {
        { "500 with HTML", FakeServiceServer::Fault::ServerErrorHtml, std::nullopt, {},
            APIError::Kind::HttpStatus, "Network error: HTTP error: 500" },
        { "503", FakeServiceServer::Fault::None, 503, {}, APIError::Kind::HttpStatus,
            "Network error: HTTP error: 503" },
        { "200 that does not decode", FakeServiceServer::Fault::None, std::nullopt, "{\"success\":true}",
            APIError::Kind::Decoding, "Network error: Decoding error: " },
        { "dropped connection", FakeServiceServer::Fault::Drop, std::nullopt, {}, APIError::Kind::Network,
            "Network error: " },
    };
    for (const Case& c : cases) {
        // Stale answers are on in these clients, so a copy left in the directory would be returned
        // and hide the failure.
        QDir(dir.path()).removeRecursively();
        server.setModelsFault(c.fault);
        server.setModelsStatus(c.status);
        server.setCatalogue(c.body.isEmpty() ? FakeServiceServer::sampleCatalogue() : c.body, std::nullopt);
        auto api = makeClient();
        const APIError error = apiError(fetch(*api));
        EXPECT_EQ(error.kind(), APIError::Kind::Network) << c.name;
        EXPECT_TRUE(error.localizedDescription().startsWith(QString::fromUtf8(c.textStart)))
            << c.name << ": " << error.what();
        // The cause is either an APIError or the network layer's RequestError. Any other type
        // escapes both handlers and fails the test.
        try {
            std::rethrow_exception(error.underlying());
        } catch (const APIError& inner) {
            EXPECT_EQ(inner.kind(), c.wrapped) << c.name;
        } catch (const velmora::network::RequestError&) {
            EXPECT_EQ(c.wrapped, APIError::Kind::Network)
                << c.name << ": the layer's error is wrapped as it is";
        }
        // A failed answer must leave no file, and that can be told once the worker has nothing
        // left to write.
        cacheSaved();
        EXPECT_FALSE(QFile::exists(api->cache().fileURL(defaultKey()))) << c.name;
    }
}

TEST_F(ModelsAPITest, WithoutStaleAnswersEveryFailureSurfacesEvenWithAStoredCopy)
{
    auto api = makeClient(false);
    ASSERT_TRUE(std::holds_alternative<AvailableModelsData>(fetch(*api)));
    EXPECT_TRUE(server.modelsRequests().last().header("if-none-match").isEmpty());
    // The first fetch has stored an entry, yet the second request carries no tag: the setting
    // decides, not what is in the cache.
    ASSERT_TRUE(std::holds_alternative<AvailableModelsData>(fetch(*api)));
    EXPECT_TRUE(server.modelsRequests().last().header("if-none-match").isEmpty()) << "entity tags are off";

    server.setModelsStatus(503);
    EXPECT_EQ(apiError(fetch(*api)).localizedDescription(), QStringLiteral("Network error: HTTP error: 503"));
    // A 304 that the client did not ask for, and no entry under its URL.
    cacheSaved();
    // Removed after the wait above, since a save still pending could put the file back.
    QFile::remove(api->cache().fileURL(defaultKey()));
    // A 304 has no body, so its data has to come from the store. With the entry gone there is
    // nothing to return, and the client must report that.
    server.setModelsStatus(304);
    EXPECT_EQ(apiError(fetch(*api)).localizedDescription(),
        QStringLiteral("Network error: Cached data unavailable"));
}

// The filters are part of the URL and so of the cache key: each combination has its own entry.
// Request and lookup must therefore spell them the same way.
TEST_F(ModelsAPITest, FiltersAreQueryItemsAndTheirStoredCopyIsFoundAgainAfterAFailure)
{
    auto api = makeClient();
    ASSERT_TRUE(std::holds_alternative<AvailableModelsData>(
        fetch(*api, QStringLiteral("openai"), QStringLiteral("gpt"))));
    EXPECT_EQ(server.modelsRequests().last().target,
        QByteArray("/api/public/models/available?mode=effective&provider=openai&q=gpt"));
    // A filter that is given but empty counts as none: the URL is the same as without filters,
    // with no bare "provider=" or "q=" in it.
    ASSERT_TRUE(std::holds_alternative<AvailableModelsData>(fetch(*api, QString(), QString())));
    EXPECT_EQ(
        server.modelsRequests().last().target, QByteArray("/api/public/models/available?mode=effective"));
    EXPECT_EQ(ModelsAPI::queryString(Mode::Effective, QStringLiteral("openai"), QStringLiteral("gpt")),
        QStringLiteral("?mode=effective&provider=openai&q=gpt"));

    // A filter with reserved characters: the request and the recovery agree on its spelling.
    const QString provider = QStringLiteral("a&b c+d");
    // Left as it is, the "&" would end the value and start another query item, and a "+" can be
    // read as a space.
    ASSERT_TRUE(std::holds_alternative<AvailableModelsData>(fetch(*api, provider)));
    // With the connection dropped, data can come from nowhere but the store, so success proves
    // that the entry was found under the same spelling.
    server.setModelsFault(FakeServiceServer::Fault::Drop);
    const Outcome recovered = fetch(*api, provider);
    EXPECT_TRUE(std::holds_alternative<AvailableModelsData>(recovered));
}

TEST_F(ModelsAPITest, SuccessFalseWithDataIsReturnedAndStored)
{
    QByteArray body = FakeServiceServer::sampleCatalogue();
    // The sample has to spell this pair without a space, or nothing is replaced and the case tests
    // an ordinary answer.
    body.replace("\"success\":true", "\"success\":false");
    server.setCatalogue(body, QByteArray("\"v2\""));
    auto api = makeClient();
    const Outcome outcome = fetch(*api);
    ASSERT_TRUE(std::holds_alternative<AvailableModelsData>(outcome));
    EXPECT_EQ(std::get<AvailableModelsData>(outcome), sample());
    // The stored bytes keep the false flag; the client neither turns it into an error nor corrects
    // it.
    EXPECT_EQ(api->cache().read(defaultKey())->data, body);
}

// An entry is fresh while its age is at most the lifetime: 43200 seconds still counts, 43201 no
// longer does. An age of -100, an entry stamped later than the present time, counts as fresh too.
TEST_F(ModelsAPITest, CachedModelsAreFreshUpToTheLifetimeInclusive)
{
    auto api = makeClient(true, 43200);
    EXPECT_EQ(api->cachedAvailableModels(), std::nullopt);
    ASSERT_TRUE(std::holds_alternative<AvailableModelsData>(fetch(*api)));
    struct Case {
        double age;
        bool fresh;
    };
    for (const Case c :
        { Case { 0, true }, Case { 43200, true }, Case { 43201, false }, Case { -100, true } }) {
        // Set from the time of the fetch and not added to the last value, so the ages do not build
        // up from case to case.
        clock->seconds = 1700000000 + c.age;
        EXPECT_EQ(api->cachedAvailableModels().has_value(), c.fresh) << "age " << c.age;
    }
    EXPECT_EQ(server.modelsRequests().size(), 1) << "no network for the cached read";
}

// Each case stores a good answer, then lets the server redirect or send too much, and fetches
// twice: with a strict client, to see the refusal, and with the first one, to see the stored copy
// returned.
TEST_F(ModelsAPITest, RedirectsToAnotherOriginAndOversizedAnswersAreRefusedAndKeepTheCache)
{
    velmora::test::FakeServiceServer elsewhere; // another port: another origin
    // Decodes as a catalogue, so only the size refuses it.
    QByteArray oversized = FakeServiceServer::sampleCatalogue();
    // Goes in right after the opening brace as an unknown member, which decoding ignores. The
    // padding alone is 16777216 bytes, so the rest of the catalogue takes the body over 16 MiB.
    oversized.insert(1, "\"padding\":\"" + QByteArray(16 * 1024 * 1024, 'x') + "\",");
    struct Case {
        const char* name;
        std::optional<QUrl> redirect;
        int redirectStatus;
        QByteArray body;
        QString messagePart;
    };
    // For a redirect, the message has to name the host and port it pointed to, which shows that
    // the refusal was about the target.
    const Case cases[] = {
        { "302 to another origin", elsewhere.baseURL().resolved(QUrl("/api/public/models/available")), 302,
            {}, QStringLiteral("127.0.0.1:%1").arg(elsewhere.http().port()) },
        { "307 to another origin", elsewhere.baseURL().resolved(QUrl("/api/public/models/available")), 307,
            {}, QStringLiteral("127.0.0.1:%1").arg(elsewhere.http().port()) },
        { "answer over 16 MiB", std::nullopt, 302, oversized, QStringLiteral("larger than") },
    };
    for (const Case& c : cases) {
        server.setRedirect(std::nullopt);
        server.setCatalogue(FakeServiceServer::sampleCatalogue(), std::nullopt);
        auto api = makeClient();
        ASSERT_TRUE(std::holds_alternative<AvailableModelsData>(fetch(*api))) << c.name;
        cacheSaved();
        QFile file(api->cache().fileURL(defaultKey()));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray storedFile = file.readAll();
        file.close();

        server.setRedirect(c.redirect, c.redirectStatus);
        if (!c.body.isEmpty())
            server.setCatalogue(c.body, std::nullopt);
        // A later time makes a rewritten entry differ in its timestamp even if its data were the
        // same, so comparing the bytes would catch it.
        clock->seconds += 60;
        // Without stale answers the refusal itself surfaces.
        auto strict = makeClient(false);
        const APIError error = apiError(fetch(*strict));
        EXPECT_TRUE(error.localizedDescription().contains(c.messagePart))
            << c.name << ": " << error.localizedDescription().toStdString();
        // With them, the stored copy answers and stays as it was.
        const Outcome outcome = fetch(*api);
        ASSERT_TRUE(std::holds_alternative<AvailableModelsData>(outcome)) << c.name;
        EXPECT_EQ(std::get<AvailableModelsData>(outcome), sample()) << c.name;
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), storedFile) << c.name << ": nothing from the refused answer is cached";
        file.close();
    }
    // No request ever reached the other server: the redirects were not followed at all, instead of
    // being followed and their answers dropped.
    EXPECT_TRUE(elsewhere.modelsRequests().isEmpty());
}
