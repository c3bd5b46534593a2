/*
 * Drives a real chat screen and checks what the user sees: the rows that come and go, session
 * chips, confirmations, the instance editor's sheet and the token hint. Tests get a screen and its
 * view model through open(), act on either, and wait with waitUntil where a result comes through
 * the event loop. The screen is built on the view model by reference, so the screen has to go
 * first when both are replaced. The language and the shell hooks belong to the whole process, so a
 * test that changes them puts them back.
 */
#include "Velmora/MainWindow/ChatDetailView.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Security/Keychain.h"
#include "Platform/Widgets/UnboundComposer.h"
#include "Velmora/MainWindow/ChatBanners.h"
#include "Velmora/MainWindow/ChatScreenInput.h"
#include "Velmora/MainWindow/ContextCard.h"
#include "Velmora/MainWindow/InputBar.h"
#include "Velmora/MainWindow/SessionList.h"
#include "Velmora/MainWindow/SessionsStrip.h"
#include "Velmora/MainWindow/ShellHooks.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Storage/SettingsKeys.h"
#include "tests/Velmora/Chat/ChatFixture.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

using namespace velmora;
using mainwindow::ChatDetailView;
using storage::GPTSession;

namespace {

class ChatDetailViewTest : public test::ChatFixture {
protected:
    void SetUp() override
    {
        ChatFixture::SetUp();
        // Without a preset answer requestDelete opens its real box, which the test of a screen
        // replaced during the question depends on.
        ChatDetailView::setConfirmationAnswerForTesting(std::nullopt);
    }
    void TearDown() override
    {
        // The screen goes before the view model it was built on, and both go before the base
        // fixture is torn down.
        screen.reset();
        vm.reset();
        ChatDetailView::setConfirmationAnswerForTesting(std::nullopt);
        ChatFixture::TearDown();
    }

    ChatDetailView& open(const storage::GPTConversation& bot)
    {
        // Destroys the old screen before the next line replaces its view model, since the other
        // order could leave it using a destroyed object. A reference returned by an earlier open()
        // is dead from here on, so a test that opens twice must not use the first one again.
        screen.reset();
        vm = std::make_unique<chat::ChatSessionViewModel>(bot);
        screen = std::make_unique<ChatDetailView>(*vm, bot, nullptr, nullptr);
        screen->resize(760, 560);
        // isVisible() is false for a child of a window that is not shown, so without this the
        // checks of the visible rows could not succeed.
        screen->show();
        // The strip follows the selection that the chat's first reload makes.
        EXPECT_TRUE(waitUntil([&] { return !vm->isLoading(); }));
        return *screen;
    }

    // Sets both times to the same moment, so that the order of the chips follows minutesAgo
    // whichever of the two the list is sorted by. With 10 and 1, the session of 1 comes first. It
    // is saved before it is returned, so a screen opened afterwards finds it in the storage.
    GPTSession addSession(const storage::GPTConversation& bot, const QString& title, int minutesAgo)
    {
        auto session = GPTSession::create(title, bot, view());
        const auto when
            = store::Timestamp::fromDateTime(QDateTime::currentDateTimeUtc().addSecs(-60 * minutesAgo));
        session.setCreatedAt_(when);
        session.setUpdatedAt_(when);
        view().save();
        return session;
    }

    // Writes nothing unless VELMORA_SCREENSHOT_DIR is set, so a plain run leaves no files. The
    // pictures are for people to look at: one that cannot be written does not fail the test.
    static void keepScreenshot(QWidget& widget, const QString& name)
    {
        const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
        if (!dir.isEmpty())
            widget.grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
    }

    // Declared before the screen because members are destroyed in reverse order, so the view model
    // outlives the screen even without TearDown.
    std::unique_ptr<chat::ChatSessionViewModel> vm;
    std::unique_ptr<ChatDetailView> screen;
};

// Which of the five optional rows are visible, taken as one value. A test that expects one row
// thus also proves that the other four are hidden.
struct Shown {
    bool strip, card, hint, config, error;
    friend bool operator==(const Shown&, const Shown&) = default;
};
// gtest finds this operator through the argument's type and uses it to print both sides of a
// failed comparison with the rows' names instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Shown& s)
{
    return out << "strip=" << s.strip << " card=" << s.card << " hint=" << s.hint << " config=" << s.config
               << " error=" << s.error;
}
Shown shown(const ChatDetailView& screen)
{
    // The order must be that of the fields in Shown. They are all bool, so two swapped entries
    // would still compile.
    return { screen.sessionsStrip()->isVisible(), screen.contextCard()->isVisible(),
        screen.usageHint()->isVisible(), screen.configBanner()->isVisible(),
        screen.errorBanner()->isVisible() };
}

} // namespace

