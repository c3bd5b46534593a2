/*
 * Checks where the tokens of custom model instances end up when a keyring session serves
 * SecretServiceKeychain, looking at the keyring from outside through secret-tool and at the
 * settings as raw bytes on disk. One test stores a token through ProviderStore and reads it back
 * with a second store; the other plants a clear-text token in the settings and runs the migration.
 * Both set up the keyring session first, then the temporary home, and only then touch settings or
 * keychain.
 */
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Security/SecretServiceKeychain.h"
#include "Velmora/ModelAccess/DataMigrationManager.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "tests/fakes/KeyringSession.h"
#include "tests/support/AwaitTask.h"
#include "tests/support/OffMainThread.h"
#include "tests/support/TempHome.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace velmora;
using foundation::UserDefaults;
using modelaccess::CustomModelInstance;
using modelaccess::ProviderStore;

namespace {

QByteArray settingsFile()
{
    // A write still held in memory would be missing from the file, and a check that a token is
    // absent would then prove nothing. A file that cannot be opened gives an empty array.
    UserDefaults::standard().flush();
    QFile file(UserDefaults::standard().filePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// secret-tool prints attributes on standard error and the rest on standard output.
QByteArray listing(const test::KeyringSession::ToolResult& result)
{
    return result.output + result.errors;
}

TEST(ProviderStoreWithTheKeyring, InstanceTokenGoesToTheKeyringAndNeverToTheSettings)
{
    VELMORA_REQUIRE_KEYRING(session);
    test::TempHome home;
    auto keychain = std::make_shared<security::SecretServiceKeychain>();
    const CustomModelInstance instance { CustomModelInstance::newId(), QStringLiteral("Local"),
        QStringLiteral("llama"), QStringLiteral("http://127.0.0.1:8080/v1"), QStringLiteral("openai"), 8192 };
    const QString token = QStringLiteral("sk-live-0123456789");
    {
        ProviderStore store(keychain);
        store.upsert(instance);
        const auto error = ::velmora::test::awaitTask(store.storeToken(token, instance.id));
        ASSERT_FALSE(error.has_value()) << error->localizedDescription().toStdString();
    }

    const QByteArray settings = settingsFile();
    // This also shows that the file was really read: on an empty array the two absence checks
    // below would pass whatever had been written.
    EXPECT_TRUE(settings.contains("custom.providers")) << settings.constData();
    EXPECT_FALSE(settings.contains(token.toUtf8())) << settings.constData();
    EXPECT_FALSE(settings.contains(token.toUtf8().toBase64())) << "not even encoded";

    const auto search = session->secretTool({ QStringLiteral("search"), QStringLiteral("--all"),
        QStringLiteral("service"), QStringLiteral("custom.providers.token.") });
    EXPECT_EQ(search.exitCode, 0) << search.errors.constData();
    EXPECT_TRUE(listing(search).contains("attribute.account = " + instance.id.toUtf8()))
        << listing(search).constData();
    EXPECT_TRUE(listing(search).contains("secret = " + token.toUtf8())) << listing(search).constData();

    // The next start reads it back from the keyring.
    UserDefaults::resetStandardForTesting();
    // The settings object was just reset and this store has no token in memory, so the instance
    // has to come from the saved settings and the token from the keyring.
    ProviderStore restarted(keychain);
    ASSERT_EQ(restarted.providers().size(), 1);
    EXPECT_EQ(restarted.providers().at(0), instance);
    EXPECT_EQ(test::awaitTask(restarted.loadToken(instance.id)).token, token);
}

TEST(ProviderStoreWithTheKeyring, LaunchMovesClearTextTokensIntoTheKeyring)
{
    VELMORA_REQUIRE_KEYRING(session);
    test::TempHome home;
    const QString id = CustomModelInstance::newId();
    UserDefaults::standard().set(
        QStringLiteral("custom.providers.token.") + id, QStringLiteral("sk-legacy-42"));

    security::SecretServiceKeychain keychain;
    test::offMainThread([&] { modelaccess::DataMigrationManager::shared().migrateLegacyTokens(keychain); });

    EXPECT_FALSE(settingsFile().contains("sk-legacy-42")) << settingsFile().constData();
    const auto lookup = session->secretTool({ QStringLiteral("lookup"), QStringLiteral("service"),
        QStringLiteral("custom.providers.token."), QStringLiteral("account"), id });
    EXPECT_EQ(lookup.exitCode, 0) << lookup.errors.constData();
    // The lookup prints the bare secret without attributes, so its output is compared whole,
    // unlike that of the search above.
    EXPECT_EQ(lookup.output, QByteArray("sk-legacy-42"));
}

} // namespace
