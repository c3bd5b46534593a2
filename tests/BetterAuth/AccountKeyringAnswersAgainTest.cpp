#include "BetterAuth/CookieStorage.h"
#include "BetterAuth/KeychainStorage.h"
#include "BetterAuth/TokenAuth.h"
#include "Platform/Foundation/SessionBusWatch.h"
#include "Platform/Foundation/Worker.h"
#include "Platform/Security/SecretServiceKeychain.h"
#include "tests/fakes/BrokenSecretService.h"
#include "tests/fakes/KeyringSession.h"
#include "tests/fakes/SessionBus.h"
#include "tests/support/AwaitTask.h"
#include "tests/support/TempHome.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using namespace velmora;
using betterauth::TokenAuth;

namespace {

// The program's keychain, counting the calls made of it.
class CountingKeychain final : public security::Keychain {
public:
    explicit CountingKeychain(std::shared_ptr<security::Keychain> inner)
        : m_inner(std::move(inner))
    {
    }
    int tries() const { return m_calls.load(); }

protected:
    security::KeychainReadResult readItem(const security::KeychainQuery& query) override
    {
        ++m_calls;
        return m_inner->read(query);
    }
    security::KeychainResult writeItem(const security::KeychainQuery& query, const QByteArray& data) override
    {
        ++m_calls;
        return m_inner->write(query, data);
    }
    security::KeychainResult removeItem(const security::KeychainQuery& query) override
    {
        ++m_calls;
        return m_inner->remove(query);
    }
    security::KeychainReadResult readItemWithoutAsking(const security::KeychainQuery& query) override
    {
        ++m_calls;
        return m_inner->read(query, Unlocking::Never);
    }
    security::KeychainResult writeItemWithoutAsking(
        const security::KeychainQuery& query, const QByteArray& data) override
    {
        ++m_calls;
        return m_inner->write(query, data, Unlocking::Never);
    }
    security::KeychainResult removeItemWithoutAsking(const security::KeychainQuery& query) override
    {
        ++m_calls;
        return m_inner->remove(query, Unlocking::Never);
    }
    security::KeychainResult unlockForTheUser() override { return m_inner->unlock(); }
    std::unique_ptr<security::KeychainChangeGuard> guardChangesFor(
        std::chrono::milliseconds patience) override
    {
        return m_inner->guardChanges(patience);
    }

private:
    std::shared_ptr<security::Keychain> m_inner;
    std::atomic<int> m_calls { 0 };
};

// The desktop of a user whose real keyring daemon (gnome-keyring) serves the Secret Service on a
// session bus of the test's own. Each test runs in a program of its own: GLib keeps the first
// session-bus connection it makes, and the bus watch is the program's.
class AccountKeyringAnswersAgainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!bus.isRunning() || !daemon) {
            const QString why = bus.isRunning() ? QStringLiteral("no keyring daemon") : bus.failureReason();
            if (test::KeyringSession::mustRun())
                FAIL() << why.toStdString();
            GTEST_SKIP() << why.toStdString();
        }
        if (!daemon->isRunning()) {
            if (test::KeyringSession::mustRun())
                FAIL() << daemon->failureReason().toStdString();
            GTEST_SKIP() << daemon->failureReason().toStdString();
        }
    }
    void TearDown() override
    {
        jar.reset();
        TokenAuth::sharedHold().setRetryDelays(std::chrono::seconds(5), std::chrono::minutes(5));
        TokenAuth::resetSharedForTesting();
        security::Keychain::setSharedForTesting(nullptr);
    }

    // The program's keychain over that daemon: a call the daemon leaves unanswered for a second makes
    // the calls after it fail at once for far longer than the test waits.
    void useTheKeyring()
    {
        security::Keychain::setSharedForTesting(std::make_shared<security::SecretServiceKeychain>(
            security::SecretServiceKeychain::Patience { 1000, std::chrono::minutes(10) }));
        TokenAuth::resetSharedForTesting();
        test::awaitTask(TokenAuth::sharedLoaded());
        // No try of their own comes while the test waits: only the keyring's news sets one off.
        TokenAuth::sharedHold().setRetryDelays(std::chrono::hours(1), std::chrono::hours(1));
    }

    // The same, and the account's cookie jar over it, its stored list read; no try of its own comes
    // either.
    void useTheKeyringAndTheJar()
    {
        useTheKeyring();
        jar = std::make_unique<betterauth::CookieStorage>(
            std::make_shared<betterauth::KeychainStorage>(QStringLiteral("BetterAuth")));
        jar->setRetryDelays(std::chrono::hours(1), std::chrono::hours(1));
        test::awaitTask(jar->whenLoaded());
    }

    static void signIn(const QString& token)
    {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const betterauth::User user { QStringLiteral("user-1"), QStringLiteral("ann@example.com"),
            QStringLiteral("Ann"), std::nullopt, true, now, now };
        test::awaitTask(foundation::onKeyring(nullptr, [=] { TokenAuth::shared().save(token, user); }));
    }

    // A sign-in through the browser, as the account client makes it: the token, then the session cookie
    // the account server sets.
    void signInWithCookie()
    {
        signIn(QStringLiteral("held-token"));
        jar->setCookiesFromUrl(QNetworkCookie::parseCookies("better-auth.session_token=held-cookie; Path=/"),
            QUrl(QStringLiteral("https://app.example.com/api/auth/app-ott/exchange")));
    }

    // Why the sign-in is held, in the token store and in the cookie jar alike; nullopt once both are kept.
    std::optional<security::KeychainResult> whyHeld() const
    {
        if (const auto& token = TokenAuth::sharedHold().notKept())
            return token->why;
        return jar->notKept();
    }

    bool signInStored() const
    {
        const auto cookies = daemon->secretTool(
            { QStringLiteral("lookup"), QStringLiteral("service"), QStringLiteral("BetterAuth"),
                QStringLiteral("account"), QStringLiteral("better-auth.persistent-cookies") });
        return storedToken() == QByteArray("held-token") && cookies.output.contains("held-cookie");
    }

    QByteArray storedToken() const
    {
        return daemon
            ->secretTool({ QStringLiteral("lookup"), QStringLiteral("service"), QStringLiteral("BetterAuth"),
                QStringLiteral("account"), QStringLiteral("betterauth.tokenauth.token") })
            .output;
    }

    template <typename F> static bool waitFor(F condition) { return QTest::qWaitFor(condition, 30000); }

    test::TempHome home;
    std::unique_ptr<betterauth::CookieStorage> jar;
    test::SessionBus bus { test::SessionBus::Services::None };
    std::unique_ptr<test::KeyringDaemon> daemon = [this] {
        if (!bus.isRunning())
            return std::unique_ptr<test::KeyringDaemon>();
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
        return std::make_unique<test::KeyringDaemon>(bus);
    }();
};

