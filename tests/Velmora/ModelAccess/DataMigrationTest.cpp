/*
 * Runs the start-up migrations against settings planted by each test, then checks the stored list,
 * the two "done" flags and the keychain. The list migrations go through the fixture's manager, and
 * their writes are counted from the settings' change signal, because "nothing was rewritten" is as
 * much a result here as a new value. The token migrations get a keychain passed in, which can be
 * made to fail or stay locked between two calls. The last test goes in by the launch function
 * instead and swaps the process-wide keychain, so it has to put that back before it ends.
 */
#include "BetterAuth/TokenAuth.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Security/InMemoryKeychain.h"
#include "Velmora/ModelAccess/DataMigrationManager.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "tests/fakes/LockedKeychain.h"
#include "tests/support/AwaitTask.h"
#include "tests/support/OffMainThread.h"
#include "tests/support/TempHome.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace velmora;
using foundation::UserDefaults;
using modelaccess::CustomModelInstance;
using modelaccess::DataMigrationManager;
using modelaccess::ProviderStore;
namespace customInstances = modelaccess::customInstances;
namespace KeychainStatus = security::KeychainStatus;

namespace {

// Spelled out here rather than taken from the manager: a key or flag renamed there would orphan
// what users have stored, and these tests then fail.
const QString kKey = QStringLiteral("custom.providers");
const QString kProviderFlag = QStringLiteral("custom.providers.migratedProviderField.2025-10-25");
const QString kBaseURLFlag = QStringLiteral("custom.providers.migratedBaseURLv1.2025-10-25");

// Joins the pieces without escaping, so no argument may hold a quote or a backslash. `extra` lands
// just before the closing brace and must bring its own leading comma, as `,"contextLength":4096`
// does below.
QByteArray element(const char* id, const char* provider, const char* baseURL, const char* extra = "")
{
    return QByteArray(R"({"id":")") + id + R"(","name":"n","modelId":"m","baseURL":")" + baseURL
        + R"(","provider":")" + provider + "\"" + extra + "}";
}

// A list that does not decode reads as empty here, which is why the undecodable-list test compares
// the raw bytes instead.
QList<CustomModelInstance> storedList()
{
    return customInstances::decode(UserDefaults::standard().data(kKey))
        .value_or(QList<CustomModelInstance> {});
}

class DataMigrationTest : public ::testing::Test {
protected:
    // Counts writes of the stored list, so a test can tell "rewritten" from "left alone".
    int listWrites(const std::function<void()>& work)
    {
        // The spy listens only from here on, so the list a test planted beforehand is not counted.
        QSignalSpy spy(&UserDefaults::standard(), &UserDefaults::valueChanged);
        work();
        // Lets a change signal that arrives by a posted event be counted too.
        QCoreApplication::processEvents();
        int count = 0;
        // The migrations set their flags in the same settings, and those changes raise the same
        // signal, so only changes of the list's key count.
        for (const auto& arguments : spy)
            count += arguments.at(0).toString() == kKey;
        return count;
    }

