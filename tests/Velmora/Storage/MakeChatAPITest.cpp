/*
 * Checks how storage::makeChatAPI() turns a bot into a client: which model, provider, token limit,
 * key and address it gets. A bot whose source is "instance" takes them from the ProviderStore and
 * its keychain. Other sources look the model up in the catalogue, fall back on the settings and go
 * through the account gateway. The fixture replaces the shared keychain, provider store and
 * catalogue, so these must be in place before a client is made and taken out again before the
 * fixture's members are destroyed.
 */
#include "Velmora/Storage/ConversationViewModel.h"

#include "Platform/Security/InMemoryKeychain.h"
#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "Velmora/ModelAccess/ModelSelectionManager.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Storage/SettingsKeys.h"
#include "tests/Velmora/Storage/AgentStoreFixture.h"
#include "tests/support/AwaitTask.h"

#include <QFile>

using namespace velmora;
using modelaccess::CustomModelInstance;
using modelaccess::ModelSelectionManager;
using modelaccess::ProviderStore;
using storage::GPTConversation;

namespace {

// A catalogue whose provider order (zeta before alpha) differs from the order of its keys, and a
// provider ("beta") that has models but is missing from that order.
const char* const kCatalogue = R"({
  "providers": ["zeta", "alpha"],
  "modelsByProvider": {
    "alpha": [{"id": "a1", "slug": "shared-model", "name": "Shared", "provider": "alpha", "contextTokens": 1000,
               "supportsImage": false, "supportsTools": false, "supportsReasoning": false, "supportsWeb": false,
               "thinking": false}],
    "beta": [{"id": "b1", "slug": "beta-only", "name": "Beta", "provider": "beta", "contextTokens": 3000,
              "supportsImage": false, "supportsTools": false, "supportsReasoning": false, "supportsWeb": false,
              "thinking": false}],
    "zeta": [{"id": "z1", "slug": "shared-model", "name": "Shared", "provider": "zeta", "contextTokens": 2000,
              "supportsImage": false, "supportsTools": false, "supportsReasoning": false, "supportsWeb": false,
              "thinking": false},
             {"id": "z2", "slug": "velmora-1-mini", "name": "Mini", "provider": "zeta", "contextTokens": 0,
              "supportsImage": false, "supportsTools": false, "supportsReasoning": false, "supportsWeb": false,
              "thinking": false}]
  },
  "timestamp": 700000000.0
})";

// The same ids are used to register the instances in SetUp() and to name them in the bots, which
// is how a bot finds its instance.
const QString kCompatibleId = QStringLiteral("0B1D0B1D-0000-4000-8000-000000000001");
const QString kOpenAIId = QStringLiteral("0B1D0B1D-0000-4000-8000-000000000002");

// Sets up two provider instances, a token for one of them, and a catalogue read from a file, all
// with values that can be told apart in the results.
class MakeChatAPITest : public test::AgentStoreTest {
protected:
    void SetUp() override
    {
        AgentStoreTest::SetUp();
        // Goes in before the provider store is reset, so that the store used below keeps its token
        // in memory and not in the desktop's keychain.
        security::Keychain::setSharedForTesting(keychain);
        ProviderStore::resetSharedForTesting();
        auto& providers = ProviderStore::shared();
        // Context length 0 and no token: this instance shows the fallback to the token setting and
        // an empty key.
        providers.upsert({ kCompatibleId, QStringLiteral("Local"), QStringLiteral("local-llama"),
            QStringLiteral("http://127.0.0.1:8080/v1"), QStringLiteral("compatible"), 0 });
        // The counterpart: a context length and a token of its own, but no address.
        providers.upsert({ kOpenAIId, QStringLiteral("Mine"), QStringLiteral("gpt-4o"), QString(),
            QStringLiteral("openai"), 128000 });
        // The task yields a value when storing fails, so an empty result means that the token is
        // in place.
        ASSERT_FALSE(::velmora::test::awaitTask(providers.storeToken(QStringLiteral("sk-test"), kOpenAIId))
                         .has_value());

        const QString cache = home.cacheHome() + "/catalogue.json";
        QFile file(cache);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(kCatalogue);
        file.close();
        catalogue = std::make_unique<ModelSelectionManager>(cache);
        // Counts the entries under "modelsByProvider", so "beta" is included although the provider
        // order leaves it out. A count other than 3 means that the catalogue was not read as
        // written.
        ASSERT_EQ(catalogue->modelsByProvider().size(), 3);
        // Hands over a plain pointer. The fixture keeps ownership, so TearDown() has to clear it
        // while the catalogue is still alive.
        ModelSelectionManager::setSharedForTesting(catalogue.get());

        // Differs from the context lengths in the catalogue and in the instances, so a limit of
        // 5000 can only have come from this setting.
        storage::Defaults::maxToken().set(5000);
    }
    void TearDown() override
    {
        // The shared pointers are cleared first, so nothing reaches the catalogue or the keychain
        // through them once the fixture's members are gone.
        ModelSelectionManager::setSharedForTesting(nullptr);
        ProviderStore::resetSharedForTesting();
        security::Keychain::setSharedForTesting(nullptr);
        AgentStoreTest::TearDown();
    }

    std::shared_ptr<security::InMemoryKeychain> keychain = std::make_shared<security::InMemoryKeychain>();
    std::unique_ptr<ModelSelectionManager> catalogue;
};

} // namespace

