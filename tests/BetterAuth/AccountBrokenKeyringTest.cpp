#include "BetterAuth/CookieStorage.h"
#include "BetterAuth/HTTPClient.h"
#include "BetterAuth/TokenAuth.h"
#include "Platform/Foundation/Worker.h"
#include "Platform/Security/SecretServiceKeychain.h"
#include "tests/BetterAuth/AccountFixture.h"
#include "tests/fakes/KeyringSession.h"
#include "tests/fakes/OnBrokenSecretService.h"

using namespace velmora;

namespace {

// A desktop whose Secret Service answers every call with an error, until the user restarts it.
using AccountBrokenKeyringTest
    = test::OnBrokenSecretService<test::AccountFixture, test::BrokenSecretService::Answer::WithAnError>;

// A sign-in made while the keyring fails is held in memory only, its session cookie and its account
// token alike. When the user restarts the keyring daemon, the new one takes the name and both are
// saved in it at once, with no other change to set it off and no wait for the next try of their own.
TEST_F(AccountBrokenKeyringTest, ASignInHeldWhileTheKeyringFailsIsSavedWhenANewDaemonTakesItsPlace)
{
    security::Keychain::setSharedForTesting(std::make_shared<security::SecretServiceKeychain>());
    betterauth::TokenAuth::resetSharedForTesting();
    start();
    jar().setRetryDelays(std::chrono::hours(1), std::chrono::hours(1));
    betterauth::TokenAuth::sharedHold().setRetryDelays(std::chrono::hours(1), std::chrono::hours(1));
    ASSERT_TRUE(waitFor([&] { return jar().isLoaded(); }));

    signUp();
    ASSERT_TRUE(waitFor([&] { return jar().notKept().has_value(); }));
    EXPECT_EQ(jar().notKept()->status, security::KeychainStatus::Internal)
        << jar().notKept()->describe().toStdString();
    const betterauth::User user { QStringLiteral("user-1"), QStringLiteral("ann@example.com"),
        QStringLiteral("Ann"), std::nullopt, true, QDateTime::currentDateTimeUtc(),
        QDateTime::currentDateTimeUtc() };
    test::awaitTask(foundation::onKeyring(
        nullptr, [user] { betterauth::TokenAuth::shared().save(QStringLiteral("held-token"), user); }));
    ASSERT_TRUE(waitFor([&] { return betterauth::TokenAuth::sharedHold().notKept().has_value(); }));
    EXPECT_EQ(betterauth::TokenAuth::shared().authorizationHeader(), QStringLiteral("Bearer held-token"));

    service.reset();
    test::KeyringDaemon daemon(*bus);
    ASSERT_TRUE(daemon.isRunning()) << daemon.failureReason().toStdString();
    ASSERT_TRUE(waitFor([&] { return !jar().notKept(); })) << jar().notKept()->describe().toStdString();
    jar().waitForPendingSaves();
    const auto stored = daemon.secretTool(
        { QStringLiteral("lookup"), QStringLiteral("service"), QStringLiteral("BetterAuth"),
            QStringLiteral("account"), QStringLiteral("better-auth.persistent-cookies") });
    EXPECT_EQ(stored.exitCode, 0) << stored.errors.toStdString();
    EXPECT_TRUE(stored.output.contains(test::FakeAccountServer::kSessionCookieName))
        << stored.output.toStdString();
    ASSERT_TRUE(waitFor([&] { return !betterauth::TokenAuth::sharedHold().notKept(); }));
    const auto token = daemon.secretTool(
        { QStringLiteral("lookup"), QStringLiteral("service"), QStringLiteral("BetterAuth"),
            QStringLiteral("account"), QStringLiteral("betterauth.tokenauth.token") });
    EXPECT_EQ(token.output, QByteArray("held-token")) << token.errors.toStdString();
    betterauth::TokenAuth::sharedHold().setRetryDelays(std::chrono::seconds(5), std::chrono::minutes(5));
}

} // namespace
