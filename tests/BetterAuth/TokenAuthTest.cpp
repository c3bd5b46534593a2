#include "BetterAuth/TokenAuth.h"
#include "BetterAuth/HeldChangeMark.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Security/InMemoryKeychain.h"
#include "Platform/Security/SecretServiceKeychain.h"
#include "tests/BetterAuth/PrintHeldOutcome.h"
#include "tests/fakes/PromptingKeychain.h"
#include "tests/fakes/RefusingKeychain.h"
#include "tests/fakes/ScheduledKeychain.h"
#include "tests/support/AwaitTask.h"
#include "tests/support/OffMainThread.h"
#include "tests/support/TempHome.h"

#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

using namespace velmora;
using betterauth::TokenAuth;
using betterauth::User;
using foundation::UserDefaults;
using security::InMemoryKeychain;
using security::KeychainQuery;
namespace KeychainStatus = security::KeychainStatus;

namespace {

const KeychainQuery kTokenItem { QStringLiteral("BetterAuth"), QStringLiteral("betterauth.tokenauth.token"),
    {} };

User makeUser(const QString& email)
{
    const QDateTime created
        = QDateTime::fromString(QStringLiteral("2025-03-01T10:00:00.250Z"), Qt::ISODateWithMs);
    return User { QStringLiteral("user-") + email, email, QStringLiteral("Ada"), std::nullopt, true, created,
        created.addSecs(60) };
}

QString key(const char* name)
{
    return QString::fromLatin1(name);
}

class TokenAuthTest : public ::testing::Test {
protected:
    TokenAuthTest()
    {
        security::Keychain::setSharedForTesting(keychain);
        TokenAuth::resetSharedForTesting();
    }
    ~TokenAuthTest() override
    {
        TokenAuth::resetSharedForTesting();
        security::Keychain::setSharedForTesting(nullptr);
    }

    // A new process: the settings file and the keychain are read again from scratch.
    TokenAuth& restart()
    {
        UserDefaults::resetStandardForTesting();
        TokenAuth::resetSharedForTesting();
        test::awaitTask(TokenAuth::sharedLoaded());
        return TokenAuth::shared();
    }

    // The user signs out (or in, as "mine") while the keychain refuses it: the change is held.
    void makeAHeldChange(TokenAuth& auth, bool signOut)
    {
        if (signOut) {
            keychain->setFailure(KeychainStatus::Internal);
            ::velmora::test::offMainThread([&] { auth.clear(); });
        } else {
            keychain->setWriteFailure(KeychainStatus::Internal);
            ::velmora::test::offMainThread(
                [&] { auth.save(QStringLiteral("mine"), makeUser(QStringLiteral("me@example.com"))); });
        }
    }

    // Two programs each hold a sign-in while the keychain refuses it, the older's made before the newer's
    // by the clock the two share; then the keychain takes changes again.
    void holdTwoSignIns(TokenAuth& older, TokenAuth& newer)
    {
        ::velmora::test::offMainThread([&] {
            older.load();
            newer.load();
        });
        keychain->setWriteFailure(KeychainStatus::Internal);
        ::velmora::test::offMainThread(
            [&] { older.save(QStringLiteral("older"), makeUser(QStringLiteral("old@example.com"))); });
        const qint64 olderMadeAt = QDateTime::currentMSecsSinceEpoch();
        ASSERT_TRUE(
            ::velmora::test::runLoopUntil([&] { return QDateTime::currentMSecsSinceEpoch() > olderMadeAt; }));
        ::velmora::test::offMainThread(
            [&] { newer.save(QStringLiteral("newer"), makeUser(QStringLiteral("new@example.com"))); });
        ASSERT_TRUE(older.notKept());
        ASSERT_TRUE(newer.notKept());
        keychain->setWriteFailure(std::nullopt);
    }

