/*
 * Checks how stored shortcuts become grabbed chords and what a press then sets off. A test adds
 * bots, writes shortcuts into the shared store and lets the manager register them; GlobalShortcuts
 * grabs the chords on the fake, and a press ends in recorded notifications or window openings. The
 * order matters: the conversation list is reloaded after a bot is added or deleted and before a
 * full registration. The stores are shared by the process, so they are reset around each test.
 */
#include "Velmora/QuickCommand/HotKeyManager.h"

#include "Platform/Desktop/GlobalShortcuts.h"
#include "Platform/Desktop/KeyboardShortcuts.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Velmora/QuickCommand/TypingInPlace.h"
#include "Velmora/Storage/ConversationViewModel.h"
#include "Velmora/Storage/HotKeyName.h"
#include "tests/Velmora/QuickCommand/DesktopFixture.h"
#include "tests/support/AwaitTask.h"

using namespace std::chrono_literals;
using namespace velmora;
using desktop::KeyboardShortcuts;
using desktop::KeyChord;
using desktop::Shortcut;
using foundation::Modifier;
using quickcommand::HotKeyManager;
using storage::GPTConversation;

namespace {

// The same key appears in two forms: a Shortcut holds a character code and is what the store
// keeps, while a KeyChord holds a Qt key and is what the fake grabber is pressed with.
const Shortcut kCtrlAltC { 'c', Modifier::Control | Modifier::Alt };
const KeyChord kCtrlAltCChord { Qt::Key_C, Modifier::Control | Modifier::Alt };
const Shortcut kCtrlAltD { 'd', Modifier::Control | Modifier::Alt };
const KeyChord kCtrlAltDChord { Qt::Key_D, Modifier::Control | Modifier::Alt };

// A store of bots in the temporary home, the fake desktop, and a hot-key manager over the shared
// shortcut store and a facility on the fake grabber.
class HotKeyManagerTest : public test::DesktopFixture {
protected:
    // The base goes first because the shortcut facility below is built on its fake. Resetting the
    // shared view model and persistence keeps bots of an earlier test out of this one.
    void SetUp() override
    {
        DesktopFixture::SetUp();
        storage::ConversationViewModel::resetSharedForTesting();
        storage::resetSharedPersistenceForTesting();
        shortcuts = std::make_unique<desktop::GlobalShortcuts>(store(), fake->fakeHotKeys());
        manager = std::make_unique<HotKeyManager>(*shortcuts, store());
        // Eight characters from offset 5 are the word "selected", which gives a capture something
        // to hand over.
        target().setText(QStringLiteral("some selected words"), 5, 8);
    }
    // Takes things down in reverse: the manager refers to the facility, and the facility to the
    // fake's hot keys, which go away with the base's TearDown.
    void TearDown() override
    {
        manager.reset();
        shortcuts.reset();
        storage::ConversationViewModel::resetSharedForTesting();
        storage::resetSharedPersistenceForTesting();
        DesktopFixture::TearDown();
    }

    static KeyboardShortcuts& store() { return KeyboardShortcuts::shared(); }

    // Inserts and saves a bot, then reloads the shared list so that a later full registration can
    // find it. The fresh UUID matters because the bot's shortcut names are built from it.
    GPTConversation addBot(bool typingInPlace)
    {
        auto bot = GPTConversation::insert(storage::sharedPersistentContainer().viewContext());
        bot.setName_(QStringLiteral("bot"));
        bot.setUuid_(QUuid::createUuid());
        bot.setTimestamp_(store::Timestamp::now());
        bot.setTypingInPlace_(typingInPlace);
        EXPECT_TRUE(bot.save());
        storage::ConversationViewModel::shared().loadCommands();
        return bot;
    }

    // The bare UUID text is the legacy shortcut name; the per-mode names add ".edit" or ".chat" to
    // it.
    static QString legacy(const GPTConversation& bot) { return store::uuidText(bot.uuid()); }

    // Presses the chord and lets the capture, hand-off or typing run out on the virtual clock.
    bool press(const KeyChord& chord)
    {
        // The result tells whether the grabber accepted the chord; it is true even when no action
        // is attached. The clock moves on both sides of the event loop turn, so timers started by
        // what the loop delivers also run, and one press costs two virtual seconds.
        const bool fired = fake->fakeHotKeys().press(chord);
        clock().advance(1s);
        QCoreApplication::processEvents();
        clock().advance(1s);
        return fired;
    }

