/*
 * Drives a QuickActionsModel against a fake chat screen and checks what the palette lists, which
 * keys it consumes and which operations reach the host. A test sets the fake's draft, input or
 * bots, opens the palette at its root level and then feeds it queries, selections or keys.
 * Sending, regenerating, copying and similar operations reach the host on the next turn of the
 * event loop, after the palette has closed, so tests call turn() before reading the recorded
 * calls; switching to another bot reaches it at once. The last test compares the palette's wording
 * with the menu of a real message list.
 */
#include "Velmora/MainWindow/QuickActionsModel.h"

#include "Platform/Foundation/Localizer.h"
#include "Velmora/MainWindow/MessageList/ChatMessagesModel.h"
#include "Velmora/MainWindow/MessageList/MessageListView.h"
#include "tests/Velmora/MainWindow/MessageList/FakeLiveMessages.h"
#include "tests/support/TempHome.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QStringList>

#include <gtest/gtest.h>

// Readable failures.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
// Both overloads stay in the global namespace because GoogleTest finds PrintTo by
// argument-dependent lookup, which for Qt's types searches there. Inside the anonymous namespace
// below they would not be found.
inline void PrintTo(const QStringList& list, std::ostream* os)
{
    *os << '[' << list.join(QStringLiteral(", ")).toStdString() << ']';
}

using namespace velmora;
using mainwindow::QuickActionsHost;
using mainwindow::QuickActionsModel;
using storage::GPTConversation;
using Mode = QuickActionsModel::Mode;

namespace {

// The chat screen as the palette sees it, recording every call.
class FakeHost : public QuickActionsHost {
public:
    // Plain getters leave no trace in calls, so expected lists hold operations only. selectBot()
    // is the one that returns a value and is recorded as well.
    QString input() const override { return m_input; }
    void setInput(const QString& input) override
    {
        m_input = input;
        calls << QStringLiteral("setInput:") + input;
    }
    void send() override { calls << QStringLiteral("send"); }
    void regenerate() override { calls << QStringLiteral("regenerate"); }
    void runAgent(const GPTConversation& bot, const std::optional<QString>& text) override
    {
        calls << QStringLiteral("runAgent:%1:%2").arg(bot.name(), text.value_or(QStringLiteral("<none>")));
    }
    void copyLastAnswer() override { calls << QStringLiteral("copy"); }
    void pasteLastAnswer() override { calls << QStringLiteral("paste"); }
    void startNewSession() override { calls << QStringLiteral("newSession"); }
    // A fixed text, independent of m_input, so that a test can tell when the palette took its text
    // from here.
    QString runnableInputText() const override { return QStringLiteral("the last question"); }
    void applyBot(const GPTConversation& bot) override { calls << QStringLiteral("applyBot:") + bot.name(); }
    GPTConversation currentBot() const override { return current; }
    bool hasStore() const override { return store; }
    std::vector<GPTConversation> bots() const override { return botList; }
    GPTConversation selectBot(const QUuid& id) override
    {
        calls << QStringLiteral("select");
        for (const auto& bot : botList)
            if (bot.uuid() == id)
                return bot;
        // An unknown id gives a null conversation.
        return {};
    }
    std::optional<QString> draftText() const override { return draft; }
    void requestClear() override { calls << QStringLiteral("requestClear"); }