    QByteArray settingsFile() const
    {
        UserDefaults::standard().flush();
        QFile file(UserDefaults::standard().filePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    test::TempHome home;
    std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
};

TEST_F(TokenAuthTest, FreshInstallHasNoTokenUserOrHeader)
{
    TokenAuth& auth = TokenAuth::shared();
    EXPECT_FALSE(auth.isEnabled());
    EXPECT_EQ(auth.currentToken(), std::nullopt);
    EXPECT_EQ(auth.authorizationHeader(), std::nullopt);
    EXPECT_FALSE(auth.currentUser().has_value());
}

TEST_F(TokenAuthTest, SaveKeepsTheTokenInTheKeychainAndTurnsTheModeOn)
{
    TokenAuth& auth = TokenAuth::shared();
    ::velmora::test::offMainThread(
        [&] { auth.save(QStringLiteral("tok-123"), makeUser(QStringLiteral("a@example.com"))); });

    EXPECT_TRUE(auth.isEnabled());
    EXPECT_EQ(auth.authorizationHeader(), QStringLiteral("Bearer tok-123"));
    EXPECT_EQ(keychain->storedValue(kTokenItem), QByteArray("tok-123"));
    EXPECT_FALSE(settingsFile().contains("tok-123")) << settingsFile().constData();

    TokenAuth& again = restart();
    EXPECT_TRUE(again.isEnabled());
    EXPECT_EQ(again.authorizationHeader(), QStringLiteral("Bearer tok-123"));
    ASSERT_TRUE(again.currentUser().has_value());
    EXPECT_EQ(again.currentUser()->email, QStringLiteral("a@example.com"));
    EXPECT_EQ(again.currentUser()->createdAt, makeUser({}).createdAt);
}

TEST_F(TokenAuthTest, DisableKeepsTheTokenButSendsNoHeader)
{
    TokenAuth& auth = TokenAuth::shared();
    ::velmora::test::offMainThread(
        [&] { auth.save(QStringLiteral("tok"), makeUser(QStringLiteral("a@example.com"))); });
    auth.disable();
    EXPECT_EQ(auth.currentToken(), QStringLiteral("tok"));
    EXPECT_EQ(auth.authorizationHeader(), std::nullopt);
    EXPECT_FALSE(restart().isEnabled());

    TokenAuth::shared().enable();
    EXPECT_EQ(TokenAuth::shared().authorizationHeader(), QStringLiteral("Bearer tok"));
}

TEST_F(TokenAuthTest, EmptyTokenGivesABareBearerHeader)
{
    TokenAuth& auth = TokenAuth::shared();
    ::velmora::test::offMainThread([&] { auth.save(QString(), makeUser(QStringLiteral("a@example.com"))); });
    EXPECT_EQ(auth.authorizationHeader(), QStringLiteral("Bearer "));
}

TEST_F(TokenAuthTest, SecondSaveReplacesTheUserAtOnce)
{
    TokenAuth& auth = TokenAuth::shared();
    ::velmora::test::offMainThread(
        [&] { auth.save(QStringLiteral("a"), makeUser(QStringLiteral("a@example.com"))); });
    ::velmora::test::offMainThread(
        [&] { auth.save(QStringLiteral("b"), makeUser(QStringLiteral("b@example.com"))); });
    EXPECT_EQ(auth.currentUser()->email, QStringLiteral("b@example.com"));
    EXPECT_EQ(auth.currentToken(), QStringLiteral("b"));
    EXPECT_EQ(keychain->itemCount(), 1);
}

TEST_F(TokenAuthTest, HeaderIsAnsweredFromMemory)
{
    TokenAuth& auth = TokenAuth::shared();
    ::velmora::test::offMainThread(
        [&] { auth.save(QStringLiteral("tok"), makeUser(QStringLiteral("a@example.com"))); });
    const int calls = keychain->callCount();

    std::atomic<int> wrong = 0;
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                const auto header = auth.authorizationHeader();
                if (!header || !header->startsWith(QStringLiteral("Bearer ")))
                    ++wrong;
            }
        });
    }
    for (int i = 0; i < 20; ++i)
        ::velmora::test::offMainThread(
            [&] { auth.save(QStringLiteral("tok-%1").arg(i), makeUser(QStringLiteral("a@example.com"))); });
    for (auto& reader : readers)
        reader.join();

    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(keychain->callCount(), calls + 20) << "only the saves may reach the keychain";
}

TEST_F(TokenAuthTest, TokenLeftInTheSettingsMovesIntoTheKeychainAtStart)
{
    struct Case {
        const char* name;
        QVariant stored;
    };
    const Case cases[] = { { "text", QStringLiteral("legacy-tok") }, { "bytes", QByteArray("legacy-tok") } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TokenAuth::resetSharedForTesting();
        keychain->setStoredValue(kTokenItem, std::nullopt);
        UserDefaults::standard().set(key(TokenAuth::kTokenKey), c.stored);
        UserDefaults::standard().set(key(TokenAuth::kEnabledKey), true);

        TokenAuth& auth = restart();
        EXPECT_EQ(auth.currentToken(), QStringLiteral("legacy-tok"));
        EXPECT_EQ(auth.authorizationHeader(), QStringLiteral("Bearer legacy-tok"));
        EXPECT_EQ(keychain->storedValue(kTokenItem), QByteArray("legacy-tok"));
        EXPECT_FALSE(UserDefaults::standard().hasStoredValue(key(TokenAuth::kTokenKey)));
        EXPECT_FALSE(settingsFile().contains("legacy-tok"));
    }
}

TEST_F(TokenAuthTest, TokenLeftInTheSettingsIsDroppedWhenTheKeychainAlreadyHoldsOne)
{
    keychain->setStoredValue(kTokenItem, QByteArray("newer-tok"));
    UserDefaults::standard().set(key(TokenAuth::kTokenKey), QStringLiteral("legacy-tok"));
    UserDefaults::standard().set(key(TokenAuth::kEnabledKey), true);

    TokenAuth& auth = restart();
    EXPECT_EQ(auth.currentToken(), QStringLiteral("newer-tok"));
    EXPECT_EQ(keychain->storedValue(kTokenItem), QByteArray("newer-tok"));
    EXPECT_FALSE(UserDefaults::standard().hasStoredValue(key(TokenAuth::kTokenKey)));
    EXPECT_FALSE(settingsFile().contains("legacy-tok"));
}

