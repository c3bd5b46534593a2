/*
 * Exercises the bot list of the sidebar: creating, deleting, reordering and selecting bots, and
 * how a save or a failed read reaches the list. Bots stand newest first, so the tests place them
 * by giving them a time in the past. ConversationViewModel::shared() is a second list over the
 * same bots, and several tests check that it follows. Changes that arrive through the event loop
 * are waited for, up to kWaitMs, before they are checked.
 */
#include "Velmora/MainWindow/BotStore.h"
#include "Velmora/MainWindow/BotListModel.h"

#include "Platform/Desktop/KeyboardShortcuts.h"
#include "Platform/Foundation/Localizer.h"
#include "Velmora/Storage/HotKeyName.h"
#include "tests/Velmora/Storage/AgentStoreFixture.h"

#include <QCoreApplication>
#include <QListView>
#include <QSignalSpy>
#include <QTest>

#include <functional>

using namespace velmora;
using mainwindow::BotListModel;
using mainwindow::BotStore;

namespace {

class BotStoreTest : public test::AgentStoreTest {
protected:
    // Generous: a sanitized build on a busy machine can stall for seconds.
    static constexpr int kWaitMs = 20000;
    // A larger value sorts further down: a bot of minutesAgo(1) stands above one of minutesAgo(2).
    // The clock is read in UTC, so a change to summer time cannot reorder the bots.
    static store::Timestamp minutesAgo(int minutes)
    {
        return store::Timestamp::fromDateTime(QDateTime::currentDateTimeUtc().addSecs(-60 * minutes));
    }
};

} // namespace

TEST_F(BotStoreTest, WithoutBotsNothingIsSelectedAndANewBlankBotBecomesTheSelection)
{
    BotStore store;
    EXPECT_TRUE(store.bots().empty());
    EXPECT_TRUE(store.selectedID().isNull());
    EXPECT_TRUE(store.selectedBot().isNull());

    store.createBot();
    ASSERT_EQ(store.bots().size(), 1u);
    const auto bot = store.selectedBot();
    ASSERT_FALSE(bot.isNull());
    EXPECT_EQ(bot.name(), foundation::L(QStringLiteral("new_bot")));
    // The "?" tells a missing prompt from an empty one: without a stored value the comparison
    // would see "?" and fail, so a new bot must hold an empty prompt.
    EXPECT_EQ(bot.prompt_().value_or(QStringLiteral("?")), QString());
    EXPECT_TRUE(bot.withContext_());
    EXPECT_EQ(bot.modelSource_(), QStringLiteral("default"));
    EXPECT_TRUE(test::waitForSaves(viewContext()));
    // The hot-key layer and the quick command panel see it too.
    EXPECT_EQ(names(storage::ConversationViewModel::shared().conversations()), QStringList { bot.name() });

    store.createBot(QStringLiteral("Translator"), QStringLiteral("Translate."));
    EXPECT_EQ(store.selectedBot().name(), QStringLiteral("Translator"));
    EXPECT_EQ(store.selectedBot().prompt_(), QStringLiteral("Translate."));
    // The newest bot heads the list, ahead of the blank one made just before it.
    EXPECT_EQ(store.bots().front(), store.selectedBot());
}

TEST_F(BotStoreTest, DeletingKeepsOrMovesTheSelection)
{
    const auto newer = addBot(QStringLiteral("newer"), minutesAgo(1));
    const auto older = addBot(QStringLiteral("older"), minutesAgo(2));
    BotStore store;
    EXPECT_EQ(store.selectedBot(), newer); // the first bot when nothing was selected
    store.setSelectedID(older.uuid());

    // Deleting a bot that is not selected must leave the selection where it is, even though the
    // rows below it move up.
    store.deleteBot(newer);
    EXPECT_EQ(names(store.bots()), QStringList { QStringLiteral("older") });
    EXPECT_EQ(store.selectedBot(), older);

    const auto third = addBot(QStringLiteral("third"), minutesAgo(3));
    // Makes sure that the third bot is listed before the selected one is deleted, so that there is
    // a bot for the selection to move to. After the last delete there is none, and the selected id
    // becomes null.
    store.reload();
    store.deleteBot(older);
    EXPECT_EQ(store.selectedBot(), third);
    store.deleteBot(third);
    EXPECT_TRUE(store.selectedID().isNull());
}

TEST_F(BotStoreTest, ADeletedBotGivesUpItsHotKeys)
{
    const auto kept = addBot(QStringLiteral("kept"), minutesAgo(1));
    const auto doomed = addBot(QStringLiteral("doomed"), minutesAgo(2));
    auto& shortcuts = desktop::KeyboardShortcuts::shared();
    const QString chatName = storage::HotKeyName::chatMode(doomed);
    shortcuts.setShortcut(chatName, desktop::Shortcut { 0x73, foundation::Modifier::Control });
    // Brings both bots into the shared list first, so that the count of 1 at registration further
    // down shows the effect of the delete.
    storage::ConversationViewModel::shared().loadCommands();
    ASSERT_EQ(storage::ConversationViewModel::shared().conversations().size(), 2u);

    BotStore store;
    store.deleteBot(doomed);
    EXPECT_EQ(shortcuts.shortcut(chatName), std::nullopt);
    // Registered again from an agent store that no longer lists the bot.
    EXPECT_EQ(registrar->fullRegistrations, 1);
    // A 2 here would mean that the hot keys were registered while the shared list still held the
    // deleted bot.
    EXPECT_EQ(registrar->listedAtRegistration, 1u);
    EXPECT_EQ(names(storage::ConversationViewModel::shared().conversations()), QStringList { kept.name() });
}