    // Tests write this directly to prepare a case, because setInput() would add an entry to calls.
    QString m_input;
    // Three states matter: nullopt means there is no composer, an empty string is a composer
    // without text, and anything else is what was typed. The default is an empty composer.
    std::optional<QString> draft = QString();
    bool store = true;
    GPTConversation current;
    std::vector<GPTConversation> botList;
    QStringList calls;
};

class QuickActionsModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Titles and headers are compared as text, so the language is fixed first.
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
        storage::resetSharedPersistenceForTesting();
        host.current = bot(QStringLiteral("Current"));
        // The current bot sits in the middle on purpose of the index checks: once it is left out,
        // row 0 is Writer and row 1 is Translator.
        host.botList = { bot(QStringLiteral("Writer")), host.current, bot(QStringLiteral("Translator")) };
    }
    void TearDown() override
    {
        storage::resetSharedPersistenceForTesting();
        foundation::Localizer::shared().setPreferredLanguagesForTesting({});
    }

    GPTConversation bot(const QString& name)
    {
        auto conversation = GPTConversation::insert(storage::sharedPersistentContainer().viewContext());
        conversation.setUuid_(QUuid::createUuid());
        // With an empty argument the name is never set, which gives a bot without a name rather
        // than one with an empty name.
        if (!name.isEmpty())
            conversation.setName_(name);
        return conversation;
    }

    QStringList ids()
    {
        QStringList result;
        for (const auto& item : model.visibleItems())
            result << item.id;
        return result;
    }
    QStringList titles()
    {
        QStringList result;
        for (const auto& item : model.visibleItems())
            result << item.title;
        return result;
    }
    void open()
    {
        // Loops reuse one model and a case may leave it in a bot level, so the level is put back
        // before the palette is shown.
        model.setMode(Mode::Root);
        model.setPresented(true);
    }
    // Delivers queued work. Operations that the palette has put off until after closing run in
    // here.
    static void turn() { QCoreApplication::processEvents(); }

    test::TempHome home;
    // The model is built with a reference to host, so host has to be declared before it and is
    // destroyed after it.
    FakeHost host;
    QuickActionsModel model { host };
};

// This is the display order, and tests select by index in it: 3 runs with another bot, 4 starts a
// new chat, 5 clears. The indexes hold only while draft and input are blank, since a send entry at
// the front moves each one down by one.
const QStringList kRootWithoutSend = { "regenerate_response", "copy_last_reply", "paste_to_front_app",
    "run_with_other_agent", "new_chat_with_other_agent", "clear_chat" };

} // namespace

TEST_F(QuickActionsModelTest, SendEntryShowsOnlyWithADraftOrAnInput)
{
    struct Case {
        std::optional<QString> draft;
        QString input;
        bool send;
    };
    // Blanks count as no text in both sources, so " \n\t" with "  " offers nothing to send. Real
    // text in either one is enough.
    const Case cases[] = {
        { QString(), QString(), false },
        { QStringLiteral(" \n\t"), QStringLiteral("  "), false },
        { std::nullopt, QString(), false }, // the composer is gone
        { QStringLiteral("  hello "), QString(), true },
        { QString(), QStringLiteral("from the hot key"), true },
    };
    for (const Case& c : cases) {
        host.draft = c.draft;
        host.m_input = c.input;
        open();
        const QStringList expected = c.send ? QStringList { "send" } + kRootWithoutSend : kRootWithoutSend;
        EXPECT_EQ(ids(), expected) << c.draft.value_or(QStringLiteral("<none>")).toStdString() << "|"
                                   << c.input.toStdString();
    }
}

TEST_F(QuickActionsModelTest, SectionTitlesAtTheRootAndNotWhileSearching)
{
    open();
    auto items = model.visibleItems();
    QStringList sections;
    // Only the first entry of a section carries its title. An empty string here stands for "no
    // title", as for the paste entry, which continues the Clipboard section begun by the copy
    // entry.
    for (int i = 0; i < int(items.size()); ++i)
        sections << model.sectionTitle(i, items).value_or(QString());
    EXPECT_EQ(sections, (QStringList { "Message", "Clipboard", "", "Bot", "", "Danger" }));
    EXPECT_EQ(model.levelHeader(), std::nullopt);

    // Only blanks: not a search, every entry with its titles.
    model.setQuery(QStringLiteral("   "));
    items = model.visibleItems();
    EXPECT_EQ(int(items.size()), 6);
    EXPECT_EQ(model.sectionTitle(0, items), QStringLiteral("Message"));

    model.setQuery(QStringLiteral("c"));
    items = model.visibleItems();
    // Without this check an empty result would let the loop below pass without testing anything.
    ASSERT_FALSE(items.empty());
    for (int i = 0; i < int(items.size()); ++i)
        EXPECT_EQ(model.sectionTitle(i, items), std::nullopt) << i;
}