// The user's keyring daemon hangs while they sign in, so the sign-in is held (the keyring did not
// answer), and keyring calls fail at once for a while. The daemon comes back, and the user locks and
// then unlocks the keyring: each time the keyring announces it, the held sign-in is offered again at
// once and the reason said is the keyring's word of now (locked), not the hung daemon's; after the
// unlock the token and the session cookie are in the keyring, with no try of their own due for an
// hour.
TEST_F(AccountKeyringAnswersAgainTest, AHeldSignInIsKeptAsSoonAsTheUserUnlocksTheKeyring)
{
    useTheKeyringAndTheJar();

    daemon->freeze();
    signInWithCookie();
    ASSERT_TRUE(waitFor([] { return TokenAuth::sharedHold().notKept().has_value(); }));
    ASSERT_TRUE(waitFor([&] { return jar->notKept().has_value(); }));
    EXPECT_EQ(TokenAuth::sharedHold().notKept()->why.status, security::KeychainStatus::NoAnswer);
    daemon->thaw();

    ASSERT_TRUE(daemon->lock());
    ASSERT_TRUE(waitFor([] {
        return TokenAuth::sharedHold().notKept()
            && TokenAuth::sharedHold().notKept()->why.status
            == security::KeychainStatus::InteractionNotAllowed;
    })) << TokenAuth::sharedHold().notKept()->why.describe().toStdString();

    ASSERT_TRUE(daemon->unlock());
    ASSERT_TRUE(waitFor([] { return !TokenAuth::sharedHold().notKept(); }))
        << TokenAuth::sharedHold().notKept()->why.describe().toStdString();
    ASSERT_TRUE(waitFor([&] { return !jar->notKept(); })) << jar->notKept()->describe().toStdString();
    jar->waitForPendingSaves();
    EXPECT_TRUE(signInStored());
}

// The session bus does not answer as the program starts, and the user signs in: the sign-in is held
// (the keyring cannot be reached). The bus answers again: the held sign-in is offered to the keyring
// at once, as the custom providers' keys are read again, with no try of its own due for an hour.
TEST_F(AccountKeyringAnswersAgainTest, AHeldSignInIsKeptAsSoonAsTheSessionBusAnswersAgain)
{
    bus.freeze();
    ASSERT_EQ(foundation::SessionBusWatch::shared().check(std::chrono::milliseconds(100)),
        foundation::SessionBusState::Silent);
    useTheKeyring();
    signIn(QStringLiteral("held-token"));
    ASSERT_TRUE(waitFor([] { return TokenAuth::sharedHold().notKept().has_value(); }));
    EXPECT_EQ(TokenAuth::sharedHold().notKept()->why.status, security::KeychainStatus::SessionBusSilent);

    bus.thaw();
    ASSERT_TRUE(waitFor([] { return !TokenAuth::sharedHold().notKept(); }))
        << TokenAuth::sharedHold().notKept()->why.describe().toStdString();
    EXPECT_EQ(storedToken(), QByteArray("held-token"));
}

