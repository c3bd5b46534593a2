/*
 * Seeds stores with the starter bots, then compares what is read back with the rows of
 * storage::builtInBots(). Seeding is driven two ways: the direct operations add a set no matter
 * what is there, while the launch task first looks at a stored flag and at the bots already
 * present. The fixture's restart() stands for a new start of the program, so checks made after it
 * see what reached the file and not what was still pending in memory. The flag follows the save: a
 * failed write leaves it unset, so a later start can seed again.
 */
#include "Velmora/Storage/BuiltInBots.h"
#include "Velmora/Storage/SeedDefaultConversations.h"

#include "Platform/Desktop/KeyboardShortcuts.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Velmora/Storage/SettingsKeys.h"
#include "tests/Velmora/Storage/AgentStoreFixture.h"
#include "tests/support/StoreSaves.h"

#include <QTest>

#include <memory>
#include <optional>

using namespace velmora;
using desktop::KeyboardShortcuts;
using desktop::Shortcut;
using foundation::Modifier;
using storage::BuiltInBotSet;
using storage::ConversationViewModel;
using storage::GPTConversation;

namespace {

// Built from the constant in storage, so the tests look at the same setting that the launch task
// writes.
const QString kFlag = QString::fromLatin1(storage::kDefaultConversationsSeededKey);

// Adds to the store fixture a language reset, a direct read of the stored bots and the list order
// to expect after seeding.
class SeedingTest : public test::AgentStoreTest {
protected:
    void TearDown() override
    {
        // The Localizer is shared by the whole process, so languages chosen in one test would
        // otherwise pick the starter set in the next.
        foundation::Localizer::shared().setPreferredLanguagesForTesting({});
        AgentStoreTest::TearDown();
    }

    // Asks the container and not ConversationViewModel, so the count does not depend on whether
    // the shared list has been reloaded.
    std::vector<GPTConversation> storedBots()
    {
        return storage::migrateConversationUUIDs(storage::sharedPersistentContainer());
    }

    // Rows are seeded from first to last and the list shows the newest first, so the expected
    // names are the rows in reverse: rows 1, 2, 3 give 3, 2, 1.
    static QStringList expectedNewestFirst(BuiltInBotSet set)
    {
        QStringList out;
        for (const auto& bot : storage::builtInBots(set))
            out.prepend(bot.name);
        return out;
    }
};

} // namespace

TEST_F(SeedingTest, SeedsEveryRowWithItsOptionsAndStoresTheHotKeysUnderTheBareUuid)
{
    for (const BuiltInBotSet set : { BuiltInBotSet::English, BuiltInBotSet::Chinese }) {
        test::TempHome home;
        // Has to come after the new TempHome, so that the shared objects start again in this
        // pass's empty home and the second set is not added to the first.
        restart();
        if (set == BuiltInBotSet::Chinese)
            storage::seedDefaultBotsChinese();
        else
            storage::seedDefaultBotsEnglish();
        restart(); // read back what reached the file

        const auto rows = storage::builtInBots(set);
        const auto bots = ConversationViewModel::shared().conversations();
        // Stops here on a wrong count, because the loop below indexes both lists on the assumption
        // of 19 entries.
        ASSERT_EQ(bots.size(), 19u);
        auto& shortcuts = KeyboardShortcuts::shared();
        for (int n = 1; n <= 19; ++n) {
            const storage::BuiltInBot& row = rows.at(n - 1);
            // Row 1 is at index 18 and row 19 at index 0.
            const GPTConversation& bot = bots.at(static_cast<size_t>(19 - n)); // newest first
            EXPECT_EQ(bot.name_(), row.name) << "row " << n;
            EXPECT_EQ(bot.prompt_(), row.prompt) << "row " << n;
            EXPECT_EQ(bot.desc_(), row.desc) << "row " << n;
            EXPECT_EQ(bot.icon_(), row.icon) << "row " << n;
            // Stays empty even for rows with a hot key: the chord is kept in KeyboardShortcuts
            // under the bot's uuid, which is checked further down.
            EXPECT_EQ(bot.shortcut_(), QString()) << "row " << n;
            EXPECT_EQ(bot.modelSource_(), QStringLiteral("default")) << "row " << n;
            EXPECT_EQ(bot.modelInstanceId_(), QString()) << "row " << n;
            EXPECT_EQ(bot.modelId_(), QString()) << "row " << n;
            EXPECT_FALSE(bot.autoAddSelectedText_()) << "row " << n;
            EXPECT_EQ(bot.withContext_(), row.withContext) << "row " << n;
            EXPECT_EQ(bot.typingInPlace_(), row.typingInPlace) << "row " << n;
            EXPECT_TRUE(bot.own_().empty()) << "row " << n;
            EXPECT_TRUE(storage::fetchSessions(bot, storage::sharedPersistentContainer()).empty())
                << "row " << n;
            // The uuid is dereferenced next to form the shortcut's name, so a bot without one must
            // end the test here.
            ASSERT_TRUE(bot.uuid_().has_value());

            const QString bare = store::uuidText(*bot.uuid_());
            const auto stored = shortcuts.shortcut(bare);
            if (row.hotKey) {
                ASSERT_TRUE(stored.has_value()) << "row " << n;
                EXPECT_EQ(*stored, (Shortcut { row.hotKey->keysym(), row.hotKey->modifiers() }))
                    << "row " << n;
            } else {
                EXPECT_FALSE(stored.has_value()) << "row " << n;
            }
            // The suffixed names are entries of their own. A chord stored under one of them would
            // not be found by the lookup of the bare uuid above.
            EXPECT_FALSE(shortcuts.shortcut(bare + ".edit").has_value()) << "row " << n;
            EXPECT_FALSE(shortcuts.shortcut(bare + ".chat").has_value()) << "row " << n;
        }
        // Two chords checked by hand against the mapping: Option-V and Option-Command-M.
        EXPECT_EQ(*shortcuts.shortcut(store::uuidText(*bots.at(19 - 14).uuid_())),
            (Shortcut { 0x76, Modifier::Control | Modifier::Alt }));
        // Row 6 is at index 13. 0x6d is the keysym of lower-case m, and compared with Option-V the
        // added Command shows up as an added Shift.
        EXPECT_EQ(*shortcuts.shortcut(store::uuidText(*bots.at(19 - 6).uuid_())),
            (Shortcut { 0x6d, Modifier::Control | Modifier::Alt | Modifier::Shift }));
        // Runs while this pass's TempHome still exists, since that is destroyed at the closing
        // brace.
        restart();
    }
}

