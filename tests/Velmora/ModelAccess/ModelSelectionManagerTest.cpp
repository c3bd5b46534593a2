/*
 * Drives the remote model catalogue against a fake server: fetching, publishing, saving to disk
 * and reading back at the next start. Two caches are in play, the manager's own file and the
 * service kit's copy of the server's answer, and many tests turn on which of them is present.
 * Saving happens on a worker, so a test has to wait for the workers before it looks at a file. A
 * second manager made in the same home stands for a restart of the program. The last test leaves
 * the manager out and checks how a single model is converted.
 */
#include "Velmora/ModelAccess/ModelSelectionManager.h"

#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/Worker.h"
#include "Velmora/ModelAccess/BackendEnvironment.h"
#include "tests/fakes/FakeServiceServer.h"
#include "tests/support/AwaitTask.h"
#include "tests/support/PlantedPipe.h"
#include "tests/support/TempHome.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::modelaccess;
using test::FakeServiceServer;

namespace {

class ModelSelectionManagerTest : public ::testing::Test {
protected:
    // The address is set here, before any test makes its manager; the members, and with them the
    // server, exist by the time this body runs.
    ModelSelectionManagerTest() { pointAt(server.baseURL()); }

    static void pointAt(const QUrl& baseURL)
    {
        foundation::UserDefaults::standard().set(
            QString::fromLatin1(BackendEnvironment::kBaseURLOverrideKey), baseURL.toString());
    }
    // The service kit's folder, apart from the manager's own file, which lies one level up.
    QString serviceKitCache() const
    {
        return home.cacheHome() + QStringLiteral("/velmora/VelmoraServiceKit");
    }
    // Once what the service kit's cache was given is saved (on the files worker) and it has heard so.
    void forgetServiceKitCache()
    {
        // Without this wait, a save still under way could put the files back after they are
        // removed.
        velmora::foundation::waitForWorkersForTesting();
        QCoreApplication::sendPostedEvents();
        QDir(serviceKitCache()).removeRecursively();
    }

    // Made before the server and gone after it. The settings that hold the server's address are
    // written once both exist.
    test::TempHome home;
    FakeServiceServer server;
};

// Runs the event loop while it waits, so replies and timers go on. Gives up after 20 seconds and
// returns false, so the result has to be checked.
template <typename F> bool waitFor(F done)
{
    return QTest::qWaitFor(done, 20000);
}

// Sets *ended once the refresh has returned to its caller.
QCoro::Task<void> noteEnd(QCoro::Task<void> refresh, bool* ended)
{
    // `ended` is written after the wait, so what it points to must outlive this task.
    co_await std::move(refresh);
    *ended = true;
}

QStringList slugs(const QList<RemoteModelItem>& items)
{
    QStringList list;
    for (const auto& item : items)
        list.append(item.slug);
    return list;
}

} // namespace

