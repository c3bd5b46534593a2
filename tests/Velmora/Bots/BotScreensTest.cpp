/*
 * Drives the bot screens with simulated keys and clicks and checks both what they show and what
 * reaches the store. Most tests add a bot, open an editor on it through show(), and then look at
 * the bot object, the navigation path or the names read back after a restart. Saves finish later
 * than the click that starts them, so tests wait on a signal or a visible change before reading.
 * The fake desktop is shared by the whole suite, while store, catalogues, path and view are built
 * anew for each test. The later tests cover the template and model pickers, the settings sheet and
 * keyboard focus.
 */
#include "Velmora/Bots/BotTemplatePicker.h"
#include "Velmora/Bots/ConversationIconView.h"
#include "Velmora/Bots/ConversationPreferenceView.h"
#include "Velmora/Bots/EmojiCellDelegate.h"
#include "Velmora/Bots/EmojiPickerView.h"
#include "Velmora/Bots/EmojiPickerViewModel.h"
#include "Velmora/Bots/LegacyBotSettingsSheet.h"
#include "Velmora/Bots/NewBot.h"
#include "Velmora/Bots/PromptStore.h"

#include "BetterAuth/BetterAuthClient.h"
#include "Platform/Desktop/FakeDesktop.h"
#include "Platform/Desktop/GlobalShortcuts.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Widgets/AnchoredPopover.h"
#include "Platform/Widgets/ShortcutRecorder.h"
#include "Velmora/Chat/ChatSessionViewModel.h"
#include "Velmora/Pickers/QuickModelPickerView.h"
#include "Velmora/QuickCommand/HotKeyManager.h"
#include "Velmora/Settings/ProvidersSettingsView.h"
#include "Velmora/Storage/HotKeyName.h"
#include "Velmora/Storage/SettingsKeys.h"
#include "tests/Velmora/Bots/BotEditorFixture.h"
#include "tests/support/FocusWalk.h"
#include "tests/support/HeldStoreWrite.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QToolButton>

using namespace std::chrono_literals;
using namespace velmora;
using bots::ConversationPreferenceMode;
using bots::ConversationPreferenceView;
using bots::ConversationPreferenceViewModel;
using desktop::KeyChord;
using desktop::Shortcut;
using foundation::L;
using foundation::Modifier;
using storage::GPTConversation;

namespace {

// Screens offscreen over the temporary store, on a fake desktop that stays for the whole program
// (the shared shortcut facility holds on to its grabber), with the real hot-key manager installed.
class BotScreensTest : public test::BotEditorTest {
protected:
    static void SetUpTestSuite()
    {
        auto desktop = std::make_unique<desktop::FakeDesktop>();
        // The raw pointer is taken before ownership moves to the shared desktop. Tests use it to
        // reach the fake key grabber and the fake clock.
        fake = desktop.get();
        desktop::Desktop::setShared(std::move(desktop));
    }
    void SetUp() override
    {
        BotEditorTest::SetUp();
        // Pinned to English because several tests compare literal texts, such as "Untitled" and
        // the hot key refusals, which would otherwise depend on the machine's language.
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
        storage::HotKeyRegistrar::install(quickcommand::HotKeyManager::shared());
    }
    void TearDown() override
    {
        // The editor holds pointers to the path and an emoji catalogue and works on the shared
        // store, so it has to go before the base class takes these down.
        view.reset();
        foundation::Localizer::shared().setPreferredLanguagesForTesting({});
        BotEditorTest::TearDown();
    }

    ConversationPreferenceView& show(
        const GPTConversation& bot, ConversationPreferenceMode mode, bots::EmojiManager* catalogue = nullptr)
    {
        // Puts the bot's page on top of the path, as when the editor is reached by navigation. A
        // test that later finds Main on top thus knows that the editor went back.
        path.push(mainwindow::Target::editCommand(bot));
        // The new editor is built before the assignment destroys the one before it. A reference
        // returned by an earlier show() dangles from here on, so a test must not touch its first
        // editor after opening a second.
        view = std::make_unique<ConversationPreferenceView>(new ConversationPreferenceViewModel(bot, mode,
            &storage::ConversationViewModel::shared(), &path, catalogue ? catalogue : emojis.get()));
        view->resize(520, 720);
        view->show();
        // Keyboard focus goes to widgets of the active window, and offscreen there is no window
        // manager to activate this one.
        QApplication::setActiveWindow(view.get());
        return *view;
    }

    // With VELMORA_SCREENSHOT_DIR set, the screens are saved there for a look by hand.
    static void screenshot(QWidget& widget, const QString& name)
    {
        const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
        // Runs whether or not a directory is set, so a screenshot() call also delivers pending
        // events and is not free of effect in an ordinary run.
        QApplication::processEvents();
        if (!dir.isEmpty())
            widget.grab().save(dir + u'/' + name + QStringLiteral(".png"));
    }

    static inline desktop::FakeDesktop* fake = nullptr;
    std::unique_ptr<ConversationPreferenceView> view;
};

} // namespace

