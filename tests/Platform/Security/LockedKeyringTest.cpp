#include "Platform/Security/SecretServiceKeychain.h"
#include "tests/fakes/KeyringSession.h"

#include <gtest/gtest.h>

#include <thread>

using namespace velmora::security;
using velmora::test::KeyringSession;

namespace {

// The keychain's calls, made where the program makes them: off the main thread.
template <typename F> auto offTheMainThread(F call)
{
    decltype(call()) result;
    std::thread([&] { result = call(); }).join();
    return result;
}

} // namespace

// A locked keyring whose unlock prompt cannot be shown (no display here) must read as a failure,
// never as a missing item: callers would otherwise forget a token that is still stored, or write an
// old one over it. A removal asks for the unlock first, as a read or a write does, so the user is
// asked rather than told to try again. This program locks its keyring for good, so it holds only this
// test.
TEST(SecretServiceKeychainLocked, LockedItemIsAFailureNotAMissingItem)
{
    VELMORA_REQUIRE_KEYRING(session);
    SecretServiceKeychain keychain;
    const KeychainQuery query { QStringLiteral("velmora.test.locked"), QStringLiteral("acc"), {} };
    const KeychainQuery missing { QStringLiteral("velmora.test.locked"), QStringLiteral("nobody"), {} };
    ASSERT_TRUE(offTheMainThread([&] { return keychain.write(query, "kept"); }).ok());
    ASSERT_TRUE(session->lockDefaultCollection());
    KeyringSession::PromptWatch watch(*session);
    ASSERT_TRUE(watch.isWatching()) << "dbus-monitor (Debian package dbus-bin) watches the prompts";

    const KeychainReadResult read = offTheMainThread([&] { return keychain.read(query); });
    EXPECT_EQ(read.status, KeychainStatus::InteractionNotAllowed) << read.describe().toStdString();
    EXPECT_TRUE(read.data.isEmpty());
    const int afterRead = watch.promptsUntilNow();

    const KeychainResult write = offTheMainThread([&] { return keychain.write(query, "new"); });
    EXPECT_FALSE(write.ok()) << "a write into a locked keyring cannot succeed";
    EXPECT_NE(write.status, KeychainStatus::ItemNotFound) << write.describe().toStdString();
    const int afterWrite = watch.promptsUntilNow();
    EXPECT_GT(afterWrite, afterRead) << "a write asks for the unlock";

    EXPECT_EQ(offTheMainThread([&] { return keychain.remove(query); }).status,
        KeychainStatus::InteractionNotAllowed);
    EXPECT_GT(watch.promptsUntilNow(), afterWrite) << "a removal asks for the unlock as a write does";

    const int beforeMissing = watch.promptsUntilNow();
    EXPECT_EQ(offTheMainThread([&] { return keychain.read(missing); }).status, KeychainStatus::ItemNotFound);
    EXPECT_EQ(
        offTheMainThread([&] { return keychain.remove(missing); }).status, KeychainStatus::ItemNotFound);
    EXPECT_EQ(watch.promptsUntilNow(), beforeMissing) << "nothing to unlock, nothing asked";
}
