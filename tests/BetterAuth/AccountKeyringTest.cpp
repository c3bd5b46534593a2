/*
 * Signs up against a fake account server with the Secret Service keychain installed as the shared
 * one, then looks for the session token outside the client, in a keyring search and in the
 * settings file. A second client on the same server must then find the session from what the first
 * one stored. The shared keychain and TokenAuth outlive a single test, so both are set before a
 * client exists and reset at the end.
 */
#include "AccountFixture.h"

#include "Platform/Security/SecretServiceKeychain.h"
#include "tests/fakes/KeyringSession.h"

using namespace velmora;
using namespace velmora::betterauth;
using test::awaitTask;

// The account's cookies live in the keyring item of service "BetterAuth", never in the settings.
TEST(AccountCookiesWithTheKeyring, SessionCookieIsAKeyringItem)
{
    VELMORA_REQUIRE_KEYRING(session);
    test::TempHome home;
    security::Keychain::setSharedForTesting(std::make_shared<security::SecretServiceKeychain>());
    TokenAuth::resetSharedForTesting();
    test::FakeAccountServer server;
    QString token;
    {
        BetterAuthClient client(server.baseURL());
        auto answer = awaitTask(client.signUp()->email(SignUpEmailRequest { QStringLiteral("ann@example.com"),
            QStringLiteral("pass-word-1"), QStringLiteral("Ann"), {}, {}, {} }));
        token = answer.data.token;
        // The search below reads the keyring from outside the client, so the cookie's save has to
        // be finished first.
        static_cast<HTTPClient&>(*client.httpClient()).cookieJar()->waitForPendingSaves();
    }
    const auto found = session->secretTool(
        { QStringLiteral("search"), QStringLiteral("service"), QStringLiteral("BetterAuth") });
    // The item's key may appear in either stream of the tool; the token itself has to be in its
    // standard output.
    EXPECT_TRUE((found.output + found.errors).contains("better-auth.persistent-cookies"))
        << found.output.constData();
    EXPECT_TRUE(found.output.contains(token.toUtf8()));

    QFile settings(foundation::UserDefaults::standard().filePath());
    const QByteArray text = settings.open(QIODevice::ReadOnly) ? settings.readAll() : QByteArray();
    EXPECT_FALSE(text.contains(token.toUtf8()));

    // A new client finds the cookie again.
    {
        BetterAuthClient client(server.baseURL());
        auto current = awaitTask(client.getSession());
        ASSERT_TRUE(current.data);
        EXPECT_EQ(current.data->user.email, QStringLiteral("ann@example.com"));
    }
    TokenAuth::resetSharedForTesting();
    security::Keychain::setSharedForTesting(nullptr);
}
