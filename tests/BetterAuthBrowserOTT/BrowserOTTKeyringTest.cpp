#include "BrowserSignInFixture.h"

#include "Platform/Security/SecretServiceKeychain.h"
#include "tests/fakes/KeyringSession.h"

using namespace velmora;
using namespace velmora::betterauth;

// The bearer token of a browser sign-in lands in the keyring, never in the settings.
TEST(BrowserSignInWithTheKeyring, TokenIsAKeyringItem)
{
    VELMORA_REQUIRE_KEYRING(session);
    test::TempHome home;
    security::Keychain::setSharedForTesting(std::make_shared<security::SecretServiceKeychain>());
    TokenAuth::resetSharedForTesting();
    test::FakeAccountServer server;
    test::StandInBrowser browser;
    // The opener holds a reference to the local `browser`, so it must not be called once this test
    // has returned.
    setExternalURLOpenerForTesting([&browser](const QUrl& url) { return browser.open(url); });
    foundation::UserDefaults::standard().set(
        QString::fromLatin1(modelaccess::BackendEnvironment::kBaseURLOverrideKey),
        server.baseURL().toString());
    QString token;
    {
        auto client = modelaccess::makeAuthClient();
        BrowserOTTStartSignInRequest request;
        request.redirect_uri = QStringLiteral("velmora://ott");
        token = test::awaitTask(browserOTT(*client)->signIn(request)).data.token;
    }
    const auto found = session->secretTool(
        { QStringLiteral("lookup"), QStringLiteral("service"), QStringLiteral("BetterAuth"),
            QStringLiteral("account"), QStringLiteral("betterauth.tokenauth.token") });
    EXPECT_EQ(found.output, token.toUtf8());
    QFile settings(foundation::UserDefaults::standard().filePath());
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    EXPECT_FALSE(settings.readAll().contains(token.toUtf8()));
    // The opener is dropped while `browser` still exists.
    setExternalURLOpenerForTesting(nullptr);
    TokenAuth::resetSharedForTesting();
    security::Keychain::setSharedForTesting(nullptr);
}
