/*
 * Exercises ProviderStore against an in-memory keychain: the instance list is saved as JSON in the
 * settings, while tokens go to the keychain on a worker and are answered from memory afterwards.
 * The tests share one keychain and one temporary home per fixture, so building a second store
 * stands for a restart. Token calls are asynchronous and are awaited or driven by running the
 * event loop. Failures set on the keychain, and a wrapper that counts unlock prompts, show which
 * calls reach the keyring and what the store reports when it cannot answer.
 */
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Security/InMemoryKeychain.h"
#include "Platform/Security/SecretServiceKeychain.h"
#include "tests/fakes/LockedKeychain.h"
#include "tests/support/AwaitTask.h"
#include "tests/support/TempHome.h"

#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace velmora;
using foundation::UserDefaults;
using modelaccess::CustomModelInstance;
using modelaccess::ProviderStore;
using security::InMemoryKeychain;
namespace KeychainStatus = security::KeychainStatus;
namespace customInstances = modelaccess::customInstances;

namespace {

const QString kKey = QStringLiteral("custom.providers");

// Leaves tokenStored unset, so the store cannot tell from the record whether a token exists and
// has to ask the keychain. Tests that need a known answer set the member themselves.
CustomModelInstance instance(const QString& id, const QString& name = QStringLiteral("Local"),
    std::optional<qint64> contextLength = std::nullopt)
{
    return { id, name, QStringLiteral("gpt-4o"), QStringLiteral("https://example.test/v1"),
        QStringLiteral("openai"), contextLength };
}

// Keeps order and duplicates, so a comparison checks the position of each element and not just
// membership.
QStringList ids(const QList<CustomModelInstance>& list)
{
    QStringList result;
    for (const auto& element : list)
        result << element.id;
    return result;
}

// Gives each test its own settings and keychain. Stores made here hold no state in common except
// those two, so whatever a second store knows must have been saved by the first.
class ProviderStoreTest : public ::testing::Test {
protected:
    std::unique_ptr<ProviderStore> makeStore() { return std::make_unique<ProviderStore>(keychain); }
    // The instance's token as the store reads it, on the keyring worker.
    static std::optional<QString> tokenOf(ProviderStore& store, const QString& id)
    {
        // Drops the status and keeps the token alone: nullopt may mean missing, locked or
        // unreachable. Tests that care which one it is look at the status of loadToken or
        // cachedToken instead.
        return test::awaitTask(store.loadToken(id)).token;
    }

