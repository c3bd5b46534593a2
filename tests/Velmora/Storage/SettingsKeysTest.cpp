/*
 * Checks that the typed settings keys and plain reads by name agree on defaults, that writes
 * outlast a reset of the shared settings object, and which modifier flags a stored shortcut word
 * gives. Each test creates a TempHome before it touches a setting, so stored values do not leak
 * between tests.
 */
#include "Velmora/Storage/SettingsKeys.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

using namespace velmora;
using foundation::Modifier;
using foundation::ModifierFlags;
using foundation::UserDefaults;

TEST(SettingsKeys, DefaultsAreSeenThroughTheKeysAndThroughPlainReads)
{
    test::TempHome home;
    storage::Defaults::registerAll();
    auto& defaults = UserDefaults::standard();
    EXPECT_EQ(storage::Defaults::maxToken().get(), 4096);
    // Reading by literal name ties the key to its stored name: renaming it only in the key would
    // fail here.
    EXPECT_EQ(defaults.integer(QStringLiteral("maxToken")), 4096);
    EXPECT_EQ(storage::Defaults::defaultSource().get(), QStringLiteral("account"));
    EXPECT_EQ(defaults.string(QStringLiteral("defaultSource")), QStringLiteral("account"));
    EXPECT_FALSE(defaults.boolean(QStringLiteral("launchAtLogin")));
    EXPECT_TRUE(storage::Defaults::conversationOrder().get().isEmpty());
    EXPECT_TRUE(storage::Defaults::selectedModelId().get().isEmpty());
}

TEST(SettingsKeys, KeysRegisterAgainInAFreshSettingsFile)
{
    {
        test::TempHome home;
        storage::Defaults::maxToken().set(8192);
        EXPECT_EQ(storage::Defaults::maxToken().get(), 8192);
    }
    // The first home is already destroyed, so the 8192 stored there must not carry over.
    test::TempHome other;
    // A plain read in the new settings sees the default once the key is used.
    EXPECT_EQ(storage::Defaults::maxToken().get(), 4096);
    EXPECT_EQ(UserDefaults::standard().integer(QStringLiteral("maxToken")), 4096);
}

TEST(SettingsKeys, WritesAreStoredAndListsRoundTrip)
{
    test::TempHome home;
    const QStringList order { QStringLiteral("7D3C2A9E-0000-4000-8000-000000000001"), QStringLiteral("B") };
    storage::Defaults::conversationOrder().set(order);
    storage::Defaults::launchAtLogin().set(true);
    // Without this reset the reads below could be answered from memory and prove nothing about
    // storage.
    UserDefaults::resetStandardForTesting();
    EXPECT_EQ(storage::Defaults::conversationOrder().get(), order);
    EXPECT_TRUE(storage::Defaults::launchAtLogin().get());
}

TEST(SettingsKeys, AppShortcutModifierFlags)
{
    struct Case {
        const char* stored; // nullptr: nothing stored
        std::optional<ModifierFlags> expected;
    };
    // Only an unset option falls back to Alt; an unknown stored word gives no flags. Matching is
    // case-sensitive: "command" gives Super, "Command" nothing.
    const Case cases[] = {
        { nullptr, ModifierFlags(Modifier::Alt) },
        { "option", ModifierFlags(Modifier::Alt) },
        { "command", ModifierFlags(Modifier::Super) },
        { "control", ModifierFlags(Modifier::Control) },
        { "function", std::nullopt },
        { "custom", std::nullopt },
        { "Command", std::nullopt },
        { "", std::nullopt },
    };
    for (const Case& c : cases) {
        // A new home for each case keeps the previous case's word from being read.
        test::TempHome home;
        if (c.stored)
            UserDefaults::standard().set(QStringLiteral("appShortcutOption"), QString::fromLatin1(c.stored));
        EXPECT_EQ(storage::appShortcutModifierFlags(), c.expected) << (c.stored ? c.stored : "(unset)");
    }
}