// Every section title speaks the language of the rest of the palette.
TEST_F(QuickActionsModelTest, SectionTitlesInEachLanguage)
{
    struct Case {
        const char* language;
        QStringList expected;
    };
    const Case cases[] = {
        { "en", { "Message", "Clipboard", "", "Bot", "", "Danger" } },
        { "zh-Hans",
            { QStringLiteral("消息"), QStringLiteral("剪贴板"), "", QStringLiteral("机器人"), "",
                QStringLiteral("危险") } },
    };
    for (const Case& c : cases) {
        // The same model serves both languages, so its texts have to follow the language in force
        // when they are asked for, not the one at construction.
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QString::fromLatin1(c.language) });
        open();
        const auto items = model.visibleItems();
        QStringList sections;
        for (int i = 0; i < int(items.size()); ++i)
            sections << model.sectionTitle(i, items).value_or(QString());
        EXPECT_EQ(sections, c.expected) << c.language;
    }
}

TEST_F(QuickActionsModelTest, SearchIsCaseBlindAndKeepsTheTypedSpaces)
{
    struct Case {
        const char* query;
        QStringList expected;
    };
    // The query is searched for as one phrase with its blanks, not split into words: "with
    // another" finds just the two titles that have these words side by side.
    const Case cases[] = {
        { "REPLY", { "copy_last_reply" } },
        { " reply", { "copy_last_reply" } }, // "last reply": a space before the word
        { " copy", {} }, // "Copy last reply" has no space before "copy"
        { "bot ", {} }, // both bot entries end with the word
        { "with another", { "run_with_other_agent", "new_chat_with_other_agent" } },
        { "zzz", {} },
    };
    open();
    for (const Case& c : cases) {
        model.setQuery(QString::fromUtf8(c.query));
        EXPECT_EQ(ids(), c.expected) << c.query;
    }
}

TEST_F(QuickActionsModelTest, AnEmptyListStillConsumesReturn)
{
    open();
    model.setQuery(QStringLiteral("zzz"));
    EXPECT_TRUE(model.visibleItems().empty());
    // Return is consumed although there is nothing to run, so it does not go on to the search
    // field. The palette stays open and no operation is queued.
    EXPECT_TRUE(model.handleKey(Qt::Key_Return, Qt::NoModifier));
    // Qt reports the keypad's Enter as Key_Enter with KeypadModifier, so that modifier must not
    // make it a different shortcut.
    EXPECT_TRUE(model.handleKey(Qt::Key_Enter, Qt::KeypadModifier));
    turn();
    EXPECT_TRUE(host.calls.isEmpty());
    EXPECT_TRUE(model.isPresented());
}

TEST_F(QuickActionsModelTest, SelectionStaysInsideTheVisibleList)
{
    open();
    // At the first entry Up is still consumed, but the selection neither moves nor wraps to the
    // end.
    EXPECT_TRUE(model.handleKey(Qt::Key_Up, Qt::NoModifier));
    EXPECT_EQ(model.selection(), 0);
    // Ten steps over six entries: the selection stops at index 5 instead of wrapping.
    for (int i = 0; i < 10; ++i)
        model.handleKey(Qt::Key_Down, Qt::NoModifier);
    EXPECT_EQ(model.selection(), 5);
    // A search that shortens the list pulls the selection back to its last entry.
    model.setQuery(QStringLiteral("another"));
    EXPECT_EQ(ids(), (QStringList { "run_with_other_agent", "new_chat_with_other_agent" }));
    // The selection was 5 and two entries are left, so it becomes 1, the last valid index.
    EXPECT_EQ(model.selection(), 1);
    model.setQuery(QStringLiteral("zzz"));
    // With no entries the selection is 0, not -1, so index 0 does not prove that an entry exists.
    EXPECT_EQ(model.selection(), 0);
    EXPECT_TRUE(model.handleKey(Qt::Key_Down, Qt::NoModifier));
    EXPECT_EQ(model.selection(), 0);
    // Showing again starts over.
    model.setQuery(QString());
    // Moves off the first entry, so that the 0 after reopening shows a real reset.
    model.handleKey(Qt::Key_Down, Qt::NoModifier);
    model.close();
    open();
    EXPECT_EQ(model.selection(), 0);
    EXPECT_EQ(model.query(), QString());
}

