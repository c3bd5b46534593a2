#include "Platform/Security/KeychainError.h"
#include "Platform/Security/SecretServiceKeychain.h"
#include "tests/support/OffMainThread.h"

#include <gtest/gtest.h>

using namespace velmora::security;

// This program runs with a session bus address that leads nowhere: the keychain must fail clearly,
// never fall back to keeping secrets somewhere else, and never pass a failure off as a missing item.
TEST(SecretServiceKeychainWithoutService, EveryOperationFailsAsNotAvailable)
{
    velmora::test::offMainThread([&] {
        ASSERT_TRUE(qgetenv("DBUS_SESSION_BUS_ADDRESS").contains("nonexistent"));
        SecretServiceKeychain keychain;
        const KeychainQuery query { QStringLiteral("velmora.test"), QStringLiteral("acc"), {} };

        const KeychainResult write = keychain.write(query, "secret");
        EXPECT_EQ(write.status, KeychainStatus::NotAvailable) << write.describe().toStdString();
        EXPECT_FALSE(write.message.isEmpty()) << "the store's own reason is kept for the report";

        const KeychainReadResult read = keychain.read(query);
        EXPECT_EQ(read.status, KeychainStatus::NotAvailable) << read.describe().toStdString();
        EXPECT_TRUE(read.data.isEmpty());

        EXPECT_EQ(keychain.remove(query).status, KeychainStatus::NotAvailable);

        const KeychainError error = KeychainError::fromResult(KeychainError::Kind::SaveError, write);
        EXPECT_EQ(error.localizedDescription(),
            QStringLiteral("Failed to save to keychain: -25291 (")
                + keychainStatusMessage(KeychainStatus::NotAvailable) + QLatin1Char(')'));
        EXPECT_FALSE(error.detail().isEmpty());
    });
}