TEST_F(ModelSelectionManagerTest, RefreshGroupsByProviderInTheServersOrderAndSurvivesARestart)
{
    // Has one of each irregular case: "empty" is listed without models, "unlisted" has a model but
    // is not listed, and the id A comes twice.
    server.setCatalogue(R"({"success":true,"data":{"providers":["q","p","empty"],"models":[
        {"id":"A","name":"A","provider":"p","slug":"p/a"},
        {"id":"B","name":"B","provider":"q","slug":"q/b","features":{"web_search":true}},
        {"id":"C","name":"C","provider":"p","slug":"p/c","context":{"tokens":32000}},
        {"id":"D","name":"D","provider":"unlisted","slug":"u/d"},
        {"id":"A","name":"A again","provider":"p","slug":"p/a2"}]}})",
        QByteArray("\"cat-1\""));
    ModelSelectionManager manager;
    EXPECT_EQ(manager.cacheURL(), home.cacheHome() + QStringLiteral("/velmora/model_directory_cache.json"));
    // The local models are there before any fetch; only the remote side starts empty.
    EXPECT_FALSE(manager.localModels().isEmpty()) << "the shipped catalogue";
    EXPECT_TRUE(manager.providers().isEmpty());

    QSignalSpy fetching(&manager, &ModelSelectionManager::isFetchingChanged);
    QSignalSpy models(&manager, &ModelSelectionManager::modelsByProviderChanged);
    // The refresh starts running at the call and not at the await, so the manager is already
    // fetching on the next line.
    auto task = manager.refresh();
    EXPECT_TRUE(manager.isFetching());
    test::awaitTask(std::move(task));
    EXPECT_FALSE(manager.isFetching());
    // One signal as the fetch begins and one as it ends. The catalogue itself is published once,
    // as a whole.
    EXPECT_EQ(fetching.count(), 2);
    EXPECT_EQ(models.count(), 1);

    EXPECT_EQ(manager.providers(), (QStringList { "q", "p", "empty" }));
    // The server's order is kept, and the second model with the id A is not taken for a duplicate.
    EXPECT_EQ(slugs(manager.modelsByProvider().value("p")), (QStringList { "p/a", "p/c", "p/a2" }));
    EXPECT_EQ(slugs(manager.modelsByProvider().value("q")), (QStringList { "q/b" }));
    // A provider missing from the server's list still gets its group, but does not show up in
    // providers(). "empty" is the opposite case: listed, without a group.
    EXPECT_EQ(slugs(manager.modelsByProvider().value("unlisted")), (QStringList { "u/d" }));
    EXPECT_FALSE(manager.modelsByProvider().contains("empty"));
    EXPECT_EQ(manager.modelsByProvider().value("p").at(1).contextTokens, 32000);
    EXPECT_TRUE(manager.modelsByProvider().value("q").first().supportsWeb);
    ASSERT_TRUE(manager.lastUpdatedAt());
    EXPECT_EQ(manager.errorMessage(), std::nullopt);
    velmora::foundation::waitForWorkersForTesting(); // the cache is saved on the files worker
    ASSERT_TRUE(QFile::exists(manager.cacheURL()));

    // The next start shows the same catalogue before any fetch, dated by the cache.
    const ModelSelectionManager restarted;
    EXPECT_EQ(restarted.providers(), manager.providers());
    EXPECT_EQ(restarted.modelsByProvider(), manager.modelsByProvider());
    ASSERT_TRUE(restarted.lastUpdatedAt());
    // Compared exactly, so the time may lose nothing on its way through the file.
    EXPECT_EQ(*restarted.lastUpdatedAt(), *manager.lastUpdatedAt());
    QFile cache(manager.cacheURL());
    ASSERT_TRUE(cache.open(QIODevice::ReadOnly));
    const double stored = servicekit::json::parse(cache.readAll())["timestamp"].get<double>();
    // The file counts seconds from 2001, and 978307200 is the distance from 1970: a refresh at the
    // very start of 2001 would be stored as 0. The tolerance is one millisecond.
    EXPECT_NEAR(stored, manager.lastUpdatedAt()->toMSecsSinceEpoch() / 1000.0 - 978307200.0, 0.001)
        << "seconds since 2001-01-01";
    // Making the second manager asked the server nothing.
    EXPECT_EQ(server.modelsRequests().size(), 1);
}

TEST_F(ModelSelectionManagerTest, FirstStartWithoutCacheOrServerKeepsAnEmptyCatalogueAndTheError)
{
    server.setModelsFault(FakeServiceServer::Fault::Drop);
    ModelSelectionManager manager;
    test::awaitTask(manager.refresh());
    EXPECT_TRUE(manager.providers().isEmpty());
    EXPECT_TRUE(manager.modelsByProvider().isEmpty());
    EXPECT_EQ(manager.lastUpdatedAt(), std::nullopt);
    ASSERT_TRUE(manager.errorMessage());
    // Only the prefix is compared, since the rest is the network layer's own wording for a dropped
    // connection.
    EXPECT_TRUE(manager.errorMessage()->startsWith(QStringLiteral("Network error: ")))
        << manager.errorMessage()->toStdString();
    EXPECT_FALSE(manager.isFetching());
    // A failed fetch must leave no file, or the next start would show an empty catalogue as a
    // saved one.
    EXPECT_FALSE(QFile::exists(manager.cacheURL()));
}