    // Declared before the manager, so the home is there when the manager is made and goes only
    // after it.
    test::TempHome home;
    DataMigrationManager manager;
};

// With no list there is nothing to migrate, yet both flags are set, so lists stored later are
// taken to be in the new form. The key must stay absent: writing an empty list would count as a
// write and leave a stored value.
TEST_F(DataMigrationTest, FirstStartWithoutAListSetsBothFlagsAndWritesNothing)
{
    EXPECT_EQ(listWrites([&] {
        manager.migrateProviderField();
        manager.migrateBaseURLV1();
    }),
        0);
    EXPECT_TRUE(UserDefaults::standard().boolean(kProviderFlag));
    EXPECT_TRUE(UserDefaults::standard().boolean(kBaseURLFlag));
    EXPECT_FALSE(UserDefaults::standard().hasStoredValue(kKey));
}

TEST_F(DataMigrationTest, ProviderFieldBecomesOpenAIOnce)
{
    // "Compatible" and "anthropic" are to become "openai". "OpenAI" keeps its capitals and "other"
    // is not touched, so the migration replaces certain values and does not normalise the whole
    // field.
    UserDefaults::standard().set(kKey,
        "[" + element("A", "Compatible", "https://a.test/v1") + ","
            + element("B", "anthropic", "https://b.test/v1") + ","
            + element("C", "OpenAI", "https://c.test/v1") + "," + element("D", "other", "https://d.test/v1")
            + "]");
    manager.migrateProviderField();
    QStringList providers;
    for (const auto& instance : storedList())
        providers << instance.provider;
    EXPECT_EQ(providers, (QStringList { "openai", "openai", "OpenAI", "other" }));
    EXPECT_TRUE(UserDefaults::standard().boolean(kProviderFlag));

    // Done once: a later list is never rewritten.
    UserDefaults::standard().set(kKey, "[" + element("E", "compatible", "") + "]");
    // The flag set by the first run holds this one back, so the value reads back as it was
    // planted.
    EXPECT_EQ(listWrites([&] { manager.migrateProviderField(); }), 0);
    EXPECT_EQ(storedList().at(0).provider, QStringLiteral("compatible"));
}

// The provider is "openai" already, so the first migration sets its flag without writing. The
// single write comes from the second one, which turns ".../api" into ".../api/v1".
TEST_F(DataMigrationTest, ListNeedingOnlyBaseURLsIsWrittenByTheBaseURLMigrationAlone)
{
    UserDefaults::standard().set(
        kKey, "[" + element("A", "openai", "https://a.test/api", R"(,"contextLength":4096)") + "]");
    EXPECT_EQ(listWrites([&] { manager.migrateProviderField(); }), 0);
    EXPECT_TRUE(UserDefaults::standard().boolean(kProviderFlag));
    EXPECT_EQ(listWrites([&] { manager.migrateBaseURLV1(); }), 1);
    ASSERT_EQ(storedList().size(), 1);
    EXPECT_EQ(storedList().at(0).baseURL, QStringLiteral("https://a.test/api/v1"));
    // The list is decoded and encoded again as a whole for one changed address, so a field the
    // migration does not care about has to come through as well.
    EXPECT_EQ(storedList().at(0).contextLength, 4096);
}

TEST_F(DataMigrationTest, BaseURLsGainV1UnlessTheirPathStartsWithIt)
{
    struct Case {
        const char* stored;
        const char* expected; // nullptr: unchanged
    };
    const Case cases[] = {
        { "", nullptr },
        { "   ", nullptr },
        { "https://api.test", "https://api.test/v1" },
        { "https://api.test/", "https://api.test/v1" },
        { "https://api.test/api", "https://api.test/api/v1" },
        { "https://api.test/api/", "https://api.test/api/v1" },
        { "https://api.test/v1", nullptr },
        { "https://api.test/v1/", nullptr },
        { "https://api.test/v1/chat", nullptr },
        { "https://api.test/v1beta", nullptr },
        { "https://api.test/v10", nullptr },
        { "https://api.test/V1", "https://api.test/V1/v1" },
        { "https://api.test//", "https://api.test//v1" },
        { "  https://api.test/api \n", "https://api.test/api/v1" },
        { "  https://api.test/v1  ", nullptr },
        { "http://127.0.0.1:8080", "http://127.0.0.1:8080/v1" },
        { "https://exa mple.test/api", nullptr },
        { "http://[::1", nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        const auto rewritten = DataMigrationManager::baseURLWithV1(QString::fromUtf8(c.stored));
        // "Nothing to do" is answered with nullopt and not with the same text, so a caller can
        // tell whether the list needs writing.
        if (c.expected)
            EXPECT_EQ(rewritten, QString::fromUtf8(c.expected));
        else
            EXPECT_EQ(rewritten, std::nullopt);
    }
}

TEST_F(DataMigrationTest, UndecodableListSetsBothFlagsAndStaysUntouched)
{
    // A is complete and its address lacks "/v1", but B has only an id, and that one element makes
    // the whole list undecodable. Rewriting just the readable part would lose B, so the bytes must
    // stay exactly as they were.
    const QByteArray broken = "[" + element("A", "compatible", "https://a.test") + R"(,{"id":"B"}])";
    UserDefaults::standard().set(kKey, broken);
    EXPECT_EQ(listWrites([&] {
        manager.migrateProviderField();
        manager.migrateBaseURLV1();
    }),
        0);
    EXPECT_EQ(UserDefaults::standard().data(kKey), broken);
    // The flags are set even so: a list that cannot be read is not tried again at each start.
    EXPECT_TRUE(UserDefaults::standard().boolean(kProviderFlag));
    EXPECT_TRUE(UserDefaults::standard().boolean(kBaseURLFlag));
}

TEST_F(DataMigrationTest, EveryClearTextTokenMovesIntoTheKeychain)
{
    security::InMemoryKeychain keychain;
    UserDefaults& defaults = UserDefaults::standard();
    // A listed instance, one that was deleted long ago, and one whose keychain item already serves.
    defaults.set(kKey, "[" + element("A", "openai", "") + "]");
    // Tokens are found by their key's prefix and not through the list, or GONE, which no listed
    // instance refers to, would stay in clear text.
    defaults.set(QStringLiteral("custom.providers.token.A"), QStringLiteral("sk-a"));
    defaults.set(QStringLiteral("custom.providers.token.GONE"), QStringLiteral("sk-gone"));
    defaults.set(QStringLiteral("custom.providers.token.C"), QStringLiteral("sk-stale"));
    // C has a token in both places. The keychain's "sk-current" wins, and the clear-text
    // "sk-stale" is dropped without being copied over it.
    keychain.setStoredValue(ProviderStore::tokenQuery(QStringLiteral("C")), QByteArray("sk-current"));

    test::offMainThread([&] { manager.migrateLegacyTokens(keychain); });

    // On failure the message lists the keys that are left, never their values.
    EXPECT_TRUE(defaults.storedKeys().filter(QStringLiteral("custom.providers.token.")).isEmpty())
        << defaults.storedKeys().join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(keychain.storedValue(ProviderStore::tokenQuery(QStringLiteral("A"))), QByteArray("sk-a"));
    EXPECT_EQ(keychain.storedValue(ProviderStore::tokenQuery(QStringLiteral("GONE"))), QByteArray("sk-gone"));
    EXPECT_EQ(keychain.storedValue(ProviderStore::tokenQuery(QStringLiteral("C"))), QByteArray("sk-current"));
}

TEST_F(DataMigrationTest, ClearTextTokensStayWhileTheKeychainCannotTakeThem)
{
    security::InMemoryKeychain keychain;
    UserDefaults::standard().set(QStringLiteral("custom.providers.token.A"), QStringLiteral("sk-a"));
    // From here until the failure is lifted, the keychain answers with this status.
    keychain.setFailure(KeychainStatus::NotAvailable);
    testing::internal::CaptureStderr();
    test::offMainThread([&] { manager.migrateLegacyTokens(keychain); });
    const std::string said = testing::internal::GetCapturedStderr();
    // The clear-text copy may go only once the keychain holds the token; removed any earlier, a
    // failed write would lose it for good.
    EXPECT_EQ(
        UserDefaults::standard().string(QStringLiteral("custom.providers.token.A")), QStringLiteral("sk-a"));
    EXPECT_EQ(said.find("sk-a"), std::string::npos) << "no token in a log line: " << said;
    // The log line has to name the failure by its status number, so the cause can be found without
    // the token being printed.
    EXPECT_NE(said.find("-25291"), std::string::npos) << said;

    keychain.setFailure(std::nullopt);
    // No flag guards this migration: the same call tries again and succeeds once the keychain
    // takes the token.
    test::offMainThread([&] { manager.migrateLegacyTokens(keychain); });
    EXPECT_FALSE(UserDefaults::standard().hasStoredValue(QStringLiteral("custom.providers.token.A")));
}

// The move at the start is nobody's request: a locked keyring is never asked to unlock for it (its
// prompt would come up unasked as the program starts). The tokens wait in the settings, and move at a
// start that finds the keyring unlocked.
TEST_F(DataMigrationTest, TheMoveNeverAsksToUnlockALockedKeyring)
{
    // The test keeps its own pointer to the inner keychain, so it can seed and read items without
    // going through the lock.
    auto inner = std::make_shared<security::InMemoryKeychain>();
    inner->setStoredValue(ProviderStore::tokenQuery(QStringLiteral("HELD")), QByteArray("sk-current"));
    UserDefaults& defaults = UserDefaults::standard();
    defaults.set(QStringLiteral("custom.providers.token.HELD"), QStringLiteral("sk-stale"));
    defaults.set(QStringLiteral("custom.providers.token.NEW"), QStringLiteral("sk-new"));
    test::LockedKeychain locked(inner);

    testing::internal::CaptureStderr();
    test::offMainThread([&] { manager.migrateLegacyTokens(locked); });
    // The captured text is thrown away: a complaint about the locked keyring is no concern of this
    // test.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(locked.prompts(), 0) << "the move asked the user to unlock the keyring";
    EXPECT_EQ(defaults.string(QStringLiteral("custom.providers.token.NEW")), QStringLiteral("sk-new"));
    // HELD stays as well, although the keychain already has a newer token for it: nothing leaves
    // the settings while the keyring is locked.
    EXPECT_EQ(defaults.string(QStringLiteral("custom.providers.token.HELD")), QStringLiteral("sk-stale"));

    locked.unlock();
    // The same call now finishes the work: NEW moves over, and HELD loses only its clear-text copy
    // while the keychain keeps "sk-current".
    test::offMainThread([&] { manager.migrateLegacyTokens(locked); });
    EXPECT_TRUE(defaults.storedKeys().filter(QStringLiteral("custom.providers.token.")).isEmpty());
    EXPECT_EQ(inner->storedValue(ProviderStore::tokenQuery(QStringLiteral("NEW"))), QByteArray("sk-new"));
    EXPECT_EQ(
        inner->storedValue(ProviderStore::tokenQuery(QStringLiteral("HELD"))), QByteArray("sk-current"));
    EXPECT_EQ(locked.prompts(), 0);
}

// Follows the order at launch: both migrations first, then the store. One element needs both, so
// the second migration also has to build on what the first one wrote.
TEST_F(DataMigrationTest, StoreCreatedAfterTheMigrationsSeesTheRewrittenList)
{
    UserDefaults::standard().set(kKey, "[" + element("A", "anthropic", "https://a.test") + "]");
    manager.migrateProviderField();
    manager.migrateBaseURLV1();
    ProviderStore store(std::make_shared<security::InMemoryKeychain>());
    ASSERT_EQ(store.providers().size(), 1);
    EXPECT_EQ(store.providers().at(0).provider, QStringLiteral("openai"));
    EXPECT_EQ(store.providers().at(0).baseURL, QStringLiteral("https://a.test/v1"));
}

} // namespace

TEST_F(DataMigrationTest, LaunchMovesTheClearTextAccountTokenIntoTheKeychain)
{
    auto keychain = std::make_shared<security::InMemoryKeychain>();
    // The keychain is replaced before TokenAuth is reset, so a shared TokenAuth made from now on
    // finds this one.
    security::Keychain::setSharedForTesting(keychain);
    betterauth::TokenAuth::resetSharedForTesting();
    UserDefaults::standard().set(
        QString::fromLatin1(betterauth::TokenAuth::kTokenKey), QStringLiteral("account-legacy"));

    // Despite its name, this call also moves the account's token, which belongs to no custom
    // instance.
    velmora::modelaccess::runCustomInstanceMigrations();

    // On the keyring worker, which may wait on an unlock prompt: the window does not wait for it.
    EXPECT_TRUE(test::runLoopUntil([] {
        return !UserDefaults::standard().hasStoredValue(
            QString::fromLatin1(betterauth::TokenAuth::kTokenKey));
    }));
    // Read as soon as the setting is gone, with no further wait, so the keychain must have the
    // token before the clear text is removed.
    EXPECT_EQ(keychain->storedValue({ QString::fromLatin1(betterauth::TokenAuth::kService),
                  QString::fromLatin1(betterauth::TokenAuth::kTokenKey), {} }),
        QByteArray("account-legacy"));
    // Both are process-wide and would leak into later tests. Only EXPECT checks stand above, so
    // these lines are reached even when one fails.
    betterauth::TokenAuth::resetSharedForTesting();
    security::Keychain::setSharedForTesting(nullptr);
}