TEST_F(BotScreensTest, EditorInEachMode)
{
    // The title is a localization key, not the text itself; it goes through L() before it is
    // compared.
    struct Case {
        ConversationPreferenceMode mode;
        const char* title;
        bool deleteShown;
    };
    const Case cases[] = { { ConversationPreferenceMode::add, "new_bot", false },
        { ConversationPreferenceMode::edit, "edit_bot", true },
        { ConversationPreferenceMode::trial, "edit_bot", true } };
    for (const auto& c : cases) {
        // Edit works on a bot that is in the store, while add and trial start from a scratch bot.
        // Trial shares its title and its Delete button with edit all the same.
        const GPTConversation bot = c.mode == ConversationPreferenceMode::edit
            ? addBot(QStringLiteral("bot"), store::Timestamp::now())
            : bots::makeScratchBot(QStringLiteral("bot"));
        auto& editor = show(bot, c.mode);
        EXPECT_EQ(editor.windowTitle(), L(QString::fromLatin1(c.title)));
        // isVisible() is true only if the window and every parent are shown too, so this check
        // depends on show() having run.
        EXPECT_EQ(editor.deleteButton()->isVisible(), c.deleteShown);
        EXPECT_TRUE(editor.doneButton()->isDefault());
    }
}

TEST_F(BotScreensTest, ReturnInTheNameFieldIsDoneAndAnEmptyNameBecomesUntitled)
{
    const GPTConversation bot = addBot(QStringLiteral("old"), store::Timestamp::now());
    auto& editor = show(bot, ConversationPreferenceMode::edit);
    QSignalSpy finished(&editor, &ConversationPreferenceView::finished);
    editor.nameField()->setFocus();
    editor.nameField()->selectAll();
    // With the whole text selected, one Backspace empties the field. The bot takes the empty name
    // at once; "Untitled" is filled in by Done and not while typing.
    QTest::keyClick(editor.nameField(), Qt::Key_Backspace);
    EXPECT_EQ(bot.name_(), QString());
    QTest::keyClicks(editor.promptEditor(), QStringLiteral("Be kind."));
    // Set to the opposite of the bot's current value, so the switch really changes whatever its
    // default is.
    editor.contextSwitch()->setChecked(!bot.withContext_());
    editor.useAsMessage()->setChecked(true);
    // One tick has two effects: the explanation below switches to the "send" wording, and the
    // bot's autoAddSelectedText_ becomes true before anything is saved.
    EXPECT_EQ(editor.openChatDescription()->text(), L(QStringLiteral("open_chat_desc_send")));
    EXPECT_TRUE(bot.autoAddSelectedText_());

    screenshot(editor, QStringLiteral("editor"));
    editor.doneButton()->click();
    // Closed once the bot is written, off the main thread.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !finished.isEmpty(); }, 30000));
    ASSERT_EQ(finished.size(), 1);
    // The signal's argument tells the ways out apart: true after Done has stored the bot, false
    // after Cancel.
    EXPECT_TRUE(finished.first().first().toBool());
    EXPECT_EQ(storedNames(), QStringList { "Untitled" });
}

TEST_F(BotScreensTest, AFailedSaveIsShownAndTheSecondDoneStores)
{
    const GPTConversation bot = addBot(QStringLiteral("old"), store::Timestamp::now());
    auto& editor = show(bot, ConversationPreferenceMode::edit);
    QSignalSpy finished(&editor, &ConversationPreferenceView::finished);
    editor.nameField()->setText(QString());
    QTest::keyClicks(editor.nameField(), QStringLiteral("new name"));
    // Armed right before the click so that the failure falls on the commit Done starts. It covers
    // a single commit, which is why the second Done below can succeed.
    storage::sharedPersistentContainer().viewContext().failNextCommitForTesting(QStringLiteral("disk full"));
    editor.doneButton()->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return editor.errorLabel()->isVisible(); }, 30000));
    // A failed save must not report the editor as finished, or its owner would close it and the
    // message would go unseen.
    EXPECT_EQ(finished.size(), 0);
    EXPECT_EQ(editor.errorLabel()->text(), L(QStringLiteral("bot_save_failed")));
    screenshot(editor, QStringLiteral("editor-error"));

    // Nothing is typed again in between: the edited name has to survive the failed commit in
    // memory for this attempt to store "new name".
    editor.doneButton()->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !finished.isEmpty(); }, 30000));
    EXPECT_EQ(finished.size(), 1);
    // The message from the first attempt has to go once a save succeeds.
    EXPECT_FALSE(editor.errorLabel()->isVisible());
    EXPECT_EQ(storedNames(), QStringList { "new name" });
}