TEST_F(TokenAuthTest, TokenLeftInTheSettingsStaysAndServesWhenTheKeychainCannotTakeIt)
{
    UserDefaults::standard().set(key(TokenAuth::kTokenKey), QStringLiteral("legacy-tok"));
    UserDefaults::standard().set(key(TokenAuth::kEnabledKey), true);
    keychain->setWriteFailure(KeychainStatus::NotAvailable);

    TokenAuth& auth = restart();
    EXPECT_EQ(auth.authorizationHeader(), QStringLiteral("Bearer legacy-tok"));
    EXPECT_TRUE(UserDefaults::standard().hasStoredValue(key(TokenAuth::kTokenKey)));

    // A keychain that cannot even be read may hold the real token: nothing is overwritten.
    keychain->setWriteFailure(std::nullopt);
    keychain->setStoredValue(kTokenItem, QByteArray("keychain-tok"));
    keychain->setFailure(KeychainStatus::NotAvailable);
    restart();
    keychain->setFailure(std::nullopt);
    EXPECT_EQ(keychain->storedValue(kTokenItem), QByteArray("keychain-tok"));
}

// A token the keychain refuses is held for this run: the sign-in serves (its header, its user, the
// mode on), while the settings keep the earlier user and flag until the token is in the keychain, so
// that a start in between finds the two together. Once the keychain takes it, the next start is
// signed in.
TEST_F(TokenAuthTest, ATokenTheKeychainRefusesServesThisRunAndIsKeptOnceItAnswers)
{
    TokenAuth& auth = TokenAuth::shared();
    ::velmora::test::offMainThread(
        [&] { auth.save(QStringLiteral("old"), makeUser(QStringLiteral("old@example.com"))); });
    auth.disable();
    keychain->setWriteFailure(KeychainStatus::NotAvailable);

    ::velmora::test::offMainThread([&] {
        auth.save(QStringLiteral("new"), makeUser(QStringLiteral("new@example.com")));
        auth.enable();
    });
    EXPECT_EQ(auth.authorizationHeader(), QStringLiteral("Bearer new"));
    EXPECT_EQ(auth.currentUser()->email, QStringLiteral("new@example.com"));
    ASSERT_TRUE(auth.notKept());
    EXPECT_EQ(auth.notKept()->change, betterauth::HeldChange::SignIn);
    EXPECT_EQ(auth.notKept()->why.status, KeychainStatus::NotAvailable);
    EXPECT_EQ(keychain->storedValue(kTokenItem), QByteArray("old")) << "the earlier item stays";
    EXPECT_FALSE(settingsFile().contains("new@example.com"));
    EXPECT_FALSE(UserDefaults::standard().boolean(key(TokenAuth::kEnabledKey)));

    ::velmora::test::offMainThread([&] { auth.keepHeld(); });
    EXPECT_TRUE(auth.notKept()) << "the keychain still refuses it";

    keychain->setWriteFailure(std::nullopt);
    ::velmora::test::offMainThread([&] { auth.keepHeld(); });
    EXPECT_FALSE(auth.notKept());
    EXPECT_EQ(keychain->storedValue(kTokenItem), QByteArray("new"));

    TokenAuth& next = restart();
    EXPECT_EQ(next.authorizationHeader(), QStringLiteral("Bearer new"));
    EXPECT_EQ(next.currentUser()->email, QStringLiteral("new@example.com"));
}