TEST_F(MakeChatAPITest, ClientFollowsTheBotsModelSource)
{
    // The first fields describe the bot and the settings, the rest the client to expect. A source
    // without a value is kept apart from the text "default", since a bot may have none.
    struct Case {
        const char* what;
        std::optional<QString> source;
        QString instanceId;
        QString modelId;
        QString selectedModelId;
        QString selectedProvider;
        // expected
        QString model;
        QString provider;
        qint64 maxToken;
        QString apiKey;
        QString baseURL;
        bool gateway;
    };
    const Case cases[] = {
        { "instance of the compatible format, no context length, no token", "instance", kCompatibleId, {}, {},
            {}, "local-llama", "openai", 5000, "", "http://127.0.0.1:8080/v1", false },
        { "instance with a token and a context length", "instance", kOpenAIId, "ignored", {}, {}, "gpt-4o",
            "openai", 128000, "sk-test", "", false },
        { "a model two providers list: the catalogue's first", "default", {}, "shared-model", {}, {},
            "shared-model", "zeta", 2000, "", "", true },
        { "a provider outside the catalogue's order still answers", "account", {}, "beta-only", {}, {},
            "beta-only", "beta", 3000, "", "", true },
        { "the default model from the settings", "default", {}, {}, "shared-model", {}, "shared-model",
            "zeta", 2000, "", "", true },
        { "a model no provider lists", "default", {}, "unlisted", {}, {}, "unlisted", "openai", 5000, "", "",
            true },
        { "a model no provider lists, provider from the settings", "account", {}, "unlisted", {}, "deepseek",
            "unlisted", "deepseek", 5000, "", "", true },
        { "no source at all counts as default", std::nullopt, {}, "shared-model", {}, {}, "shared-model",
            "zeta", 2000, "", "", true },
    };
    for (const Case& c : cases) {
        // Both settings are written in each pass, empty values included, so a model or provider
        // chosen for one case does not reach the next.
        storage::Defaults::selectedModelId().set(c.selectedModelId);
        storage::Defaults::selectedProvider().set(c.selectedProvider);
        // Inserted into a scratch context, so the bots of this table do not mix with those in the
        // view's context.
        const GPTConversation bot = GPTConversation::insert(storage::scratchMainQueueContext());
        bot.setModelSource_(c.source);
        bot.setModelInstanceId_(c.instanceId);
        bot.setModelId_(c.modelId);
        bot.setPrompt_(QStringLiteral("Be brief."));
        bot.setWithContext_(true);

        const auto api = storage::makeChatAPI(bot);
        ASSERT_TRUE(api) << c.what;
        EXPECT_EQ(api->model, c.model) << c.what;
        // "shared-model" is listed by alpha and by zeta. The catalogue's order puts zeta first, so
        // the client gets zeta and its 2000 tokens, not alpha's 1000. For an unlisted model the
        // provider comes from the settings, or is "openai" when none is chosen there.
        EXPECT_EQ(api->provider, c.provider) << c.what;
        // The instance's or the catalogue's context length wins. Where it is 0, or the model is
        // not listed, the setting's 5000 is used.
        EXPECT_EQ(api->maxToken, c.maxToken) << c.what;
        EXPECT_EQ(api->apiKey, c.apiKey) << c.what;
        EXPECT_EQ(api->baseURL, c.baseURL) << c.what;
        // Off only for the two instance cases, which use their own address and key.
        EXPECT_EQ(api->useAccountGateway, c.gateway) << c.what;
        EXPECT_EQ(api->systemPrompt, QStringLiteral("Be brief.")) << c.what;
        EXPECT_TRUE(api->withContext) << c.what;
        EXPECT_EQ(api->temperature, 0.5) << c.what;
    }
}

TEST_F(MakeChatAPITest, ABotWhoseInstanceIsGoneGetsAClientThatRefusesToSend)
{
    const GPTConversation bot = GPTConversation::insert(storage::scratchMainQueueContext());
    bot.setModelSource_(QStringLiteral("instance"));
    // An id that SetUp() did not register, as if the instance had been deleted after the bot was
    // made.
    bot.setModelInstanceId_(QStringLiteral("deleted-instance"));
    const auto api = storage::makeChatAPI(bot);
    // A client is still returned, and the reason for refusing travels with it. The check also
    // protects the dereference on the next line.
    ASSERT_TRUE(api->refusal.has_value());
    EXPECT_EQ(api->refusal->kind(), modelaccess::ChatRequestError::Kind::MissingInstance);
    EXPECT_FALSE(api->useAccountGateway) << "the account's token must not go out for this bot";
    EXPECT_TRUE(api->apiKey.isEmpty());
    // Stays false if sending succeeds or fails for another reason, so both end in a failed test.
    bool refused = false;
    try {
        // The refusal comes out as an exception while the task is awaited; making the client did
        // not throw.
        test::awaitTask(api->sendMessage(QStringLiteral("hi")));
    } catch (const modelaccess::ChatRequestError& error) {
        refused = error.kind() == modelaccess::ChatRequestError::Kind::MissingInstance;
    }
    EXPECT_TRUE(refused);
}

TEST_F(MakeChatAPITest, ABotWithoutTextsGetsEmptyOnes)
{
    // Nothing is set on this bot: source, model, prompt and context flag all keep the state they
    // have after insertion.
    const GPTConversation bot = GPTConversation::insert(storage::scratchMainQueueContext());
    const auto api = storage::makeChatAPI(bot);
    EXPECT_EQ(api->systemPrompt, QString());
    // A flag that was never set reads as off.
    EXPECT_FALSE(api->withContext);
    // Neither the bot nor this test names a model, so the built-in default is used.
    EXPECT_EQ(api->model, QStringLiteral("velmora-1-mini"));
    EXPECT_TRUE(api->useAccountGateway);
}