TEST_F(SeedingTest, ListShowsTheLastRowFirstEvenWhenTheClockStandsStill)
{
    // One instant is handed out for all 19 rows, so the readings of the clock alone cannot tell
    // which bot is newer.
    const store::Timestamp frozen = store::Timestamp::now();
    storage::seedDefaultBots(BuiltInBotSet::English, [frozen] { return frozen; });
    const QStringList expected = expectedNewestFirst(BuiltInBotSet::English);
    // Checked twice: first on the list as seeding left it, then after a restart on the order read
    // from the file.
    EXPECT_EQ(names(ConversationViewModel::shared().conversations()), expected);
    restart();
    EXPECT_EQ(names(ConversationViewModel::shared().conversations()), expected);

    // With a saved order that names none of them, the stable sort keeps that order too.
    storage::Defaults::conversationOrder().set({ QUuid::createUuid().toString() });
    // The shared list is already loaded at this point, so the new saved order has to be applied by
    // loading again.
    ConversationViewModel::shared().loadCommands();
    EXPECT_EQ(names(ConversationViewModel::shared().conversations()), expected);
}

TEST_F(SeedingTest, SeedingOperationsDoNotGuardAgainstExistingBots)
{
    storage::seedDefaultBotsEnglish();
    storage::seedDefaultBotsEnglish();
    // Two runs of 19 rows. Keeping a second set out is left to the launch task, which checks
    // before it seeds.
    EXPECT_EQ(storedBots().size(), 38u);
}

TEST_F(SeedingTest, AFailedSaveKeepsTheBotsForTheNextSave)
{
    // Armed before seeding, since it makes just the next commit fail; the save further down goes
    // through.
    viewContext().failNextCommitForTesting(QStringLiteral("disk full"));
    // Shared with the callback, which runs after the seeding call has returned. The optional stays
    // empty until then, which tells "not called yet" from a result.
    const auto heard = std::make_shared<std::optional<store::SaveResult>>();
    // The returned value says only that a result will follow. The failure itself arrives through
    // the callback.
    EXPECT_TRUE(storage::seedDefaultBots(
        BuiltInBotSet::English, &store::Timestamp::now, [heard](const store::SaveResult& later) {
            *heard = later;
        }).isFollowing());
    // Keeps the event loop running while it waits, for at most 30 seconds. The assertion also
    // protects the dereference on the next line.
    ASSERT_TRUE(QTest::qWaitFor([&heard] { return heard->has_value(); }, 30000));
    EXPECT_TRUE((*heard)->isFailed());
    // Nothing is seeded again here: the bots of the failed commit are still pending in the
    // context, and this save writes them.
    EXPECT_TRUE(test::saveAndWait(viewContext()).isWritten());
    restart();
    EXPECT_EQ(storedBots().size(), 19u);
}