// A change held while the keychain refuses it is written only over what this store last saw in the
// item: a sign-in that another program (a second instance) stored meanwhile is newer, and stays.
TEST_F(TokenAuthTest, AHeldChangeNeverOverwritesANewerSignInStoredMeanwhile)
{
    struct Case {
        const char* what;
        bool signOut;
        bool anotherSignsIn;
        std::optional<QByteArray> kept;
    };
    const Case cases[] = {
        { "a sign-in, alone", false, false, QByteArray("mine") },
        { "a sign-in, another signs in meanwhile", false, true, QByteArray("theirs") },
        { "a sign-out, alone", true, false, std::nullopt },
        { "a sign-out, another signs in meanwhile", true, true, QByteArray("theirs") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        keychain->setStoredValue(kTokenItem, QByteArray("old"));
        TokenAuth& auth = restart();
        ASSERT_EQ(auth.currentToken(), QStringLiteral("old"));
        makeAHeldChange(auth, c.signOut);
        ASSERT_TRUE(auth.notKept());
        EXPECT_EQ(auth.notKept()->change,
            c.signOut ? betterauth::HeldChange::SignOut : betterauth::HeldChange::SignIn);
        if (c.anotherSignsIn)
            keychain->setStoredValue(kTokenItem, QByteArray("theirs"));

        keychain->setFailure(std::nullopt);
        keychain->setWriteFailure(std::nullopt);
        ::velmora::test::offMainThread([&] { auth.keepHeld(); });
        EXPECT_FALSE(auth.notKept()) << "nothing is left to keep";
        EXPECT_EQ(keychain->storedValue(kTokenItem), c.kept);
    }
}

// A held change that another program's newer one outweighs is not kept in memory either: the store
// takes what the item holds, so this run's requests go with the newer sign-in (or with none after a
// newer sign-out), and no later try brings the dropped change back.
TEST_F(TokenAuthTest, ADroppedChangeGivesWayToTheNewerOneInThisRunToo)
{
    struct Case {
        const char* what;
        bool signOut;
        std::optional<QByteArray> theirs;
    };
    const Case cases[] = {
        { "a sign-in, another signs in", false, QByteArray("theirs") },
        { "a sign-in, another signs out", false, std::nullopt },
        { "a sign-out, another signs in", true, QByteArray("theirs") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        keychain->setStoredValue(kTokenItem, QByteArray("old"));
        TokenAuth& auth = restart();
        makeAHeldChange(auth, c.signOut);
        ASSERT_TRUE(auth.notKept());
        keychain->setStoredValue(kTokenItem, c.theirs);

        keychain->setFailure(std::nullopt);
        keychain->setWriteFailure(std::nullopt);
        for (int tries = 0; tries < 2; ++tries) {
            ::velmora::test::offMainThread([&] { auth.keepHeld(); });
            EXPECT_FALSE(auth.notKept());
            EXPECT_EQ(keychain->storedValue(kTokenItem), c.theirs);
            const std::optional<QString> token
                = c.theirs ? std::optional(QString::fromUtf8(*c.theirs)) : std::nullopt;
            EXPECT_EQ(auth.currentToken(), token);
            EXPECT_EQ(auth.authorizationHeader(),
                token ? std::optional(QStringLiteral("Bearer ") + *token) : std::nullopt);
        }
    }
}

// Two programs each hold a change of the token while the keychain refuses it. Whichever offers its
// own first once the keychain takes changes again, the newer change is the one kept.
TEST_F(TokenAuthTest, OfTwoHeldChangesTheNewerIsKeptWhicheverTriesFirst)
{
    for (const bool olderFirst : { true, false }) {
        SCOPED_TRACE(olderFirst ? "the older change is offered first" : "the newer change is offered first");
        keychain->setStoredValue(kTokenItem, QByteArray("old"));
        TokenAuth older(keychain);
        TokenAuth newer(keychain);
        ASSERT_NO_FATAL_FAILURE(holdTwoSignIns(older, newer));
        ::velmora::test::offMainThread([&] {
            (olderFirst ? older : newer).keepHeld();
            (olderFirst ? newer : older).keepHeld();
        });
        EXPECT_EQ(keychain->storedValue(kTokenItem), QByteArray("newer"));
        EXPECT_FALSE(older.notKept());
        EXPECT_FALSE(newer.notKept());
        EXPECT_EQ(newer.currentToken(), QStringLiteral("newer"));
        // The older change, dropped, gives way in this run too; written first, it was written over
        // later, and the store gives way once it looks again.
        ::velmora::test::offMainThread([&] { older.lookForNewer(); });
        EXPECT_EQ(older.currentToken(), QStringLiteral("newer"));
        EXPECT_EQ(older.heldOutcome(),
            (betterauth::HeldOutcome { betterauth::HeldChange::SignIn, betterauth::HeldEnd::Replaced }));
    }
}

// Two programs each hold a change of the token, and the keyring's news (an unlock) reaches both at once:
// their calls interleave in the order that leaves the older token in the keyring when nothing keeps
// them apart (both read the item and the mark, both write their marks, the older one first, and the
// newer one writes its token before the older one writes its own over it). The two take turns: the
// newer change is kept, and its program does not say that another program saved a newer one; the
// older program, at the keyring's next news, goes on with the newer token and says its own was
// replaced.
TEST_F(TokenAuthTest, OfTwoHeldChangesTheNewerIsKeptWhenBothTryAtOnce)
{
    keychain->setStoredValue(kTokenItem, QByteArray("old"));
    test::CallSchedule schedule(2);
    TokenAuth older(std::make_shared<test::ScheduledKeychain>(keychain, schedule, 0));
    TokenAuth newer(std::make_shared<test::ScheduledKeychain>(keychain, schedule, 1));
    ASSERT_NO_FATAL_FAILURE(holdTwoSignIns(older, newer));

    schedule.begin();
    std::thread olderTries([&] {
        older.keepHeld();
        schedule.done(0);
    });
    std::thread newerTries([&] {
        newer.keepHeld();
        schedule.done(1);
    });
    const bool ran = schedule.run({ 0, 1, 0, 1, 0, 1, 0, 1, 1, 0 });
    olderTries.join();
    newerTries.join();
    ASSERT_TRUE(ran);
    EXPECT_EQ(keychain->storedValue(kTokenItem), QByteArray("newer"));
    EXPECT_FALSE(older.notKept());
    EXPECT_FALSE(newer.notKept());

    ::velmora::test::offMainThread([&] {
        newer.lookForNewer();
        older.lookForNewer();
    });
    EXPECT_EQ(newer.currentToken(), QStringLiteral("newer"));
    EXPECT_EQ(newer.heldOutcome(), std::nullopt) << "the newer program says its sign-in was replaced";
    EXPECT_EQ(older.currentToken(), QStringLiteral("newer"));
    EXPECT_EQ(older.heldOutcome(),
        (betterauth::HeldOutcome { betterauth::HeldChange::SignIn, betterauth::HeldEnd::Replaced }));
}

// A change held while the keyring did not answer (it hung, or the session bus did) leaves the program
// unable to tell what the item held when the change was made. Another program's change found there
// afterwards, with no mark to date it, may be older or newer: the user's own change is kept, and said
// to be kept unsure, never replaced by it.
TEST_F(TokenAuthTest, AChangeHeldWhileTheKeyringDidNotAnswerIsKeptOverOneItCannotDate)
{
    struct Case {
        const char* what;
        std::int32_t status;
        bool signOut;
    };
    const Case cases[] = {
        { "a sign-in, the keyring silent", KeychainStatus::NoAnswer, false },
        { "a sign-in, the session bus silent", KeychainStatus::SessionBusSilent, false },
        { "a sign-out, the keyring silent", KeychainStatus::NoAnswer, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        keychain->setStoredValue(kTokenItem, QByteArray("old"));
        TokenAuth& auth = restart();
        keychain->setFailure(c.status);
        ::velmora::test::offMainThread([&] {
            if (c.signOut)
                auth.clear();
            else
                auth.save(QStringLiteral("mine"), makeUser(QStringLiteral("me@example.com")));
        });
        ASSERT_TRUE(auth.notKept());
        keychain->setStoredValue(kTokenItem, QByteArray("theirs"));

        keychain->setFailure(std::nullopt);
        ::velmora::test::offMainThread([&] { auth.keepHeld(); });
        EXPECT_FALSE(auth.notKept());
        EXPECT_EQ(
            keychain->storedValue(kTokenItem), c.signOut ? std::nullopt : std::optional(QByteArray("mine")));
        EXPECT_EQ(auth.heldOutcome(),
            (betterauth::HeldOutcome {
                c.signOut ? betterauth::HeldChange::SignOut : betterauth::HeldChange::SignIn,
                betterauth::HeldEnd::KeptUnsure }));
    }
}

// The mark of a change written late lives while it can date what the item holds: the next sign-in or
// sign-out of the program that wrote it removes it, and a save with nothing held makes one keychain
// call, the token's.
TEST_F(TokenAuthTest, TheMarkOfALateWriteGoesWithTheNextChange)
{
    const KeychainQuery markItem { kTokenItem.service, betterauth::HeldChangeMark::keyFor(kTokenItem.account),
        {} };
    struct Case {
        const char* what;
        std::function<void(TokenAuth&)> nextChange;
    };
    const Case cases[] = {
        { "a sign-in",
            [](TokenAuth& auth) {
                auth.save(QStringLiteral("next"), makeUser(QStringLiteral("me@example.com")));
            } },
        { "a sign-out", [](TokenAuth& auth) { auth.clear(); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        keychain->setStoredValue(kTokenItem, QByteArray("old"));
        TokenAuth& auth = restart();
        makeAHeldChange(auth, false);
        keychain->setWriteFailure(std::nullopt);
        ::velmora::test::offMainThread([&] { auth.keepHeld(); });
        ASSERT_FALSE(auth.notKept());
        ASSERT_TRUE(keychain->storedValue(markItem));

        ::velmora::test::offMainThread([&] { c.nextChange(auth); });
        EXPECT_FALSE(keychain->storedValue(markItem));
        const int before = keychain->callCount();
        ::velmora::test::offMainThread(
            [&] { auth.save(QStringLiteral("later"), makeUser(QStringLiteral("me@example.com"))); });
        EXPECT_EQ(keychain->callCount() - before, 1);
    }
}

// The mark of a held change written late serves another program that held a change of the same item
// meanwhile: it judges its own by the mark as soon as it hears of the write, at the latest after its
// longest wait between tries. Then the mark has served, and goes, whether a sign-in or a sign-out was
// held; the change stays.
TEST_F(TokenAuthTest, TheMarkOfALateWriteGoesOnceItHasServed)
{
    const KeychainQuery markItem { kTokenItem.service, betterauth::HeldChangeMark::keyFor(kTokenItem.account),
        {} };
    for (const bool signOut : { false, true }) {
        SCOPED_TRACE(signOut ? "a sign-out" : "a sign-in");
        keychain->setStoredValue(kTokenItem, QByteArray("old"));
        TokenAuth& auth = restart();
        TokenAuth::sharedHold().setRetryDelays(std::chrono::milliseconds(10), std::chrono::milliseconds(10));
        makeAHeldChange(auth, signOut);
        ASSERT_TRUE(
            ::velmora::test::runLoopUntil([] { return TokenAuth::sharedHold().notKept().has_value(); }));
        keychain->setFailure(std::nullopt);
        keychain->setWriteFailure(std::nullopt);
        Q_EMIT security::SecretServiceOwner::shared().changed();
        ASSERT_TRUE(::velmora::test::runLoopUntil([] { return !TokenAuth::sharedHold().notKept(); }));
        ASSERT_TRUE(keychain->storedValue(markItem)) << "no mark for other programs to judge by";

        EXPECT_TRUE(::velmora::test::runLoopUntil(
            [&] { return !keychain->storedValue(markItem); }, std::chrono::seconds(60)))
            << "the mark stays in the keyring after its change was saved";
        EXPECT_EQ(
            keychain->storedValue(kTokenItem), signOut ? std::nullopt : std::optional(QByteArray("mine")));
    }
    TokenAuth::sharedHold().setRetryDelays(std::chrono::seconds(5), std::chrono::minutes(5));
}

// A held change written late may be written over by a newer one: another program's held change,
// written later still, or a sign-in or sign-out it made at once. The store that wrote its own late
// looks again at the keyring's next news: it goes on with the newer change, and its hold says that its
// own was replaced rather than kept.
TEST_F(TokenAuthTest, AChangeWrittenLateAndThenWrittenOverGivesWayAtTheKeyringsNextNews)
{
    struct Case {
        const char* what;
        std::function<void(TokenAuth&)> newerChange;
        std::optional<QString> newerToken;
    };
    const auto signIn = [](TokenAuth& auth) {
        auth.save(QStringLiteral("newer"), makeUser(QStringLiteral("new@example.com")));
    };
    const Case cases[] = {
        { "a sign-in held too, and written later",
            [&](TokenAuth& auth) {
                keychain->setWriteFailure(KeychainStatus::Internal);
                signIn(auth);
                keychain->setWriteFailure(std::nullopt);
                auth.keepHeld();
            },
            QStringLiteral("newer") },
        { "a sign-in made at once", signIn, QStringLiteral("newer") },
        { "a sign-out made at once", [](TokenAuth& auth) { auth.clear(); }, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        keychain->setStoredValue(kTokenItem, QByteArray("old"));
        betterauth::KeyringHold::forgetOutcomes();
        TokenAuth& older = restart();
        TokenAuth newer(keychain);
        ::velmora::test::offMainThread([&] { newer.load(); });
        keychain->setWriteFailure(KeychainStatus::Internal);
        ::velmora::test::offMainThread(
            [&] { older.save(QStringLiteral("older"), makeUser(QStringLiteral("old@example.com"))); });
        ASSERT_TRUE(
            ::velmora::test::runLoopUntil([] { return TokenAuth::sharedHold().notKept().has_value(); }));
        // The keyring takes changes again: this program's change is written late.
        keychain->setWriteFailure(std::nullopt);
        Q_EMIT security::SecretServiceOwner::shared().changed();
        ASSERT_TRUE(::velmora::test::runLoopUntil([] { return !TokenAuth::sharedHold().notKept(); }));
        ASSERT_EQ(keychain->storedValue(kTokenItem), QByteArray("older"));

        // The newer change is made after it by the clock the two programs share.
        const qint64 writtenBy = QDateTime::currentMSecsSinceEpoch();
        ASSERT_TRUE(
            ::velmora::test::runLoopUntil([&] { return QDateTime::currentMSecsSinceEpoch() > writtenBy; }));
        ::velmora::test::offMainThread([&] { c.newerChange(newer); });
        ASSERT_EQ(keychain->storedValue(kTokenItem),
            c.newerToken ? std::optional(c.newerToken->toUtf8()) : std::nullopt);

        Q_EMIT security::SecretServiceOwner::shared().collectionChanged();
        EXPECT_TRUE(::velmora::test::runLoopUntil([&] {
            return TokenAuth::sharedHold().outcome()
                == betterauth::HeldOutcome { betterauth::HeldChange::SignIn, betterauth::HeldEnd::Replaced };
        })) << "the hold does not say that the sign-in was replaced";
        EXPECT_EQ(older.currentToken(), c.newerToken)
            << "this program still sends " << older.currentToken().value_or(QString()).toStdString();
        EXPECT_EQ(older.authorizationHeader(),
            c.newerToken ? std::optional(QStringLiteral("Bearer ") + *c.newerToken) : std::nullopt);
        EXPECT_EQ(keychain->storedValue(kTokenItem),
            c.newerToken ? std::optional(c.newerToken->toUtf8()) : std::nullopt);
    }
}

// A held change dates from when the user made it, not from when the keychain, after a wait (an unlock
// prompt, a keyring that answers late), refused it: another program's change made during that wait is
// the newer one, whichever of the two is written first.
TEST_F(TokenAuthTest, AHeldChangeDatesFromWhenItWasMadeNotFromWhenTheKeychainRefusedIt)
{
    keychain->setStoredValue(kTokenItem, QByteArray("old"));
    auto prompting = std::make_shared<test::PromptingKeychain>(keychain);
    TokenAuth mine(prompting);
    TokenAuth theirs(keychain);
    ::velmora::test::offMainThread([&] {
        mine.load();
        theirs.load();
    });
    keychain->setWriteFailure(KeychainStatus::Internal);
    prompting->setOpen(false);
    auto signingIn = std::async(std::launch::async,
        [&] { mine.save(QStringLiteral("mine"), makeUser(QStringLiteral("me@example.com"))); });
    ASSERT_TRUE(::velmora::test::runLoopUntil([&] { return prompting->waiting(); }));
    const qint64 mineMadeBy = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(
        ::velmora::test::runLoopUntil([&] { return QDateTime::currentMSecsSinceEpoch() > mineMadeBy; }));
    ::velmora::test::offMainThread(
        [&] { theirs.save(QStringLiteral("theirs"), makeUser(QStringLiteral("they@example.com"))); });
    ASSERT_TRUE(theirs.notKept());
    const qint64 theirsMadeBy = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(
        ::velmora::test::runLoopUntil([&] { return QDateTime::currentMSecsSinceEpoch() > theirsMadeBy; }));
    prompting->setOpen(true);
    signingIn.get();
    ASSERT_TRUE(mine.notKept());

    keychain->setWriteFailure(std::nullopt);
    ::velmora::test::offMainThread([&] {
        theirs.keepHeld();
        mine.keepHeld();
    });
    EXPECT_EQ(keychain->storedValue(kTokenItem), QByteArray("theirs"));
    EXPECT_EQ(mine.currentToken(), QStringLiteral("theirs"));
}

// A sign-out leaves no item, and every absence looks alike: a mark of an earlier sign-out written late
// must not stay to date the new one. When the keyring refuses to remove it, the sign-out is held, so
// that a sign-in another program held meanwhile (made before this sign-out) does not come back.
TEST_F(TokenAuthTest, ASignOutWhoseOldMarkCannotBeRemovedIsHeldNotDatedOld)
{
    const KeychainQuery markItem { kTokenItem.service, betterauth::HeldChangeMark::keyFor(kTokenItem.account),
        {} };
    keychain->setStoredValue(kTokenItem, QByteArray("old"));
    auto mineWay = std::make_shared<test::RefusingKeychain>(keychain);
    auto theirWay = std::make_shared<test::RefusingKeychain>(keychain);
    TokenAuth mine(mineWay);
    TokenAuth theirs(theirWay);
    ::velmora::test::offMainThread([&] {
        mine.load();
        theirs.load();
    });
    const auto afterTheClockPasses = [] {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        ASSERT_TRUE(::velmora::test::runLoopUntil([&] { return QDateTime::currentMSecsSinceEpoch() > now; }));
    };

    // An earlier sign-out of this program, held and written late, leaves its mark.
    mineWay->refuseChanges(KeychainStatus::Internal);
    ::velmora::test::offMainThread([&] { mine.clear(); });
    mineWay->refuseChanges(std::nullopt);
    ::velmora::test::offMainThread([&] { mine.keepHeld(); });
    ASSERT_FALSE(keychain->storedValue(kTokenItem));
    ASSERT_TRUE(keychain->storedValue(markItem));
    afterTheClockPasses();
    ::velmora::test::offMainThread(
        [&] { mine.save(QStringLiteral("mine"), makeUser(QStringLiteral("me@example.com"))); });
    ASSERT_EQ(keychain->storedValue(kTokenItem), QByteArray("mine"));

    // The other program's sign-in is held; then this one signs out, and the old mark stays.
    afterTheClockPasses();
    theirWay->refuseChanges(KeychainStatus::Internal);
    ::velmora::test::offMainThread(
        [&] { theirs.save(QStringLiteral("theirs"), makeUser(QStringLiteral("they@example.com"))); });
    ASSERT_TRUE(theirs.notKept());
    afterTheClockPasses();
    mineWay->refuseChanges(KeychainStatus::Internal, markItem.account);
    ::velmora::test::offMainThread([&] { mine.clear(); });
    ASSERT_TRUE(mine.notKept()) << "the sign-out is said as kept, though an older one's mark dates it";
    EXPECT_EQ(mine.notKept()->change, betterauth::HeldChange::SignOut);
    EXPECT_EQ(mine.authorizationHeader(), std::nullopt) << "signed out in this run all the same";

    // Whichever is written first, the sign-out is newer.
    mineWay->refuseChanges(std::nullopt);
    theirWay->refuseChanges(std::nullopt);
    ::velmora::test::offMainThread([&] {
        theirs.keepHeld();
        mine.keepHeld();
    });
    EXPECT_FALSE(mine.notKept());
    EXPECT_EQ(keychain->storedValue(kTokenItem), std::nullopt) << "the older sign-in came back";
}

TEST_F(TokenAuthTest, ClearRemovesEverythingButTheSalt)
{
    TokenAuth& auth = TokenAuth::shared();
    auth.enableEncryption(QStringLiteral("pass"));
    ::velmora::test::offMainThread(
        [&] { auth.save(QStringLiteral("tok"), makeUser(QStringLiteral("a@example.com"))); });
    const QByteArray salt = UserDefaults::standard().data(key(TokenAuth::kSaltKey));
    ASSERT_EQ(salt.size(), 16);

    ::velmora::test::offMainThread([&] { auth.clear(); });
    EXPECT_EQ(keychain->itemCount(), 0);
    EXPECT_FALSE(UserDefaults::standard().hasStoredValue(key(TokenAuth::kUserKey)));
    EXPECT_FALSE(UserDefaults::standard().hasStoredValue(key(TokenAuth::kTokenKey)));
    EXPECT_FALSE(UserDefaults::standard().boolean(key(TokenAuth::kEnabledKey)));
    EXPECT_FALSE(UserDefaults::standard().boolean(key(TokenAuth::kEncEnabledKey)));
    EXPECT_EQ(UserDefaults::standard().data(key(TokenAuth::kSaltKey)), salt);
    EXPECT_EQ(auth.currentToken(), std::nullopt);
    EXPECT_FALSE(auth.currentUser().has_value());
}

TEST_F(TokenAuthTest, SealedValuesAreLongerAndFreshEachSave)
{
    TokenAuth& auth = TokenAuth::shared();
    auth.enableEncryption(QStringLiteral("pass"));
    const User user = makeUser(QStringLiteral("a@example.com"));
    ::velmora::test::offMainThread([&] { auth.save(QStringLiteral("tok"), user); });
    const QByteArray first = *keychain->storedValue(kTokenItem);
    const QByteArray plainUser = betterauth::json::serialize(user.toJson());

    EXPECT_EQ(first.size(), 3 + 28);
    EXPECT_EQ(UserDefaults::standard().data(key(TokenAuth::kUserKey)).size(), plainUser.size() + 28);
    EXPECT_FALSE(settingsFile().contains("a@example.com"));

    ::velmora::test::offMainThread([&] { auth.save(QStringLiteral("tok"), user); });
    EXPECT_NE(*keychain->storedValue(kTokenItem), first);
    EXPECT_EQ(auth.currentUser()->email, QStringLiteral("a@example.com"));
}

TEST_F(TokenAuthTest, SealedValuesReadOnlyWithTheSamePassphraseAfterARestart)
{
    TokenAuth::shared().enableEncryption(QStringLiteral("pass"));
    ::velmora::test::offMainThread(
        [&] { TokenAuth::shared().save(QStringLiteral("tok"), makeUser(QStringLiteral("a@example.com"))); });

    TokenAuth& wrong = restart();
    EXPECT_EQ(wrong.currentToken(), std::nullopt);
    EXPECT_FALSE(wrong.currentUser().has_value());
    wrong.enableEncryption(QStringLiteral("other"));
    EXPECT_EQ(wrong.authorizationHeader(), std::nullopt);
    EXPECT_FALSE(wrong.currentUser().has_value());

    TokenAuth& right = restart();
    right.enableEncryption(QStringLiteral("pass"));
    EXPECT_EQ(right.authorizationHeader(), QStringLiteral("Bearer tok"));
    EXPECT_EQ(right.currentUser()->email, QStringLiteral("a@example.com"));

    right.disableEncryption();
    EXPECT_FALSE(right.currentUser().has_value()) << "sealed user without a key does not decode";
}

TEST_F(TokenAuthTest, PlainValuesStillReadAfterSealingIsTurnedOn)
{
    TokenAuth& auth = TokenAuth::shared();
    ::velmora::test::offMainThread(
        [&] { auth.save(QStringLiteral("tok"), makeUser(QStringLiteral("a@example.com"))); });
    auth.enableEncryption(QStringLiteral("pass"));
    EXPECT_EQ(auth.currentToken(), QStringLiteral("tok"));
    EXPECT_EQ(auth.currentUser()->email, QStringLiteral("a@example.com"));

    TokenAuth& later = restart();
    later.enableEncryption(QStringLiteral("pass"));
    EXPECT_EQ(later.currentToken(), QStringLiteral("tok")) << "a plain item that does not open reads as text";
    EXPECT_EQ(later.currentUser()->email, QStringLiteral("a@example.com"));
}

} // namespace
