#include "Velmora/MainWindow/MessageList/MessageListController.h"

#include "Velmora/Chat/ChatRequest.h"
#include "Velmora/Chat/ChatSessionViewModel.h"
#include "Velmora/MainWindow/MessageList/MessageBubbleDelegate.h"
#include "Velmora/MainWindow/MessageList/MessageItem.h"
#include "Velmora/MainWindow/MessageList/MessageListView.h"
#include "Velmora/MainWindow/MessageList/SessionMessagesModel.h"
#include "tests/Velmora/Chat/ChatFixture.h"
#include "tests/Velmora/MainWindow/MessageList/ListDriver.h"
#include "tests/support/LargeAllocations.h"
#include "tests/support/StoreSaves.h"

#include <QApplication>
#include <QLocale>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

using namespace velmora;
using namespace velmora::messagelist;

namespace {

QStringList shown(const QAbstractItemModel* model)
{
    QStringList out;
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row, 0);
        out << (index.data(IsUserRole).toBool() ? QStringLiteral("U:") : QStringLiteral("A:"))
                + (index.data(IsStreamingRole).toBool() ? QStringLiteral("*") : QString())
                + index.data(TextRole).toString();
    }
    return out;
}

class MessageListControllerTest : public test::ChatFixture {
protected:
    // A session of the bot with one stored exchange.
    storage::GPTSession storeSession(
        const storage::GPTConversation& bot, const QString& prompt, const QString& response)
    {
        auto session = storage::GPTSession::create(prompt, bot, view());
        auto exchange = storage::GPTAnswer::insert(view());
        exchange.setPrompt_(prompt);
        exchange.setResponse_(response);
        exchange.setTimestamp_(store::Timestamp::now());
        exchange.setBelongsTo(bot);
        exchange.setSession(session);
        EXPECT_TRUE(view().save());
        return session;
    }
    // The chat's first load of its bot's sessions and history (the bot has a stored session).
    void waitForFirstLoad(QSignalSpy& loaded)
    {
        ASSERT_TRUE(waitUntil([&] { return loaded.count() > 0; })) << "the chat loaded its history";
    }

    // A chat of the bot that has loaded its history, and its message list in a window of its own.
    struct ShownChat {
        ShownChat(const storage::GPTConversation& bot, QSize size)
            : vm(bot)
        {
            view.resize(size);
            view.show();
        }
        chat::ChatSessionViewModel vm;
        MessageListView view;
        std::unique_ptr<MessageListController> controller;
    };
    std::unique_ptr<ShownChat> showChat(const storage::GPTConversation& bot, QSize size)
    {
        auto shown = std::make_unique<ShownChat>(bot, size);
        QSignalSpy loaded(&shown->vm, &chat::ChatSessionViewModel::historyLoaded);
        EXPECT_TRUE(waitUntil([&] { return loaded.count() > 0; })) << "the chat loaded its history";
        shown->controller = std::make_unique<MessageListController>(&shown->view, &shown->vm);
        return shown;
    }
};

} // namespace

