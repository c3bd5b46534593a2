/*
 * Drives the input side of the chat screen through synthetic keys and clicks, and checks the
 * result in the widgets, in the bot record and in the requests that reached a fake server. The
 * fixture puts a real chat view model under a shown, active window, so a send travels from the
 * composer through the view model to the server, and its end travels back to the bar. The first
 * tests cover sending and stopping, later ones the quick actions palette, the model popover, the
 * Tab order, sign-in from the chat and the new session shortcut. Much of this finishes on a later
 * turn of the event loop, so tests wait for a state before they read it; a check without a wait
 * claims that the effect is immediate.
 */
#include "Velmora/MainWindow/ChatScreenInput.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Notifications.h"
#include "Platform/Widgets/AnchoredPopover.h"
#include "Platform/Widgets/UnboundComposer.h"
#include "Velmora/Chat/ChatSessionViewModel.h"
#include "Velmora/MainWindow/ChatSignIn.h"
#include "Velmora/MainWindow/InputBar.h"
#include "Velmora/MainWindow/ModelPickerHook.h"
#include "Velmora/MainWindow/QuickActionsModel.h"
#include "Velmora/MainWindow/QuickActionsOverlay.h"
#include "Velmora/MainWindow/UnboundComposerController.h"
#include "Velmora/Pickers/QuickModelPickerView.h"

#include "tests/Velmora/Chat/ChatFixture.h"
#include "tests/support/OffMainThread.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <QCoroTimer>

#include <stdexcept>

using namespace velmora;
using mainwindow::ChatScreenInput;
using mainwindow::QuickActionsModel;

