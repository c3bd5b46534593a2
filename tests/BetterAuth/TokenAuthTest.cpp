#include "BetterAuth/TokenAuth.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Security/InMemoryKeychain.h"
#include "tests/support/AwaitTask.h"
#include "tests/support/OffMainThread.h"
#include "tests/support/TempHome.h"

#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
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
        if (c.signOut) {
            keychain->setFailure(KeychainStatus::Internal);
            ::velmora::test::offMainThread([&] { auth.clear(); });
        } else {
            keychain->setWriteFailure(KeychainStatus::Internal);
            ::velmora::test::offMainThread(
                [&] { auth.save(QStringLiteral("mine"), makeUser(QStringLiteral("me@example.com"))); });
        }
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
        if (c.signOut) {
            keychain->setFailure(KeychainStatus::Internal);
            ::velmora::test::offMainThread([&] { auth.clear(); });
        } else {
            keychain->setWriteFailure(KeychainStatus::Internal);
            ::velmora::test::offMainThread(
                [&] { auth.save(QStringLiteral("mine"), makeUser(QStringLiteral("me@example.com"))); });
        }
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
        ::velmora::test::offMainThread([&] {
            older.load();
            newer.load();
        });
        keychain->setWriteFailure(KeychainStatus::Internal);
        ::velmora::test::offMainThread(
            [&] { older.save(QStringLiteral("older"), makeUser(QStringLiteral("old@example.com"))); });
        // The newer change is made after the older one by the clock the two programs share.
        const qint64 olderMadeAt = QDateTime::currentMSecsSinceEpoch();
        ASSERT_TRUE(
            ::velmora::test::runLoopUntil([&] { return QDateTime::currentMSecsSinceEpoch() > olderMadeAt; }));
        ::velmora::test::offMainThread(
            [&] { newer.save(QStringLiteral("newer"), makeUser(QStringLiteral("new@example.com"))); });
        ASSERT_TRUE(older.notKept());
        ASSERT_TRUE(newer.notKept());

        keychain->setWriteFailure(std::nullopt);
        ::velmora::test::offMainThread([&] {
            (olderFirst ? older : newer).keepHeld();
            (olderFirst ? newer : older).keepHeld();
        });
        EXPECT_EQ(keychain->storedValue(kTokenItem), QByteArray("newer"));
        EXPECT_FALSE(older.notKept());
        EXPECT_FALSE(newer.notKept());
        EXPECT_EQ(newer.currentToken(), QStringLiteral("newer"));
        // The older change, dropped, gives way in this run too; kept first, it was written over later,
        // which this run does not learn of: the next start reads the newer one.
        if (!olderFirst)
            EXPECT_EQ(older.currentToken(), QStringLiteral("newer"));
    }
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
