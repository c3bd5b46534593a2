#include "Velmora/App/StartAppTask.h"
#include "Velmora/App/SystemIntegration.h"

#include "BetterAuth/HTTPClient.h"
#include "BetterAuth/TokenAuth.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Security/InMemoryKeychain.h"
#include "Velmora/MainWindow/WindowBridge.h"
#include "Velmora/ModelAccess/AuthClient.h"
#include "Velmora/ModelAccess/BackendEnvironment.h"
#include "Velmora/ModelAccess/ModelSelectionManager.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "tests/Velmora/Chat/ChatFixture.h"
#include "tests/Velmora/Storage/AgentStoreFixture.h"
#include "tests/fakes/FakeServiceServer.h"
#include "tests/fakes/PromptingKeychain.h"

#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>

using namespace velmora;

namespace {

// The main window as the program opens it, against a stand-in for the maker's server: what the start
// task does each time a window comes on screen.
class StartAppTaskTest : public test::AgentStoreTest {
protected:
    void SetUp() override
    {
        AgentStoreTest::SetUp();
        foundation::UserDefaults::standard().set(
            QString::fromLatin1(modelaccess::BackendEnvironment::kBaseURLOverrideKey),
            server.baseURL().toString());
        security::Keychain::setSharedForTesting(std::make_shared<security::InMemoryKeychain>());
        betterauth::TokenAuth::resetSharedForTesting();
        modelaccess::ModelSelectionManager::setSharedForTesting(&catalogue);
    }
    void TearDown() override
    {
        closeWindow();
        // A run still under way ends on the server's answer.
        server.releaseModels();
        QTRY_VERIFY_WITH_TIMEOUT(!app::startAppTaskRunning(), kWaitMs);
        modelaccess::ModelSelectionManager::setSharedForTesting(nullptr);
        betterauth::TokenAuth::resetSharedForTesting();
        security::Keychain::setSharedForTesting(nullptr);
        AgentStoreTest::TearDown();
    }

    void openWindow()
    {
        window = app::openMainWindowScene();
        ASSERT_TRUE(window);
    }
    void closeWindow()
    {
        if (window)
            window->close(); // deletes it, as the user's close does
        QTRY_VERIFY_WITH_TIMEOUT(!window, kWaitMs);
    }
    int startLines() { return int(output.text().count("[AUTH] App.start tokenUser=<nil>\n")); }

    static constexpr int kWaitMs = 20000;
    test::TempHome home;
    test::FakeServiceServer server;
    modelaccess::ModelSelectionManager catalogue;
    test::CapturedStdout output;
    QPointer<QWidget> window;
};

} // namespace

TEST_F(StartAppTaskTest, EveryOpeningOfTheMainWindowRunsTheStartTaskButNeverTwoAtOnce)
{
    server.setCatalogue(test::FakeServiceServer::sampleCatalogue(), std::nullopt);
    server.holdModels();
    openWindow();
    QTRY_COMPARE_WITH_TIMEOUT(server.heldModelsRequests(), 1, kWaitMs);
    EXPECT_EQ(startLines(), 1);

    // Closed and opened again while the catalogue has not answered: the run under way serves it.
    closeWindow();
    openWindow();
    EXPECT_TRUE(app::startAppTaskRunning());
    server.releaseModels();
    QTRY_VERIFY_WITH_TIMEOUT(!app::startAppTaskRunning(), kWaitMs);
    EXPECT_EQ(server.modelsRequests().size(), 1);
    EXPECT_EQ(startLines(), 1);

    // Opened again after that run ended: the user is read and the catalogue fetched again.
    closeWindow();
    server.holdModels();
    openWindow();
    QTRY_COMPARE_WITH_TIMEOUT(server.heldModelsRequests(), 1, kWaitMs);
    EXPECT_EQ(server.modelsRequests().size(), 2);
    EXPECT_EQ(startLines(), 2) << output.text().constData();
}

// The login keyring locked at start, its unlock prompt open: the last-used bot's instance asks for its
// token, the window opens and the account client is built (as after the first paint), its cookie jar
// reading the keyring behind that token's read. The window answers all along; the cookies arrive
// once the prompt is answered.
TEST_F(StartAppTaskTest, ALockedKeyringHoldsNeitherTheWindowNorTheAccountClient)
{
    auto memory = std::make_shared<security::InMemoryKeychain>();
    memory->setStoredValue(
        { QStringLiteral("BetterAuth"), QStringLiteral("better-auth.persistent-cookies"), {} },
        QByteArray(R"([{"name":"kept","value":"c1","domain":"127.0.0.1","path":"/","isSecure":false,)"
                   R"("isHTTPOnly":true}])"));
    auto prompting = std::make_shared<test::PromptingKeychain>(memory);
    prompting->setOpen(false);
    security::Keychain::setSharedForTesting(prompting);
    betterauth::TokenAuth::resetSharedForTesting();
    modelaccess::ProviderStore::resetSharedForTesting();
    server.setCatalogue(test::FakeServiceServer::sampleCatalogue(), std::nullopt);

    EXPECT_EQ(modelaccess::ProviderStore::shared().cachedToken(QStringLiteral("INSTANCE")).status,
        modelaccess::TokenLookup::Status::Pending);
    openWindow();
    auto& jar = *static_cast<betterauth::HTTPClient&>(*modelaccess::authClient().httpClient()).cookieJar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return prompting->waiting(); }, kWaitMs));
    bool turned = false;
    QTimer::singleShot(0, [&turned] { turned = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return turned; }, kWaitMs))
        << "the event loop runs while the keyring holds its read";
    EXPECT_TRUE(prompting->waiting());
    EXPECT_TRUE(window && window->isVisible());
    EXPECT_FALSE(jar.isLoaded());
    // The start task does not wait for the keyring either: the user is in the settings.
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.modelsRequests().size() == 1; }, kWaitMs));
    EXPECT_EQ(startLines(), 1);
    EXPECT_TRUE(prompting->waiting());

    prompting->setOpen(true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return jar.isLoaded(); }, kWaitMs));
    EXPECT_EQ(jar.cookies().size(), 1);
    modelaccess::resetAuthClientForTesting();
    modelaccess::ProviderStore::resetSharedForTesting();
}