TEST_F(ChatDetailViewTest, EachRowShowsOnlyWithItsState)
{
    struct Case {
        const char* what;
        std::function<void(chat::ChatSessionViewModel&)> change;
        Shown expected;
    };
    // The expected values stand in the order strip, card, hint, config, error. An empty context
    // shows no card even with a source name given, and a question of blanks alone ends in the
    // error row.
    const Case cases[] = {
        { "a bot without sessions", [](auto&) {}, { false, false, false, false, false } },
        { "a pending new session", [](auto& vm) { vm.startNewSession(); },
            { true, false, false, false, false } },
        { "a context",
            [](auto& vm) {
                vm.setContext(QStringLiteral("【来源：Kate】 word "), std::nullopt, std::nullopt);
            },
            { false, true, false, false, false } },
        { "an empty context",
            [](auto& vm) { vm.setContext(QString(), QStringLiteral("Kate"), std::nullopt); },
            { false, false, false, false, false } },
        { "an error", [](auto& vm) { vm.runAgent(vm.conv(), QStringLiteral("  ")); },
            { false, false, false, false, true } },
    };
    for (const auto& c : cases) {
        // Each case gets a bot and a view model of its own, so a pending session, context or error
        // cannot carry over into the next case.
        auto& screen = open(makeBot(QString::fromLatin1(c.what)));
        // open() has just replaced vm, so the change reaches the new screen. Nothing is waited
        // for, which means that the rows have to be right by the time the call returns.
        c.change(*vm);
        EXPECT_EQ(shown(screen), c.expected) << c.what;
        keepScreenshot(screen,
            QStringLiteral("chat-")
                + QString::fromLatin1(c.what).replace(QLatin1Char(' '), QLatin1Char('-')));
    }
    // The card's texts: the marker's name (the chat has none) and the text without blanks.
    auto& screen = open(makeBot(QStringLiteral("card")));
    vm->setContext(QStringLiteral("【来源：Kate】 word "), std::nullopt, std::nullopt);
    EXPECT_EQ(screen.contextCard()->sourceName(), QStringLiteral("Kate"));
    EXPECT_EQ(screen.contextCard()->contextText(), QStringLiteral("word"));
    screen.contextCard()->copyButton()->click();
    // The clipboard gets what the card shows, without the marker and without the blanks around the
    // word.
    EXPECT_EQ(fakeDesktop->clipboard().text(), QStringLiteral("word"));
    // Expanded, a long context scrolls inside the card instead of pushing the chat away.
    vm->setContext(
        QStringLiteral("line\n").repeated(40), QStringLiteral("Kate"), QStringLiteral("org.kde.kate"));
    screen.contextCard()->collapseButton()->click();
    EXPECT_FALSE(screen.contextCard()->isCollapsed());
    // A new layout is requested by a posted event, so height() could still be the old one here.
    // Sending those events now makes the next check measure the expanded card.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // The context has 40 lines, so a card that grew with its text would need at least 40 line
    // heights. At 16 px a line that is 640 px, while the bound is 120 + 4 * 16 = 184 px. Counting
    // in line heights keeps the check valid for other fonts.
    EXPECT_LE(screen.contextCard()->height(), 120 + 4 * screen.fontMetrics().height());
    keepScreenshot(screen, QStringLiteral("chat-context-expanded"));
}

TEST_F(ChatDetailViewTest, TheTitleNamesTheBotAndThePendingSession)
{
    auto unnamed = makeBot(QString());
    auto& screen = open(unnamed);
    // A bot with an empty name is titled with the general word for a chat, so the title is not
    // left blank.
    EXPECT_EQ(screen.navigationTitle(), foundation::L(QStringLiteral("chat")));
    EXPECT_TRUE(screen.navigationSubtitle().isEmpty());
    vm->startNewSession();
    EXPECT_EQ(screen.navigationSubtitle(), foundation::L(QStringLiteral("temporary_session_not_started")));
    // This open() destroys the screen that the local reference names, so the title is read from
    // the returned one.
    EXPECT_EQ(open(makeBot(QStringLiteral("Named"))).navigationTitle(), QStringLiteral("Named"));
}

TEST_F(ChatDetailViewTest, AMissingInstanceIsSaidOnceInTheConfigurationBannerEvenAfterASend)
{
    auto bot = makeBot(QStringLiteral("Orphan"), QStringLiteral("instance"), QStringLiteral("GONE-INSTANCE"));
    auto& screen = open(bot);
    EXPECT_TRUE(screen.configBanner()->isVisible());
    EXPECT_FALSE(screen.configBanner()->text().isEmpty());
    // Its button opens the settings window on the providers tab, through the shell.
    QPushButton* link = screen.configBanner()->settingsButton();
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->isVisibleTo(screen.configBanner()));
    QStringList opened;
    // The hook captures the local list by reference, so it is cleared straight after the click,
    // before that list can go out of scope.
    mainwindow::ShellHooks::shared().openSettings = [&](const QString& section) { opened << section; };
    link->click();
    mainwindow::ShellHooks::shared().openSettings = nullptr;
    EXPECT_EQ(opened, QStringList { QStringLiteral("providers") });
    // The click also leaves the tab in the user defaults, besides passing it to the hook.
    EXPECT_EQ(foundation::UserDefaults::standard().string(QStringLiteral("settings.selectedTab")),
        QStringLiteral("providers"));
    // Sending anyway: the banner above already says why nothing goes out, and nothing else repeats
    // it (no red banner, no reply); the text waits in the composer and nothing reaches a server.
    auto* bar = screen.input()->inputBar();
    EXPECT_FALSE(bar->sendButton()->isEnabled());
    bar->composer()->setPlainText(QStringLiteral("hello"));
    // Called directly because a click on a disabled button does nothing. The refusal has to hold
    // in the sending itself, not just in the state of the button.
    bar->send();
    // That nothing happens cannot be waited for, so the event loop runs for 200 ms to give an
    // unwanted message or request the time to appear.
    settle(200);
    EXPECT_FALSE(screen.errorBanner()->isVisible()) << screen.errorBanner()->text().toStdString();
    EXPECT_EQ(vm->messages()->count(), 0);
    EXPECT_TRUE(screen.configBanner()->isVisible());
    EXPECT_EQ(bar->composer()->toPlainText(), QStringLiteral("hello"));
    EXPECT_TRUE(chat.requests().isEmpty());
    EXPECT_TRUE(answersOf(bot).empty());
    keepScreenshot(screen, QStringLiteral("chat-config-banner"));
}