// Done while a worker writes (a long answer): the save follows that write. The editor stays, Done and
// Delete unavailable, until the bot is written; then it closes as after any Done.
TEST_F(BotScreensTest, ADoneThatFollowsAWorkersWriteClosesTheEditorOnceTheBotIsWritten)
{
    const GPTConversation bot = addBot(QStringLiteral("old"), store::Timestamp::now());
    auto& editor = show(bot, ConversationPreferenceMode::edit);
    QSignalSpy finished(&editor, &ConversationPreferenceView::finished);
    editor.nameField()->setText(QString());
    QTest::keyClicks(editor.nameField(), QStringLiteral("new name"));
    // Kept in an optional so the test can choose the moment the worker's write is let go, by
    // destroying the holder with reset() while the editor is still open.
    std::optional<test::HeldStoreWrite> held;
    held.emplace(storage::sharedPersistentContainer(),
        [](store::Context& context) { context.insertNewObject(storage::GPTSession::kEntityName); });
    // Without this wait Done could get in ahead of the worker, and the test would pass without
    // having met a busy store.
    ASSERT_TRUE(held->waitUntilHeld());
    editor.doneButton()->click();
    // Read straight after the click, with no event loop run in between. The checks below show the
    // waiting state: both buttons off, so neither a second save nor a delete can start, and no
    // error, since waiting is not a failure.
    EXPECT_EQ(finished.size(), 0);
    EXPECT_FALSE(editor.doneButton()->isEnabled());
    EXPECT_FALSE(editor.deleteButton()->isEnabled());
    EXPECT_FALSE(editor.errorLabel()->isVisible());
    screenshot(editor, QStringLiteral("editor-saving"));

    held.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished.size() == 1; }, 30000));
    ASSERT_EQ(finished.size(), 1);
    EXPECT_TRUE(finished.first().first().toBool());
    // The buttons come back after the save, so an editor that its owner keeps open can be used
    // again.
    EXPECT_TRUE(editor.doneButton()->isEnabled());
    EXPECT_EQ(storedNames(), QStringList { "new name" });
}

TEST_F(BotScreensTest, DeleteAndCancel)
{
    const GPTConversation bot = addBot(QStringLiteral("doomed"), store::Timestamp::now());
    auto& editor = show(bot, ConversationPreferenceMode::edit);
    QSignalSpy finished(&editor, &ConversationPreferenceView::finished);
    editor.deleteButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !finished.isEmpty(); }, 30000));
    ASSERT_EQ(finished.size(), 1);
    // show() had pushed the bot's page, so Main on top means the delete took the navigation back
    // and did not leave it on a bot that no longer exists.
    EXPECT_EQ(path.top()->kind(), mainwindow::Target::Kind::Main);
    // This restarts the store, which is why the second bot is added afterwards and not next to the
    // first.
    EXPECT_TRUE(storedNames().isEmpty());

    const GPTConversation kept = addBot(QStringLiteral("kept"), store::Timestamp::now());
    auto& second = show(kept, ConversationPreferenceMode::edit);
    QSignalSpy cancelled(&second, &ConversationPreferenceView::finished);
    // Nothing is selected, so the keys add to the text already there: "kept" becomes "kept
    // edited".
    QTest::keyClicks(second.nameField(), QStringLiteral(" edited"));
    second.cancelButton()->click();
    // No wait here, unlike Done and Delete: Cancel has nothing to write and reports within the
    // click itself.
    ASSERT_EQ(cancelled.size(), 1);
    EXPECT_FALSE(cancelled.first().first().toBool());
    EXPECT_EQ(kept.name(), QStringLiteral("kept edited")) << "Cancel takes nothing back";
}

TEST_F(BotScreensTest, IconButtonAndEmojiPicker)
{
    const GPTConversation bot = addBot(QStringLiteral("b"), store::Timestamp::now());
    {
        // The inner scope ends the life of this reference before the next show() replaces the
        // editor it names.
        auto& editor = show(bot, ConversationPreferenceMode::edit, noEmojis.get());
        editor.iconButton()->click();
        EXPECT_TRUE(editor.emojiPopover()->isPresented()) << "the picker opens with nothing chosen";
        EXPECT_EQ(bot.icon_(), std::nullopt);
        ASSERT_TRUE(editor.emojiPicker());
        editor.emojiPicker()->shuffleButton()->click();
        EXPECT_EQ(bot.icon_(), std::nullopt) << "shuffle does nothing on an empty catalogue";
    }

    auto& editor = show(bot, ConversationPreferenceMode::edit);
    editor.iconButton()->click();
    ASSERT_TRUE(editor.emojiPopover()->isPresented());
    // The click alone has given the bot an icon, which the catalogue without entries could not do
    // above. The test compares the view with the bot's own value and does not expect a particular
    // emoji.
    ASSERT_TRUE(bot.icon_());
    EXPECT_TRUE(editor.iconView()->isVisible());
    EXPECT_EQ(editor.iconView()->text(), *bot.icon_());

    // Picking from the "all" grid sets the icon and saves it at once.
    bots::EmojiPickerView* picker = editor.emojiPicker();
    ASSERT_TRUE(picker);
    QListView* all = picker->allGrid();
    // Two rows for the two entries in the fixture's file, in file order, so row 0 is the fox.
    ASSERT_EQ(all->model()->rowCount(), 2);
    const QModelIndex fox = all->model()->index(0, 0);
    ASSERT_EQ(fox.data().toString(), QStringLiteral("🦊"));
    // A held cell shows as pressed until it is let go.
    auto* cells = qobject_cast<bots::EmojiCellDelegate*>(all->itemDelegate());
    ASSERT_TRUE(cells);
    // Mouse events go to the viewport because visualRect() answers in viewport coordinates; sent
    // to the list itself they would be off by its frame.
    QTest::mousePress(all->viewport(), Qt::LeftButton, {}, all->visualRect(fox).center());
    EXPECT_EQ(cells->pressedIndex(), QPersistentModelIndex(fox));
    QTest::mouseRelease(all->viewport(), Qt::LeftButton, {}, all->visualRect(fox).center());
    EXPECT_FALSE(cells->pressedIndex().isValid());
    // Emitted by hand because the style decides whether a view activates an item on a single or a
    // double click, and the test should not depend on that.
    Q_EMIT all->activated(fox);
    EXPECT_EQ(bot.icon_(), QStringLiteral("🦊"));
    // The pick starts its own save without Done. Waiting for it here lets the recent grid be read
    // in a settled state.
    EXPECT_TRUE(test::waitForSaves(storage::sharedPersistentContainer().viewContext()));
    EXPECT_EQ(picker->recentGrid()->model()->index(0, 0).data().toString(), QStringLiteral("🦊"));
    screenshot(*picker, QStringLiteral("emoji-picker"));
    screenshot(editor, QStringLiteral("editor-icon"));

    picker->clearButton()->click();
    // Clearing leaves no value at all, not an empty string, and the icon view hides accordingly.
    EXPECT_EQ(bot.icon_(), std::nullopt);
    EXPECT_FALSE(editor.iconView()->isVisible());
}