// The keyring daemon the program read at its start ends and a broken stand-in takes the Secret
// Service's name; the user signs in, and the sign-in is held, for the reason the stand-in gives. A fresh
// keyring daemon then takes the name: the sign-in is saved in it at once, with no try of its own due
// for an hour.
TEST_F(AccountKeyringAnswersAgainTest, AHeldSignInIsKeptOnceAFreshKeyringTakesOverFromABrokenOne)
{
    useTheKeyringAndTheJar();

    daemon->end();
    auto broken
        = std::make_unique<test::BrokenSecretService>(bus, test::BrokenSecretService::Answer::WithAnError);
    ASSERT_TRUE(broken->isRunning());
    signInWithCookie();
    ASSERT_TRUE(waitFor([&] { return TokenAuth::sharedHold().notKept() && jar->notKept(); }));
    for (const security::KeychainResult& why : { TokenAuth::sharedHold().notKept()->why, *jar->notKept() }) {
        SCOPED_TRACE(why.describe().toStdString());
        EXPECT_EQ(why.status, security::KeychainStatus::Internal);
        EXPECT_TRUE(why.message.contains(QLatin1String("doesn't exist"))) << "not the stand-in's words";
    }

    broken.reset();
    daemon = std::make_unique<test::KeyringDaemon>(bus);
    ASSERT_TRUE(daemon->isRunning()) << daemon->failureReason().toStdString();
    EXPECT_TRUE(waitFor([&] { return !whyHeld() && signInStored(); }))
        << whyHeld().value_or(security::KeychainResult {}).describe().toStdString();
}

// The keyring daemon the program read at its start ends, and the user signs in: held, since no keyring
// runs. The daemon starts again and finds its keyring locked: the held sign-in is offered to it at
// once, without asking the user to unlock it (no prompt: the user did nothing), and the reason said is
// that the keyring is locked. Once the user unlocks it elsewhere, the sign-in is saved.
TEST_F(AccountKeyringAnswersAgainTest, AHeldSignInFollowsAKeyringThatStartsAgainLocked)
{
    useTheKeyringAndTheJar();

    daemon->end();
    signInWithCookie();
    ASSERT_TRUE(waitFor([&] { return TokenAuth::sharedHold().notKept() && jar->notKept(); }));
    EXPECT_EQ(whyHeld()->status, security::KeychainStatus::NotAvailable)
        << whyHeld()->describe().toStdString();

    test::KeyringSession::PromptWatch prompts(bus.address());
    ASSERT_TRUE(prompts.isWatching());
    ASSERT_TRUE(daemon->startAgainLocked()) << daemon->failureReason().toStdString();
    const auto isLocked = [](const std::optional<security::KeychainResult>& why) {
        return why
            && (why->status == security::KeychainStatus::InteractionNotAllowed
                || why->status == security::KeychainStatus::UserCanceled);
    };
    EXPECT_TRUE(waitFor([&] {
        return isLocked(TokenAuth::sharedHold().notKept()->why) && isLocked(jar->notKept());
    })) << TokenAuth::sharedHold().notKept()->why.describe().toStdString()
        << " / " << jar->notKept().value_or(security::KeychainResult {}).describe().toStdString();
    EXPECT_EQ(prompts.promptsUntilNow(), 0) << "a try of its own asked the user to unlock the keyring";

    ASSERT_TRUE(daemon->unlock());
    EXPECT_TRUE(waitFor([&] { return !whyHeld() && signInStored(); }))
        << whyHeld().value_or(security::KeychainResult {}).describe().toStdString();
    EXPECT_EQ(prompts.promptsUntilNow(), 0);
}