TEST_F(MessageListControllerTest, TheListFollowsTheChatFromFirstSendToTheStoredSession)
{
    const auto bot = makeBot(QStringLiteral("Helper"));
    const auto other = makeBot(QStringLiteral("Tom & Jerry"));
    storeSession(bot, QStringLiteral("Earlier"), QStringLiteral("Stored answer"));
    chat::ChatSessionViewModel vm(bot);
    QSignalSpy loaded(&vm, &chat::ChatSessionViewModel::historyLoaded);
    waitForFirstLoad(loaded);
    MessageListView view;
    view.resize(500, 400);
    view.show();
    storage::GPTConversation selected = bot;
    BotDirectory directory { [&] {
                                return std::vector<storage::GPTConversation> { bot, other };
                            },
        [&](const QUuid& id) { selected = id == other.uuid_() ? other : bot; }, [&] { return selected; } };
    MessageListController controller(&view, &vm, directory);
    EXPECT_FALSE(controller.shownSession().isNull()) << "the stored session";
    EXPECT_EQ(shown(controller.model()),
        QStringList({ QStringLiteral("U:Earlier"), QStringLiteral("A:Stored answer") }));
    vm.startNewSession();
    EXPECT_TRUE(controller.shownSession().isNull()) << "a new session: the in-memory form";

    answerWith({ QStringLiteral("| a |\n|---|\n| 1 |") }, 0);
    vm.setInput(QStringLiteral("Hello"));
    vm.send();
    EXPECT_EQ(shown(controller.model()), QStringList({ QStringLiteral("U:Hello"), QStringLiteral("A:*") }));
    ASSERT_TRUE(waitUntil([&] { return !vm.isSending() && !controller.shownSession().isNull(); }))
        << "the send created and selected a session";
    EXPECT_NE(dynamic_cast<SessionMessagesModel*>(controller.model()), nullptr);
    EXPECT_EQ(shown(controller.model()),
        QStringList({ QStringLiteral("U:Hello"), QStringLiteral("A:| a |\n|---|\n| 1 |") }));

    // Copy as Markdown reaches the desktop clipboard with a fence that the text cannot close.
    MessageActions::copyAsMarkdown(QStringLiteral("```x```"), controller.handler());
    EXPECT_EQ(fakeDesktop->clipboard().text(), QStringLiteral("````\n```x```\n````"));

    // A message used as context becomes the chat's context.
    MessageActions::useAsContext(QStringLiteral("the context"), controller.handler());
    EXPECT_EQ(vm.contextSnippet(), QStringLiteral("the context"));

    // The bot entries leave out the chat's own bot and keep "&" as text.
    const auto entries = view.actionEntries(controller.model()->index(1, 0));
    ASSERT_EQ(entries.back().bots.size(), 1u);
    EXPECT_EQ(entries.back().bots.front().name, QStringLiteral("Tom & Jerry"));

    // A new pending session goes back to the in-memory form.
    vm.startNewSession();
    EXPECT_TRUE(controller.shownSession().isNull());

    // Switching to another bot from an answer keeps the input's text.
    vm.setInput(QStringLiteral("draft"));
    MessageActions::newChatWithBot(*other.uuid_(), true, QStringLiteral("answer"), controller.handler());
    EXPECT_EQ(vm.conv(), other);
    EXPECT_EQ(vm.input(), QStringLiteral("draft"));
}

TEST_F(MessageListControllerTest, AControllerOwnedByItsViewGoesWithItMidStream)
{
    const auto bot = makeBot(QStringLiteral("Helper"));
    storeSession(bot, QStringLiteral("Earlier"), QStringLiteral("Stored answer"));
    chat::ChatSessionViewModel vm(bot);
    QSignalSpy loaded(&vm, &chat::ChatSessionViewModel::historyLoaded);
    waitForFirstLoad(loaded);
    answerWith({ QStringLiteral("one "), QStringLiteral("two "), QStringLiteral("three") }, 30);
    auto* view = new MessageListView;
    view->show();
    new MessageListController(view, &vm, {}, view); // as the chat screen's message area holds it
    vm.setInput(QStringLiteral("Hello"));
    vm.send();
    ASSERT_TRUE(waitUntil([&] {
        return vm.messages()->count() == 2 && !vm.messages()->at(1).text.isEmpty();
    })) << "the answer is streaming";
    delete view; // the controller goes with its view, touching nothing of it on the way
    ASSERT_TRUE(waitUntil([&] { return !vm.isSending(); })) << "the chat goes on without its list";
    EXPECT_EQ(vm.messages()->count(), 2);
}

