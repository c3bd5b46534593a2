/*
 * Builds the state that bot editor tests start from and takes it down again. SetUp starts from the
 * temporary agent store, puts test doubles behind the shared keychain, provider store and model
 * catalogue, then loads one emoji catalogue and leaves a second without a file. The shared
 * catalogue is a raw pointer to an object this class owns, so TearDown has to clear it while that
 * object still lives. Tests read results back through storedNames(), which restarts the store
 * first.
 */
#pragma once

#include "Platform/Security/InMemoryKeychain.h"
#include "Velmora/Bots/EmojiManager.h"
#include "Velmora/MainWindow/Navigation.h"
#include "Velmora/ModelAccess/ModelSelectionManager.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "tests/Velmora/Storage/AgentStoreFixture.h"

#include <QFile>
#include <QSignalSpy>

namespace velmora::test {

// A catalogue whose provider order (zeta before alpha) differs from the order of its keys.
inline const char* const kBotEditorCatalogue = R"({
  "providers": ["zeta", "alpha", "openai"],
  "modelsByProvider": {
    "alpha": [{"id": "a1", "slug": "shared-model", "name": "Alpha Shared", "provider": "alpha",
               "supportsImage": false, "supportsTools": false, "supportsReasoning": false, "supportsWeb": false,
               "thinking": false}],
    "openai": [{"id": "o1", "slug": "gpt-x", "name": "GPT X", "provider": "openai",
               "supportsImage": false, "supportsTools": false, "supportsReasoning": false, "supportsWeb": false,
               "thinking": false}],
    "zeta": [{"id": "z1", "slug": "shared-model", "name": "Zeta Shared", "provider": "zeta",
              "supportsImage": false, "supportsTools": false, "supportsReasoning": false, "supportsWeb": false,
              "thinking": false}]
  },
  "timestamp": 700000000.0
})";

// Fixed rather than generated, so a test can compare a bot's stored instance id with it after
// picking "Local".
inline const QString kLocalInstanceId = QStringLiteral("0B1D0B1D-0000-4000-8000-000000000001");

// A temporary store and agent store, one custom instance "Local", the catalogue above, a navigation
// model of its own and emoji catalogues with and without entries.
class BotEditorTest : public AgentStoreTest {
protected:
    void SetUp() override
    {
        AgentStoreTest::SetUp();
        // Goes in before the provider store is reset and filled, so a key looked up or saved on
        // the way meets the in-memory keychain.
        security::Keychain::setSharedForTesting(keychain);
        modelaccess::ProviderStore::resetSharedForTesting();
        modelaccess::ProviderStore::shared().upsert(
            { kLocalInstanceId, QStringLiteral("Local"), QStringLiteral("local-model"),
                QStringLiteral("http://127.0.0.1:9/v1"), QStringLiteral("openai"), 0 });
        const QString cache = home.cacheHome() + "/catalogue.json";
        QFile file(cache);
        // A failed ASSERT leaves just this function. GoogleTest then skips the test body but still
        // runs TearDown, which therefore has to cope with a half-built fixture.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(kBotEditorCatalogue);
        file.close();
        catalogue = std::make_unique<modelaccess::ModelSelectionManager>(cache);
        modelaccess::ModelSelectionManager::setSharedForTesting(catalogue.get());

        const QString emojiPath = home.path() + "/emoji.json";
        QFile emojiFile(emojiPath);
        ASSERT_TRUE(emojiFile.open(QIODevice::WriteOnly));
        emojiFile.write(R"([{"description":"fox","category":"Animals & Nature","aliases":[],"emoji":"🦊"},
                            {"description":"grinning","category":"Smileys & Emotion","aliases":[],"emoji":"😀"}])");
        emojiFile.close();
        emojis = std::make_unique<bots::EmojiManager>(emojiPath);
        QSignalSpy loaded(emojis.get(), &bots::EmojiManager::loaded);
        emojis->loadEmojis();
        // wait() counts a signal that arrives while it runs the event loop, so this relies on
        // loaded being emitted after loadEmojis() has returned.
        ASSERT_TRUE(loaded.wait(10000));
        noEmojis = std::make_unique<bots::EmojiManager>(home.path() + "/absent.json");
    }
    void TearDown() override
    {
        // Shared objects are let go in the reverse order of SetUp, and before the members are
        // destroyed, so that no shared pointer outlives the catalogue it points to.
        modelaccess::ModelSelectionManager::setSharedForTesting(nullptr);
        modelaccess::ProviderStore::resetSharedForTesting();
        security::Keychain::setSharedForTesting(nullptr);
        AgentStoreTest::TearDown();
    }

    std::vector<storage::GPTConversation> storedBots()
    {
        return storage::GPTConversation::fetch(
            storage::sharedPersistentContainer().viewContext(), storage::GPTConversation::fetchRequest());
    }
    // The stored state as a new process would read it.
    QStringList storedNames()
    {
        // The container is asked for after restart(), so a name that was changed in memory but not
        // saved does not turn up in the result.
        restart();
        return names(storage::migrateConversationUUIDs(storage::sharedPersistentContainer()));
    }

    std::shared_ptr<security::InMemoryKeychain> keychain = std::make_shared<security::InMemoryKeychain>();
    std::unique_ptr<modelaccess::ModelSelectionManager> catalogue;
    std::unique_ptr<bots::EmojiManager> emojis;
    std::unique_ptr<bots::EmojiManager> noEmojis;
    mainwindow::PathManager path;
};

} // namespace velmora::test