TEST_F(QuickActionsModelTest, LevelsThroughEntriesAndArrows)
{
    open();
    // At the root the left arrow, and the right arrow on an entry without a level, go to the field.
    EXPECT_FALSE(model.handleKey(Qt::Key_Left, Qt::NoModifier));
    EXPECT_FALSE(model.handleKey(Qt::Key_Right, Qt::NoModifier)); // "regenerate_response"
    // Five steps from index 0 reach index 5, the last entry, which opens no level either.
    for (int i = 0; i < 5; ++i)
        model.handleKey(Qt::Key_Down, Qt::NoModifier);
    EXPECT_FALSE(model.handleKey(Qt::Key_Right, Qt::NoModifier)); // "clear_chat"

    model.setSelection(3); // "run_with_other_agent"
    // Setting the query does not send the selection back to the top: index 3 is still in range, so
    // the right arrow enters that entry's level.
    model.setQuery(QString());
    EXPECT_TRUE(model.handleKey(Qt::Key_Right, Qt::NoModifier));
    EXPECT_EQ(model.currentMode(), Mode::RunWithAgent);
    // Entering a level starts at its top. The old index 3 would lie outside this list of two bots.
    EXPECT_EQ(model.selection(), 0);
    EXPECT_EQ(titles(), (QStringList { "Writer", "Translator" })); // the current bot left out
    EXPECT_EQ(model.levelHeader(), QStringLiteral("Choose a bot to run"));
    // A bot has no further level below it, so the arrow is left to the search field again.
    EXPECT_FALSE(model.handleKey(Qt::Key_Right, Qt::NoModifier));
    model.setQuery(QStringLiteral("trans"));
    // A search hides the level's header, just as it hides the section titles at the root.
    EXPECT_EQ(model.levelHeader(), std::nullopt);
    // Inside a level the left arrow goes back even with text in the search field, and it drops
    // that text.
    EXPECT_TRUE(model.handleKey(Qt::Key_Left, Qt::NoModifier));
    EXPECT_EQ(model.currentMode(), Mode::Root);
    EXPECT_EQ(model.query(), QString());

    // Return on the entry enters the other level.
    model.setSelection(4);
    model.handleKey(Qt::Key_Return, Qt::NoModifier);
    EXPECT_EQ(model.currentMode(), Mode::NewChatWithAgent);
    EXPECT_EQ(model.levelHeader(), QStringLiteral("Choose a bot for a new chat"));
    // Opening a level is not an operation: the palette stays, and the new level is in place
    // without a turn of the event loop.
    EXPECT_TRUE(model.isPresented());
}

TEST_F(QuickActionsModelTest, AStoreWithOnlyTheCurrentBotListsNoBots)
{
    for (const bool withStore : { true, false }) {
        host.store = withStore;
        // The only bot listed is the current one, which the bot levels leave out, so both levels
        // are empty with or without a store. The header still shows, although there is nothing
        // below it.
        host.botList = { host.current };
        open();
        model.enterLevel(Mode::RunWithAgent);
        EXPECT_TRUE(model.visibleItems().empty()) << withStore;
        EXPECT_TRUE(model.levelHeader().has_value()) << withStore;
        model.enterLevel(Mode::NewChatWithAgent);
        EXPECT_TRUE(model.visibleItems().empty()) << withStore;
    }
}