TEST_F(BotScreensTest, RecordedHotKeyIsRegisteredAtOnceAndClearingResetsIt)
{
    const GPTConversation bot = addBot(QStringLiteral("b"), store::Timestamp::now());
    storage::ConversationViewModel::shared().loadCommands();
    auto& editor = show(bot, ConversationPreferenceMode::edit);
    widgets::ShortcutRecorder* recorder = editor.editModeRecorder();
    auto& grabber = fake->fakeHotKeys();
    // The same chord is written in two forms in this test: the grabber knows it as a Qt key,
    // Qt::Key_J, and the stored shortcut as the character 'j'.
    const KeyChord chord { Qt::Key_J, Modifier::Control | Modifier::Alt };

    QTest::mouseClick(recorder->button(), Qt::LeftButton);
    // The grabber has to be paused from the click on the recorder until the chord is taken. Left
    // running, it could swallow the chord; left paused, no hot key would work afterwards.
    EXPECT_TRUE(grabber.isPaused());
    QTest::keyClick(recorder->button(), Qt::Key_J, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_FALSE(grabber.isPaused());
    const QString name = storage::HotKeyName::editMode(bot);
    EXPECT_EQ(desktop::KeyboardShortcuts::shared().shortcut(name),
        (Shortcut { 'j', Modifier::Control | Modifier::Alt }));
    // Storing the shortcut is not enough: the chord must also be grabbed from the desktop, and its
    // name must carry exactly one action, so a press runs the bot once.
    EXPECT_TRUE(grabber.grabbedChords().contains(chord));
    EXPECT_EQ(desktop::GlobalShortcuts::shared().actionCount(name), 1)
        << "registered before the editor closes";

    QTest::mouseClick(recorder->button(), Qt::LeftButton);
    // Delete pressed while recording clears the shortcut and does not become the shortcut.
    QTest::keyClick(recorder->button(), Qt::Key_Delete);
    EXPECT_EQ(desktop::KeyboardShortcuts::shared().shortcut(name), std::nullopt);
    // The lookup above gives nullopt, which alone does not say whether an entry is still there.
    // This asks the settings directly whether the key is gone.
    EXPECT_FALSE(
        foundation::UserDefaults::standard().hasStoredValue(desktop::KeyboardShortcuts::defaultsKey(name)))
        << "the name is reset, not stored as none";
    EXPECT_FALSE(grabber.isPaused());
}

// A chord another bot (or this bot's other key) already has would make one press run both: the
// recorder refuses it, naming the holder, and keeps listening; the bot's own key is left as it was.
TEST_F(BotScreensTest, AHotKeyAnotherBotUsesIsRefusedAndNamed)
{
    const GPTConversation chef = addBot(QStringLiteral("Chef"), store::Timestamp::now());
    const GPTConversation writer = addBot(QStringLiteral("Writer"), store::Timestamp::now());
    storage::ConversationViewModel::shared().loadCommands();
    auto& shortcuts = desktop::KeyboardShortcuts::shared();
    const Shortcut ctrlAltS { 's', Modifier::Control | Modifier::Alt };
    const Shortcut ctrlAltJ { 'j', Modifier::Control | Modifier::Alt };
    // Chef holds Ctrl+Alt+S and Writer holds Ctrl+Alt+J, both for edit mode. Writer's chat mode is
    // still free, so the cases below can meet a clash with another bot as well as one within the
    // same bot.
    shortcuts.setShortcut(storage::HotKeyName::editMode(chef), ctrlAltS);
    shortcuts.setShortcut(storage::HotKeyName::editMode(writer), ctrlAltJ);

    auto& editor = show(writer, ConversationPreferenceMode::edit);
    struct Case {
        widgets::ShortcutRecorder* recorder;
        Qt::Key key;
        const char* message;
    };
    // The first two cases try an empty recorder: S belongs to Chef, J to Writer's own edit mode.
    // The third tries S on the recorder that holds J, so there the refusal must leave J in place
    // and not clear it.
    const Case cases[] = {
        { editor.chatModeRecorder(), Qt::Key_S, "Ctrl+Alt+S is already used by the bot “Chef”." },
        { editor.chatModeRecorder(), Qt::Key_J, "Ctrl+Alt+J is already used by this bot's other hot key." },
        { editor.editModeRecorder(), Qt::Key_S, "Ctrl+Alt+S is already used by the bot “Chef”." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Read before recording starts, since a recorder that dropped the old key on the click
        // would otherwise go unnoticed.
        const std::optional<Shortcut> before = shortcuts.shortcut(c.recorder->name());
        QTest::mouseClick(c.recorder->button(), Qt::LeftButton);
        ASSERT_TRUE(c.recorder->isRecording());
        QTest::keyClick(c.recorder->button(), c.key, Qt::ControlModifier | Qt::AltModifier);
        EXPECT_EQ(c.recorder->message(), QString::fromUtf8(c.message));
        EXPECT_TRUE(c.recorder->isRecording()) << "another chord can be typed at once";
        EXPECT_EQ(shortcuts.shortcut(c.recorder->name()), before) << "nothing was stored";
        screenshot(editor, QStringLiteral("editor-hotkey-taken"));
        // A refusal leaves the recorder listening, so it is ended by hand. Otherwise the next
        // case's click would meet a recorder that is already recording.
        QTest::keyClick(c.recorder->button(), Qt::Key_Escape);
        EXPECT_FALSE(c.recorder->isRecording());
    }
    // A free chord is taken as before.
    QTest::mouseClick(editor.chatModeRecorder()->button(), Qt::LeftButton);
    QTest::keyClick(editor.chatModeRecorder()->button(), Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    // The message of the earlier refusals must not linger once a chord has been accepted.
    EXPECT_TRUE(editor.chatModeRecorder()->message().isEmpty());
    EXPECT_EQ(shortcuts.shortcut(storage::HotKeyName::chatMode(writer)),
        (Shortcut { 'k', Modifier::Control | Modifier::Alt }));

    // A clash stored before (by an older version) is said as soon as the editor opens.
    shortcuts.setShortcut(storage::HotKeyName::chatMode(chef), ctrlAltJ);
    // The shortcut was set directly and so passed by the recorder's check: Ctrl+Alt+J now sits on
    // Chef's chat mode and on Writer's edit mode. The message has to appear without any click on
    // the recorder.
    auto& chefEditor = show(chef, ConversationPreferenceMode::edit);
    EXPECT_EQ(chefEditor.chatModeRecorder()->message(), "Ctrl+Alt+J is already used by the bot “Writer”.");
}

TEST_F(BotScreensTest, TemplatePickerFiltersAndReportsTheClickedRow)
{
    bots::BotTemplatePicker picker(0, nullptr, &fake->clock());
    picker.resize(560, 520);
    picker.show();
    QSignalSpy picked(&picker, &bots::BotTemplatePicker::picked);
    QTest::keyClicks(picker.searchField(), QStringLiteral("email"));
    // The picker is given the fake clock, so moving it by 300 ms stands for the pause after
    // typing. No real time passes and the filter cannot lag behind the test.
    fake->clock().advance(300ms);
    QListView* list = picker.list();
    // Stops the test here if nothing matched, because the code below takes the rectangle and the
    // data of row 0.
    ASSERT_GT(list->model()->rowCount(), 0);
    screenshot(picker, QStringLiteral("template-picker"));
    const QRect first = list->visualRect(list->model()->index(0, 0));
    // The blank right part of a row picks it too.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(first.right() - 4, first.center().y()));
    ASSERT_EQ(picked.size(), 1);
    const auto prompt = picked.first().first().value<bots::PromptTemplate>();
    EXPECT_EQ(prompt.title, QStringLiteral("Email Reply"));
    EXPECT_FALSE(prompt.prompt.isEmpty());
}

// Each template row holds its title and two lines of its description, in English and in Chinese
// (whose glyphs come from a taller fallback font): its lines stay apart, and nothing it draws runs
// into the next row.
TEST_F(BotScreensTest, TemplateRowsHoldTheirTwoLinesInBothLanguages)
{
    for (const char* language : { "en", "zh-Hans" }) {
        SCOPED_TRACE(language);
        // Set before the picker is built, so its texts are loaded in the language under test.
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QString::fromLatin1(language) });
        bots::BotTemplatePicker picker(0, nullptr, &fake->clock());
        picker.resize(560, 520);
        picker.show();
        QListView* list = picker.list();
        // The loop checks rows 0 to 7 and compares each with the one after it, so row 8 must exist
        // too: at least nine rows.
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->model()->rowCount() > 8; }, 20000));
        screenshot(picker, QStringLiteral("template-picker-%1").arg(QString::fromLatin1(language)));
        const int width = list->viewport()->width();
        for (int row = 0; row < 8; ++row) {
            const QModelIndex index = list->model()->index(row, 0);
            const QRect rect = list->visualRect(index);
            // QRect::bottom() is the last row inside the rectangle. A row at 0 with height 60 ends
            // at 59, so a neighbour starting at 60 passes and one starting at 59 fails.
            EXPECT_LT(rect.bottom(), list->visualRect(list->model()->index(row + 1, 0)).top()) << row;
            // The row drawn alone, with room below it: all its ink lies within its own height.
            QStyleOptionViewItem option;
            option.initFrom(list->viewport());
            option.widget = list;
            option.font = list->font();
            option.rect = QRect(0, 0, width, rect.height());
            // Twice the row's height, so text that runs over its lower edge lands on the image and
            // can be measured instead of being cut off.
            QImage image(width, rect.height() * 2, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            {
                // The inner scope ends the painter before the pixels are read below.
                QPainter painter(&image);
                list->itemDelegate()->paint(&painter, option, index);
            }
            // The lines as bands of pixel rows with ink, and the blank space between them.
            QList<std::pair<int, int>> bands;
            // Joins neighbouring pixel rows that hold ink into bands. Ink in rows 5 to 14 and 20
            // to 28 gives {5, 14} and {20, 28}: at row 20 the last band still ends at 14, not 19,
            // so a new one begins.
            for (int y = 0; y < image.height(); ++y) {
                bool ink = false;
                for (int x = 0; x < image.width() && !ink; ++x)
                    ink = qAlpha(image.pixel(x, y)) > 0;
                if (!ink)
                    continue;
                if (!bands.isEmpty() && bands.last().second == y - 1)
                    bands.last().second = y;
                else
                    bands.append({ y, y });
            }
            // The bands written out as "5-14 20-28 ", for the failure messages alone.
            std::string seen;
            for (const auto& [top, bottom] : bands)
                seen += std::to_string(top) + "-" + std::to_string(bottom) + " ";
            // Also guards the calls to first() and last() below, which need a list that is not
            // empty.
            ASSERT_GE(bands.size(), 2) << "row " << row << ": a title and a description, " << seen;
            // Both ends count, hence the + 1: a title from 5 to 14 is 10 high and allows bands of
            // up to 15. Two description lines that touch form one band of roughly double height
            // and fail.
            const int titleHeight = bands.first().second - bands.first().first + 1;
            for (const auto& [top, bottom] : bands)
                EXPECT_LE(bottom - top + 1, titleHeight * 3 / 2)
                    << "row " << row << ": two lines drawn into each other, " << seen;
            // Leaves at least three blank pixel rows at the foot: with a height of 60 the last ink
            // may be in row 56, and rows 57 to 59 stay empty.
            EXPECT_LE(bands.last().second, rect.height() - 4)
                << "row " << row << " of height " << rect.height() << " crowds the next, " << seen;
        }
    }
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
}

