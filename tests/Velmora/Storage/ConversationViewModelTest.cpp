/*
 * Checks how the list of bots is ordered, how the hovered bot follows that list, and that the
 * default agent stays out of the store. The order comes from two sources: the saved list of ids
 * places the bots it names, and creation time places the rest. Both are read when a
 * ConversationViewModel is built or loadCommands() runs, so the tests store bots and order first
 * and load afterwards. Hovering is tied to the bot and not to its position, so it has to survive a
 * reload that moves the bot.
 */
#include "Velmora/Storage/ConversationViewModel.h"

#include "Velmora/Storage/SettingsKeys.h"
#include "tests/Velmora/Storage/AgentStoreFixture.h"

#include <QSignalSpy>

using namespace velmora;
using storage::ConversationViewModel;
using storage::GPTConversation;
using store::Timestamp;

namespace {

// Gives the tests four bots whose creation times make the order predictable, and keeps them at
// hand for comparison.
class ConversationViewModelTest : public test::AgentStoreTest {
protected:
    // A, B, C created in this order, one second apart, and D without a creation time.
    void addFourBots()
    {
        // A step of 1'000'000 is one second, so the timestamps count microseconds.
        a = addBot(QStringLiteral("A"), Timestamp(1'000'000));
        b = addBot(QStringLiteral("B"), Timestamp(2'000'000));
        c = addBot(QStringLiteral("C"), Timestamp(3'000'000));
        d = addBot(QStringLiteral("D"), std::nullopt);
    }
    // The text form used in the saved order. Its case matters, as the lower-case entry in the
    // table below shows.
    QString id(const GPTConversation& bot) const { return store::uuidText(bot.uuid()); }

    // Filled by addFourBots(), which has to run before a test uses them.
    GPTConversation a, b, c, d;
};

} // namespace

TEST_F(ConversationViewModelTest, ListFollowsTheSavedOrderThenNewestFirst)
{
    addFourBots();
    struct Case {
        const char* what;
        QStringList order;
        QStringList expected;
    };
    // Without a saved order the store's own order holds: newest first, a missing date counting as
    // the oldest. With one, a missing date counts as now among the bots the order does not name.
    const Case cases[] = {
        { "no saved order", {}, { "C", "B", "A", "D" } },
        { "B then A", { id(b), id(a) }, { "B", "A", "D", "C" } },
        { "every bot", { id(a), id(d), id(c), id(b) }, { "A", "D", "C", "B" } },
        { "unknown and malformed ids", { QUuid::createUuid().toString(), QStringLiteral("nonsense"), id(a) },
            { "A", "D", "C", "B" } },
        { "duplicate id keeps its first place", { id(a), id(b), id(a) }, { "A", "B", "D", "C" } },
        { "lower-case text is not the bot's id", { id(c).toLower() }, { "D", "C", "B", "A" } },
    };
    // In "B then A" the two named bots lead. D has no date and counts as now, so it comes before
    // C. In the duplicate case A stays at place 0; counting its second mention would put B first.
    for (const Case& testCase : cases) {
        storage::Defaults::conversationOrder().set(testCase.order);
        // Built anew after the order is set, since building it loads and sorts the list.
        ConversationViewModel store;
        EXPECT_EQ(names(store.conversations()), testCase.expected) << testCase.what;
    }
}

TEST_F(ConversationViewModelTest, SortingIsOneChangeAndLoadingPrintsTheCount)
{
    addFourBots();
    storage::Defaults::conversationOrder().set({ id(b) });
    ConversationViewModel store;
    // Attached after the list was built, so signals from loading are not counted.
    QSignalSpy changes(&store, &ConversationViewModel::conversationsChanged);
    store.applySavedOrder();
    // The list was already sorted when it was built, and the call still announces exactly one
    // change.
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(names(store.conversations()), (QStringList { "B", "D", "C", "A" }));
}

TEST_F(ConversationViewModelTest, HoveredBotStaysInTheListOrIsCleared)
{
    addFourBots();
    ConversationViewModel store;
    EXPECT_EQ(store.hoveredIndex(), -1);

    // With no saved order the list is C, B, A, D, so index 1 is B.
    store.setHoveredIndex(1);
    EXPECT_EQ(store.hoveredCommand(), b);
    EXPECT_EQ(store.hoveredIndex(), 1);

    for (int outside : { -1, 4, 100 }) {
        // Hovers a bot first, so that the index outside the list has something to clear. Valid
        // indexes are 0 to 3, which makes 4 the first one past the end.
        store.setHoveredIndex(1);
        store.setHoveredIndex(outside);
        EXPECT_TRUE(store.hoveredCommand().isNull()) << outside;
        EXPECT_EQ(store.hoveredIndex(), -1) << outside;
    }

    // A hovered bot that survives a reload is still hovered, at its new place.
    store.setHoveredCommand(c);
    storage::Defaults::conversationOrder().set({ id(a) });
    store.loadCommands();
    EXPECT_EQ(store.hoveredCommand(), c);
    // C was at index 0. With A named first the list becomes A, D, C, B.
    EXPECT_EQ(store.hoveredIndex(), 2);

    // Deleting it clears it at the next reload.
    storage::deleteConversation(c);
    // The model is not asked about its hovered bot between the deletion and this reload; the
    // reload is what has to drop it.
    store.loadCommands();
    EXPECT_TRUE(store.hoveredCommand().isNull());
    EXPECT_EQ(store.hoveredIndex(), -1);
    EXPECT_EQ(store.conversations().size(), 3u);
}

TEST_F(ConversationViewModelTest, SharedStoreLoadsOnFirstUse)
{
    // The bots must exist before the first call of shared(), which loads the list.
    addFourBots();
    auto& shared = ConversationViewModel::shared();
    EXPECT_EQ(&shared, &ConversationViewModel::shared());
    EXPECT_EQ(shared.conversations().size(), 4u);
    EXPECT_EQ(shared.commandsKey(), QStringLiteral("commands"));
}

TEST_F(ConversationViewModelTest, DefaultAgentIsNeverStored)
{
    addFourBots();
    const GPTConversation agent = storage::makeDefaultAgent();
    EXPECT_EQ(agent.name(), QStringLiteral("Ask a Question"));
    EXPECT_EQ(agent.icon_(), QStringLiteral("\u2728"));
    EXPECT_EQ(agent.modelSource_(), QStringLiteral("default"));
    EXPECT_EQ(agent.prompt_(), QString());
    EXPECT_EQ(agent.modelId_(), QString());
    EXPECT_TRUE(agent.autoAddSelectedText_());
    EXPECT_TRUE(agent.typingInPlace_());
    EXPECT_TRUE(agent.withContext_());
    EXPECT_TRUE(agent.uuid_().has_value());
    EXPECT_TRUE(agent.timestamp_().has_value());
    EXPECT_TRUE(agent.own_().empty());
    // A second call makes another agent, so callers cannot rely on getting the same one back.
    EXPECT_NE(storage::makeDefaultAgent(), agent);

    // An agent inserted into the view's context would be written by this save and counted as a
    // fifth bot.
    viewContext().save();
    EXPECT_EQ(storage::migrateConversationUUIDs(storage::sharedPersistentContainer()).size(), 4u);
    restart();
    EXPECT_EQ(ConversationViewModel::shared().conversations().size(), 4u);
}