TEST_F(QuickActionsModelTest, BotsWithoutUuidOrNameAreListedByTheirUuid)
{
    // The two gaps are kept apart: nameless has a uuid but no name, fresh has a name but no uuid.
    auto nameless = bot(QString());
    auto fresh = GPTConversation::insert(storage::sharedPersistentContainer().viewContext());
    fresh.setName_(QStringLiteral("Fresh"));
    host.botList = { nameless, fresh, host.current };
    open();
    model.enterLevel(Mode::RunWithAgent);
    // Building the list has a side effect: a bot without a uuid receives one. That is what lets
    // the second listing further down give the same id for it.
    const auto items = model.visibleItems();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].title, nameless.uuid().toString(QUuid::WithoutBraces));
    EXPECT_EQ(items[0].subtitle, QStringLiteral("Run the current input or the last question"));
    // The model worked on the copy in botList. The uuid is visible through fresh because both
    // handles refer to the same object.
    EXPECT_TRUE(fresh.uuid_().has_value()); // given one, unsaved
    EXPECT_EQ(items[1].title, QStringLiteral("Fresh"));
    // The same list built again keeps its identities.
    EXPECT_EQ(items[1].id, model.visibleItems()[1].id);
}

TEST_F(QuickActionsModelTest, KeyTable)
{
    struct Case {
        const char* what;
        int key;
        Qt::KeyboardModifiers modifiers;
        bool consumed;
        QStringList calls;
        bool stillPresented;
    };
    const auto ctrl = Qt::ControlModifier;
    // In each row the draft is present, so the send entry is first and selected, and plain Return
    // gives the same calls as Ctrl+Return. The text handed to setInput is trimmed: "  draft text
    // \n" arrives as "draft text". A row with consumed set to false leaves the key to the search
    // field and the palette open.
    const Case cases[] = {
        { "Ctrl+D asks for the confirmation only", Qt::Key_D, ctrl, true, { "requestClear" }, true },
        { "Ctrl+R", Qt::Key_R, ctrl, true, { "regenerate" }, false },
        { "Ctrl+Return", Qt::Key_Return, ctrl, true, { "setInput:draft text", "send" }, false },
        { "Ctrl+keypad Enter", Qt::Key_Enter, ctrl | Qt::KeypadModifier, true,
            { "setInput:draft text", "send" }, false },
        { "Ctrl+K closes", Qt::Key_K, ctrl, true, {}, false },
        { "Ctrl+N", Qt::Key_N, ctrl, true, { "newSession" }, false },
        { "Ctrl+Shift+C", Qt::Key_C, ctrl | Qt::ShiftModifier, true, { "copy" }, false },
        { "Ctrl+Shift+V", Qt::Key_V, ctrl | Qt::ShiftModifier, true, { "paste" }, false },
        { "Ctrl+Alt+V", Qt::Key_V, ctrl | Qt::AltModifier, true, { "paste" }, false },
        { "Ctrl+C stays with the field", Qt::Key_C, ctrl, false, {}, true },
        { "Alt+C types into the field", Qt::Key_C, Qt::AltModifier, false, {}, true },
        { "Alt+V types into the field", Qt::Key_V, Qt::AltModifier, false, {}, true },
        { "Escape", Qt::Key_Escape, Qt::NoModifier, true, {}, false },
        { "Ctrl+Escape", Qt::Key_Escape, ctrl, true, {}, false },
        { "Return runs the selected entry", Qt::Key_Return, Qt::NoModifier, true,
            { "setInput:draft text", "send" }, false },
        { "a letter", Qt::Key_A, Qt::NoModifier, false, {}, true },
        { "Space", Qt::Key_Space, Qt::NoModifier, false, {}, true },
    };
    for (const Case& c : cases) {
        host.calls.clear();
        host.draft = QStringLiteral("  draft text \n");
        // A send row leaves "draft text" in the input through setInput(), so it is cleared before
        // the next row.
        host.m_input.clear();
        open();
        EXPECT_EQ(model.handleKey(c.key, c.modifiers), c.consumed) << c.what;
        // The key's result is known at once, but the operation it started is recorded only during
        // this turn.
        turn();
        EXPECT_EQ(host.calls, c.calls) << c.what;
        EXPECT_EQ(model.isPresented(), c.stillPresented) << c.what;
        // The palette never empties the composer.
        EXPECT_EQ(host.draft, QStringLiteral("  draft text \n")) << c.what;
    }
}

