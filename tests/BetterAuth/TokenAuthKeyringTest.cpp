/*
 * Saves a token through TokenAuth into a keyring session, then looks at it from outside with a
 * lookup command and in the settings file. A second TokenAuth on the same keychain stands in for
 * the next start: it must load the token and user, and its clear must remove the item.
 */
#include "BetterAuth/TokenAuth.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Security/SecretServiceKeychain.h"
#include "tests/fakes/KeyringSession.h"
#include "tests/support/OffMainThread.h"
#include "tests/support/TempHome.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace velmora;
using betterauth::TokenAuth;

// The account token as the keyring holds it: one item of service "BetterAuth", found again by the
// next start, gone after sign-out.
TEST(TokenAuthWithTheKeyring, TokenLivesInTheKeyringAcrossRestarts)
{
    VELMORA_REQUIRE_KEYRING(session);
    test::TempHome home;
    auto keychain = std::make_shared<security::SecretServiceKeychain>();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const betterauth::User user { QStringLiteral("u1"), QStringLiteral("ada@example.com"),
        QStringLiteral("Ada"), std::nullopt, true, now, now };
    const QStringList lookup
        = { QStringLiteral("lookup"), QStringLiteral("service"), QStringLiteral("BetterAuth"),
              QStringLiteral("account"), QStringLiteral("betterauth.tokenauth.token") };
    {
        // The block ends this object before the restart, so the second one cannot draw on its
        // memory.
        TokenAuth auth(keychain);
        ::velmora::test::offMainThread([&] { auth.save(QStringLiteral("bearer-secret-7"), user); });
    }
    EXPECT_EQ(session->secretTool(lookup).output, QByteArray("bearer-secret-7"));
    // Flushed first, so the file read below holds what save changed; otherwise finding no token
    // there would prove little.
    foundation::UserDefaults::standard().flush();
    QFile settings(foundation::UserDefaults::standard().filePath());
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    EXPECT_FALSE(settings.readAll().contains("bearer-secret-7"));

    // Drops the settings held in memory, so that the user has to come from the file.
    foundation::UserDefaults::resetStandardForTesting();
    TokenAuth restarted(keychain);
    ::velmora::test::offMainThread([&] { restarted.load(); });
    EXPECT_EQ(restarted.authorizationHeader(), QStringLiteral("Bearer bearer-secret-7"));
    EXPECT_EQ(restarted.currentUser()->email, QStringLiteral("ada@example.com"));

    ::velmora::test::offMainThread([&] { restarted.clear(); });
    EXPECT_NE(session->secretTool(lookup).exitCode, 0) << "sign-out removes the item";
}