TEST_F(SeedingTest, LaunchTaskWhoseSaveFailedLeavesTheFlagUnsetAndSeedsAtTheNextStart)
{
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ "en" });
    viewContext().failNextCommitForTesting(QStringLiteral("read-only store"));
    storage::seedDefaultConversationsTask();
    // Seeding has been asked for but not written. A flag set now would keep the starter bots out
    // for good.
    EXPECT_FALSE(foundation::UserDefaults::standard().hasStoredValue(kFlag));

    restart(); // the pending bots are gone with the process
    EXPECT_FALSE(foundation::UserDefaults::standard().hasStoredValue(kFlag)) << "set for a set not written";
    ASSERT_TRUE(storedBots().empty());
    storage::seedDefaultConversationsTask();
    EXPECT_EQ(storedBots().size(), 19u);
    // The bots can be counted at once, but the flag is set after the write, so it is read only
    // once the saves are done.
    EXPECT_TRUE(test::waitForSaves(viewContext()));
    EXPECT_TRUE(foundation::UserDefaults::standard().boolean(kFlag));
}

TEST_F(SeedingTest, LaunchTaskSeedsOnlyAnEmptyStoreOnce)
{
    // In storedFlag and flagAfter an empty optional means that no value is stored at all, which is
    // not the same as a stored false. An empty seededSet means that the task must add nothing.
    struct Case {
        const char* what;
        std::optional<bool> storedFlag;
        int existingBots;
        QStringList languages;
        int expectedBots;
        std::optional<BuiltInBotSet> seededSet;
        std::optional<bool> flagAfter;
    };
    const Case cases[] = {
        { "first start, English", std::nullopt, 0, { "en-GB" }, 19, BuiltInBotSet::English, true },
        { "first start, simplified Chinese", std::nullopt, 0, { "zh-CN" }, 19, BuiltInBotSet::Chinese, true },
        { "first start, traditional Chinese", std::nullopt, 0, { "zh_TW" }, 19, BuiltInBotSet::Chinese,
            true },
        { "first start, Japanese", std::nullopt, 0, { "ja-JP", "fr" }, 19, BuiltInBotSet::English, true },
        { "Chinese after an unshipped language", std::nullopt, 0, { "ja", "zh-Hant-TW" }, 19,
            BuiltInBotSet::Chinese, true },
        { "flag stored false", false, 0, { "en" }, 19, BuiltInBotSet::English, true },
        { "bots but no flag", std::nullopt, 2, { "en" }, 2, std::nullopt, std::nullopt },
        { "flag and an empty store", true, 0, { "en" }, 0, std::nullopt, true },
    };
    for (const Case& c : cases) {
        test::TempHome home;
        restart();
        // Cleared after the restart, so the single registration expected below is the one made by
        // the launch task and not one left from an earlier case.
        registrar->fullRegistrations = 0;
        foundation::Localizer::shared().setPreferredLanguagesForTesting(c.languages);
        // Without a value in the case the key stays absent, as on a first start.
        if (c.storedFlag)
            foundation::UserDefaults::standard().set(kFlag, *c.storedFlag);
        for (int i = 0; i < c.existingBots; ++i)
            addBot(QStringLiteral("mine"), store::Timestamp::now());

        storage::seedDefaultConversationsTask();

        EXPECT_EQ(storedBots().size(), static_cast<size_t>(c.expectedBots)) << c.what;
        // The flag is set once the set is written.
        EXPECT_TRUE(test::waitForSaves(viewContext())) << c.what;
        auto& defaults = foundation::UserDefaults::standard();
        EXPECT_EQ(defaults.hasStoredValue(kFlag), c.flagAfter.has_value()) << c.what;
        if (c.flagAfter)
            EXPECT_EQ(defaults.boolean(kFlag), *c.flagAfter) << c.what;
        if (c.seededSet) {
            // Reloaded before the hot keys were registered again.
            EXPECT_EQ(registrar->fullRegistrations, 1) << c.what;
            EXPECT_EQ(registrar->listedAtRegistration, 19u) << c.what;
            EXPECT_EQ(
                names(ConversationViewModel::shared().conversations()), expectedNewestFirst(*c.seededSet))
                << c.what;
        } else {
            // When nothing is seeded, the hot keys are not registered again either.
            EXPECT_EQ(registrar->fullRegistrations, 0) << c.what;
        }

        // A second start adds nothing.
        restart();
        // What stops the second run differs by case: after a seeding it is the flag, while with
        // two bots and no flag it is the bots themselves, as the flag is still unset.
        storage::seedDefaultConversationsTask();
        EXPECT_EQ(storedBots().size(), static_cast<size_t>(c.expectedBots)) << c.what;
        restart();
    }
}

TEST_F(SeedingTest, DeletedStarterBotsDoNotComeBack)
{
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ "en" });
    storage::seedDefaultConversationsTask();
    // The loop runs over the vector returned by this one call, so deleting bots does not disturb
    // it.
    for (const auto& bot : storedBots())
        storage::deleteConversation(bot);
    restart();
    // The store is as empty as on a first start, and the flag from the first run is what keeps the
    // 19 bots from returning.
    storage::seedDefaultConversationsTask();
    EXPECT_TRUE(storedBots().empty());
}