TEST_F(BotScreensTest, ModelPickerMarksTheChoiceAndNamesThePick)
{
    const GPTConversation bot = addBot(QStringLiteral("b"), store::Timestamp::now());
    auto& editor = show(bot, ConversationPreferenceMode::edit);
    EXPECT_EQ(editor.modelButton()->text(), L(QStringLiteral("velmora_default_model_name")));
    // Names the models in the order the picker lists them and skips rows of other kinds. It asks
    // the editor for its picker on each call, so it must be called after the picker has been
    // opened.
    const auto entries = [&editor] {
        QStringList names;
        const auto& rows = editor.modelPicker()->viewModel()->rows();
        for (const auto& row : rows) {
            if (row.kind == pickers::PickerRow::Kind::Instance)
                names << row.instance.name;
            else if (row.kind == pickers::PickerRow::Kind::Remote)
                names << row.item.name;
        }
        return names;
    };

    editor.modelButton()->click();
    ASSERT_TRUE(editor.modelPopover()->isPresented());
    ASSERT_TRUE(editor.modelPicker());
    // The custom instance comes first, then the models in the order of the catalogue's provider
    // list. Sorting by key would put Alpha before Zeta. Both stay in the list although they share
    // one slug.
    EXPECT_EQ(entries(), QStringList({ "Local", "Zeta Shared", "Alpha Shared", "GPT X" }));
    screenshot(*editor.modelPicker(), QStringLiteral("model-picker"));
    auto* rows = editor.modelPicker()->viewModel();
    // Finds the row of "Local" by its kind, since rows of other kinds may stand before it. The
    // value stays -1 if there is none, and the assertion below then stops the test.
    int local = -1;
    for (int row = 0; row < rows->rowCount(); ++row) {
        if (rows->rows().at(row).kind == pickers::PickerRow::Kind::Instance)
            local = row;
    }
    ASSERT_GE(local, 0);
    EXPECT_FALSE(rows->index(local).data(pickers::ModelPickerViewModel::SelectedRole).toBool());
    rows->tapRow(local);
    // The pick runs once the click is handled, then closes the picker.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !editor.modelPopover()->isPresented(); }, 20000))
        << "a pick closes the picker";
    // The source and the id belong together: "instance" says that the id names an entry of the
    // provider store and not a catalogue model.
    EXPECT_EQ(bot.modelSource_(), QStringLiteral("instance"));
    EXPECT_EQ(bot.modelInstanceId_(), test::kLocalInstanceId);
    EXPECT_EQ(editor.modelButton()->text(), QStringLiteral("Local"));

    editor.modelButton()->click();
    // The picker is fetched anew after reopening, not reached through the pointer from the first
    // opening. The row number found earlier still holds because the list itself has not changed.
    ASSERT_TRUE(editor.modelPicker());
    EXPECT_TRUE(editor.modelPicker()
                    ->viewModel()
                    ->index(local)
                    .data(pickers::ModelPickerViewModel::SelectedRole)
                    .toBool());
    editor.modelButton()->click();
    EXPECT_FALSE(editor.modelPopover()->isPresented()) << "the button closes it again";
}