// Why a configuration sends nothing stands once, in the banner at the top of the chat, with what to
// do about it; a send it refuses is answered under the composer, which points to the banner rather
// than say the reason and the advice a second time. In either language, for each refusal.
TEST_F(ChatDetailViewTest, ARefusedSendIsAnsweredUnderTheComposerWithoutRepeatingTheBanner)
{
    struct Case {
        const char* what;
        // Without a value the keyring works, so in the last case the deleted instance alone is the
        // reason for the refusal.
        std::optional<std::int32_t> keyring;
        const char* instance;
    };
    const Case cases[] = {
        { "no keyring service", security::KeychainStatus::NotAvailable, kInstanceId },
        { "a keyring that answers with an error", security::KeychainStatus::Internal, kInstanceId },
        { "a session bus that does not answer", security::KeychainStatus::SessionBusSilent, kInstanceId },
        { "a deleted instance", std::nullopt, "GONE-INSTANCE" },
    };
    for (const char* language : { "en", "zh-Hans" }) {
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QString::fromLatin1(language) });
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + language);
            // Set before the provider store is made anew, so that its first read of the key
            // already meets the failure. The missing value of the last case also clears the
            // failure of the case before it.
            keychain->setFailure(c.keyring);
            // A store that has not read the key yet, as after a start.
            modelaccess::ProviderStore::resetSharedForTesting();
            const auto bot = makeBot(
                QStringLiteral("Refused"), QStringLiteral("instance"), QString::fromLatin1(c.instance));
            auto& screen = open(bot);
            // The refusal may become known only after open() has returned. A send before that
            // would test a different state from the one the banner describes.
            ASSERT_TRUE(waitUntil([&] { return vm->sendRefused(); }));
            auto* bar = screen.input()->inputBar();
            bar->composer()->setPlainText(QStringLiteral("hello"));
            bar->send();

            const QString banner = screen.configBanner()->text();
            const QString line = bar->keyboardHint()->text();
            EXPECT_TRUE(screen.configBanner()->isVisible());
            EXPECT_EQ(bar->composer()->toPlainText(), QStringLiteral("hello"));
            // Compared as std::string, which gtest prints as text, so that a failure can be read
            // in both languages.
            EXPECT_EQ(line.toStdString(),
                foundation::L(QStringLiteral("send_refused_configuration")).toStdString());
            const QStringList repeated = repeatedSentences(banner, line);
            EXPECT_TRUE(repeated.isEmpty()) << "said in the banner and again under the composer: "
                                            << repeated.join(QStringLiteral(" | ")).toStdString();
            EXPECT_FALSE(screen.errorBanner()->isVisible()) << screen.errorBanner()->text().toStdString();
            // One picture for each language is enough, so a single case of the four takes it.
            if (c.keyring == security::KeychainStatus::SessionBusSilent)
                keepScreenshot(
                    screen, QStringLiteral("chat-refused-send-%1").arg(QString::fromLatin1(language)));
        }
    }
    keychain->setFailure(std::nullopt);
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

TEST_F(ChatDetailViewTest, ChipsSelectRenameAndArchiveSessions)
{
    auto bot = makeBot(QStringLiteral("Sessions"));
    auto older = addSession(bot, QStringLiteral("older"), 10);
    auto newer = addSession(bot, QStringLiteral("newer"), 1);
    auto& screen = open(bot);
    auto& list = screen.sessions();
    ASSERT_EQ(list.sessions().size(), 2u);
    EXPECT_EQ(list.sessions().front(), newer);
    EXPECT_TRUE(screen.sessionsStrip()->isVisible());

    // A click while a new session is pending ends the pending state.
    vm->startNewSession();
    list.selectChip(older);
    EXPECT_FALSE(vm->pendingNewSession());
    EXPECT_TRUE(vm->isSelectedSession(older));

    // The typed text is trimmed before it is stored. Blanks alone are stored as an empty title;
    // they do not cancel the rename and keep "Trip plans".
    struct Rename {
        QString typed, stored;
    };
    for (const auto& r : { Rename { QStringLiteral("  Trip plans \n"), QStringLiteral("Trip plans") },
             Rename { QStringLiteral("   "), QString() } }) {
        // The position is looked up for every rename instead of being kept, so the test holds even
        // if storing a title moves the chip.
        list.beginRename(list.positionOf(older), older);
        EXPECT_EQ(list.renamingIndex(), list.positionOf(older));
        list.setRenameBuffer(r.typed);
        list.commitRename(older);
        EXPECT_EQ(older.title_(), r.stored);
        EXPECT_EQ(list.renamingIndex(), -1);
    }

    // Archiving the selected session moves the selection to one still listed.
    list.archiveSession(older);
    // The shorter list and the new selection need not arrive in the same turn of the event loop,
    // so they are waited for together.
    ASSERT_TRUE(waitUntil([&] { return list.sessions().size() == 1 && vm->isSelectedSession(newer); }));
    keepScreenshot(screen, QStringLiteral("chat-sessions"));
}