TEST_F(ModelSelectionManagerTest, FailedRefreshKeepsTheCatalogueAndASuccessClearsTheError)
{
    ModelSelectionManager manager;
    test::awaitTask(manager.refresh());
    const auto catalogue = manager.modelsByProvider();
    const auto updatedAt = manager.lastUpdatedAt();
    ASSERT_FALSE(catalogue.isEmpty());

    // Without the service kit's own copy, a server error reaches the catalogue.
    forgetServiceKitCache();
    // A bare status with nothing to fall back on, so the error cannot be hidden by a stored copy.
    server.setModelsStatus(503);
    test::awaitTask(manager.refresh());
    EXPECT_EQ(manager.errorMessage(), QStringLiteral("Network error: HTTP error: 503"));
    // The old catalogue and its time stay together: the error is shown beside them and does not
    // replace them.
    EXPECT_EQ(manager.modelsByProvider(), catalogue);
    EXPECT_EQ(manager.lastUpdatedAt(), updatedAt);

    // The forced status is lifted first, so the 500 expected below can only come from the fault.
    server.setModelsStatus(std::nullopt);
    server.setModelsFault(FakeServiceServer::Fault::ServerErrorHtml);
    test::awaitTask(manager.refresh());
    EXPECT_EQ(manager.errorMessage(), QStringLiteral("Network error: HTTP error: 500"))
        << "a second failure replaces the text";

    server.setModelsFault(FakeServiceServer::Fault::None);
    test::awaitTask(manager.refresh());
    EXPECT_EQ(manager.errorMessage(), std::nullopt);
}

TEST_F(ModelSelectionManagerTest, FailureAnsweredFromTheServiceKitsCopyKeepsTheStoredTimeAndSaysSo)
{
    // An error page and a dropped connection have to end the same way.
    for (const auto fault : { FakeServiceServer::Fault::ServerErrorHtml, FakeServiceServer::Fault::Drop }) {
        server.setModelsFault(FakeServiceServer::Fault::None);
        // Each round starts without either cache, so the time and the copy checked below come from
        // its own first refresh.
        QFile::remove(ModelSelectionManager::defaultCacheURL());
        forgetServiceKitCache();
        ModelSelectionManager manager;
        test::awaitTask(manager.refresh());
        const auto updatedAt = manager.lastUpdatedAt();
        ASSERT_TRUE(updatedAt);
        velmora::foundation::waitForWorkersForTesting(); // the cache is saved on the files worker
        QFile cache(manager.cacheURL());
        ASSERT_TRUE(cache.open(QIODevice::ReadOnly));
        const QByteArray stored = cache.readAll();
        cache.close();

        // A refresh that took a new time would read later than the stored one.
        ASSERT_TRUE(waitFor([&] { return QDateTime::currentDateTimeUtc() > *updatedAt; }));
        // Unlike in the test before, the service kit's copy is left in place here, and the failed
        // request is answered from it.
        server.setModelsFault(fault);
        ::testing::internal::CaptureStderr();
        test::awaitTask(manager.refresh());
        const std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(manager.errorMessage(), std::nullopt);
        EXPECT_FALSE(manager.modelsByProvider().isEmpty());
        EXPECT_EQ(manager.lastUpdatedAt(), updatedAt) << "a stale list must not read as just updated";
        // An unwanted save would run on the worker, so it has to be given the time to land before
        // the file is compared.
        velmora::foundation::waitForWorkersForTesting();
        ASSERT_TRUE(cache.open(QIODevice::ReadOnly));
        EXPECT_EQ(cache.readAll(), stored);
        // Just one line on stderr tells of the stale answer, since the error message stays empty.
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;

        ModelSelectionManager restarted;
        // The next start must show the old time too, not that of the failed refresh.
        EXPECT_EQ(restarted.lastUpdatedAt(), updatedAt);
    }
}

TEST_F(ModelSelectionManagerTest, OverlappingRefreshesShareOneFetchAndEndTogether)
{
    ModelSelectionManager manager;
    QSignalSpy fetching(&manager, &ModelSelectionManager::isFetchingChanged);
    // Held before either refresh starts, so the first cannot finish before the second one joins.
    server.holdModels();
    bool firstEnded = false;
    bool secondEnded = false;
    auto first = noteEnd(manager.refresh(), &firstEnded);
    auto second = noteEnd(manager.refresh(), &secondEnded);
    EXPECT_EQ(fetching.count(), 1) << "the second refresh joins the running one";
    // Waits for the request to arrive; a release before that would not show that both callers were
    // waiting for it.
    ASSERT_TRUE(waitFor([&] { return server.heldModelsRequests() == 1; }));
    EXPECT_TRUE(manager.isFetching());

    server.releaseModels();
    ASSERT_TRUE(waitFor([&] { return firstEnded; }));
    // Checked with no further wait: the second caller ends together with the first, not at some
    // later time.
    EXPECT_TRUE(secondEnded) << "both callers return with the one answer";
    EXPECT_FALSE(manager.isFetching());
    EXPECT_EQ(fetching.count(), 2);
    EXPECT_EQ(manager.providers(), (QStringList { "openai", "anthropic" }));
    EXPECT_EQ(server.modelsRequests().size(), 1);

    // Once it has ended, the next refresh fetches again.
    test::awaitTask(manager.refresh());
    EXPECT_EQ(server.modelsRequests().size(), 2);
    // Two signals for each fetch and none for the refresh that joined.
    EXPECT_EQ(fetching.count(), 4);
}