// A bot that follows the default goes by one name in its editor's model button, in the chat's
// composer and on the Settings page, in both languages, with the catalogue listing the default model,
// lacking it, or not loaded at all.
TEST_F(BotScreensTest, OneModelGoesByOneNameInTheEditorTheComposerAndSettings)
{
    // Reads from a path where the fixture puts no file, and so stands for a catalogue that was not
    // loaded.
    modelaccess::ModelSelectionManager unloaded(home.cacheHome() + QStringLiteral("/absent.json"));
    betterauth::BetterAuthClient client(QUrl(QStringLiteral("http://127.0.0.1:9")));
    struct Case {
        const char* what;
        modelaccess::ModelSelectionManager* catalogue;
        QString selectedModelId;
        QString selectedProvider;
        QString name; // empty: the built-in model's fixed name in the language shown
    };
    // With nothing chosen, the built-in name is expected with or without a catalogue. A chosen
    // "gpt-x" is shown as "GPT X" if the catalogue knows it, even when the provider is empty, and
    // as the bare id "gpt-x" if it does not.
    const Case cases[] = {
        { "nothing chosen, catalogue without the built-in model", catalogue.get(), {}, {}, {} },
        { "nothing chosen, no catalogue loaded", &unloaded, {}, {}, {} },
        { "a catalogue model chosen", catalogue.get(), "gpt-x", "openai", "GPT X" },
        { "a catalogue model chosen without its provider", catalogue.get(), "gpt-x", {}, "GPT X" },
        { "a chosen model the catalogue lacks", &unloaded, "gpt-x", "openai", "gpt-x" },
    };
    const GPTConversation bot = addBot(QStringLiteral("follows"), store::Timestamp::now());
    bot.setModelSource_(QStringLiteral("default"));
    ASSERT_TRUE(bot.save());
    for (const char* language : { "en", "zh-Hans" }) {
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QString::fromLatin1(language) });
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(language) + ": " + c.what);
            // Catalogue and defaults are put in place before the three screens are built, so each
            // of them reads the state of this case from the start.
            modelaccess::ModelSelectionManager::setSharedForTesting(c.catalogue);
            storage::Defaults::selectedModelId().set(c.selectedModelId);
            storage::Defaults::selectedProvider().set(c.selectedProvider);
            // Looked up inside the loop because the text follows the language set above; a value
            // fetched once would be wrong in the second round.
            const QString name = c.name.isEmpty() ? L(QStringLiteral("velmora_default_model_name")) : c.name;

            auto& editor = show(bot, ConversationPreferenceMode::edit);
            EXPECT_EQ(editor.modelButton()->text(), name) << "the bot editor";
            // The composer's model and the Settings page are locals, built anew in each of the ten
            // rounds (two languages, five cases), so no label is carried over from the case
            // before.
            chat::ChatSessionViewModel chat(bot);
            EXPECT_EQ(chat.modelLabel(), name) << "the composer's model button";
            settings::ProvidersSettingsView page(modelaccess::ProviderStore::shared(), *c.catalogue, client);
            EXPECT_EQ(page.defaultButton()->text(), name) << "Settings";
        }
    }
    // The last case leaves the shared pointer on the local manager, which dies at the end of this
    // test. Pointing it back at the fixture's catalogue keeps it valid until TearDown clears it.
    modelaccess::ModelSelectionManager::setSharedForTesting(catalogue.get());
}