    std::unique_ptr<desktop::GlobalShortcuts> shortcuts;
    std::unique_ptr<HotKeyManager> manager;
};

// A shortcut under the bare name is moved by a full registration to the name of the mode the bot
// uses: ".edit" for typing in place, ".chat" otherwise. The press afterwards proves that the moved
// shortcut also acts in that mode and carries the bot's id.
TEST_F(HotKeyManagerTest, ALegacyShortcutMovesToTheModeTheBotUses)
{
    struct Case {
        bool typingInPlace;
        const char* expectedName;
        const char* expectedNotification;
    };
    const Case cases[]
        = { { true, ".edit", "TypingInPlaceMirrorStart" }, { false, ".chat", "QuickChatSelectedText" } };
    for (const auto& c : cases) {
        const GPTConversation bot = addBot(c.typingInPlace);
        store().setShortcut(legacy(bot), kCtrlAltC);
        manager->registerAllHotKeys();

        EXPECT_EQ(store().shortcut(legacy(bot) + QLatin1String(c.expectedName)), kCtrlAltC) << c.expectedName;
        EXPECT_FALSE(store().shortcut(legacy(bot)).has_value()) << "the bare name is emptied";
        EXPECT_FALSE(
            foundation::UserDefaults::standard().hasStoredValue(KeyboardShortcuts::defaultsKey(legacy(bot))));

        // Without this, the front entry in the second case would still be the notification of the
        // first bot.
        posted.clear();
        EXPECT_TRUE(press(kCtrlAltCChord));
        ASSERT_FALSE(postedNames().isEmpty()) << c.expectedName;
        EXPECT_EQ(posted.front().first, QLatin1String(c.expectedNotification));
        EXPECT_EQ(posted.front().second.value("convId").toString(), legacy(bot));

        // Typing in place holds the clipboard until it has the account's token from the keyring
        // worker and has ended; the next case's capture would be dropped before that.
        ASSERT_TRUE(test::runLoopUntil([this] {
            // Waiting on the real event loop does not move the virtual clock, so each poll
            // advances it by 100 ms to let the typing timers run as well.
            clock().advance(100ms);
            return !quickcommand::TypingInPlace::shared().usesClipboard();
        })) << c.expectedName;

        // The next case uses the same chord for another bot.
        store().reset(legacy(bot) + QLatin1String(c.expectedName));
        // The deleted bot also has to leave the shared list, or the next full registration would
        // still work from it.
        EXPECT_TRUE(bot.deleteBot());
        storage::ConversationViewModel::shared().loadCommands();
    }
}

// Any mode shortcut the bot already has wins over the legacy one. This bot types in place, so
// Ctrl+Alt+C would have moved to its edit name, but the chat shortcut Ctrl+Alt+D is enough to have
// it discarded: edit stays empty and chat is unchanged.
TEST_F(HotKeyManagerTest, ALegacyShortcutIsDroppedWhenTheBotAlreadyHasOne)
{
    const GPTConversation bot = addBot(true);
    store().setShortcut(legacy(bot), kCtrlAltC);
    store().setShortcut(storage::HotKeyName::chatMode(bot), kCtrlAltD);
    manager->registerAllHotKeys();
    EXPECT_FALSE(store().shortcut(legacy(bot)).has_value());
    EXPECT_FALSE(store().shortcut(storage::HotKeyName::editMode(bot)).has_value());
    EXPECT_EQ(store().shortcut(storage::HotKeyName::chatMode(bot)), kCtrlAltD);
}

TEST_F(HotKeyManagerTest, TheApplicationDefaultsAreStoredOnFirstUseOnlyWhenNothingWasEverSet)
{
    // The user once turned "menuBar" off; "quickAsk" was never touched.
    store().registerDefault(HotKeyManager::kMenuBar, kCtrlAltD);
    // Setting no shortcut leaves a recorded choice of "none", whereas the removal on the next line
    // erases the entry as if it had never existed. Registration must tell these two apart.
    store().setShortcut(HotKeyManager::kMenuBar, std::nullopt);
    foundation::UserDefaults::standard().remove(KeyboardShortcuts::defaultsKey(HotKeyManager::kQuickAsk));

    manager->registerAllHotKeys();
    auto& defaults = foundation::UserDefaults::standard();
    EXPECT_TRUE(defaults.hasStoredValue(KeyboardShortcuts::defaultsKey(HotKeyManager::kQuickAsk)));
    const auto quickAsk = store().shortcut(HotKeyManager::kQuickAsk);
    ASSERT_TRUE(quickAsk.has_value());
    EXPECT_EQ(quickAsk->keysym, 0x20u) << "Ctrl+Alt+Space";
    EXPECT_FALSE(store().shortcut(HotKeyManager::kMenuBar).has_value()) << "the user's choice stands";

    // Changing it later is not undone by the next registration.
    store().setShortcut(HotKeyManager::kQuickAsk, kCtrlAltC);
    manager->registerAllHotKeys();
    EXPECT_EQ(store().shortcut(HotKeyManager::kQuickAsk), kCtrlAltC);
}

// The quick-ask chord is a wake-up key only under the "custom" option. With the option absent or
// set to "option" the press is still accepted but opens nothing.
TEST_F(HotKeyManagerTest, QuickAskWakesTheMainWindowOnlyWhenTheDoubleTapIsCustom)
{
    manager->registerAllHotKeys();
    // Registration has to come first: it stores the default shortcut that is dereferenced here. It
    // is not repeated in the loop, so the changed option must take effect at the press itself.
    const KeyChord chord = desktop::chordForShortcut(*store().shortcut(HotKeyManager::kQuickAsk));
    struct Case {
        std::optional<QString> option;
        int expectedOpens;
    };
    const Case cases[]
        = { { std::nullopt, 0 }, { QStringLiteral("option"), 0 }, { QStringLiteral("custom"), 1 } };
    for (const auto& c : cases) {
        auto& defaults = foundation::UserDefaults::standard();
        if (c.option)
            defaults.set(QStringLiteral("appShortcutOption"), *c.option);
        else
            defaults.remove(QStringLiteral("appShortcutOption"));
        // Counts start afresh so that each expected value stands for one press.
        windowOpens = 0;
        EXPECT_TRUE(press(chord));
        EXPECT_EQ(windowOpens, c.expectedOpens)
            << c.option.value_or(QStringLiteral("<absent>")).toStdString();
    }
}

// Registering a bot replaces its action instead of adding one. After one full and three single
// registrations the count is still 1; with stacked actions, one press would start several
// captures.
TEST_F(HotKeyManagerTest, RegisteringABotAgainKeepsOneActionPerName)
{
    const GPTConversation bot = addBot(false);
    store().setShortcut(storage::HotKeyName::chatMode(bot), kCtrlAltC);
    manager->registerAllHotKeys();
    for (int i = 0; i < 3; ++i)
        manager->registerHotKeys(bot);
    EXPECT_EQ(shortcuts->actionCount(storage::HotKeyName::chatMode(bot)), 1);

    EXPECT_TRUE(press(kCtrlAltCChord));
    EXPECT_EQ(postedNames(), QStringList { QStringLiteral("QuickChatSelectedText") })
        << "one capture, one hand-off";
    EXPECT_EQ(windowOpens, 1);
}

// Storing a shortcut and attaching its action are separate steps. The new chord is grabbed as soon
// as it is stored, so the first press is accepted yet posts nothing; only registering the bot
// gives the chord something to do.
TEST_F(HotKeyManagerTest, AKeyRecordedLaterIsHeldAtOnceAndActsAfterTheBotsRegistration)
{
    const GPTConversation bot = addBot(false);
    manager->registerAllHotKeys();
    store().setShortcut(storage::HotKeyName::chatMode(bot), kCtrlAltC);
    EXPECT_TRUE(fake->fakeHotKeys().grabbedChords().contains(kCtrlAltCChord));
    EXPECT_TRUE(press(kCtrlAltCChord));
    EXPECT_TRUE(postedNames().isEmpty());

    manager->registerHotKeys(bot);
    EXPECT_TRUE(press(kCtrlAltCChord));
    EXPECT_EQ(postedNames(), QStringList { QStringLiteral("QuickChatSelectedText") });
}

// Pausing suspends the grabs without losing them: after recording ends, the same chord works again
// with no new registration.
TEST_F(HotKeyManagerTest, AShortcutRecorderPausesEveryGrab)
{
    const GPTConversation bot = addBot(false);
    store().setShortcut(storage::HotKeyName::chatMode(bot), kCtrlAltC);
    manager->registerAllHotKeys();

    store().beginRecording();
    EXPECT_TRUE(fake->fakeHotKeys().isPaused());
    EXPECT_FALSE(press(kCtrlAltCChord)) << "the recorder gets the keys";
    store().endRecording();
    EXPECT_FALSE(fake->fakeHotKeys().isPaused());
    EXPECT_TRUE(press(kCtrlAltCChord));
    EXPECT_EQ(postedNames(), QStringList { QStringLiteral("QuickChatSelectedText") });
}

TEST_F(HotKeyManagerTest, AChordHeldByAnotherProgramIsReported)
{
    const GPTConversation bot = addBot(true);
    fake->fakeHotKeys().setTakenByOtherProgram(kCtrlAltCChord);
    // Capture starts before the shortcut is stored, since storing it already tries to grab the
    // chord, and ends after registration, so a report from either step is caught.
    testing::internal::CaptureStdout();
    store().setShortcut(storage::HotKeyName::editMode(bot), kCtrlAltC);
    manager->registerAllHotKeys();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("is held by another program"), std::string::npos) << out;
    EXPECT_FALSE(fake->fakeHotKeys().grabbedChords().contains(kCtrlAltCChord));
}

