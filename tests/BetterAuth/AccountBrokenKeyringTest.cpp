#include "BetterAuth/CookieStorage.h"
#include "BetterAuth/HTTPClient.h"
#include "Platform/Security/SecretServiceKeychain.h"
#include "tests/BetterAuth/AccountFixture.h"
#include "tests/fakes/KeyringSession.h"
#include "tests/fakes/OnBrokenSecretService.h"

using namespace velmora;

namespace {

// A desktop whose Secret Service answers every call with an error, until the user restarts it.
using AccountBrokenKeyringTest
    = test::OnBrokenSecretService<test::AccountFixture, test::BrokenSecretService::Answer::WithAnError>;

// A sign-in made while the keyring fails is held in memory only. When the user restarts the keyring
// daemon, the new one takes the name and the sign-in is saved in it at once, with no other change to
// set it off and no wait for the next try of the jar's own.
TEST_F(AccountBrokenKeyringTest, ASignInHeldWhileTheKeyringFailsIsSavedWhenANewDaemonTakesItsPlace)
{
    security::Keychain::setSharedForTesting(std::make_shared<security::SecretServiceKeychain>());
    start();
    jar().setRetryDelays(std::chrono::hours(1), std::chrono::hours(1));
    ASSERT_TRUE(waitFor([&] { return jar().isLoaded(); }));

    signUp();
    ASSERT_TRUE(waitFor([&] { return jar().notKept().has_value(); }));
    EXPECT_EQ(jar().notKept()->status, security::KeychainStatus::Internal)
        << jar().notKept()->describe().toStdString();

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
}

} // namespace