// A screen reader hears which session chip is the selected one, and it follows a click on another.
TEST_F(ChatDetailViewTest, TheSelectedChipSaysSoToAssistiveTechnology)
{
    auto bot = makeBot(QStringLiteral("Sessions"));
    addSession(bot, QStringLiteral("older"), 10);
    addSession(bot, QStringLiteral("newer"), 1);
    auto& screen = open(bot);
    // Reads the chips as a screen reader would, in the order of the strip, into one string such as
    // "newer [selected], older [ ]". A chip without an accessible interface, or a checkable one
    // that is not announced as a radio button, adds a text of its own, so the comparison fails
    // with a readable reason.
    const auto announced = [&] {
        QStringList out;
        for (QWidget* chip : screen.sessionsStrip()->chips()) {
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(chip);
            if (!accessible) {
                out << QStringLiteral("<none>");
                continue;
            }
            const QAccessible::State state = accessible->state();
            if (state.checkable && accessible->role() != QAccessible::RadioButton)
                out << QStringLiteral("<not one choice of several>");
            out << accessible->text(QAccessible::Name)
                    + (state.checkable
                            ? (state.checked ? QStringLiteral(" [selected]") : QStringLiteral(" [ ]"))
                            : QStringLiteral(" (not a choice)"));
        }
        return out.join(QStringLiteral(", "));
    };
    ASSERT_TRUE(waitUntil([&] { return screen.sessionsStrip()->chips().size() == 2; }));
    EXPECT_EQ(announced().toStdString(), "newer [selected], older [ ]");

    // The strip lists the chips in the order just announced, so index 1 is "older". The chips are
    // asked for again after the click, because the strip may have built new ones by then.
    auto* older = qobject_cast<QAbstractButton*>(screen.sessionsStrip()->chips().at(1));
    ASSERT_TRUE(older);
    older->click();
    ASSERT_TRUE(waitUntil([&] { return announced() == QStringLiteral("newer [ ], older [selected]"); }))
        << announced().toStdString();
    // A click on the selected chip keeps it selected.
    qobject_cast<QAbstractButton*>(screen.sessionsStrip()->chips().at(1))->click();
    // A plain toggle button would be unchecked by a second click. No change is expected, so the
    // wait gives a wrong one the time to show.
    settle(100);
    EXPECT_EQ(announced().toStdString(), "newer [ ], older [selected]");
}

TEST_F(ChatDetailViewTest, TheSelectionCheckChangesOnlyAnUnlistedSelection)
{
    auto bot = makeBot(QStringLiteral("Check"));
    auto first = addSession(bot, QStringLiteral("first"), 1);
    auto second = addSession(bot, QStringLiteral("second"), 2);
    auto& screen = open(bot);
    auto& list = screen.sessions();
    vm->selectSession(second);
    // Although the first session is passed in, the second one is still listed and so stays
    // selected.
    list.syncSelection(first.objectID());
    EXPECT_TRUE(vm->isSelectedSession(second)) << "a listed selection stays";
    vm->startNewSession();
    // A check that asked no more than whether the selection is listed could choose the first
    // session here, and the pending one would be lost.
    list.syncSelection(first.objectID());
    EXPECT_TRUE(vm->pendingNewSession()) << "nothing changes while a new session is pending";
}

TEST_F(ChatDetailViewTest, ConfirmationsDefaultToCancelAndOnlyAYesActs)
{
    auto bot = makeBot(QStringLiteral("Confirm"));
    auto keep = addSession(bot, QStringLiteral("keep"), 1);
    auto& screen = open(bot);
    // The preset answer stands for the user's click, since nobody is there to answer a real box
    // during the test.
    ChatDetailView::setConfirmationAnswerForTesting(false);
    screen.requestDelete(keep);
    EXPECT_EQ(screen.sessions().sessions().size(), 1u);
    ChatDetailView::setConfirmationAnswerForTesting(true);
    screen.requestDelete(keep);
    // Looks for the deleted session itself and not for an empty list, so the test says nothing
    // about what else may be listed afterwards.
    ASSERT_TRUE(waitUntil([&] {
        const auto& listed = screen.sessions().sessions();
        return std::find(listed.begin(), listed.end(), keep) == listed.end();
    }));
    screen.requestDelete({}); // no session asked for: nothing happens
}