TEST_F(MessageListControllerTest, AnAnswerClickedIntoSurvivesEveryWayTheListIsReplaced)
{
    // A click into an answer gives its text view the focus; each of these replaces the list's model
    // and drops the cached documents while that text view shows one of them.
    struct Case {
        const char* name;
        std::function<void(chat::ChatSessionViewModel&, const storage::GPTSession& first,
            const storage::GPTSession& second, const storage::GPTConversation& other)>
            change;
        std::function<bool(const MessageListController&, const storage::GPTSession& second)> done;
    };
    const auto leftSecond = [](const MessageListController& controller, const storage::GPTSession& second) {
        return !(controller.shownSession() == second);
    };
    const Case cases[] = {
        { "a new session (toolbar, Ctrl+N, palette, quick chat)",
            [](auto& vm, auto&, auto&, auto&) { vm.startNewSession(); },
            [](const MessageListController& controller, auto&) {
                return controller.shownSession().isNull();
            } },
        { "another session", [](auto& vm, auto& first, auto&, auto&) { vm.selectSession(first); },
            leftSecond },
        { "another bot", [](auto& vm, auto&, auto&, auto& other) { vm.applyBot(other); }, leftSecond },
        { "the session deleted", [](auto& vm, auto&, auto& second, auto&) { vm.deleteSession(second); },
            leftSecond },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bot = makeBot(QStringLiteral("Helper ") + QLatin1String(c.name));
        const auto other = makeBot(QStringLiteral("Other ") + QLatin1String(c.name));
        const auto older
            = storeSession(bot, QStringLiteral("Hello"), QStringLiteral("## First\n\n| a |\n|---|\n| 1 |"));
        const auto newer = storeSession(bot, QStringLiteral("Again"), QStringLiteral("Second **answer**"));
        chat::ChatSessionViewModel vm(bot);
        QSignalSpy loaded(&vm, &chat::ChatSessionViewModel::historyLoaded);
        waitForFirstLoad(loaded);
        MessageListView view;
        view.resize(500, 400);
        view.show();
        view.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
        MessageListController controller(&view, &vm);
        const storage::GPTSession second = controller.shownSession();
        ASSERT_FALSE(second.isNull());
        const storage::GPTSession first = second == newer ? older : newer;
        ASSERT_TRUE(test::waitFor([&] { return test::visibleRowsSettled(view); }));
        ASSERT_NE(test::clickInto(view, controller.model()->index(1, 0)), nullptr)
            << "the click put the focus into the answer";

        c.change(vm, first, second, other);
        ASSERT_TRUE(waitUntil([&] { return c.done(controller, second); })) << "the list was replaced";
        // Paint, move over what shows now, take the focus back: each reads what the text view shows.
        view.grab();
        EXPECT_EQ(view.textOverlay(), nullptr) << "the text view went with its rows";
        EXPECT_TRUE(view.hasFocus()) << "the focus stayed in the list";
        if (controller.model()->rowCount() > 0)
            test::hover(view, controller.model()->index(0, 0));
        view.grab();
    }
}

TEST_F(MessageListControllerTest, ReloadingTheHistoryUnderAFocusedAnswerKeepsItsText)
{
    const auto bot = makeBot(QStringLiteral("Helper"));
    storeSession(bot, QStringLiteral("Hello"), QStringLiteral("Hi there!"));
    chat::ChatSessionViewModel vm(bot);
    QSignalSpy loaded(&vm, &chat::ChatSessionViewModel::historyLoaded);
    waitForFirstLoad(loaded);
    MessageListView view;
    view.resize(500, 400);
    view.show();
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    MessageListController controller(&view, &vm);
    ASSERT_TRUE(test::waitFor([&] { return test::visibleRowsSettled(view); }));
    widgets::MarkdownView* overlay = test::clickInto(view, controller.model()->index(1, 0));
    ASSERT_NE(overlay, nullptr);

    const int loads = loaded.count();
    auto reload = vm.reloadSessionsAndHistory();
    ASSERT_TRUE(waitUntil([&] { return loaded.count() > loads; })) << "the history was loaded again";
    view.grab();
    if (view.textOverlay()) {
        EXPECT_EQ(view.textOverlay()->document(), view.bubbleDelegate()->documentFor(view.overlayIndex()));
        EXPECT_EQ(view.textOverlay()->toPlainText().trimmed(), QStringLiteral("Hi there!"));
    }
    test::hover(view, controller.model()->index(0, 0));
    view.grab();
}