TEST_F(ModelSelectionManagerTest, DestroyingTheManagerEndsItsRefreshAndDropsTheLateAnswer)
{
    // Nothing may be in the folder yet, because a file turning up there is later taken as the sign
    // that the answer has arrived.
    forgetServiceKitCache();
    auto manager = std::make_unique<ModelSelectionManager>();
    server.holdModels();
    bool ended = false;
    auto waiting = noteEnd(manager->refresh(), &ended);
    ASSERT_TRUE(waitFor([&] { return server.heldModelsRequests() == 1; }));
    manager.reset();
    // No event has run since the reset, so the waiting caller is let go by the destructor itself.
    EXPECT_TRUE(ended) << "a caller waiting on the refresh returns as the manager goes";

    // The answer still reaches the models client, which stores it; the manager's part of the
    // fetch runs in the same turn of the event loop and must leave the gone manager alone.
    server.releaseModels();
    // The file proves that the late answer came and was handled. Without that, the missing cache
    // below could just mean that nothing had happened yet.
    ASSERT_TRUE(
        waitFor([&] { return !QDir(serviceKitCache()).entryList({ "*.json" }, QDir::Files).isEmpty(); }));
    velmora::foundation::waitForWorkersForTesting();
    EXPECT_FALSE(QFile::exists(ModelSelectionManager::defaultCacheURL())) << "the late answer is dropped";
}

TEST_F(ModelSelectionManagerTest, DamagedCacheFileStartsEmpty)
{
    const QString cacheURL = ModelSelectionManager::defaultCacheURL(); // makes the folder
    EXPECT_EQ(cacheURL, home.cacheHome() + QStringLiteral("/velmora/model_directory_cache.json"));
    // The second is valid JSON with one field missing in one item, the third has text where a
    // number belongs. Either is enough to reject the whole file, not just the part that is wrong.
    const char* const damaged[] = {
        "not json",
        // An item without "thinking".
        R"({"providers":["p"],"modelsByProvider":{"p":[{"id":"a","slug":"s","name":"n","provider":"p",
            "supportsImage":false,"supportsTools":false,"supportsReasoning":false,"supportsWeb":false}]},"timestamp":1})",
        R"({"providers":["p"],"modelsByProvider":{},"timestamp":"yesterday"})",
    };
    for (const char* contents : damaged) {
        // Opening for writing empties the file, so nothing of the previous case is left in it.
        QFile file(cacheURL);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(contents);
        file.close();
        const ModelSelectionManager manager;
        EXPECT_TRUE(manager.providers().isEmpty()) << contents;
        EXPECT_EQ(manager.lastUpdatedAt(), std::nullopt) << contents;
        EXPECT_TRUE(QFile::exists(cacheURL)) << "left for the next successful refresh to replace";
    }
}