namespace {

TEST_F(ChatDetailViewTest, AScreenReplacedWhileItsConfirmationIsOpenEndsTheQuestionSafely)
{
    auto bot = makeBot(QStringLiteral("Confirm"));
    auto keep = addSession(bot, QStringLiteral("keep"), 1);
    open(bot);
    // Counted in the storage and not on the screen, because the screen no longer exists when the
    // result is compared.
    const auto before = storage::fetchSessions(bot, storage::sharedPersistentContainer()).size();
    // A hot key that switches the bot replaces the chat screen (deleteLater from an event handler)
    // while the box's own event loop runs.
    QPointer<ChatDetailView> watched(screen.release());
    // Fires inside the box's event loop, about 50 ms after the question has opened. The release()
    // above took the screen out of the unique_ptr, so this is its one delete, and TearDown finds
    // nothing to delete a second time. The QPointer turns null when the screen goes.
    QTimer::singleShot(50, watched, [watched] { watched->deleteLater(); });
    // A way out should the box stay open; it goes with the test.
    QObject guard;
    // One second is far beyond the 50 ms above, so normally the box has closed with its screen
    // before this fires. If the box stayed open, requestDelete would not return and the test would
    // hang.
    QTimer::singleShot(1000, &guard, [] {
        if (QWidget* box = QApplication::activeModalWidget())
            box->close();
    });
    // Blocks while the box is open. By the time it returns, the object it was called on has been
    // destroyed, so requestDelete must not touch its members once the box's loop has ended.
    watched->requestDelete(keep);
    // The delete was asked for within the box's loop, and that loop also carries it out, so the
    // screen is already gone here.
    EXPECT_TRUE(watched.isNull());
    EXPECT_EQ(storage::fetchSessions(bot, storage::sharedPersistentContainer()).size(), before)
        << "no answer was given, so nothing is deleted";
}

} // namespace