    QByteArray settingsFile() const
    {
        UserDefaults::standard().flush();
        QFile file(UserDefaults::standard().filePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QStringList asideKeys() const
    {
        // Lists the keys under which an unreadable list was set aside; empty as long as nothing
        // had to be rescued.
        return UserDefaults::standard().storedKeys().filter(QStringLiteral("custom.providers.unreadable."));
    }

    test::TempHome home;
    // Shared with every store from makeStore, so failures and values set here also affect stores
    // that already exist.
    std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
};

TEST_F(ProviderStoreTest, NothingStoredStartsEmptyAndTheFirstAddCreatesTheList)
{
    auto store = makeStore();
    EXPECT_TRUE(store->providers().isEmpty());
    // Opening a store must not write: an absent key stays absent until the first change.
    EXPECT_FALSE(UserDefaults::standard().hasStoredValue(kKey));

    QSignalSpy changed(store.get(), &ProviderStore::providersChanged);
    store->upsert(instance(QStringLiteral("A")));
    EXPECT_EQ(changed.count(), 1);
    // The decoded side is an optional, so this fails both when the saved bytes are unreadable and
    // when they differ from the list in memory.
    EXPECT_EQ(customInstances::decode(UserDefaults::standard().data(kKey)), store->providers());

    // Resetting the settings object makes the next store load the list anew instead of sharing the
    // state the first one wrote through.
    UserDefaults::resetStandardForTesting();
    EXPECT_EQ(ids(makeStore()->providers()), QStringList { QStringLiteral("A") });
}

TEST_F(ProviderStoreTest, UpsertReplacesInPlaceAndRemoveTakesEveryCopy)
{
    // Two elements with one id can only come from hand-edited data.
    const QList<CustomModelInstance> stored = { instance(QStringLiteral("A"), QStringLiteral("first")),
        instance(QStringLiteral("B")), instance(QStringLiteral("A"), QStringLiteral("second")) };
    UserDefaults::standard().set(kKey, customInstances::encode(stored));
    auto store = makeStore();

    // Only the first match is replaced: from A(first), B, A(second) the edit gives A(edited), B,
    // A(second). The order stays as it was, and an unknown id such as C below goes to the end.
    store->upsert(instance(QStringLiteral("A"), QStringLiteral("edited")));
    ASSERT_EQ(ids(store->providers()), (QStringList { "A", "B", "A" }));
    EXPECT_EQ(store->providers()[0].name, QStringLiteral("edited"));
    EXPECT_EQ(store->providers()[2].name, QStringLiteral("second"));

    store->upsert(instance(QStringLiteral("C")));
    EXPECT_EQ(ids(store->providers()), (QStringList { "A", "B", "A", "C" }));

    // Unlike upsert, remove acts on each match: A, B, A, C becomes B, C. Leaving the second A
    // would make a deleted instance show up again.
    store->remove(QStringLiteral("A"));
    EXPECT_EQ(ids(store->providers()), (QStringList { "B", "C" }));
    EXPECT_EQ(ids(*customInstances::decode(UserDefaults::standard().data(kKey))), (QStringList { "B", "C" }));
}

TEST_F(ProviderStoreTest, ContextLengthIsLeftOutWhenAbsent)
{
    struct Case {
        const char* json;
        std::optional<qint64> expected;
    };
    // A missing member and an explicit null both decode to nullopt. The last case also carries an
    // unknown member x, which must not make the record unreadable.
    const Case cases[] = {
        { R"([{"id":"A","name":"n","modelId":"m","baseURL":"","provider":"openai"}])", std::nullopt },
        { R"([{"id":"A","name":"n","modelId":"m","baseURL":"","provider":"openai","contextLength":null}])",
            std::nullopt },
        { R"([{"id":"A","name":"n","modelId":"m","baseURL":"","provider":"openai","contextLength":8192,"x":1}])",
            8192 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const auto decoded = customInstances::decode(c.json);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->at(0).contextLength, c.expected);
    }
    const QByteArray written = customInstances::encode({ instance(QStringLiteral("A")) });
    EXPECT_FALSE(written.contains("contextLength")) << written.constData();
    // Compares exact bytes, so the member order and the compact form without spaces are fixed too.
    // A change in the encoder that keeps the meaning but reorders members fails here.
    EXPECT_EQ(written,
        QByteArray(R"([{"id":"A","name":"Local","modelId":"gpt-4o","baseURL":"https://example.test/v1",)"
                   R"("provider":"openai"}])"));
}

// Whether the instance has a token in the keyring is an optional member of its record: records of
// earlier versions lack it, and a later version's value of another kind says nothing either.
TEST_F(ProviderStoreTest, WhetherATokenIsStoredIsAnOptionalMember)
{
    // The object and the array are left open on purpose; each case adds its member and then the
    // closing brackets. The first case adds nothing and so gives a record without the member.
    const QByteArray head = R"([{"id":"A","name":"n","modelId":"m","baseURL":"","provider":"openai")";
    struct Case {
        const char* member;
        std::optional<bool> expected;
    };
    // A value of the wrong kind, such as the text "yes", counts as unknown and the record stays
    // readable. This is milder than for contextLength, where a text value makes the whole list
    // unreadable.
    const Case cases[] = {
        { "", std::nullopt },
        { R"(,"tokenStored":true)", true },
        { R"(,"tokenStored":false)", false },
        { R"(,"tokenStored":null)", std::nullopt },
        { R"(,"tokenStored":"yes")", std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        const auto decoded = customInstances::decode(head + c.member + "}]");
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->at(0).tokenStored, c.expected);
        // The round trip keeps three states apart: false is written out, while unknown is left
        // out. Writing unknown as false would make the store skip the keyring for an instance that
        // may have a token.
        const QByteArray written = customInstances::encode(*decoded);
        EXPECT_EQ(written.contains("tokenStored"), c.expected.has_value()) << written.constData();
        EXPECT_EQ(customInstances::decode(written)->at(0).tokenStored, c.expected);
    }
}

// An instance whose record says it has no token is listed, used and deleted without the keyring, which
// may not even be there. One of an earlier version's records asks the keyring as before.
TEST_F(ProviderStoreTest, AnInstanceKnownToHaveNoTokenNeedsNoKeyring)
{
    auto store = makeStore();
    CustomModelInstance keyless = instance(QStringLiteral("A"));
    keyless.tokenStored = false;
    store->upsert(keyless);
    // B has no tokenStored value and serves as the counterpart: the same reads that A answers from
    // its record must reach the keychain for B.
    store->upsert(instance(QStringLiteral("B")));
    keychain->setFailure(KeychainStatus::NotAvailable);
    // Taken after both upserts, so that only calls made by the token operations below are counted.
    const int calls = keychain->callCount();

    using Status = modelaccess::TokenLookup::Status;
    EXPECT_EQ(store->cachedToken(QStringLiteral("A")), (modelaccess::TokenLookup { Status::Missing, {} }));
    EXPECT_EQ(test::awaitTask(store->loadToken(QStringLiteral("A"))).status, Status::Missing);
    // With NotAvailable a removal succeeds even when the keyring is asked, so it could not show
    // the difference. Internal would come back as an error.
    keychain->setFailure(KeychainStatus::Internal); // a broken keyring is not asked either
    EXPECT_FALSE(test::awaitTask(store->removeToken(QStringLiteral("A"))));
    EXPECT_EQ(keychain->callCount(), calls) << "the keyring was asked";

    keychain->setFailure(KeychainStatus::NotAvailable);
    EXPECT_EQ(test::awaitTask(store->loadToken(QStringLiteral("B"))).status, Status::NoKeyring);
    // Exactly one call more than before, and it belongs to B; A has added none.
    EXPECT_EQ(keychain->callCount(), calls + 1);
}

// The record follows the keyring: a token stored makes it say so, a token removed makes it say none;
// an edited copy handed back does not undo either, since it may predate them. The token itself never
// reaches the settings.
TEST_F(ProviderStoreTest, StoringAndRemovingATokenIsNotedInTheRecord)
{
    auto store = makeStore();
    store->upsert(instance(QStringLiteral("A")));
    // Encoded before the token is stored, so this copy knows nothing of it. It plays the part of
    // an editor opened earlier and saved later.
    const QByteArray handedAtOpening = customInstances::encode({ store->providers().at(0) });
    ASSERT_FALSE(test::awaitTask(store->storeToken(QStringLiteral("sk-secret-123"), QStringLiteral("A"))));
    EXPECT_EQ(store->providers().at(0).tokenStored, true);
    const QByteArray written = UserDefaults::standard().data(kKey);
    EXPECT_EQ(customInstances::decode(written)->at(0).tokenStored, true) << written.constData();
    EXPECT_FALSE(written.contains("sk-secret-123"));
    // The check above covers the value of one key; this one covers the whole settings file after a
    // flush.
    EXPECT_FALSE(settingsFile().contains("sk-secret-123"));

    CustomModelInstance edited = customInstances::decode(handedAtOpening)->at(0);
    edited.name = QStringLiteral("renamed");
    // The edited copy has tokenStored unset. The store must take the new name from it but keep its
    // own true, otherwise a rename would lose the note that a token exists.
    store->upsert(edited);
    EXPECT_EQ(store->providers().at(0).name, QStringLiteral("renamed"));
    EXPECT_EQ(store->providers().at(0).tokenStored, true);

    ASSERT_FALSE(test::awaitTask(store->removeToken(QStringLiteral("A"))));
    // Removal notes false rather than clearing the member, so later reads can answer Missing
    // without the keyring.
    EXPECT_EQ(store->providers().at(0).tokenStored, false);
    UserDefaults::resetStandardForTesting();
    EXPECT_EQ(makeStore()->providers().at(0).tokenStored, false) << "kept in the settings";
}

TEST_F(ProviderStoreTest, UnreadableListLoadsEmptyAndIsKeptAsideBeforeTheFirstSave)
{
    struct Case {
        const char* name;
        QVariant stored;
    };
    // Decoding is all or nothing: in the first case element A is fine, yet B without modelId makes
    // the whole list unreadable. The last case is not even bytes, so the value set aside has to
    // keep its type.
    const Case cases[] = {
        { "element without modelId",
            QByteArray(R"([{"id":"A","name":"n","modelId":"m","baseURL":"","provider":"openai"},)"
                       R"({"id":"B","name":"n","baseURL":"","provider":"openai"}])") },
        { "not an array", QByteArray(R"({"id":"A"})") },
        { "not JSON", QByteArray("[{") },
        { "context length as text",
            QByteArray(
                R"([{"id":"A","name":"n","modelId":"m","baseURL":"","provider":"openai","contextLength":"8k"}])") },
        { "a list instead of data", QVariantList { 1, 2 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A home for each case, since the key set aside by the previous case would otherwise still
        // be there and break the check that none exists yet.
        test::TempHome caseHome;
        UserDefaults::standard().set(kKey, c.stored);
        // Read back through the settings instead of using c.stored, so that the later comparisons
        // see the value in the form the settings return it.
        const QVariant before = UserDefaults::standard().object(kKey);

        auto store = makeStore();
        EXPECT_TRUE(store->providers().isEmpty());
        EXPECT_EQ(UserDefaults::standard().object(kKey), before) << "loading must not touch the stored data";
        EXPECT_TRUE(asideKeys().isEmpty());

        testing::internal::CaptureStderr();
        // The first save is the moment the old value would be lost, so it has to be copied aside
        // before the key is overwritten. The second save finds a readable list and must neither
        // copy nor report again.
        store->upsert(instance(QStringLiteral("NEW")));
        store->upsert(instance(QStringLiteral("NEWER")));
        const std::string said = testing::internal::GetCapturedStderr();

        const QStringList aside = asideKeys();
        ASSERT_EQ(aside.size(), 1) << "kept aside once";
        EXPECT_EQ(UserDefaults::standard().object(aside.first()), before);
        EXPECT_EQ(ids(*customInstances::decode(UserDefaults::standard().data(kKey))),
            (QStringList { "NEW", "NEWER" }));
        // The message must name the key that holds the old data, or nobody could find it again.
        EXPECT_NE(said.find(aside.first().toStdString()), std::string::npos) << said;
        // First and last position are equal only if the prefix does not occur twice in what the
        // two saves printed.
        EXPECT_EQ(said.find("ProviderStore:"), said.rfind("ProviderStore:")) << "said once: " << said;
    }
}

TEST_F(ProviderStoreTest, TokensLiveInTheKeychainUnderTheInstanceId)
{
    auto store = makeStore();
    store->upsert(instance(QStringLiteral("A")));
    // An instance in the list does not imply a token: this read finds nothing, and the store must
    // not hold on to that answer once a token is stored below.
    EXPECT_EQ(tokenOf(*store, QStringLiteral("A")), std::nullopt);

    EXPECT_FALSE(
        ::velmora::test::awaitTask(store->storeToken(QStringLiteral("sk-secret"), QStringLiteral("A")))
            .has_value());
    // Spells out service and account instead of calling tokenQuery, so a change to the query is
    // noticed here. Tokens saved under the old names would no longer be found.
    EXPECT_EQ(keychain->storedValue({ QStringLiteral("custom.providers.token."), QStringLiteral("A"), {} }),
        QByteArray("sk-secret"));
    EXPECT_EQ(tokenOf(*store, QStringLiteral("A")), QStringLiteral("sk-secret"));
    EXPECT_FALSE(settingsFile().contains("sk-secret"));

    EXPECT_FALSE(::velmora::test::awaitTask(store->storeToken(QString(), QStringLiteral("A"))).has_value());
    EXPECT_EQ(tokenOf(*store, QStringLiteral("A")), QString(""));

    // Deleting an instance leaves its token; a new instance never inherits it.
    EXPECT_FALSE(::velmora::test::awaitTask(store->storeToken(QStringLiteral("kept"), QStringLiteral("A")))
                     .has_value());
    store->remove(QStringLiteral("A"));
    // A new store has nothing in memory and the list no longer contains A, so this answer can only
    // come from the keychain.
    EXPECT_EQ(tokenOf(*makeStore(), QStringLiteral("A")), QStringLiteral("kept"));
    EXPECT_EQ(tokenOf(*store, CustomModelInstance::newId()), std::nullopt);
}

TEST_F(ProviderStoreTest, TokensAreReadFromTheKeychainOnce)
{
    keychain->setStoredValue(ProviderStore::tokenQuery(QStringLiteral("A")), QByteArray("sk-a"));
    auto store = makeStore();
    EXPECT_EQ(tokenOf(*store, QStringLiteral("A")), QStringLiteral("sk-a"));
    // B has no token. That answer is remembered as well, otherwise an instance without a token
    // would cause a keychain call on each repaint.
    EXPECT_EQ(tokenOf(*store, QStringLiteral("B")), std::nullopt);
    const int calls = keychain->callCount();
    // Twenty reads in all, ten of a found token and ten of a missing one, and the call count must
    // not move.
    for (int i = 0; i < 10; ++i) {
        tokenOf(*store, QStringLiteral("A"));
        tokenOf(*store, QStringLiteral("B"));
    }
    EXPECT_EQ(keychain->callCount(), calls) << "views ask while painting: answers must come from memory";
}

TEST_F(ProviderStoreTest, LegacyClearTextTokenMovesIntoTheKeychainOnFirstRead)
{
    UserDefaults::standard().set(QStringLiteral("custom.providers.token.A"), QStringLiteral("sk-legacy"));
    auto store = makeStore();

    // The clear-text value is returned by the read itself; moving it is a separate step that may
    // finish later, hence the wait below.
    EXPECT_EQ(tokenOf(*store, QStringLiteral("A")), QStringLiteral("sk-legacy"));
    // The move goes to the keyring worker, which may wait on an unlock prompt.
    EXPECT_TRUE(test::runLoopUntil(
        [] { return !UserDefaults::standard().hasStoredValue(QStringLiteral("custom.providers.token.A")); }));
    EXPECT_EQ(keychain->storedValue(ProviderStore::tokenQuery(QStringLiteral("A"))), QByteArray("sk-legacy"));
    EXPECT_FALSE(settingsFile().contains("sk-legacy"));
    // By now the clear-text entry is gone, so a new store gets the value only if the keychain
    // really took it.
    EXPECT_EQ(tokenOf(*makeStore(), QStringLiteral("A")), QStringLiteral("sk-legacy"));
}

TEST_F(ProviderStoreTest, FailedTokenWriteIsReportedAndKeepsTheEarlierToken)
{
    auto store = makeStore();
    ASSERT_FALSE(::velmora::test::awaitTask(store->storeToken(QStringLiteral("old"), QStringLiteral("A")))
                     .has_value());
    // B starts with nothing but a clear-text token, which makes it the case where a failed write
    // could lose the only copy.
    UserDefaults::standard().set(QStringLiteral("custom.providers.token.B"), QStringLiteral("legacy-b"));
    keychain->setWriteFailure(KeychainStatus::NotAvailable);

    const auto error
        = ::velmora::test::awaitTask(store->storeToken(QStringLiteral("new"), QStringLiteral("A")));
    ASSERT_TRUE(error.has_value()) << "a token that was not stored must not look saved";
    // The text carries the status number of the failure, so the user sees the reason and not just
    // that saving failed.
    EXPECT_TRUE(
        error->localizedDescription().startsWith(QStringLiteral("Failed to save to keychain: -25291")));
    // The value in memory may change only after the keychain has accepted the new one. Answering
    // "new" here would hide the loss until the next start.
    EXPECT_EQ(tokenOf(*store, QStringLiteral("A")), QStringLiteral("old"));

    EXPECT_TRUE(::velmora::test::awaitTask(store->storeToken(QStringLiteral("new-b"), QStringLiteral("B")))
                    .has_value());
    EXPECT_EQ(UserDefaults::standard().string(QStringLiteral("custom.providers.token.B")),
        QStringLiteral("legacy-b"))
        << "the legacy value stays while the keychain cannot take the token";
}

TEST_F(ProviderStoreTest, UnreachableKeychainIsReportedPausedAndNeverOverwritten)
{
    keychain->setStoredValue(ProviderStore::tokenQuery(QStringLiteral("A")), QByteArray("sk-a"));
    // B has two different tokens, the current one in the keychain and an old one in the settings.
    // This shows which one is served while the keychain is out of reach, and that the old one does
    // not replace the newer.
    keychain->setStoredValue(ProviderStore::tokenQuery(QStringLiteral("B")), QByteArray("sk-b-current"));
    UserDefaults::standard().set(QStringLiteral("custom.providers.token.B"), QStringLiteral("sk-b-old"));
    keychain->setFailure(KeychainStatus::InteractionNotAllowed);
    auto store = makeStore();

    testing::internal::CaptureStderr();
    EXPECT_EQ(tokenOf(*store, QStringLiteral("A")), std::nullopt);
    // Counted after A's first read, which is the one that meets the failure. The reads that
    // follow, including the first one of B, must add no call: the pause holds for the keychain as
    // a whole and not per instance.
    const int calls = keychain->callCount();
    // Views keep asking while they paint; a locked keychain must not be asked (and prompt) each time.
    EXPECT_EQ(tokenOf(*store, QStringLiteral("A")), std::nullopt);
    EXPECT_EQ(tokenOf(*store, QStringLiteral("B")), QStringLiteral("sk-b-old"))
        << "the clear-text value serves";
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(keychain->callCount(), calls);
    EXPECT_NE(said.find("-25308"), std::string::npos) << "the failure is reported: " << said;
    // The three tokens in play all start with "sk-", so one search covers them.
    EXPECT_EQ(said.find("sk-"), std::string::npos) << "no token in a log line: " << said;

    keychain->setFailure(std::nullopt);
    EXPECT_EQ(
        keychain->storedValue(ProviderStore::tokenQuery(QStringLiteral("B"))), QByteArray("sk-b-current"))
        << "an old clear-text token never overwrites the keychain's";
    // A keychain that takes a write is reachable again: reads go back to it at once.
    ASSERT_FALSE(::velmora::test::awaitTask(store->storeToken(QStringLiteral("sk-c"), QStringLiteral("C")))
                     .has_value());
    // A was answered with nullopt before. The successful write for C must end the pause and also
    // drop that answer, or A would seem to have no token until a restart.
    EXPECT_EQ(tokenOf(*store, QStringLiteral("A")), QStringLiteral("sk-a"));
    // Once the keychain answers again, its value wins over the clear-text one served during the
    // pause.
    EXPECT_EQ(tokenOf(*store, QStringLiteral("B")), QStringLiteral("sk-b-current"));
}

// A read's answer, kept where the test looks for it once the event loop has run.
QCoro::Task<void> keepAnswer(
    QCoro::Task<modelaccess::TokenLookup> read, std::optional<modelaccess::TokenLookup>* into)
{
    // The read is moved in, so this coroutine owns it until it finishes. The target is a plain
    // pointer and must outlive the coroutine, which is why callers run the event loop until it is
    // filled before they leave the scope. A dropped QCoro task keeps running, so callers need not
    // hold the returned one.
    into->emplace(co_await std::move(read));
}

// The keyring is locked and holds the token. A read that only shows (what views ask while they paint,
// the reads the keyring's news sets off, loadToken without asking) never raises its unlock prompt, and
// tells the instance is locked; only a send asks, once for that send, and two sends at once share the
// one prompt. A dismissed prompt is that send's answer; the next send asks again. Once the keyring is
// unlocked elsewhere, its news brings the token without a prompt.
TEST_F(ProviderStoreTest, OnlyASendAsksToUnlockTheKeyringAndOncePerSend)
{
    const QString id = QStringLiteral("A");
    keychain->setStoredValue(ProviderStore::tokenQuery(id), QByteArray("sk-a"));
    // Wraps the fixture's keychain, so the token is there all along and only the lock stands
    // between the store and it.
    auto locked = std::make_shared<test::LockedKeychain>(keychain);
    ProviderStore store(locked);
    store.upsert(instance(id));
    // Checks the reason along with the status, because the views show that text to the user.
    const auto lockedNow = [&] {
        const modelaccess::TokenLookup lookup = store.cachedToken(id);
        return lookup.status == modelaccess::TokenLookup::Status::KeyringLocked
            && lookup.keyringReason == foundation::L(QStringLiteral("keyring_locked"));
    };

    // The first ask returns at once with Pending; the answer comes only when the event loop runs.
    // Painting therefore never waits for the keyring.
    EXPECT_EQ(store.cachedToken(id).status, modelaccess::TokenLookup::Status::Pending);
    ASSERT_TRUE(test::runLoopUntil([&] { return !locked->prompting() && lockedNow(); }))
        << "a view's read did not come back as locked (prompts: " << locked->prompts() << ")";
    EXPECT_EQ(test::awaitTask(store.loadToken(id)).status, modelaccess::TokenLookup::Status::KeyringLocked);
    // Both signals must have the same effect, and they share one signature, so the loop can go
    // over pointers to them.
    for (auto news :
        { &security::SecretServiceOwner::changed, &security::SecretServiceOwner::collectionChanged }) {
        // The spy has to exist before the signal is emitted, or an early notice would go
        // uncounted.
        QSignalSpy told(&store, &ProviderStore::tokenLoaded);
        Q_EMIT(security::SecretServiceOwner::shared().*news)();
        ASSERT_TRUE(test::runLoopUntil([&] { return told.count() > 0; }))
            << "the views were not told to ask again";
        // The news must discard the remembered locked answer. If it stayed, the views would ask
        // again and get the old state back without any read.
        EXPECT_EQ(store.cachedToken(id).status, modelaccess::TokenLookup::Status::Pending) << "no read again";
        ASSERT_TRUE(test::runLoopUntil([&] { return !locked->prompting() && lockedNow(); }));
    }
    EXPECT_EQ(locked->prompts(), 0) << "a read that only shows asked the user to unlock the keyring";

    // Two sends at once, and the user dismisses the prompt.
    std::optional<modelaccess::TokenLookup> first, second;
    // Both sends start before the event loop runs, so the second one arrives while the first is
    // still open.
    keepAnswer(store.loadToken(id, security::Keychain::Unlocking::AsksTheUser), &first);
    keepAnswer(store.loadToken(id, security::Keychain::Unlocking::AsksTheUser), &second);
    ASSERT_TRUE(test::runLoopUntil([&] { return locked->prompting(); })) << "the send did not ask";
    // Dismissed once only. If the second send had raised a prompt of its own, it would still be
    // waiting and the loop below would not see both answers.
    locked->dismiss();
    ASSERT_TRUE(test::runLoopUntil([&] { return first && second; }));
    EXPECT_EQ(first->status, modelaccess::TokenLookup::Status::KeyringLocked);
    EXPECT_EQ(second->status, modelaccess::TokenLookup::Status::KeyringLocked);
    EXPECT_EQ(locked->prompts(), 1) << "two sends at once, one prompt";
    // A dismissed prompt leaves the locked state as it was, for the views and for reads that do
    // not ask.
    EXPECT_TRUE(lockedNow());
    EXPECT_EQ(test::awaitTask(store.loadToken(id)).status, modelaccess::TokenLookup::Status::KeyringLocked);
    EXPECT_EQ(locked->prompts(), 1) << "the dismissed prompt was asked again without a send";

    // The next send asks again, once.
    std::optional<modelaccess::TokenLookup> third;
    keepAnswer(store.loadToken(id, security::Keychain::Unlocking::AsksTheUser), &third);
    ASSERT_TRUE(test::runLoopUntil([&] { return locked->prompting(); })) << "the next send did not ask";
    locked->dismiss();
    ASSERT_TRUE(test::runLoopUntil([&] { return third.has_value(); }));
    // One prompt for the pair of sends and one for this send. The earlier refusal is not
    // remembered against a new send.
    EXPECT_EQ(locked->prompts(), 2);

    // Unlocked in the desktop's own tool: the keyring announces it, and the token comes unasked.
    locked->unlock();
    Q_EMIT security::SecretServiceOwner::shared().collectionChanged();
    ASSERT_TRUE(test::runLoopUntil([&] { return store.cachedToken(id).token == QStringLiteral("sk-a"); }));
    // Still the two prompts from the sends, so the read set off by the news did not ask.
    EXPECT_EQ(locked->prompts(), 2);
}

// Deleting an instance removes its token first. Only a token that is stored and stays (a locked
// keyring whose unlock was cancelled, a failing one) keeps the instance; nothing stored, or no keyring
// service running, leaves nothing to keep. The clear-text token of an earlier version goes either way.
TEST_F(ProviderStoreTest, RemovingATokenFailsOnlyWhenAStoredTokenStays)
{
    // Here removed means that the removal reports no error, which is not the same as the keychain
    // entry being gone.
    struct Case {
        const char* what;
        bool stored;
        std::optional<std::int32_t> failure;
        bool removed;
    };
    const Case cases[] = {
        { "stored", true, std::nullopt, true },
        { "nothing stored", false, std::nullopt, true },
        { "no keyring service", true, KeychainStatus::NotAvailable, true },
        { "locked, the unlock refused", true, KeychainStatus::InteractionNotAllowed, false },
        { "locked, the prompt cancelled", true, KeychainStatus::UserCanceled, false },
        { "a failing keyring", true, KeychainStatus::Internal, false },
    };
    const QString legacyKey = QStringLiteral("custom.providers.token.A");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The keychain is shared by all cases, so the failure and the value left by the previous
        // one are cleared first.
        keychain->setFailure(std::nullopt);
        keychain->setStoredValue(ProviderStore::tokenQuery(QStringLiteral("A")), std::nullopt);
        if (c.stored)
            keychain->setStoredValue(ProviderStore::tokenQuery(QStringLiteral("A")), QByteArray("sk-a"));
        UserDefaults::standard().set(legacyKey, QStringLiteral("sk-legacy"));
        // A new store for each case, so that neither a remembered answer nor a pause from the last
        // failure decides the result.
        auto store = makeStore();
        keychain->setFailure(c.failure);

        const auto error = test::awaitTask(store->removeToken(QStringLiteral("A")));
        EXPECT_EQ(!error.has_value(), c.removed);
        if (error)
            EXPECT_EQ(error->status(), *c.failure);
        // The clear-text copy goes along with a successful removal and stays with a failed one: it
        // is gone in the first three cases and still there in the last three.
        EXPECT_EQ(UserDefaults::standard().hasStoredValue(legacyKey), !c.removed);
        keychain->setFailure(std::nullopt);
        // Follows the failure and not c.removed. With NotAvailable the removal counts as done
        // although the entry is still in the keychain, so that case belongs to the second branch.
        if (!c.failure)
            EXPECT_FALSE(keychain->storedValue(ProviderStore::tokenQuery(QStringLiteral("A"))));
        else
            EXPECT_TRUE(keychain->storedValue(ProviderStore::tokenQuery(QStringLiteral("A"))));
        // After a removal that counts as done the store answers Missing from memory, also for
        // NotAvailable. The failed cases are left out, since there a token still exists.
        if (c.removed)
            EXPECT_EQ(
                store->cachedToken(QStringLiteral("A")).status, modelaccess::TokenLookup::Status::Missing);
    }
}

} // namespace