TEST_F(MessageListControllerTest, AReaderWhoScrolledUpStaysThereUntilTheEndOrTheNextSend)
{
    const auto bot = makeBot(QStringLiteral("Helper"));
    QStringList earlier;
    for (int line = 1; line <= 30; ++line)
        earlier << QStringLiteral("Line %1 of an earlier answer.").arg(line);
    storeSession(bot, QStringLiteral("Earlier"), earlier.join(QStringLiteral("\n\n")));
    const auto shown = showChat(bot, QSize(500, 300));
    chat::ChatSessionViewModel& vm = shown->vm;
    MessageListView& view = shown->view;
    MessageListController& controller = *shown->controller;
    ASSERT_FALSE(controller.shownSession().isNull());
    QScrollBar* bar = view.verticalScrollBar();
    const auto streamLongAnswer = [&](const QString& prompt) {
        QStringList pieces;
        for (int line = 1; line <= 40; ++line)
            pieces << QStringLiteral("Streamed line %1.\n\n").arg(line);
        answerWith(pieces, 25);
        vm.setInput(prompt);
        vm.send();
    };
    // The first row whose top the reader sees, and where.
    const auto readingPlace = [&] {
        const QModelIndex top = view.indexAt(QPoint(view.viewport()->width() / 2, 1));
        return std::pair(top.data(KeyRole).toString(), view.visualRect(top).top());
    };

    streamLongAnswer(QStringLiteral("First"));
    ASSERT_TRUE(waitUntil([&] {
        return vm.messages()->count() == 2 && vm.messages()->at(1).text.size() > 60;
    })) << "the answer is streaming";
    ASSERT_TRUE(waitUntil([&] { return test::visibleRowsSettled(view) && view.isAtBottom(); }))
        << "a list at its end follows the answer";

    // The reader scrolls back up with the wheel while more of the answer arrives, and it ends and
    // is stored (a save, a new model row for the stored exchange).
    for (int turn = 0; turn < 6; ++turn) {
        QWheelEvent wheel(QPointF(50, 50), view.viewport()->mapToGlobal(QPointF(50, 50)), QPoint(),
            QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view.viewport(), &wheel);
    }
    ASSERT_FALSE(view.isAtBottom());
    const auto place = readingPlace();
    ASSERT_FALSE(place.first.isEmpty());
    ASSERT_TRUE(waitUntil([&] {
        return !vm.isSending()
            && controller.model()
                   ->index(controller.model()->rowCount() - 1, 0)
                   .data(KeyRole)
                   .toString()
                   .endsWith(QStringLiteral("/response"));
    })) << "the answer ended and was stored";
    ASSERT_TRUE(waitUntil([&] { return test::visibleRowsSettled(view); }));
    settle(200);
    EXPECT_FALSE(view.isAtBottom()) << "the list did not jump to the end under the reader";
    EXPECT_EQ(readingPlace(), place) << "the reader's place stayed where it was";

    // The next send shows the end again, and the list follows that answer.
    streamLongAnswer(QStringLiteral("Second"));
    ASSERT_TRUE(waitUntil([&] { return !vm.isSending(); }));
    ASSERT_TRUE(waitUntil([&] { return test::visibleRowsSettled(view) && view.isAtBottom(); }))
        << "a send brings the reader to the end";
    EXPECT_GT(bar->maximum(), 0);
}