// What someone else put at the cache's path, a pipe or a link to the user's own file, neither holds
// up the start (the manager is made on the main thread) nor is read or written over by a refresh.
TEST_F(ModelSelectionManagerTest, APipeOrALinkAtTheCachePathIsLeftAlone)
{
    server.setCatalogue(R"({"success":true,"data":{"providers":["p"],"models":[
        {"id":"A","name":"A","provider":"p","slug":"p/a"}]}})",
        QByteArray("\"cat-1\""));
    const QString cacheURL = ModelSelectionManager::defaultCacheURL(); // makes the folder
    const QString letter = home.cacheHome() + QStringLiteral("/letter.txt");
    {
        QFile file(letter);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // A valid cache on purpose: if the link were followed, the provider "mine" would turn up
        // in the manager. Content that does not parse would look the same as a link that was
        // refused.
        file.write(R"({"providers":["mine"],"modelsByProvider":{},"timestamp":1})");
    }
    // Gives an empty result when the file cannot be opened, so a lost letter shows up as a
    // difference and not as an error of the helper.
    const auto contents = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const QByteArray original = contents(letter);

    for (const bool pipe : { true, false }) {
        SCOPED_TRACE(pipe ? "a pipe" : "a link to the user's file");
        QFile::remove(cacheURL);
        // Declared before the manager, so the pipe is in place while the manager starts and is
        // still there after it has gone.
        std::optional<test::PlantedPipe> planted;
        if (pipe)
            planted.emplace(cacheURL);
        else
            ASSERT_TRUE(QFile::link(letter, cacheURL));
        ModelSelectionManager manager;
        EXPECT_TRUE(manager.providers().isEmpty()) << "read through the link";
        test::awaitTask(manager.refresh());
        EXPECT_EQ(manager.providers(), QStringList { "p" }) << "the refresh is published all the same";
        // The save runs on the worker; only after it can the pipe or the link be said to have been
        // left alone.
        velmora::foundation::waitForWorkersForTesting();
        if (planted) {
            EXPECT_FALSE(planted->unblockedAReader()) << "the start waited on the pipe";
            EXPECT_TRUE(planted->isStillAPipe());
        } else {
            // Replacing the link with a file of its own would spare the letter but still remove
            // what someone put there.
            EXPECT_TRUE(QFileInfo(cacheURL).isSymLink());
            EXPECT_EQ(contents(letter), original) << "written through the link";
        }
    }
}

TEST(RemoteModelItem, FlagsAndOptionalsFollowTheirSources)
{
    // Wraps the model in a full answer, so it passes through the same decoding as a real one.
    const auto decode = [](const char* model) {
        const QByteArray json
            = QByteArray(R"({"success":true,"data":{"providers":[],"models":[)") + model + "]}}";
        return RemoteModelItem::from(servicekit::AvailableModelsResponse::decode(json).data.models.first());
    };
    struct Case {
        const char* extra;
        bool image;
    };
    // Only the exact word "image" among the inputs counts: "Image", "image_url" and an image
    // output do not. The last row stands for a model without modalities; its unrelated field is
    // there because the text is pasted after a comma and may not be empty.
    const Case imageCases[] = {
        { R"("modalities":{"input":["text","image"]})", true },
        { R"("modalities":{"input":["text"]})", false },
        { R"("modalities":{"input":["Image"]})", false },
        { R"("modalities":{"input":["image_url"]})", false },
        { R"("modalities":{"output":["image"]})", false },
        { R"("modalities":{})", false },
        { R"("thinking":false)", false },
    };
    for (const Case& c : imageCases) {
        const QByteArray model
            = QByteArray(R"({"id":"a","name":"A","provider":"p","slug":"s",)") + c.extra + "}";
        EXPECT_EQ(decode(model.constData()).supportsImage, c.image) << c.extra;
    }

    const RemoteModelItem bare
        = decode(R"({"id":"a","name":"A","provider":"p","slug":"s","context":{"words":100}})");
    EXPECT_FALSE(bare.supportsTools || bare.supportsReasoning || bare.supportsWeb || bare.thinking);
    // A context without "tokens" gives no value at all, not 0.
    EXPECT_EQ(bare.contextTokens, std::nullopt);
    EXPECT_EQ(bare.pricePromptPerM, std::nullopt);

    const RemoteModelItem full = decode(
        R"({"id":"a","name":"A","description":"d","provider":"p","slug":"s","recommended":true,"context":{"tokens":8},
            "features":{"web_search":true},"pricingPerMillion":{"prompt":1,"completion":2},"thinking":true,
            "scores":{"speed":3,"intelligence":4}})");
    EXPECT_TRUE(full.supportsWeb);
    // "features" is present but does not mention tools, which reads the same as false.
    EXPECT_FALSE(full.supportsTools);
    EXPECT_EQ(full.priceCompletionPerM, 2);
    EXPECT_EQ(full.scoreIntelligence, 4);
    // Goes through text and back, so a field that is written but not read, or the other way round,
    // breaks the equality.
    EXPECT_EQ(RemoteModelItem::fromJson(
                  servicekit::json::parse(QByteArray::fromStdString(full.toJson().dump())), {}),
        full);
    // Equal items must hash alike, or a set or hash would hold the same model twice.
    EXPECT_EQ(qHash(full), qHash(RemoteModelItem(full)));
    // A missing value is left out of the JSON altogether and not written as null.
    EXPECT_FALSE(QByteArray::fromStdString(bare.toJson().dump()).contains("contextTokens"));
}