TEST_F(BotScreensTest, TheSettingsSheetPushesTheEditorAndClosesOnceOnTheReturnToMain)
{
    const GPTConversation bot = addBot(QStringLiteral("sheet"), store::Timestamp::now());
    // Counts over all three openings, so the expected values add up: 1 after the return to main,
    // still 1 after Cancel, 2 after Delete.
    int saved = 0;
    auto open = [&] {
        // The test does not delete the sheet itself. The QPointer turns null when the sheet is
        // destroyed, and that is how the waits below see that it has really gone and is not just
        // hidden.
        QPointer<bots::LegacyBotSettingsSheet> sheet = new bots::LegacyBotSettingsSheet(
            bot, [&saved] { ++saved; }, nullptr, &path);
        sheet->show();
        EXPECT_EQ(path.top(), mainwindow::Target::editCommand(bot)) << "the editor's page is pushed";
        return sheet;
    };

    // The navigation goes back to the main page from outside the editor.
    auto sheet = open();
    path.toMain();
    // qWaitFor also delivers deferred deletions while it polls, so a sheet that goes through
    // deleteLater() can disappear during the wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); }, 20000)) << "the sheet stays open";
    EXPECT_EQ(saved, 1);

    // The editor's Cancel closes it without onSaved; the return to main that follows changes nothing.
    sheet = open();
    sheet->editor()->cancelButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); }, 20000)) << "the sheet stays open";
    path.toMain();
    // Gives a late callback the chance to run before the count is read; otherwise a second onSaved
    // still in the queue would go unseen.
    QApplication::processEvents();
    EXPECT_EQ(saved, 1);

    // Delete inside the editor returns to main itself: onSaved runs once, not once per way out.
    sheet = open();
    sheet->editor()->deleteButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); }, 20000)) << "the sheet stays open";
    QApplication::processEvents();
    EXPECT_EQ(saved, 2);
    EXPECT_TRUE(storedNames().isEmpty());
}