namespace {

TEST_F(ChatDetailViewTest, AScreenReplacedWhileAChipMenuIsOpenLeavesTheMenuSafely)
{
    auto bot = makeBot(QStringLiteral("Menu"));
    addSession(bot, QStringLiteral("one"), 2);
    addSession(bot, QStringLiteral("two"), 1);
    open(bot);
    QWidget* chip = nullptr;
    // Picks a chip by its custom context menu and not by its name. The last visible match is kept,
    // and either of the two sessions would do.
    for (QWidget* child : screen->sessionsStrip()->findChildren<QWidget*>()) {
        if (child->contextMenuPolicy() == Qt::CustomContextMenu && child->isVisible())
            chip = child;
    }
    ASSERT_NE(chip, nullptr);
    QPointer<ChatDetailView> watched(screen.release());
    // As with the confirmation, the unique_ptr no longer owns the screen, and this delete runs
    // while the menu's event loop does.
    QTimer::singleShot(50, watched, [watched] { watched->deleteLater(); });
    QObject guard;
    QTimer::singleShot(1000, &guard, [] {
        if (QWidget* menu = QApplication::activePopupWidget())
            menu->close();
    });
    // Asks for the menu as a right click on the chip would. The emit comes back once the menu has
    // closed, when both the chip and its screen are gone.
    Q_EMIT chip->customContextMenuRequested(QPoint(2, 2));
    EXPECT_TRUE(watched.isNull());
    // Carries out the deletes that are still pending, so that a problem with one of them shows in
    // this test and not in a later one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

namespace {

// The instance editor as a plain dialog that hands out its save.
struct FakeProviderEditor {
    // Null until the screen has asked for an editor, and null again once the dialog is deleted, so
    // it tells whether a sheet exists. The dialog belongs to the parent it was given, not to this
    // struct.
    QPointer<QDialog> sheet;
    std::optional<modelaccess::CustomModelInstance> shown;
    // The screen's own callback, kept so that a test can save without closing the dialog, or close
    // it without saving.
    std::function<void(const modelaccess::CustomModelInstance&)> save;

    FakeProviderEditor()
    {
        // The hook captures this object, so it must not outlive it, and the destructor clears it
        // for that reason. Use one fake at a time: a second would replace the hook of the first,
        // and whichever ended first would clear it for both.
        mainwindow::ShellHooks::shared().makeProviderEditor
            = [this](QWidget* parent, const modelaccess::CustomModelInstance& instance,
                  std::function<void(const modelaccess::CustomModelInstance&)> onSave) {
                  shown = instance;
                  save = std::move(onSave);
                  sheet = new QDialog(parent);
                  return sheet.data();
              };
    }
    ~FakeProviderEditor() { mainwindow::ShellHooks::shared().makeProviderEditor = nullptr; }
};

TEST_F(ChatDetailViewTest, SavingInTheInstanceEditorReplacesInPlaceOrAppendsAndClosesTheSheet)
{
    const QString local = QString::fromLatin1(kInstanceId);
    const modelaccess::CustomModelInstance second { QStringLiteral("7E57C0DE-0000-4000-8000-000000000002"),
        QStringLiteral("Second"), QStringLiteral("second-model"), QStringLiteral("http://127.0.0.1:9"),
        QStringLiteral("openai"), std::nullopt };
    struct Case {
        const char* what;
        modelaccess::CustomModelInstance edited;
        QStringList namesAfter;
    };
    // Instances are matched by id. The first case has the id of "Local" under a new name and takes
    // its place at index 0; the second has an id that is not in the list and goes behind "Second".
    const Case cases[] = {
        { "an instance in the list keeps its place",
            { local, QStringLiteral("Renamed"), QStringLiteral("local-model"),
                QStringLiteral("http://127.0.0.1:1"), QStringLiteral("openai"), 4096 },
            { QStringLiteral("Renamed"), QStringLiteral("Second") } },
        { "a new instance joins the end",
            { QStringLiteral("7E57C0DE-0000-4000-8000-000000000003"), QStringLiteral("Third"),
                QStringLiteral("third-model"), QString(), QStringLiteral("openai"), std::nullopt },
            { QStringLiteral("Local"), QStringLiteral("Second"), QStringLiteral("Third") } },
    };
    for (const Case& c : cases) {
        // Fetched again for each case, because the reset at the end of the case before it has
        // dropped the shared store that the older reference named.
        auto& providers = modelaccess::ProviderStore::shared();
        // The list is set back to "Local" and "Second" each time, so the rename of the first case
        // does not show in the second.
        providers.setProviders(
            { modelaccess::CustomModelInstance { local, QStringLiteral("Local"),
                  QStringLiteral("local-model"), QString(), QStringLiteral("openai"), std::nullopt },
                second });
        // Has to exist before an instance is edited, because the screen asks the hook for its
        // sheet at that moment.
        FakeProviderEditor editor;
        ChatDetailView& shown = open(makeBot(QStringLiteral("Sheet")));

        shown.setEditingProvider(c.edited);
        ASSERT_TRUE(editor.sheet) << c.what;
        EXPECT_EQ(editor.shown, c.edited) << c.what;
        // Window modal blocks the window that the sheet belongs to and leaves the other windows of
        // the program usable.
        EXPECT_EQ(editor.sheet->windowModality(), Qt::WindowModal) << c.what;
        EXPECT_GE(editor.sheet->minimumWidth(), 460) << c.what;
        EXPECT_GE(editor.sheet->minimumHeight(), 420) << c.what;
        EXPECT_TRUE(editor.sheet->isVisible()) << c.what;

        // As the real editor does: the instance first, then its own part, then it closes.
        editor.save(c.edited);
        editor.sheet->accept();
        QStringList names;
        // The names are collected in list order, so the comparison checks the place of the saved
        // instance as well as its presence.
        for (const auto& instance : providers.providers())
            names << instance.name;
        EXPECT_EQ(names, c.namesAfter) << c.what;
        // Saved to the settings as well, not only published.
        modelaccess::ProviderStore::resetSharedForTesting();
        // This store is a new one and can only know what was written to the settings. The older
        // reference must not be used past the reset.
        EXPECT_EQ(modelaccess::ProviderStore::shared().providers().size(), c.namesAfter.size()) << c.what;
        EXPECT_FALSE(shown.editingProvider()) << c.what;
        // The dialog is deleted some time after it has closed, so the test waits for the null
        // pointer.
        EXPECT_TRUE(waitUntil([&] { return editor.sheet.isNull(); })) << c.what;
    }
}

TEST_F(ChatDetailViewTest, ClosingTheInstanceEditorWithoutSavingEndsTheEditingAndChangesNothing)
{
    FakeProviderEditor editor;
    ChatDetailView& shown = open(makeBot(QStringLiteral("Sheet")));
    const auto before = modelaccess::ProviderStore::shared().providers();
    const modelaccess::CustomModelInstance instance = before.constFirst();

    shown.setEditingProvider(instance);
    ASSERT_TRUE(editor.sheet);
    editor.sheet->reject();
    EXPECT_FALSE(shown.editingProvider());
    EXPECT_EQ(modelaccess::ProviderStore::shared().providers(), before);

    // An editor that could not finish its save (the keychain refused the token) stays open, still
    // editing, with the instance already in the list.
    shown.setEditingProvider(instance);
    ASSERT_TRUE(editor.sheet);
    modelaccess::CustomModelInstance renamed = instance;
    renamed.name = QStringLiteral("Kept open");
    editor.save(renamed);
    EXPECT_TRUE(editor.sheet && editor.sheet->isVisible());
    // The save ran without accept(), so the list has the new name while the screen goes on editing
    // the instance it was given, still under its old name.
    EXPECT_EQ(shown.editingProvider(), instance);
    EXPECT_EQ(
        modelaccess::ProviderStore::shared().providers().constFirst().name, QStringLiteral("Kept open"));

    // Setting none closes an open sheet.
    shown.setEditingProvider(instance);
    ASSERT_TRUE(editor.sheet);
    // Held apart from editor.sheet, which would point to another dialog if the screen asked for a
    // new one, and could then hide that this one had stayed.
    QPointer<QDialog> sheet = editor.sheet;
    shown.setEditingProvider(std::nullopt);
    EXPECT_TRUE(waitUntil([&] { return sheet.isNull(); }));
}

} // namespace

namespace {

// Sends one event of the left button at a point in the widget's own coordinates. The buttons
// passed are those still down after the event: the left one for a press or a move, none for a
// release. The widget has handled the event when this returns.
void sendMouse(QWidget* widget, QEvent::Type type, QPoint at, Qt::MouseButtons buttons)
{
    QMouseEvent event(
        type, QPointF(at), widget->mapToGlobal(QPointF(at)), Qt::LeftButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &event);
}

TEST_F(ChatDetailViewTest, AChipHeldStillStartsItsRenameAndAShortOrMovingPressDoesNot)
{
    struct Case {
        const char* what;
        // How far the pointer moves to the right while the button is down, in pixels. With 0 no
        // move is sent at all.
        int moved;
        bool renames;
        bool selects;
    };
    // A press held still (or barely moved) starts the rename once the hold time has passed; a
    // press moved farther is held past that time and does not; a click is released at once.
    const Case cases[] = {
        { "held still", 0, true, false },
        { "held, moved 6 px", 6, true, false },
        // Released on the chip: a click, as on any button.
        { "held 0.5 s, moved 20 px", 20, false, true },
        { "a click", 0, false, true },
    };
    for (const Case& c : cases) {
        // A click and a still hold both have 0 px of movement. What differs is that no time passes
        // before the click is released, and the table has no field for that, so the case is
        // recognized by its text. Changing the text in one place alone would turn the click into a
        // wait of 500 ms.
        const bool click = QByteArray(c.what) == "a click";
        auto bot = makeBot(QStringLiteral("Hold"));
        auto older = addSession(bot, QStringLiteral("older"), 10);
        auto newer = addSession(bot, QStringLiteral("newer"), 1);
        auto& shown = open(bot);
        auto& list = shown.sessions();
        // Starts with the other session selected, so that finding "older" selected at the end
        // shows the effect of the click.
        vm->selectSession(newer);
        ASSERT_TRUE(waitUntil([&] { return !vm->isLoading(); })) << c.what;
        QPointer<QAbstractButton> chip;
        // Hidden buttons are found too, so the chip has to be visible as well as carry the right
        // title.
        for (auto* candidate :
            shown.sessionsStrip()->findChildren<QAbstractButton*>(QStringLiteral("sessionChip")))
            if (candidate->text() == QStringLiteral("older") && candidate->isVisible())
                chip = candidate;
        ASSERT_TRUE(chip) << c.what;

        const QPoint at = chip->rect().center();
        sendMouse(chip, QEvent::MouseButtonPress, at, Qt::LeftButton);
        if (c.moved)
            sendMouse(chip, QEvent::MouseMove, at + QPoint(c.moved, 0), Qt::LeftButton);
        if (c.renames)
            EXPECT_TRUE(waitUntil([&] { return list.renamingIndex() == list.positionOf(older); })) << c.what;
        else if (!click)
            settle(500); // real time: longer than the hold, which the move has cancelled
        // The rename may have removed the chip, so the release is sent only if it still exists. It
        // lands where the move ended: in the third case 20 px to the right of the centre, expected
        // to be still on the chip, so the press counts as a click.
        if (chip)
            sendMouse(chip, QEvent::MouseButtonRelease, at + QPoint(c.moved, 0), Qt::NoButton);
        EXPECT_EQ(list.renamingIndex() == list.positionOf(older), c.renames) << c.what;
        // A press that has started a rename must not also select the chip when it is released.
        EXPECT_EQ(vm->isSelectedSession(older), c.selects) << c.what;
    }
}

} // namespace

// The usage row of the screen a bot is switched to never shows the bot left behind; typing a message
// that will not fit warns before it is sent; a question that was cut is said in a notice that closes.
TEST_F(ChatDetailViewTest, TheUsageRowFollowsTheBotShownAndWarnsBeforeACutSend)
{
    // The language is fixed because an English phrase is looked for in the hint further down.
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    const auto longBot = makeBot(QStringLiteral("Long"));
    const GPTSession session = addSession(longBot, QStringLiteral("S"), 5);
    // The thirty exchanges give the chat a history long enough for the usage row to appear while
    // the composer is still empty.
    for (int i = 0; i < 30; ++i) {
        auto answer = storage::GPTAnswer::insert(view());
        answer.setUuid_(QUuid::createUuid());
        answer.setPrompt_(QStringLiteral("a question about many things, number %1").arg(i));
        answer.setResponse_(QStringLiteral("an answer about many things, number %1").arg(i));
        answer.setTimestamp_(store::Timestamp::now());
        answer.setSession(session);
        longBot.addAnswer(answer);
    }
    ASSERT_TRUE(longBot.save());
    auto& first = open(longBot);
    ASSERT_TRUE(waitUntil([&] { return first.usageHint()->isVisible(); }));
    // Kept as a text of its own, because the screen it comes from is destroyed when the next one
    // takes its place.
    const QString longHint = first.usageHint()->hint();

    // The window shows another bot: a new screen on the same chat.
    const auto shortBot = makeBot(QStringLiteral("Short"));
    // Not made through open(), which would also make a new view model. Here the view model still
    // holds the long bot's state when the new screen comes up, and that state must not reach the
    // hint. The new screen is built before the old one is destroyed, so for a moment both exist on
    // the same view model.
    screen = std::make_unique<ChatDetailView>(*vm, shortBot, nullptr, nullptr);
    screen->resize(760, 560);
    screen->show();
    // Checked at once, before the new bot's loading is waited for, because this is when the old
    // count is most likely to show.
    EXPECT_FALSE(screen->usageHint()->isVisible()) << screen->usageHint()->hint().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !vm->isLoading(); }));
    // Gives a count begun for the bot left behind the time to arrive, so that the next check would
    // notice it.
    settle(400);
    EXPECT_NE(screen->usageHint()->hint(), longHint);

    auto* composer = screen->input()->inputBar()->composer();
    // 18 characters repeated 2000 times make 36,000, far more than the token budget of this chat
    // lets through.
    composer->setPlainText(QStringLiteral("Please read this. ").repeated(2000));
    ASSERT_TRUE(waitUntil([&] { return screen->usageHint()->isWarning(); }));
    EXPECT_TRUE(screen->usageHint()->isVisible());
    EXPECT_EQ(screen->usageHint()->hint(), vm->tokenHint());
    EXPECT_TRUE(screen->usageHint()->hint().contains(QStringLiteral("only the start of your message")));
    keepScreenshot(*screen, QStringLiteral("chat-token-hint-over-budget"));

    answerWith({ QStringLiteral("ok") }, 200);
    screen->input()->inputBar()->send();
    ASSERT_TRUE(waitUntil([&] { return screen->noticeBanner()->isVisible(); }));
    EXPECT_EQ(screen->noticeBanner()->text(), vm->notice());
    keepScreenshot(*screen, QStringLiteral("chat-question-cut-notice"));
    ASSERT_TRUE(waitUntil([&] { return !vm->isSending(); }));
    screen->noticeBanner()->closeButton()->click();
    EXPECT_FALSE(screen->noticeBanner()->isVisible());
    // Closing has to clear the notice in the view model, not just hide the banner, since a later
    // screen on the same chat reads it from there.
    EXPECT_TRUE(vm->notice().isEmpty());
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

