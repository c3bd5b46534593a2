#include "Platform/Security/SecretServiceKeychain.h"
#include "tests/fakes/KeyringSession.h"

#include <gtest/gtest.h>

using namespace velmora::security;

// A locked keyring whose unlock prompt cannot be shown (no display here) must read as a failure,
// never as a missing item: callers would otherwise forget a token that is still stored, or write an
// old one over it. This program locks its keyring for good, so it holds only this test.
TEST(SecretServiceKeychainLocked, LockedItemIsAFailureNotAMissingItem)
{
    VELMORA_REQUIRE_KEYRING(session);
    SecretServiceKeychain keychain;
    const KeychainQuery query { QStringLiteral("velmora.test.locked"), QStringLiteral("acc"), {} };
    const KeychainQuery missing { QStringLiteral("velmora.test.locked"), QStringLiteral("nobody"), {} };
    ASSERT_TRUE(keychain.write(query, "kept").ok());
    ASSERT_TRUE(session->lockDefaultCollection());

    const KeychainReadResult read = keychain.read(query);
    EXPECT_EQ(read.status, KeychainStatus::InteractionNotAllowed) << read.describe().toStdString();
    EXPECT_TRUE(read.data.isEmpty());
    EXPECT_EQ(keychain.remove(query).status, KeychainStatus::InteractionNotAllowed);
    const KeychainResult write = keychain.write(query, "new");
    EXPECT_FALSE(write.ok()) << "a write into a locked keyring cannot succeed";
    EXPECT_NE(write.status, KeychainStatus::ItemNotFound) << write.describe().toStdString();

    EXPECT_EQ(keychain.read(missing).status, KeychainStatus::ItemNotFound);
}