// The user signs in while the keyring is locked (a desktop that logs in without unlocking it): the
// sign-in asks once to unlock it, for the token and the cookies together, and the user cancels that
// prompt. The cancel is the user's answer: the sign-in is held for it, and however often the held
// sign-in is offered again on its own (a try every few milliseconds here, and the keyring's news), the
// keyring is not asked again. The user unlocks the keyring elsewhere: the sign-in is saved at once,
// with no further prompt.
TEST_F(AccountKeyringAnswersAgainTest, ACancelledUnlockOfTheSignInIsTheUsersAnswerAndIsNotAskedAgain)
{
    auto counting = std::make_shared<CountingKeychain>(std::make_shared<security::SecretServiceKeychain>(
        security::SecretServiceKeychain::Patience { 1000, std::chrono::minutes(10) }));
    security::Keychain::setSharedForTesting(counting);
    TokenAuth::resetSharedForTesting();
    test::awaitTask(TokenAuth::sharedLoaded());
    jar = std::make_unique<betterauth::CookieStorage>(
        std::make_shared<betterauth::KeychainStorage>(QStringLiteral("BetterAuth")));
    test::awaitTask(jar->whenLoaded());

    ASSERT_TRUE(daemon->lock());
    test::KeyringSession::PromptWatch prompts(bus.address());
    ASSERT_TRUE(prompts.isWatching());
    signInWithCookie();
    ASSERT_TRUE(waitFor([&] { return TokenAuth::sharedHold().notKept() && jar->notKept(); }));
    // No prompter runs on the test's bus: the keyring ends its prompt as dismissed.
    EXPECT_EQ(TokenAuth::sharedHold().notKept()->why.status, security::KeychainStatus::UserCanceled)
        << TokenAuth::sharedHold().notKept()->why.describe().toStdString();
    EXPECT_EQ(prompts.promptsUntilNow(), 1) << "the sign-in asks once, for all it writes";

    // The holds' own tries, as fast as they come, and the keyring's news.
    TokenAuth::sharedHold().setRetryDelays(std::chrono::milliseconds(5), std::chrono::milliseconds(5));
    jar->setRetryDelays(std::chrono::milliseconds(5), std::chrono::milliseconds(5));
    Q_EMIT security::SecretServiceOwner::shared().collectionChanged();
    const int before = counting->tries();
    ASSERT_TRUE(waitFor([&] { return counting->tries() >= before + 40; })) << counting->tries();
    EXPECT_EQ(prompts.promptsUntilNow(), 1) << "a held change's own try asked the user again";
    EXPECT_TRUE(TokenAuth::sharedHold().notKept() && jar->notKept());
    EXPECT_TRUE(betterauth::KeyringHold::unlockDeclined());

    ASSERT_TRUE(daemon->unlock());
    EXPECT_TRUE(waitFor([&] { return !whyHeld() && signInStored(); }))
        << whyHeld().value_or(security::KeychainResult {}).describe().toStdString();
    EXPECT_EQ(prompts.promptsUntilNow(), 1);
    EXPECT_FALSE(betterauth::KeyringHold::unlockDeclined());
}

// A sign-in an earlier run stored, and the keyring locked as the program starts: the start's read of
// the token asks once to unlock it, and the prompt is dismissed. The user unlocks the keyring in the
// desktop's own tool: the program reads the token at the keyring's news, asking nothing, and says so.
TEST_F(AccountKeyringAnswersAgainTest, AStoredSignInTheStartCouldNotReadIsReadOnceTheUserUnlocksTheKeyring)
{
    useTheKeyring();
    signIn(QStringLiteral("stored-token"));
    ASSERT_EQ(storedToken(), QByteArray("stored-token"));

    ASSERT_TRUE(daemon->lock());
    test::KeyringSession::PromptWatch prompts(bus.address());
    ASSERT_TRUE(prompts.isWatching());
    TokenAuth::resetSharedForTesting();
    test::awaitTask(TokenAuth::sharedLoaded());
    EXPECT_EQ(prompts.promptsUntilNow(), 1) << "the start asks once to read the stored sign-in";
    ASSERT_TRUE(TokenAuth::sharedHold().notRead().has_value())
        << "the start says nothing of the locked sign-in";
    EXPECT_EQ(TokenAuth::shared().authorizationHeader(), std::nullopt);
    QSignalSpy readAtLast(&TokenAuth::sharedHold(), &betterauth::KeyringHold::readAtLast);

    ASSERT_TRUE(daemon->unlock());
    EXPECT_TRUE(waitFor([] { return TokenAuth::shared().authorizationHeader().has_value(); }))
        << TokenAuth::sharedHold().notRead().value_or(security::KeychainResult {}).describe().toStdString();
    EXPECT_EQ(TokenAuth::shared().authorizationHeader(), QStringLiteral("Bearer stored-token"));
    EXPECT_TRUE(waitFor([&] { return readAtLast.count() == 1 && !TokenAuth::sharedHold().notRead(); }));
    EXPECT_EQ(prompts.promptsUntilNow(), 1) << "reading it again asked the user";
}

} // namespace