// The composer's token hint and the notice after a send say what the trimming really did, in the
// user's language: a plain count; a system prompt over the budget by itself, which leaves the question
// one character whatever its length (blaming the question would send the user to shorten the wrong text).
TEST_F(ChatDetailViewTest, TheTokenHintAndTheNoticeSayWhatTheBudgetDidInEachLanguage)
{
    using foundation::LF;
    // With a budget of 200 the short question fits easily, while the wordy bot's prompt of 12,000
    // characters (6 times 2000) is over it by itself.
    storage::Defaults::maxToken().set(200);
    auto plain = makeBot(QStringLiteral("Plain"));
    auto wordy = makeBot(QStringLiteral("Wordy"));
    wordy.setPrompt_(QStringLiteral("Rule. ").repeated(2000));
    ASSERT_TRUE(wordy.save());
    for (const char* language : { "en", "zh-Hans" }) {
        SCOPED_TRACE(language);
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QString::fromLatin1(language) });
        const QString question = QStringLiteral("Hello there");

        auto& first = open(plain);
        first.input()->inputBar()->composer()->setPlainText(question);
        // Counted with the chat's own encoder, so the expected text does not depend on a token
        // count written into the test.
        const qint64 questionTokens = qint64(vm->encoder().countTokens(question));
        const QString count = LF(QStringLiteral("token_hint_format"), { questionTokens, 200 });
        ASSERT_TRUE(waitUntil([&] { return first.usageHint()->hint() == count; }))
            << first.usageHint()->hint().toStdString() << " instead of " << count.toStdString();
        EXPECT_FALSE(first.usageHint()->isWarning());
        // Shows that the hint was really translated: a fallback to the English text would bring in
        // the word "tokens".
        if (QLatin1String(language) != QLatin1String("en"))
            EXPECT_FALSE(count.contains(QStringLiteral("tokens"))) << count.toStdString();

        auto& shown = open(wordy);
        shown.input()->inputBar()->composer()->setPlainText(question);
        const qint64 systemTokens = qint64(vm->encoder().countTokens(wordy.prompt_().value_or(QString())));
        // The chat's earlier exchanges (the first language's) count too, though none will be sent.
        QString hint;
        // The expected hint is built anew on every try, because the history count may still change
        // while the chat loads. It adds up prompt, history and question: with 4000, 10 and 2
        // tokens, for example, it would name 4012 against 200.
        ASSERT_TRUE(waitUntil([&] {
            hint = LF(QStringLiteral("token_hint_over_system_prompt_format"),
                { systemTokens + vm->api()->historyTokenCount + questionTokens, 200 });
            return shown.usageHint()->hint() == hint;
        })) << shown.usageHint()->hint().toStdString()
            << " instead of " << hint.toStdString();
        EXPECT_TRUE(shown.usageHint()->isWarning());

        answerWith({ QStringLiteral("ok") }, 200);
        shown.input()->inputBar()->send();
        ASSERT_TRUE(waitUntil([&] { return shown.noticeBanner()->isVisible(); }));
        // The four numbers are the prompt's tokens, the budget, the tokens of the one character
        // that is left of the question, here "H", and the tokens of the whole question. The last
        // two let the user see how much was cut.
        const QString notice = LF(QStringLiteral("system_prompt_over_budget_notice_format"),
            { systemTokens, 200, qint64(vm->encoder().countTokens(question.left(1))), questionTokens });
        EXPECT_EQ(shown.noticeBanner()->text().toStdString(), notice.toStdString());
        keepScreenshot(
            shown, QStringLiteral("chat-system-prompt-over-budget-%1").arg(QLatin1String(language)));
        // The next round opens another screen and thereby destroys this view model, so the send
        // has to be over first.
        ASSERT_TRUE(waitUntil([&] { return !vm->isSending(); }));
    }
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}