// The sheet is as large as the whole form within the screen: the Open Chat rows at its foot are in
// sight without scrolling wherever the screen has the room, and the sheet never outgrows the screen.
TEST_F(BotScreensTest, TheSettingsSheetShowsTheWholeFormWithinTheScreen)
{
    const GPTConversation bot = addBot(QStringLiteral("sized"), store::Timestamp::now());
    QPointer<bots::LegacyBotSettingsSheet> sheet = new bots::LegacyBotSettingsSheet(
        bot, [] {}, nullptr, &path);
    sheet->show();
    // The frame around the window is known only once the window is on screen, and the measurements
    // below depend on it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    const QSize room = sheet->screen()->availableGeometry().size();
    EXPECT_LE(sheet->frameGeometry().width(), room.width());
    EXPECT_LE(sheet->frameGeometry().height(), room.height());
    bots::ConversationPreferenceView* editor = sheet->editor();
    const QSize whole = editor->sizeHint();
    // The height that the title bar and borders add to the content. The screen limits the outer
    // size, whereas the form's hint speaks of the inner one.
    const int frame = sheet->frameGeometry().height() - sheet->height();
    // With room for 800 and a frame of 30, a form of 600 needs a sheet of at least 600. A form of
    // 900 needs 770, which together with the limit above is exactly the whole screen.
    EXPECT_GE(sheet->height(), std::min(whole.height(), room.height() - frame));
    // On a screen too small for the form scrolling is right, so the following checks apply only if
    // the whole form fits.
    if (whole.height() <= room.height() - frame) {
        auto* scroll = editor->findChild<QScrollArea*>();
        ASSERT_TRUE(scroll);
        // A maximum of 0 means that there is nothing to scroll.
        EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
        for (QWidget* row : { static_cast<QWidget*>(editor->chatModeRecorder()),
                 static_cast<QWidget*>(editor->useAsMessage()),
                 static_cast<QWidget*>(editor->openChatDescription()) }) {
            // The row's rectangle is carried over into viewport coordinates, and contains() asks
            // for all of it, so a row cut off at the lower edge fails as well.
            const QRect shown(row->mapTo(scroll->viewport(), QPoint(0, 0)), row->size());
            EXPECT_TRUE(scroll->viewport()->rect().contains(shown)) << row->metaObject()->className();
        }
    }
    if (const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR"); !dir.isEmpty())
        sheet->grab().save(dir + QStringLiteral("/bot-editor-sheet.png"));
    sheet->close();
}

// Every place Tab stops at in the editor's sheet and in its two pickers says what it is and shows a
// ring while it holds the focus.
TEST_F(BotScreensTest, EveryFocusStopIsNamedAndShowsItsFocus)
{
    const GPTConversation bot = addBot(QStringLiteral("keys"), store::Timestamp::now());
    QPointer<bots::LegacyBotSettingsSheet> sheet = new bots::LegacyBotSettingsSheet(
        bot, [] {}, nullptr, &path);
    sheet->show();
    // Tab moves the focus only in an active window, so the walk has to wait until the sheet has
    // become one.
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet, 20000));
    bots::ConversationPreferenceView* editor = sheet->editor();
    std::vector<QWidget*> reached;
    // The walk checks each stop itself. The widgets it returns are kept to show below that it got
    // as far as the main controls, since a walk that ended early would find little to object to.
    for (const test::FocusStop& stop : test::expectEveryStopNamedAndFocused(sheet, "bot editor"))
        reached.push_back(stop.widget);
    for (QWidget* control : { static_cast<QWidget*>(editor->iconButton()),
             static_cast<QWidget*>(editor->modelButton()), static_cast<QWidget*>(editor->doneButton()) })
        EXPECT_NE(std::find(reached.begin(), reached.end(), control), reached.end())
            << control->metaObject()->className() << " " << control->accessibleName().toStdString();

    editor->iconButton()->click();
    ASSERT_TRUE(editor->emojiPopover()->isPresented());
    // The popover's panel is walked on its own, after the sheet. Each popover is closed again
    // before the next step, so the two pickers are not open at the same time.
    test::expectEveryStopNamedAndFocused(editor->emojiPopover()->panel(), "emoji picker");
    editor->emojiPopover()->setPresented(false);
    editor->modelButton()->click();
    ASSERT_TRUE(editor->modelPopover()->isPresented());
    test::expectEveryStopNamedAndFocused(editor->modelPopover()->panel(), "model picker");
    editor->modelPopover()->setPresented(false);
    sheet->close();
}