// A long answer is written on a worker, so the list hears of it as a merge of the view context, not
// as a save of its own: it still shows the stored exchange in the session's form, at the end, for a
// reader who follows the end, in the session the send opened as in one shown before.
TEST_F(MessageListControllerTest, ALongAnswerStoredOnAWorkerIsShownStoredAtTheEnd)
{
    const auto bot = makeBot(QStringLiteral("Helper"));
    storeSession(bot, QStringLiteral("Earlier"), QStringLiteral("Stored answer"));
    const auto shown = showChat(bot, QSize(500, 300));
    chat::ChatSessionViewModel& vm = shown->vm;
    MessageListView& view = shown->view;
    MessageListController& controller = *shown->controller;
    QString answer;
    for (int line = 0; answer.size() < chat::detail::kStoredOnAWorker; ++line) {
        if (line > 0)
            answer += QStringLiteral("\n\n");
        answer += QStringLiteral("Line %1 of a long answer, written on a worker.").arg(line).repeated(40);
    }
    for (const bool newSession : { false, true }) {
        SCOPED_TRACE(newSession ? "the send opens a session" : "a session shown before");
        if (newSession)
            vm.startNewSession();
        QSignalSpy merged(
            &storage::sharedPersistentContainer().viewContext(), &store::Context::didMergeChanges);
        // The answer ends once what the send saved (a new session) is written: an answer that ends
        // while the chat's own changes are on their way is stored with them, on this thread.
        auto held = test::FakeChatCompletionsServer::eventStream({ answer });
        held.steps.removeLast();
        held.ending = test::FakeChatCompletionsServer::Ending::Stall;
        chat.setScript(held);
        vm.setInput(QStringLiteral("Write a lot"));
        vm.send();
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto* shown = vm.messages();
                return shown->count() >= 2 && shown->at(shown->count() - 1).text.size() == answer.size();
            },
            120000))
            << "the answer streamed in";
        ASSERT_TRUE(test::waitForSaves(storage::sharedPersistentContainer().viewContext()));
        chat.finishStalled("data: [DONE]\n\n");
        ASSERT_TRUE(waitUntil([&] { return !vm.isSending(); }, 120000));
        EXPECT_GE(merged.count(), 1) << "stored on a worker";
        ASSERT_FALSE(controller.shownSession().isNull());
        EXPECT_EQ(controller.shownSession().objectID(), *vm.selectedSessionID());
        EXPECT_NE(dynamic_cast<SessionMessagesModel*>(controller.model()), nullptr);
        const QModelIndex last = controller.model()->index(controller.model()->rowCount() - 1, 0);
        EXPECT_TRUE(last.data(KeyRole).toString().endsWith(QStringLiteral("/response")))
            << last.data(KeyRole).toString().toStdString();
        EXPECT_EQ(last.data(TextRole).toString().size(), answer.size());
        EXPECT_TRUE(waitUntil([&] { return test::visibleRowsSettled(view) && view.isAtBottom(); }, 120000))
            << "the reader who followed the end is at the end";
    }
}

