/*
 * Checks how shortcuts are stored by name, when a change is signalled, and what comes back when
 * the stored value is missing or unusable. A lookup has three outcomes: the stored chord, the
 * registered default when nothing is stored, or none. The KeyboardShortcuts object is shared
 * between the tests, while each test's TempHome gives it settings of its own.
 */
#include "Platform/Desktop/KeyboardShortcuts.h"
#include "Platform/Foundation/UserDefaults.h"

#include "tests/support/TempHome.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace velmora;
using desktop::KeyboardShortcuts;
using desktop::Shortcut;
using foundation::Modifier;

namespace {

TEST(KeyboardShortcutsTest, SetGetResetAndSignal)
{
    test::TempHome home;
    auto& shortcuts = KeyboardShortcuts::shared();
    QSignalSpy changed(&shortcuts, &KeyboardShortcuts::shortcutChanged);
    // 0x20 is the keysym of the space bar.
    const Shortcut keys { 0x20, Modifier::Alt | Modifier::Shift };

    EXPECT_EQ(shortcuts.shortcut(QStringLiteral("bot.chat")), std::nullopt);
    shortcuts.setShortcut(QStringLiteral("bot.chat"), keys);
    EXPECT_EQ(shortcuts.shortcut(QStringLiteral("bot.chat")), keys);
    ASSERT_EQ(changed.count(), 1);
    // Taking the signal out also empties the spy, so the counts below start again from zero.
    EXPECT_EQ(changed.takeFirst().at(0).toString(), QStringLiteral("bot.chat"));

    // Kept in the settings file across a restart.
    foundation::UserDefaults::resetStandardForTesting();
    EXPECT_EQ(shortcuts.shortcut(QStringLiteral("bot.chat")), keys);

    shortcuts.setShortcut(QStringLiteral("bot.chat"), keys); // unchanged: no signal
    EXPECT_EQ(changed.count(), 0);
    shortcuts.reset(QStringLiteral("bot.chat"));
    EXPECT_EQ(shortcuts.shortcut(QStringLiteral("bot.chat")), std::nullopt);
    EXPECT_EQ(changed.count(), 1);
    // Resetting removes the key from the settings and does not store an empty value, which is what
    // lets a default show through again.
    EXPECT_FALSE(foundation::UserDefaults::standard().hasStoredValue(
        KeyboardShortcuts::defaultsKey(QStringLiteral("bot.chat"))));
    shortcuts.reset(QStringLiteral("bot.chat")); // nothing stored: no signal
    EXPECT_EQ(changed.count(), 1);
}

TEST(KeyboardShortcutsTest, DefaultsCanBeTurnedOffAndReset)
{
    test::TempHome home;
    auto& shortcuts = KeyboardShortcuts::shared();
    const Shortcut fallback { 0x20, Modifier::Alt };
    // The default is registered on the shared object, so it uses a name that no other test here
    // looks up.
    shortcuts.registerDefault(QStringLiteral("quickAskTest"), fallback);
    EXPECT_EQ(shortcuts.shortcut(QStringLiteral("quickAskTest")), fallback);
    // Setting no shortcut is remembered as a choice and hides the default. Only the reset below
    // brings the default back.
    shortcuts.setShortcut(QStringLiteral("quickAskTest"), std::nullopt);
    EXPECT_EQ(shortcuts.shortcut(QStringLiteral("quickAskTest")), std::nullopt);
    shortcuts.reset(QStringLiteral("quickAskTest"));
    EXPECT_EQ(shortcuts.shortcut(QStringLiteral("quickAskTest")), fallback);
}

TEST(KeyboardShortcutsTest, MalformedStoredValuesReadAsNone)
{
    test::TempHome home;
    auto& defaults = foundation::UserDefaults::standard();
    struct Case {
        const char* name;
        QVariant stored;
        std::optional<Shortcut> expected;
    };
    // A value that is no map, or whose keysym is missing or negative, gives no shortcut. An
    // unknown modifier is dropped on its own: "super" and "hyper" leave just Super.
    const Case cases[] = {
        { "text", QStringLiteral("Alt+Space"), std::nullopt },
        { "no keysym", QVariantMap { { "modifiers", QStringList { "alt" } } }, std::nullopt },
        { "negative", QVariantMap { { "keysym", -5 } }, std::nullopt },
        { "unknown modifier skipped",
            QVariantMap { { "keysym", 0x61 }, { "modifiers", QStringList { "super", "hyper" } } },
            Shortcut { 0x61, Modifier::Super } },
    };
    for (const auto& c : cases) {
        // Written straight to the settings, because setShortcut() takes a Shortcut and could not
        // produce these values.
        defaults.set(KeyboardShortcuts::defaultsKey(QString::fromLatin1(c.name)), c.stored);
        EXPECT_EQ(KeyboardShortcuts::shared().shortcut(QString::fromLatin1(c.name)), c.expected) << c.name;
    }
}

} // namespace