// Two bots on one chord: both are registered and a press runs the actions of both, but the first
// capture leaves the second none (it is dropped while the first runs), so one bot's key silently
// does nothing. That is why a recorder refuses a chord another name holds, naming the holder.
TEST_F(HotKeyManagerTest, TwoBotsOnOneChordBothActSoTheHolderIsNamed)
{
    // The holder texts compared below are localized, so the language is fixed to English first.
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    GPTConversation writer = addBot(false);
    writer.setName_(QStringLiteral("Writer"));
    ASSERT_TRUE(writer.save());
    const GPTConversation chef = addBot(false);
    store().setShortcut(storage::HotKeyName::chatMode(writer), kCtrlAltC);
    store().setShortcut(storage::HotKeyName::chatMode(chef), kCtrlAltC);
    manager->registerAllHotKeys();
    EXPECT_EQ(shortcuts->actionCount(storage::HotKeyName::chatMode(writer)), 1);
    EXPECT_EQ(shortcuts->actionCount(storage::HotKeyName::chatMode(chef)), 1);
    EXPECT_TRUE(press(kCtrlAltCChord));
    EXPECT_EQ(postedNames(), QStringList { QStringLiteral("QuickChatSelectedText") })
        << "two bots pressed, one hand-off";

    const auto& bots = storage::ConversationViewModel::shared().conversations();
    // The recorder's own bot is excepted, so its present chord does not count as a conflict with
    // itself. Both bots hold Ctrl+Alt+C here; leaving out the chef's two names makes the writer
    // the holder.
    const QStringList chefNames { storage::HotKeyName::editMode(chef), storage::HotKeyName::chatMode(chef) };
    // No test line sets this shortcut; it is the default stored by the full registration above.
    const Shortcut quickAsk = *store().shortcut(HotKeyManager::kQuickAsk);
    struct Case {
        const char* what;
        Shortcut shortcut;
        QStringList except;
        std::optional<QString> holder;
    };
    const Case cases[] = {
        { "another bot's chord", kCtrlAltC, chefNames, QStringLiteral("the bot “Writer”") },
        { "the same key stored by its capital letter", Shortcut { 'C', Modifier::Control | Modifier::Alt },
            chefNames, QStringLiteral("the bot “Writer”") },
        { "a free chord", kCtrlAltD, chefNames, std::nullopt },
        { "the application's wake-up key", quickAsk, chefNames,
            QStringLiteral("Velmora's wake-up shortcut") },
    };
    for (const Case& c : cases)
        EXPECT_EQ(storage::hotKeyHolder(store(), bots, c.shortcut, c.except), c.holder) << c.what;
    // The localizer is shared by the process, so the override is cleared for later tests.
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

// A full registration also cleans up: a bot missing from the reloaded list loses its action and
// its grab, even though the test never clears the stored shortcut. The count goes from 1 to 0 and
// the press is refused.
TEST_F(HotKeyManagerTest, AFullRegistrationDropsTheActionsOfDeletedBots)
{
    const GPTConversation bot = addBot(false);
    const QString chat = storage::HotKeyName::chatMode(bot);
    store().setShortcut(chat, kCtrlAltC);
    manager->registerAllHotKeys();
    EXPECT_EQ(shortcuts->actionCount(chat), 1);
    EXPECT_TRUE(bot.deleteBot());
    storage::ConversationViewModel::shared().loadCommands();
    manager->registerAllHotKeys();
    EXPECT_EQ(shortcuts->actionCount(chat), 0);
    EXPECT_FALSE(press(kCtrlAltCChord));
}

} // namespace