TEST_F(MessageListControllerTest, ALongStoredAnswerShowsItsFirstPartAndIsCopiedWhole)
{
    const auto made = makeBot(QStringLiteral("Helper"));
    const QString answer = QStringLiteral("A line of a long stored answer.\n").repeated(100000);
    storeSession(made, QStringLiteral("Earlier"), answer);
    // A start: nothing of the answer in memory.
    const store::ObjectID botID = made.objectID();
    storage::resetSharedPersistenceForTesting();
    const storage::GPTConversation bot(view().existingObject(botID));
    const auto shown = showChat(bot, QSize(500, 300));
    MessageListView& view = shown->view;
    const QAbstractItemModel* model = shown->controller->model();
    ASSERT_TRUE(waitUntil(
        [&] { return model->rowCount() == 2 && !model->index(1, 0).data(TextRole).toString().isEmpty(); }));
    const QModelIndex bubble = model->index(1, 0);
    EXPECT_LT(bubble.data(TextRole).toString().size(), answer.size());
    // The bubble shows what it would of the whole, and says how long the whole is.
    EXPECT_TRUE(view.bubbleDelegate()->documentFor(bubble)->toPlainText().contains(
        QLocale().toString(answer.size())));

    // Ctrl+C and the menu's entries take the whole answer, read when asked for.
    view.setFocus();
    view.setCurrentIndex(bubble);
    QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil(
        [&] { return fakeDesktop->clipboard().text().value_or(QString()).size() == answer.size(); }));
    EXPECT_TRUE(fakeDesktop->clipboard().text() == answer);
    std::optional<QString> used;
    MessageActionHandler handler = shown->controller->handler();
    handler.withWholeText(MessageBubbleDelegate::itemAt(bubble), [&](const QString& text) { used = text; });
    ASSERT_TRUE(waitUntil([&] { return used.has_value(); }));
    EXPECT_TRUE(*used == answer);
}

// An exchange that failed shows its reason as a failure, not as the assistant's answer: right
// after it failed, and the same once the chat is read back from the store (after a restart).
TEST_F(MessageListControllerTest, AStoredFailureLooksAsItDidWhenItHappened)
{
    const auto bot = unreachableBot(QStringLiteral("Nowhere"));
    storeSession(bot, QStringLiteral("Earlier"), QStringLiteral("An answer that came"));
    struct Bubble {
        bool isUser, isFailure;
        QString header, text;
        bool operator==(const Bubble&) const = default;
    };
    const auto bubbles = [](const QAbstractItemModel* model) {
        std::vector<Bubble> out;
        for (int row = 0; row < model->rowCount(); ++row) {
            const QModelIndex index = model->index(row, 0);
            out.push_back({ index.data(IsUserRole).toBool(), index.data(IsFailureRole).toBool(),
                index.data(Qt::AccessibleDescriptionRole).toString(), index.data(TextRole).toString() });
        }
        return out;
    };
    // The colour of a bubble's card, just inside its top left corner.
    const auto cardColour = [](MessageListView& view, int row) {
        const QModelIndex index = view.model()->index(row, 0);
        const QRect card = view.bubbleDelegate()->geometry(view.visualRect(index), index).card;
        return view.viewport()->grab().toImage().pixelColor(card.topLeft() + QPoint(card.height() / 2, 3));
    };

    std::vector<Bubble> whenItFailed;
    QColor failureColour, answerColour;
    {
        const auto shown = showChat(bot, QSize(500, 400));
        chat::ChatSessionViewModel& vm = shown->vm;
        MessageListView& view = shown->view;
        MessageListController& controller = *shown->controller;
        vm.setInput(QStringLiteral("Hello?"));
        vm.send();
        ASSERT_TRUE(waitUntil([&] { return !vm.isSending() && vm.errorText(); }));
        ASSERT_TRUE(waitUntil([&] { return test::visibleRowsSettled(view); }));
        whenItFailed = bubbles(controller.model());
        ASSERT_EQ(whenItFailed.size(), 4u);
        const Bubble& failure = whenItFailed.back();
        EXPECT_TRUE(failure.isFailure);
        EXPECT_TRUE(failure.text.contains(QStringLiteral("refused"))) << failure.text.toStdString();
        EXPECT_NE(failure.header, whenItFailed[1].header) << "not headed as the assistant's answer";
        EXPECT_FALSE(whenItFailed[1].isFailure);
        failureColour = cardColour(view, 3);
        answerColour = cardColour(view, 1);
        EXPECT_NE(failureColour, answerColour) << "the failure is drawn unlike an answer";
    }

    // Read back from the store by a chat that knows nothing of the failure.
    const auto shown = showChat(bot, QSize(500, 400));
    chat::ChatSessionViewModel& vm = shown->vm;
    MessageListView& view = shown->view;
    MessageListController& controller = *shown->controller;
    ASSERT_TRUE(waitUntil([&] { return test::visibleRowsSettled(view); }));
    EXPECT_TRUE(bubbles(controller.model()) == whenItFailed) << "the same bubbles as when it failed";
    EXPECT_EQ(cardColour(view, 3), failureColour);
    EXPECT_EQ(cardColour(view, 1), answerColour);

    // The chat's own list (a new session) shows a failure that is never stored the same way: a
    // run with another bot that cannot be reached.
    vm.startNewSession();
    vm.runAgent(bot, QStringLiteral("Hello again?"));
    ASSERT_TRUE(waitUntil([&] {
        const int rows = controller.model()->rowCount();
        return rows > 0 && controller.model()->index(rows - 1, 0).data(IsFailureRole).toBool();
    })) << "the failed run shows as a failure";
    ASSERT_TRUE(waitUntil([&] { return test::visibleRowsSettled(view); }));
    const auto inMemory = bubbles(controller.model());
    EXPECT_TRUE(inMemory.back().header.startsWith(whenItFailed.back().header))
        << inMemory.back().header.toStdString();
    EXPECT_EQ(cardColour(view, controller.model()->rowCount() - 1), failureColour);
}

