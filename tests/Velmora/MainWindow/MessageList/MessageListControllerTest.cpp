#include "Velmora/MainWindow/MessageList/MessageListController.h"

#include "Velmora/Chat/ChatSessionViewModel.h"
#include "Velmora/MainWindow/MessageList/MessageItem.h"
#include "Velmora/MainWindow/MessageList/MessageListView.h"
#include "Velmora/MainWindow/MessageList/SessionMessagesModel.h"
#include "tests/Velmora/Chat/ChatFixture.h"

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

class MessageListControllerTest : public test::ChatFixture { };

} // namespace

TEST_F(MessageListControllerTest, TheListFollowsTheChatFromFirstSendToTheStoredSession)
{
    const auto bot = makeBot(QStringLiteral("Helper"));
    const auto other = makeBot(QStringLiteral("Tom & Jerry"));
    chat::ChatSessionViewModel vm(bot);
    settle(30);
    MessageListView view;
    view.resize(500, 400);
    view.show();
    storage::GPTConversation selected = bot;
    BotDirectory directory { [&] {
                                return std::vector<storage::GPTConversation> { bot, other };
                            },
        [&](const QUuid& id) { selected = id == other.uuid_() ? other : bot; }, [&] { return selected; } };
    MessageListController controller(&view, &vm, directory);
    EXPECT_TRUE(controller.shownSession().isNull()) << "no session yet: the in-memory form";

    answerWith({ QStringLiteral("| a |\n|---|\n| 1 |") }, 0);
    vm.setInput(QStringLiteral("Hello"));
    vm.send();
    EXPECT_EQ(shown(controller.model()), QStringList({ QStringLiteral("U:Hello"), QStringLiteral("A:*") }));
    ASSERT_TRUE(waitUntil([&] { return !vm.isSending(); }));
    settle(50);
    ASSERT_FALSE(controller.shownSession().isNull()) << "the send created and selected a session";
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
    chat::ChatSessionViewModel vm(bot);
    settle(30);
    answerWith({ QStringLiteral("one "), QStringLiteral("two "), QStringLiteral("three") }, 30);
    auto* view = new MessageListView;
    view->show();
    new MessageListController(view, &vm, {}, view); // as the chat screen's message area holds it
    vm.setInput(QStringLiteral("Hello"));
    vm.send();
    settle(40);
    delete view; // the controller goes with its view, touching nothing of it on the way
    ASSERT_TRUE(waitUntil([&] { return !vm.isSending(); })) << "the chat goes on without its list";
    EXPECT_EQ(vm.messages()->count(), 2);
}