TEST_F(BotStoreTest, ABotThatMovesToTheTopKeepsTheSelectionAndIsMovedNotReset)
{
    addBot(QStringLiteral("first"), minutesAgo(1));
    addBot(QStringLiteral("second"), minutesAgo(2));
    const auto third = addBot(QStringLiteral("third"), minutesAgo(3));
    BotStore store;
    store.setSelectedID(third.uuid());
    BotListModel model(&store);
    QListView view;
    view.setModel(&model);
    // Row 2 is the third bot. The view keeps its current index as a persistent one, which follows
    // a row that is moved but is lost when the model is reset.
    view.setCurrentIndex(model.index(2));
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy moves(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy reloaded(&store, &BotStore::botsChanged);

    // Storing an exchange makes the bot the most recent one: the save itself brings the reload.
    third.setTimestamp_(store::Timestamp::now());
    EXPECT_TRUE(third.save());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reloaded.isEmpty(); }, kWaitMs));

    EXPECT_EQ(names(store.bots()),
        (QStringList { QStringLiteral("third"), QStringLiteral("first"), QStringLiteral("second") }));
    EXPECT_EQ(store.selectedBot(), third);
    EXPECT_EQ(resets.size(), 0);
    // At least one, because a model may carry out the same reordering in one move or in several.
    EXPECT_GE(moves.size(), 1);
    EXPECT_EQ(view.currentIndex().row(), 0);
    EXPECT_EQ(view.currentIndex().data(BotListModel::UuidRole).toUuid(), third.uuid());
}

TEST_F(BotStoreTest, ABackgroundSaveReachesTheListWhenMerged)
{
    BotStore store;
    auto background = storage::sharedPersistentContainer().newBackgroundContext();
    // The bot is inserted and saved in a context other than the view context, and no reload is
    // called here, so the list has to learn of it through the merge.
    background->performAndWait([&] {
        auto bot = storage::GPTConversation::insert(*background);
        bot.setName_(QStringLiteral("from elsewhere"));
        bot.setUuid_(QUuid::createUuid());
        bot.setTimestamp_(store::Timestamp::now());
        background->save();
    });
    // The merge into the view context reaches the main thread on a later turn.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return names(store.bots()) == QStringList { QStringLiteral("from elsewhere") }; }, kWaitMs))
        << names(store.bots()).join(u',').toStdString();
    // Nothing was selected while the list was empty, so the bot that arrives becomes the selection
    // too.
    EXPECT_FALSE(store.selectedID().isNull());
}

// Another program may keep the store from being read for a moment (a backup, the sqlite3 shell, a second
// start that opens the file). A reload that cannot read the bots keeps the list shown, in the sidebar and
// in the agent store behind the hot keys, rather than show no bots while the store holds them all, and
// reads them again soon by itself.
TEST_F(BotStoreTest, AReloadThatCannotReadTheStoreKeepsTheListAndReadsAgain)
{
    addBot(QStringLiteral("one"), minutesAgo(3));
    addBot(QStringLiteral("two"), minutesAgo(2));
    BotStore sidebar;
    auto& agents = storage::ConversationViewModel::shared();
    const QStringList listed { QStringLiteral("two"), QStringLiteral("one") };
    ASSERT_EQ(names(sidebar.bots()), listed);
    ASSERT_EQ(names(agents.conversations()), listed);
    // Both lists go through the same steps, so a case holds a way to reload, a way to read the
    // names shown, and the object with its change signal. The signal is a SIGNAL() string because
    // the two classes have no signal in common that a typed pointer could name.
    struct Case {
        const char* name;
        std::function<void()> reload;
        std::function<QStringList()> shown;
        QObject* list;
        const char* changed;
    };
    const Case cases[] = {
        { "the sidebar", [&] { sidebar.reload(); }, [&] { return names(sidebar.bots()); }, &sidebar,
            SIGNAL(botsChanged()) },
        { "the agent store", [&] { agents.loadCommands(); }, [&] { return names(agents.conversations()); },
            &agents, SIGNAL(conversationsChanged()) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The spy starts before the failing reload. A count of 0 right after it proves that the
        // failure announced no change, and the count rising later shows that the list was read
        // again.
        QSignalSpy changed(c.list, c.changed);
        // Just the next fetch fails, so the repeated read can succeed without the test clearing
        // anything.
        viewContext().failNextFetchForTesting(QStringLiteral("database is locked"));
        c.reload();
        EXPECT_EQ(c.shown(), listed) << "a failed read emptied the list";
        EXPECT_EQ(changed.count(), 0);
        // Read again by itself, without anyone saving meanwhile.
        EXPECT_TRUE(QTest::qWaitFor([&] { return changed.count() > 0; }, kWaitMs)) << "not read again";
        EXPECT_EQ(c.shown(), listed);
    }
}

TEST_F(BotStoreTest, RowsShowFallbacksForMissingNamesAndIcons)
{
    struct Case {
        std::optional<QString> name, icon;
        QString shownName, shownIcon;
    };
    // A name or icon that is set but empty is shown like one that was not set at all: both give
    // the "untitled" text and the robot.
    const Case cases[] = {
        { QStringLiteral("Writer"), QStringLiteral("✍️"), QStringLiteral("Writer"),
            QStringLiteral("✍️") },
        { QString(), QString(), foundation::L(QStringLiteral("untitled")), QStringLiteral("🤖") },
        { std::nullopt, std::nullopt, foundation::L(QStringLiteral("untitled")), QStringLiteral("🤖") },
    };
    for (const auto& c : cases) {
        auto bot = storage::GPTConversation::insert(storage::scratchMainQueueContext());
        bot.setName_(c.name);
        bot.setIcon_(c.icon);
        EXPECT_EQ(BotListModel::displayName(bot), c.shownName);
        EXPECT_EQ(BotListModel::displayIcon(bot), c.shownIcon);
    }
}