namespace {

// The chat screen's input side over the real chat view model, its bot on the fake server's custom
// instance.
class ChatScreenInputTest : public test::ChatFixture {
protected:
    void SetUp() override
    {
        test::ChatFixture::SetUp();
        bot = makeBot(QStringLiteral("Helper"), QStringLiteral("instance"), QString::fromLatin1(kInstanceId));
        // A stored session, so that the chat opens with a history loaded in the background, which the
        // tests wait for before they act.
        storage::GPTSession::create(QStringLiteral("Helper"), bot, view());
        ASSERT_TRUE(view().save());
        viewModel = std::make_unique<chat::ChatSessionViewModel>(bot);
        // The spy is attached before anything here runs the event loop. A history load that ends
        // while the window is still being activated is therefore already recorded when the last
        // line of SetUp looks for it.
        QSignalSpy opened(viewModel.get(), &chat::ChatSessionViewModel::historyLoaded);
        screen = std::make_unique<QWidget>();
        ChatScreenInput::Options options;
        // The bot is handed over as a callable that reads the member when asked. What it returns
        // refers to the same record as the member: the popover test picks a model through the
        // screen and then sees the change in `bot`.
        options.bot = [this] { return bot; };
        input = new ChatScreenInput(screen.get(), *viewModel, options);
        auto* layout = new QVBoxLayout(screen.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addStretch(1);
        layout->addWidget(input->inputBar());
        screen->resize(640, 480);
        screen->show();
        screen->activateWindow();
        // Qt delivers shortcuts and reports keyboard focus only in the active window, so the Ctrl
        // combinations and the hasFocus() checks would fail without this wait.
        ASSERT_TRUE(QTest::qWaitForWindowActive(screen.get()));
        composer()->setFocus();
        // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test acts on a chat
        // whose history is still loading.
        ASSERT_TRUE(waitUntil([&] { return !opened.isEmpty(); })) << "the first reload did not end";
    }
    // The widgets go first because they were built over a reference to the view model, and both go
    // before the base fixture ends. This also runs after a failed SetUp, when either pointer may
    // still be null; reset() does nothing then.
    void TearDown() override
    {
        screen.reset();
        viewModel.reset();
        test::ChatFixture::TearDown();
    }

    widgets::UnboundComposer* composer() { return input->inputBar()->composer(); }
    void type(const QString& text) { QTest::keyClicks(composer(), text); }
    void press(QWidget* target, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(target, key, modifiers);
    }
    // Returns true at once when no send is running. Calling it straight after a key or click works
    // because a send sets isSending() before the triggering call returns.
    bool waitForAnswerEnd()
    {
        return waitUntil([this] { return !viewModel->isSending(); });
    }
    // The palette is open and its field has the keys (they go there one turn after it opens).
    bool waitForPaletteField()
    {
        return waitUntil([this] {
            return input->palette().isPresented() && input->paletteOverlay()->searchField()->hasFocus();
        });
    }
    // The chat's own requests, streamed: the title of a new session goes to the same instance as a
    // plain request.
    QList<test::FakeHttpServer::Request> chatRequests() const
    {
        QList<test::FakeHttpServer::Request> streamed;
        for (const auto& request : chat.requests()) {
            // A body that is not JSON, or that has no "stream" key, yields false here and is left
            // out, so the counts in the tests are not disturbed by title requests.
            if (QJsonDocument::fromJson(request.body).object().value(QStringLiteral("stream")).toBool())
                streamed << request;
        }
        return streamed;
    }
    // Takes the final entry of "messages" in the newest streamed request without looking at its
    // role. The result is empty when there is no such request or no message, so comparing it with
    // a real text also proves that something was sent.
    QString lastUserMessage()
    {
        const auto requests = chatRequests();
        if (requests.isEmpty())
            return {};
        const QJsonArray messages = QJsonDocument::fromJson(requests.last().body)
                                        .object()
                                        .value(QStringLiteral("messages"))
                                        .toArray();
        return messages.isEmpty() ? QString()
                                  : messages.last().toObject().value(QStringLiteral("content")).toString();
    }

    storage::GPTConversation bot;
    std::unique_ptr<chat::ChatSessionViewModel> viewModel;
    std::unique_ptr<QWidget> screen;
    ChatScreenInput* input = nullptr;
};

} // namespace

// The answer is spread over several delayed pieces to leave time for typing while it streams.
TEST_F(ChatScreenInputTest, TypingDuringTheAnswerSurvivesItsEnd)
{
    answerWith({ QStringLiteral("One"), QStringLiteral(" two"), QStringLiteral(" three") }, 150);
    type(QStringLiteral("Hello"));
    press(composer(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([this] { return viewModel->isSending(); }));
    EXPECT_TRUE(input->inputBar()->stopButton()->isVisible());
    EXPECT_FALSE(input->inputBar()->sendButton()->isVisible());
    EXPECT_EQ(composer()->toPlainText(), QStringLiteral("Hello"));

    // The cursor goes to the end so that the typed text is appended: "Hello" becomes "Hello more".
    // That no longer equals the text that was sent, and the end of the answer must leave it whole,
    // neither emptying the composer nor cutting out the sent part.
    composer()->moveCursor(QTextCursor::End);
    type(QStringLiteral(" more"));
    ASSERT_TRUE(waitForAnswerEnd());
    EXPECT_EQ(chatRequests().size(), 1);
    EXPECT_EQ(lastUserMessage(), QStringLiteral("Hello"));
    EXPECT_EQ(composer()->toPlainText(), QStringLiteral("Hello more"));
    EXPECT_TRUE(input->inputBar()->sendButton()->isVisible());
    EXPECT_EQ(answersOf(bot).size(), 1u);
}

// The counterpart of the test above: the text is untouched during the answer, so the composer is
// emptied, but not before the answer has ended.
TEST_F(ChatScreenInputTest, ASendThatTookTheTextEmptiesTheComposerAtItsEnd)
{
    type(QStringLiteral("Hello"));
    input->inputBar()->sendButton()->click();
    EXPECT_EQ(composer()->toPlainText(), QStringLiteral("Hello")); // kept while it streams
    ASSERT_TRUE(waitForAnswerEnd());
    EXPECT_EQ(composer()->toPlainText(), QString());
    EXPECT_EQ(lastUserMessage(), QStringLiteral("Hello"));
}

TEST_F(ChatScreenInputTest, CtrlReturnDuringASendKeepsTheText)
{
    answerWith({ QStringLiteral("slow"), QStringLiteral(" answer") }, 200);
    type(QStringLiteral("First"));
    press(composer(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([this] { return viewModel->isSending(); }));
    composer()->setPlainText(QStringLiteral("Second"));
    press(composer(), Qt::Key_Return, Qt::ControlModifier);
    // The text is read twice. Here it shows that the refused send did not take it; after the
    // answer ends it shows that the emptying did not hit a text that was never sent. The request
    // count of 1 rules out that the second text was queued and sent later.
    EXPECT_EQ(composer()->toPlainText(), QStringLiteral("Second"));
    ASSERT_TRUE(waitForAnswerEnd());
    EXPECT_EQ(composer()->toPlainText(), QStringLiteral("Second"));
    EXPECT_EQ(chatRequests().size(), 1);
}

TEST_F(ChatScreenInputTest, AnEmptySendSendsNothing)
{
    // Blank text counts as nothing to send, yet it is left in the composer exactly as typed,
    // spaces and line break included.
    for (const QString& text : { QString(), QStringLiteral("  \n ") }) {
        composer()->setPlainText(text);
        press(composer(), Qt::Key_Return, Qt::ControlModifier);
        // A send starts at once or not at all.
        EXPECT_FALSE(viewModel->isSending());
        EXPECT_EQ(composer()->toPlainText(), text);
    }
    EXPECT_TRUE(chatRequests().isEmpty());
}

TEST_F(ChatScreenInputTest, StopEndsTheAnswerAtOnce)
{
    answerWith({ QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d") }, 400);
    type(QStringLiteral("Hello"));
    press(composer(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([this] { return viewModel->isSending(); }));
    press(composer(), Qt::Key_Period, Qt::ControlModifier);
    // Nothing runs the event loop between the key and this check, so the stop has to clear
    // isSending() within the key press itself, with pieces of the answer still to come.
    EXPECT_FALSE(viewModel->isSending()) << "the stop waits for nothing";
    EXPECT_TRUE(input->inputBar()->sendButton()->isVisible());
}

TEST_F(ChatScreenInputTest, PaletteTakesCtrlRBeforeTheHiddenShortcut)
{
    type(QStringLiteral("Hello"));
    press(composer(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(waitForAnswerEnd());
    ASSERT_EQ(chatRequests().size(), 1);

    // Both routes, the palette's own Ctrl+R and the hidden action, lead to one more request, so
    // the request count cannot tell them apart. This spy can: it stays at 0 while the palette
    // handles the key and goes to 1 once the palette is closed.
    QSignalSpy hidden(input->regenerateAction(), &QAction::triggered);
    press(composer(), Qt::Key_K, Qt::ControlModifier);
    ASSERT_TRUE(input->palette().isPresented());
    ASSERT_TRUE(waitForPaletteField());
    QLineEdit* search = input->paletteOverlay()->searchField();

    press(search, Qt::Key_R, Qt::ControlModifier);
    EXPECT_FALSE(input->palette().isPresented());
    ASSERT_TRUE(waitUntil([this] { return chatRequests().size() == 2; }));
    ASSERT_TRUE(waitForAnswerEnd());
    // Counted again after the answer has ended, since a key handled by both routes could have
    // added a third request after the wait saw two.
    EXPECT_EQ(chatRequests().size(), 2);
    EXPECT_EQ(hidden.count(), 0);
    EXPECT_EQ(search->text(), QString()); // the key did not reach the field either

    // With the palette closed the hidden shortcut takes Ctrl+R.
    press(composer(), Qt::Key_R, Qt::ControlModifier);
    EXPECT_EQ(hidden.count(), 1);
    ASSERT_TRUE(waitUntil([this] { return chatRequests().size() == 3; }));
    ASSERT_TRUE(waitForAnswerEnd());
}

TEST_F(ChatScreenInputTest, PaletteSearchAndReturnRunTheEntry)
{
    type(QStringLiteral("Hello"));
    press(composer(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(waitForAnswerEnd());

    // Ctrl+K from a button: the hidden toggle opens the palette with the focus in its field.
    input->inputBar()->sendButton()->setFocus();
    press(input->inputBar()->sendButton(), Qt::Key_K, Qt::ControlModifier);
    ASSERT_TRUE(input->palette().isPresented());
    ASSERT_TRUE(waitForPaletteField());
    QLineEdit* search = input->paletteOverlay()->searchField();
    QTest::keyClicks(search, QStringLiteral("regen"));
    EXPECT_EQ(input->paletteOverlay()->rowTexts(), QStringList { QStringLiteral("Regenerate response") });
    // The filter has left a single row, and Return in the field runs it without any arrow key. The
    // request count going from 1 to 2 is the proof that it ran.
    press(search, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([this] { return chatRequests().size() == 2; }));
    ASSERT_TRUE(waitForAnswerEnd());

    // Ctrl+Shift+C copies the last answer; Escape closes the palette.
    press(composer(), Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(desktop::Desktop::shared().clipboard().text(), QStringLiteral("Hi there!"));
    input->openQuickActions();
    ASSERT_TRUE(waitForPaletteField());
    // `search` was fetched during the first opening and is used again here, so the test depends on
    // the overlay keeping the same field from one opening to the next.
    press(search, Qt::Key_Escape);
    // isPresented() turns false at once, while the widget stays visible until its fade ends. Code
    // that needs to know whether the palette is open must ask the former.
    EXPECT_FALSE(input->palette().isPresented());
    // It fades out, then hides.
    EXPECT_TRUE(input->paletteOverlay()->isVisible());
    EXPECT_TRUE(waitUntil([this] { return !input->paletteOverlay()->isVisible(); }));
}

// Chinese titles come from a CJK font whose line is taller than the Latin font's: the list takes its
// rows' real height, so every entry shows, the last one ("清空对话") included, without a scroll bar.
TEST_F(ChatScreenInputTest, ThePaletteShowsEveryEntryOfItsRowsRealHeightInChinese)
{
    // The language is set before the palette opens, so that its rows are built with the Chinese
    // titles.
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("zh-Hans") });
    screen->resize(780, 580);
    type(QStringLiteral("hi"));
    input->openQuickActions();
    ASSERT_TRUE(waitForPaletteField());
    auto* overlay = input->paletteOverlay();
    EXPECT_EQ(overlay->rowTexts().last(), QStringLiteral("清空对话"));
    QScrollArea* list = overlay->listArea();
    // A scroll bar maximum of 0 means that the content fits in the viewport; a single pixel too
    // much would make it positive.
    EXPECT_EQ(list->verticalScrollBar()->maximum(), 0)
        << "the list is " << list->height() << " px for rows of " << list->widget()->height();
    EXPECT_TRUE(overlay->rect().contains(overlay->panel()->geometry())) << "the panel stays on the screen";
    // Saves a picture for viewing by eye when the variable names a directory. The outcome of the
    // test does not depend on it.
    if (const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR"); !dir.isEmpty())
        screen->grab().save(dir + QStringLiteral("/palette-zh.png"));
    // The localizer is shared by the whole process, so the override is lifted here; otherwise
    // later tests that compare English titles would meet Chinese ones.
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

TEST_F(ChatScreenInputTest, ABackdropClickClosesThePalette)
{
    input->openQuickActions();
    ASSERT_TRUE(waitForPaletteField());
    ASSERT_TRUE(input->paletteOverlay()->isVisible());
    // The point lies near the overlay's corner, outside the panel. Without a position mouseClick()
    // would aim at the middle of the widget.
    QTest::mouseClick(input->paletteOverlay(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    EXPECT_FALSE(input->palette().isPresented());
    // A click on the panel does not.
    input->openQuickActions();
    ASSERT_TRUE(waitForPaletteField());
    QTest::mouseClick(input->paletteOverlay()->searchField(), Qt::LeftButton);
    EXPECT_TRUE(input->palette().isPresented());
}

TEST_F(ChatScreenInputTest, ModelPopoverOpensAboveTheButtonWithANewKeyEachTime)
{
    mainwindow::ModelPickerParams seen;
    // The factory captures the local `seen` by reference, so it must be replaced before this test
    // returns. `seen` holds the parameters of the latest opening: after the second click below,
    // its callbacks belong to the opening with key 2.
    mainwindow::setModelPickerFactory([&](const mainwindow::ModelPickerParams& params) {
        seen = params;
        auto* picker = new QWidget;
        picker->setFixedSize(240, 160);
        return picker;
    });
    auto* bar = input->inputBar();
    bar->modelButton()->click();
    EXPECT_TRUE(bar->modelPopover()->isPresented());
    EXPECT_EQ(bar->sessionPickerResetKey(), 1);
    EXPECT_EQ(seen.resetKey, 1);
    ASSERT_TRUE(bar->modelPopover()->panel() && bar->modelPopover()->panel()->isVisible());
    // The panel takes its content's size on a later turn and moves with it.
    const int buttonTop = bar->modelButton()->mapToGlobal(QPoint(0, 0)).y();
    // QRect::bottom() is the last row inside the rectangle, so + 1 gives the first row below the
    // panel, and 8 is the gap to the button. With the button's top at 400, bottom() has to be 391.
    const auto panelBottom = [bar] { return bar->modelPopover()->panel()->geometry().bottom(); };
    // The result of the wait is not used because the comparison after it repeats the condition and
    // prints both numbers if they differ.
    waitUntil([&] { return panelBottom() + 1 + 8 == buttonTop; });
    EXPECT_EQ(panelBottom() + 1 + 8, buttonTop);

    // The picker's own dismissal closes it; the key stays until the next opening.
    seen.onDismiss();
    EXPECT_FALSE(bar->modelPopover()->isPresented());
    EXPECT_EQ(bar->sessionPickerResetKey(), 1);
    bar->modelButton()->click();
    EXPECT_EQ(bar->sessionPickerResetKey(), 2);

    // Picking writes the bot and applies it.
    modelaccess::CustomModelInstance instance;
    instance.id = QString::fromLatin1(kInstanceId);
    EXPECT_TRUE(seen.isInstanceSelected(instance));
    EXPECT_FALSE(seen.isAccountSelected(QString(), QStringLiteral("local-model")));
    modelaccess::RemoteModelItem remote;
    remote.slug = QStringLiteral("velmora-1-mini");
    // A pick switches the source and clears the id that belonged to the other kind: the account
    // pick empties the instance id, and the instance pick below empties the model id. This keeps a
    // stale id from marking a second entry in the picker.
    seen.onPickRemote(remote);
    EXPECT_EQ(bot.modelSource_(), QStringLiteral("account"));
    EXPECT_EQ(bot.modelId_(), QStringLiteral("velmora-1-mini"));
    EXPECT_EQ(bot.modelInstanceId_(), QString());
    // The provider takes no part in the match for this bot; the source and the model id decide.
    EXPECT_TRUE(seen.isAccountSelected(QStringLiteral("any provider"), QStringLiteral("velmora-1-mini")));
    EXPECT_FALSE(seen.isInstanceSelected(instance));
    seen.onPickInstance(instance);
    EXPECT_EQ(bot.modelSource_(), QStringLiteral("instance"));
    EXPECT_EQ(bot.modelId_(), QString());
    // Drops the factory that refers to this test's locals and brings back the default picker,
    // which the last test in the file relies on.
    mainwindow::setModelPickerFactory({});
}

TEST_F(ChatScreenInputTest, ModelButtonReadsTheModelLabelOrAsksForOne)
{
    // The expected text is taken from the view model, so the check holds whether or not the bot's
    // model has a label.
    auto* button = input->inputBar()->modelButton();
    EXPECT_EQ(button->text(),
        viewModel->modelLabel().isEmpty() ? QStringLiteral("Choose a model") : viewModel->modelLabel());
    // A bot whose model source is absent follows the default: with nothing picked in the settings,
    // the picker marks the built-in model and no instance.
    auto plain = storage::GPTConversation::insert(view());
    modelaccess::CustomModelInstance instance;
    EXPECT_FALSE(mainwindow::modelchoice::isInstanceSelected(plain, instance));
    EXPECT_FALSE(mainwindow::modelchoice::isAccountSelected(plain, QString(), QString()));
    EXPECT_TRUE(
        mainwindow::modelchoice::isAccountSelected(plain, QString(), QStringLiteral("velmora-1-mini")));
}

TEST_F(ChatScreenInputTest, TabGoesFromTheComposerThroughTheBar)
{
    auto* bar = input->inputBar();
    composer()->setFocus();
    QStringList order;
    for (int i = 0; i < 3; ++i) {
        // Sends Tab to whichever widget has the focus now, so the loop follows the real chain. It
        // also shows that Tab leaves the composer instead of being typed into it. The stop button
        // does not appear in the result, as no send is running.
        press(QApplication::focusWidget(), Qt::Key_Tab);
        order << QApplication::focusWidget()->objectName();
    }
    // The parentheses keep the commas inside the braces from being read by the macro as further
    // arguments.
    EXPECT_EQ(order, (QStringList { "SendButton", "ActionsButton", "ModelButton" }));
    EXPECT_FALSE(bar->sendButton()->toolTip().isEmpty());
    EXPECT_TRUE(bar->sendButton()->toolTip().contains(QStringLiteral("Ctrl+Return")));
    EXPECT_TRUE(bar->stopButton()->toolTip().contains(QStringLiteral("Ctrl+.")));
    EXPECT_TRUE(bar->actionsButton()->toolTip().contains(QStringLiteral("Ctrl+K")));
}

namespace {

// Counts "BetterAuthSessionChanged" and collects the diagnostic lines of one sign-in flow.
struct SignInRun {
    int sessionChanged = 0;
    std::string output;
};

// Replaces the browser step with `signIn`, posts the login request as the chat would, and waits
// for the session announcement that ends the flow. The observer has to be registered before the
// post, or an early announcement would be missed.
SignInRun runSignIn(mainwindow::ChatSignIn::BrowserSignIn signIn, test::ChatFixture& fixture)
{
    SignInRun run;
    QObject context;
    foundation::NotificationCenter::defaultCenter().addObserver(
        QString(foundation::Notifications::BetterAuthSessionChanged), &context,
        [&](const QVariantMap&) { ++run.sessionChanged; });
    mainwindow::ChatSignIn::setBrowserSignIn(std::move(signIn));
    // Capturing begins just before the request so that the output holds this flow's lines and not
    // those of the setup. GoogleTest allows one stdout capture at a time, so it must be ended
    // before the next run begins.
    testing::internal::CaptureStdout();
    foundation::NotificationCenter::defaultCenter().post(
        QString(foundation::Notifications::BetterAuthLoginRequestedFromChat));
    // EXPECT rather than ASSERT: after a timeout the lines below must still end the capture and
    // remove the replaced sign-in, and ASSERT cannot be used in a function that returns a value.
    // The wait also runs the event loop, which the timers in the sign-in coroutines need.
    EXPECT_TRUE(QTest::qWaitFor([&] { return run.sessionChanged > 0; }, 30000)) << "the sign-in did not end";
    run.output = testing::internal::GetCapturedStdout();
    mainwindow::ChatSignIn::setBrowserSignIn({});
    return run;
}

// The address is taken by value because a coroutine parameter must outlive the suspension; a
// reference could dangle after the co_await. The short timer makes the flow really suspend and
// resume from the event loop. A wrong return address surfaces as an exception, so the test would
// then miss its "signIn returned" line.
QCoro::Task<void> succeed(QString redirectURI)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(20);
    co_await timer;
    if (redirectURI != QLatin1String("velmora://ott"))
        throw std::runtime_error("wrong return address");
}

// Fails after the same suspension, with a message whose address carries a query. The caller uses
// it to check that the query does not reach the printed lines.
QCoro::Task<void> fail(QString)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(20);
    co_await timer;
    throw std::runtime_error("Browser OTT: state mismatch at velmora://ott?ott=SECRET1&state=zz");
}

} // namespace

TEST_F(ChatScreenInputTest, SignInFromChatEndsWithTheUserLineAndTheAnnouncement)
{
    const SignInRun ok = runSignIn(succeed, *this);
    EXPECT_EQ(ok.sessionChanged, 1);
    EXPECT_NE(ok.output.find("[AUTH] ChatDetailView.loginRequested -> start signIn"), std::string::npos)
        << ok.output;
    EXPECT_NE(ok.output.find("[AUTH] ChatDetailView.signIn returned (resume received)"), std::string::npos);
    // Only the length of the user's address is printed.
    EXPECT_NE(ok.output.find("[AUTH] ChatDetailView.afterExchange tokenUser=<13 chars>"), std::string::npos)
        << ok.output;
    // Comparing with npos for equality asserts absence, where the checks above assert presence.
    // The address looked for here has 13 characters, 1 + 1 + 11, which is the length printed in
    // its place.
    EXPECT_EQ(ok.output.find("a@example.com"), std::string::npos) << ok.output;

    ::velmora::test::offMainThread([&] { betterauth::TokenAuth::shared().clear(); });
    // The first run left a signed-in user behind, which is why the token was cleared: the failed
    // run must print <nil> for the user. A failure is still announced, and exactly once, so
    // listeners learn that the flow is over.
    const SignInRun failed = runSignIn(fail, *this);
    EXPECT_EQ(failed.sessionChanged, 1);
    EXPECT_NE(failed.output.find(
                  "[AUTH] ChatDetailView.signIn error: Browser OTT: state mismatch at velmora://ott"),
        std::string::npos)
        << failed.output;
    EXPECT_NE(failed.output.find("[AUTH] ChatDetailView.afterExchange tokenUser=<nil>"), std::string::npos);
    // The message is printed up to the address but without its query, so neither value from the
    // query may show up anywhere in the output.
    EXPECT_EQ(failed.output.find("SECRET1"), std::string::npos) << failed.output;
    EXPECT_EQ(failed.output.find("state=zz"), std::string::npos) << failed.output;
}

TEST_F(ChatScreenInputTest, TheWindowsOwnCtrlNTakesThePlaceOfTheHiddenOne)
{
    QWidget window;
    int toolbarNewSession = 0;
    auto* toolbarAction = new QAction(&window);
    toolbarAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    // The window already has its Ctrl+N action when the input side is built over the chat screen
    // inside it.
    window.addAction(toolbarAction);
    QObject::connect(toolbarAction, &QAction::triggered, &window, [&] { ++toolbarNewSession; });
    auto* chatScreen = new QWidget(&window);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(chatScreen);
    auto* windowViewModel = new chat::ChatSessionViewModel(bot, &window);
    ChatScreenInput::Options options;
    options.bot = [this] { return bot; };
    auto* windowInput = new ChatScreenInput(chatScreen, *windowViewModel, options);
    auto* chatLayout = new QVBoxLayout(chatScreen);
    chatLayout->addStretch(1);
    chatLayout->addWidget(windowInput->inputBar());
    window.resize(600, 400);
    window.show();
    window.activateWindow();
    // The fixture's own window is open as well, so this one has to become active before it can
    // receive the shortcut.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // The input side adopts the window's action instead of keeping a second one. Two enabled
    // actions with the same shortcut in one window are ambiguous to Qt, and then neither is
    // triggered by the key.
    EXPECT_EQ(windowInput->newSessionAction(), toolbarAction);

    auto* field = windowInput->inputBar()->composer();
    field->setFocus();
    press(field, Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(toolbarNewSession, 1);

    // The window's action also closes an open palette.
    windowInput->openQuickActions();
    // Triggered directly, without the key. The count goes from 1 to 2, and the palette closes too,
    // so the input side reacts to an action that it does not own.
    toolbarAction->trigger();
    EXPECT_FALSE(windowInput->palette().isPresented());
    EXPECT_EQ(toolbarNewSession, 2);
}

TEST_F(ChatScreenInputTest, TheModelPopoverHoldsTheQuickPickerStartedAfresh)
{
    auto* bar = input->inputBar();
    // No factory is set here, so the popover builds its default content. The picker is fetched
    // anew in both rounds, and its reset key must equal the number of the opening, 1 and then 2.
    for (int opening = 1; opening <= 2; ++opening) {
        bar->modelButton()->click();
        ASSERT_TRUE(bar->modelPopover()->isPresented());
        auto* picker = qobject_cast<pickers::QuickModelPickerView*>(bar->modelPopover()->contentWidget());
        ASSERT_NE(picker, nullptr);
        EXPECT_EQ(picker->resetKey(), opening);
        // Closed before the next round so that the next click is an opening, which is what raises
        // the key.
        bar->modelPopover()->setPresented(false);
    }
}