TEST_F(MessageListControllerTest, ALongAnswerIsHeldOnceOnTheMainThreadFromItsFirstPieceUntilItIsStored)
{
    if (!test::LargeAllocations::available())
        GTEST_SKIP() << "counting copies needs AddressSanitizer's allocation hooks";
    // Prose in lines, each piece ending with a line break as a model streams it, so the answer always
    // ends in whitespace (which a trim would copy whole); long enough to be stored on a worker, and
    // larger than any buffer of bounded size on the way (the line reader's, the streaming document's).
    constexpr qsizetype kLength = chat::detail::kStoredOnAWorker * 3 / 2;
    constexpr qsizetype kPiece = 4800;
    const QString line = QStringLiteral("The answer goes on and on in lines of its own.\n");
    QStringList pieces;
    for (qsizetype done = 0; done < kLength; done += kPiece) {
        QString piece = line.repeated(kPiece / line.size() + 1).left(std::min(kPiece, kLength - done));
        piece.back() = QLatin1Char('\n');
        pieces << piece;
    }
    answerWith(pieces);
    const auto bot
        = makeBot(QStringLiteral("Long"), QStringLiteral("instance"), QString::fromLatin1(kInstanceId));
    chat::ChatSessionViewModel vm(bot);
    ASSERT_TRUE(waitUntil([&] { return !vm.isLoading(); }));
    MessageListView view;
    view.resize(500, 400);
    view.show();
    const MessageListController controller(&view, &vm);
    vm.setInput(QStringLiteral("Write at length"));
    // The length of the stored answer the list shows last, -1 while the last row is a live one.
    const auto storedRow = [&] {
        const QAbstractItemModel* model = controller.model();
        const QModelIndex last = model->index(model->rowCount() - 1, 0);
        return last.isValid() && !last.data(KeyRole).toString().startsWith(u"live/")
            ? last.data(TextRole).toString().size()
            : qsizetype(-1);
    };
    {
        // Any copy of the whole answer, or a second holder growing it, allocates its size.
        const test::LargeAllocations copies(std::size_t(kLength) * sizeof(QChar));
        vm.send();
        ASSERT_TRUE(waitUntil([&] { return !vm.isSending() && storedRow() == kLength; }, 120000))
            << "the list shows the stored answer";
        settle(100);
        EXPECT_LE(copies.count(), 1) << "only the one holder grows the answer; the largest block was "
                                     << copies.largest() << " bytes";
    }
    ASSERT_EQ(answersOf(bot).size(), 1u);
    EXPECT_EQ(answersOf(bot).front().response_().value_or(QString()).size(), kLength);
}