TEST_F(QuickActionsModelTest, OperationsStartAfterThePaletteBeganToClose)
{
    open();
    // Set by the signal handler: true if the palette reported closing while no operation had
    // reached the host yet. The handler is connected after open(), so the opening signal does not
    // touch it.
    bool closedFirst = false;
    QObject::connect(&model, &QuickActionsModel::presentedChanged, &model,
        [&](bool presented) { closedFirst = !presented && host.calls.isEmpty(); });
    model.handleKey(Qt::Key_R, Qt::ControlModifier);
    EXPECT_TRUE(closedFirst);
    // Still empty after handleKey() has returned, so the operation is queued and not run inside
    // the key handler.
    EXPECT_TRUE(host.calls.isEmpty());
    turn();
    EXPECT_EQ(host.calls, QStringList { "regenerate" });
}

TEST_F(QuickActionsModelTest, SendingAnEmptyDraftLeavesTheInput)
{
    host.draft = QStringLiteral("   ");
    host.m_input = QStringLiteral("kept input");
    open();
    model.handleKey(Qt::Key_Return, Qt::ControlModifier);
    turn();
    // A blank draft is not copied over the input, so there is no setInput call, yet send is still
    // asked for and can use the text that was there.
    EXPECT_EQ(host.calls, QStringList { "send" });
    EXPECT_EQ(host.m_input, QStringLiteral("kept input"));
}

TEST_F(QuickActionsModelTest, RunWithBotTakesTheDraftThenTheInput)
{
    struct Case {
        std::optional<QString> draft;
        QString input;
        const char* expected;
    };
    // The draft wins and is trimmed: "  the draft " becomes "the draft". A blank draft falls
    // through to the input, which is passed with its blanks, as " input ". With neither, the host
    // receives no text at all.
    const Case cases[] = {
        { QStringLiteral("  the draft "), QStringLiteral("input"), "runAgent:Writer:the draft" },
        { QStringLiteral("  "), QStringLiteral(" input "), "runAgent:Writer: input " },
        { std::nullopt, QString(), "runAgent:Writer:<none>" },
    };
    for (const Case& c : cases) {
        host.calls.clear();
        host.draft = c.draft;
        host.m_input = c.input;
        open();
        model.enterLevel(Mode::RunWithAgent);
        // The level opens with row 0 selected, which is Writer.
        model.runSelected();
        EXPECT_FALSE(model.isPresented());
        turn();
        EXPECT_EQ(host.calls, QStringList { QString::fromUtf8(c.expected) });
    }
}

TEST_F(QuickActionsModelTest, SwitchToBotKeepsAnInputAndAppliesTheSelectedBot)
{
    // An empty input is filled with the last question before the bot is applied; typed text is
    // left alone, so the setInput call is absent.
    for (const QString& input : { QString(), QStringLiteral("typed") }) {
        host.calls.clear();
        host.m_input = input;
        open();
        model.enterLevel(Mode::NewChatWithAgent);
        model.setSelection(1);
        model.handleKey(Qt::Key_Return, Qt::NoModifier);
        const QStringList expected = input.isEmpty()
            ? QStringList { "select", "setInput:the last question", "applyBot:Translator" }
            : QStringList { "select", "applyBot:Translator" };
        // No turn() before this check: switching bots calls the host inside handleKey(). The bot
        // is selected first and applied last, after the input is in place.
        EXPECT_EQ(host.calls, expected) << input.toStdString();
        EXPECT_FALSE(model.isPresented());
    }
    // Without a store it only closes.
    host.calls.clear();
    // The fake still has bots and an input, so the empty list of calls shows that without a store
    // not even the selection is attempted.
    host.store = false;
    open();
    model.enterLevel(Mode::NewChatWithAgent);
    model.handleKey(Qt::Key_Return, Qt::NoModifier);
    EXPECT_TRUE(host.calls.isEmpty());
}

TEST_F(QuickActionsModelTest, ToggleOpensAtTheRootAndCloses)
{
    // A level set while the palette is closed must not show up when it opens.
    model.setMode(Mode::RunWithAgent);
    model.toggle();
    EXPECT_TRUE(model.isPresented());
    EXPECT_EQ(model.currentMode(), Mode::Root);
    model.enterLevel(Mode::RunWithAgent);
    // Closing from a bot level also returns the stored level to the root right away, without
    // waiting for the next opening.
    model.toggle();
    EXPECT_FALSE(model.isPresented());
    EXPECT_EQ(model.mode(), Mode::Root);
}

TEST_F(QuickActionsModelTest, KeyHintsUseTheDesktopsKeyNames)
{
    // Any text makes the send entry appear, so all seven hints are listed. The two arrows belong
    // to the entries that open a level, where the right arrow key does the same.
    host.draft = QStringLiteral("x");
    open();
    QStringList hints;
    for (const auto& item : model.visibleItems())
        hints << item.keyHint.value_or(QString());
    EXPECT_EQ(
        hints, (QStringList { "Return", "Ctrl+R", "Ctrl+Shift+C", "Ctrl+Shift+V", "→", "→", "Ctrl+D" }));
}

// One action, one wording: the palette's entries that run the text with another bot and that begin a
// new chat with one say the same words as the message menu's submenus for the same actions, in both
// languages (the palette's entries are written as sentences, menu items as titles: only the case may
// differ), and a submenu has no ellipsis: its arrow already says that more follows.
TEST_F(QuickActionsModelTest, TheBotActionsReadAsTheMessageMenuNamesThem)
{
    for (const char* language : { "en", "zh-Hans" }) {
        SCOPED_TRACE(language);
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QString::fromLatin1(language) });
        // Filled by the level an entry opens, not by its id or position. If no entry opens that
        // level the string stays empty, which the isEmpty() check below reports.
        QString paletteRun, paletteNewChat;
        for (const auto& item : model.rootItems()) {
            if (item.opensSubmenu == Mode::RunWithAgent)
                paletteRun = item.title;
            else if (item.opensSubmenu == Mode::NewChatWithAgent)
                paletteNewChat = item.title;
        }

        // The menu of a message of the chat (the list that also offers a new chat with another bot).
        test::FakeLiveMessages live;
        live.answer(QStringLiteral("An answer"));
        // The order of declaration matters: the list uses the model and the model uses live, and
        // destruction runs in reverse, so each one goes before the object it points to.
        messagelist::ChatMessagesModel messages(&live);
        messagelist::MessageListView list;
        list.setModel(&messages);
        list.setActionContextProvider([](const messagelist::MessageItem&) {
            messagelist::MessageActionContext context;
            // The context offers one other bot, so the menu has something to put into its bot
            // submenus.
            context.inMemoryList = true;
            context.bots
                = std::vector<messagelist::BotEntry> { { QUuid::createUuid(), QStringLiteral("Other") } };
            return context;
        });
        list.showActionsMenu(messages.index(0, 0), QPoint(0, 0));
        QMenu* menu = list.actionsMenu();
        ASSERT_TRUE(menu);
        // Only actions that open a submenu are collected, in menu order, so running with another
        // bot has to come before starting a new chat for the pairs below to match.
        QStringList submenus;
        for (QAction* action : menu->actions())
            if (action->menu())
                submenus << action->text();
        // The texts are already copied, and closing before the next assertion means that a failure
        // there does not leave the popup open.
        menu->close();
        ASSERT_EQ(submenus.size(), 2);

        const std::pair<QString, QString> pairs[]
            = { { paletteRun, submenus[0] }, { paletteNewChat, submenus[1] } };
        for (const auto& [palette, menuTitle] : pairs) {
            EXPECT_FALSE(palette.isEmpty());
            // Lowercasing evens out the sentence and title case of English. Chinese has no case,
            // so there the two texts have to be identical.
            EXPECT_EQ(palette.toLower(), menuTitle.toLower())
                << "the palette and the menu name the action apart";
            // Both spellings are refused: the single character U+2026 and three separate dots.
            EXPECT_FALSE(menuTitle.endsWith(QChar(0x2026)) || menuTitle.endsWith(QStringLiteral("...")))
                << menuTitle.toStdString();
        }
    }
}
