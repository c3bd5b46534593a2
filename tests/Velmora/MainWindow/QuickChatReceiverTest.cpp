/*
 * Posts named notifications to the default notification center and reads what a QuickChatReceiver
 * made of them from the bot store, the chat view model, the log lines on standard output and the
 * requests the chat server got. Two bots exist, and the writer is selected and shown at first, so
 * an event naming the reader has a visible effect. Selection, input and trigger id are checked as
 * soon as a post returns, while loading, sending and storing are waited for.
 */
#include "Velmora/MainWindow/QuickChatReceiver.h"

#include "Platform/Foundation/NotificationCenter.h"
#include "Velmora/Chat/ChatSessionViewModel.h"
#include "Velmora/MainWindow/BotStore.h"
#include "tests/Velmora/Chat/ChatFixture.h"

using namespace velmora;
using mainwindow::BotStore;
using mainwindow::QuickChatReceiver;

namespace {

class QuickChatReceiverTest : public test::ChatFixture {
protected:
    void SetUp() override
    {
        ChatFixture::SetUp();
        writer = makeBot(QStringLiteral("Writer"));
        reader = makeBot(QStringLiteral("Reader"));
        store = std::make_unique<BotStore>();
        // Selected before the chat is made with the same bot, so store and chat agree on the
        // writer when a test begins.
        store->setSelectedID(writer.uuid());
        vm = std::make_unique<chat::ChatSessionViewModel>(writer);
        // The lambda reads the member at each call, so a test can change the window's role after
        // the receiver exists.
        receiver = std::make_unique<QuickChatReceiver>(*store, *vm, [this] { return isMain; });
        // The chat's first load has to end here, or it could still be running when a test posts an
        // event that switches bots.
        ASSERT_TRUE(waitUntil([&] { return !vm->isLoading(); }));
    }
    void TearDown() override
    {
        // The receiver was built on the store and the chat, so it goes before them, and all three
        // go before the base fixture is torn down.
        receiver.reset();
        vm.reset();
        store.reset();
        ChatFixture::TearDown();
    }

    // The bot id is taken as plain text so that a test can also pass one that is no UUID.
    static QVariantMap event(const QString& id, const QString& convId, const QString& text)
    {
        return { { QStringLiteral("eventId"), id }, { QStringLiteral("convId"), convId },
            { QStringLiteral("text"), text }, { QStringLiteral("sourceAppName"), QStringLiteral("Kate") },
            { QStringLiteral("sourceBundleId"), QStringLiteral("org.kde.kate") } };
    }
    // Returns what was printed while the post ran. This relies on the receiver handling the event
    // before post() returns; output of work it queues for later is not in the result.
    std::string post(const QString& name, const QVariantMap& info)
    {
        testing::internal::CaptureStdout();
        foundation::NotificationCenter::defaultCenter().post(name, info);
        return testing::internal::GetCapturedStdout();
    }
    static QString id(const storage::GPTConversation& bot)
    {
        return bot.uuid().toString(QUuid::WithoutBraces);
    }

    storage::GPTConversation writer, reader;
    std::unique_ptr<BotStore> store;
    std::unique_ptr<chat::ChatSessionViewModel> vm;
    std::unique_ptr<QuickChatReceiver> receiver;
    bool isMain = true;
};

// A substring match lets an expected text stop before a part that differs between runs, such as
// the address after "vm=0x".
bool contains(const std::string& out, const char* text)
{
    return out.find(text) != std::string::npos;
}

} // namespace

TEST_F(QuickChatReceiverTest, OnlyTheMainWindowTakesAnEventAndOnlyOnce)
{
    isMain = false;
    auto out = post(QStringLiteral("QuickChatSelectedText"),
        event(QStringLiteral("e1"), id(reader), QStringLiteral("x")));
    EXPECT_TRUE(contains(out, "[QC_SKIP_NOT_MAIN] id=e1")) << out;
    EXPECT_EQ(store->selectedBot(), writer);

    // The gate never saw the skipped event: the same id counts as new in the main window.
    isMain = true;
    out = post(QStringLiteral("QuickChatSelectedText"),
        event(QStringLiteral("e1"), id(reader), QStringLiteral("x")));
    EXPECT_TRUE(contains(out, "[QC_RECV] id=e1 type=Selected vm=0x")) << out;
    EXPECT_TRUE(contains(out, " len=1")) << out;
    // The third post of e1 is the second one to reach the gate, so this one is dropped.
    out = post(QStringLiteral("QuickChatSelectedText"),
        event(QStringLiteral("e1"), id(reader), QStringLiteral("x")));
    EXPECT_TRUE(contains(out, "[QC_DROP_DUP] id=e1")) << out;

    // "N/A" (also what a missing or non-text id becomes) always passes.
    for (const QVariant& eventId : { QVariant(QStringLiteral("N/A")), QVariant(), QVariant(42) }) {
        QVariantMap info = event(QString(), id(reader), QStringLiteral("x"));
        info.insert(QStringLiteral("eventId"), eventId);
        // The invalid variant stands for an absent key, so the entry is taken out rather than left
        // in with an invalid value.
        if (!eventId.isValid())
            info.remove(QStringLiteral("eventId"));
        out = post(QStringLiteral("QuickChatSelectedText"), info);
        EXPECT_TRUE(contains(out, "[QC_RECV] id=N/A")) << out;
    }
}

TEST_F(QuickChatReceiverTest, SelectedTextBecomesTheContextOfAPendingSessionAndNothingIsSent)
{
    vm->setInput(QStringLiteral("draft"));
    // The text arrives as "  word \n" and becomes the context "word": whitespace at both ends is
    // trimmed.
    post(QStringLiteral("QuickChatSelectedText"),
        event(QStringLiteral("e2"), id(reader), QStringLiteral("  word \n")));
    // The reload for the other bot ends without undoing the pending session.
    ASSERT_TRUE(waitUntil([&] { return !vm->isLoading(); }));
    EXPECT_EQ(store->selectedBot(), reader);
    EXPECT_EQ(vm->conv(), reader);
    EXPECT_TRUE(vm->pendingNewSession());
    EXPECT_EQ(vm->contextSnippet(), QStringLiteral("word"));
    EXPECT_EQ(vm->contextSourceAppName(), QStringLiteral("Kate"));
    EXPECT_EQ(vm->contextSourceBundleId(), QStringLiteral("org.kde.kate"));
    EXPECT_EQ(vm->input(), QStringLiteral("draft"));
    EXPECT_EQ(vm->lastTriggerId(), QStringLiteral("e2"));
    EXPECT_TRUE(chat.requests().isEmpty());
}

TEST_F(QuickChatReceiverTest, SendSelectedTextSendsTheBareWordOnceWithoutContext)
{
    post(QStringLiteral("QuickChatSendSelectedText"),
        event(QStringLiteral("e3"), id(reader), QStringLiteral("  word \n")));
    // The send starts after the handler has returned.
    EXPECT_EQ(vm->input(), QStringLiteral("word"));
    // Not sending yet, although the input is already filled, shows that the send was put off.
    EXPECT_FALSE(vm->isSending());
    // Waits for the stored answer, since waiting for isSending() to be false would succeed at
    // once, before the send has begun.
    ASSERT_TRUE(waitUntil([&] { return !answersOf(reader).empty(); }));
    EXPECT_EQ(chat.requests().size(), 1);
    const QJsonArray messages = lastRequestMessages();
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_EQ(messages.last().toObject().value(QStringLiteral("content")).toString(), QStringLiteral("word"));
    EXPECT_FALSE(vm->contextSnippet().has_value());
    EXPECT_FALSE(vm->contextSourceAppName().has_value());
    EXPECT_EQ(store->selectedBot(), reader);
}

TEST_F(QuickChatReceiverTest, AnEventForADeletedBotOnlyLogsAndSetsTheTrigger)
{
    // A well-formed id that no bot has; the second event below has one that cannot be parsed. Both
    // leave the writer selected.
    const QString gone = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const auto out = post(
        QStringLiteral("QuickChatSelectedText"), event(QStringLiteral("e4"), gone, QStringLiteral("x")));
    EXPECT_TRUE(contains(out, "[QC_RECV] id=e4")) << out;
    EXPECT_EQ(vm->lastTriggerId(), QStringLiteral("e4"));
    EXPECT_EQ(store->selectedBot(), writer);
    EXPECT_FALSE(vm->pendingNewSession());
    post(QStringLiteral("QuickChatSelectedText"),
        event(QStringLiteral("e5"), QStringLiteral("not-a-uuid"), QStringLiteral("x")));
    EXPECT_EQ(store->selectedBot(), writer);
}

TEST_F(QuickChatReceiverTest, TheTypingMirrorReplaysIntoTheChatAndIsStoredWithItsBot)
{
    auto& center = foundation::NotificationCenter::defaultCenter();
    center.post(QStringLiteral("TypingInPlaceMirrorStart"),
        { { QStringLiteral("convId"), id(reader) },
            { QStringLiteral("text"), QStringLiteral("selected words") } });
    EXPECT_EQ(store->selectedBot(), reader);
    EXPECT_EQ(vm->conv(), reader);
    // A delta of an unknown bot is dropped; one of a known bot goes to the chat whatever bot it shows.
    center.post(QStringLiteral("TypingInPlaceMirrorDelta"),
        { { QStringLiteral("convId"), QUuid::createUuid().toString() },
            { QStringLiteral("delta"), QStringLiteral("LOST") } });
    // The reader is shown, yet this delta names the writer and still counts: the stored response
    // starts with "Rewritten".
    center.post(QStringLiteral("TypingInPlaceMirrorDelta"),
        { { QStringLiteral("convId"), id(writer) },
            { QStringLiteral("delta"), QStringLiteral("Rewritten") } });
    center.post(QStringLiteral("TypingInPlaceMirrorDelta"),
        { { QStringLiteral("convId"), id(reader) }, { QStringLiteral("delta"), QStringLiteral(" text") } });
    center.post(QStringLiteral("TypingInPlaceMirrorEnd"), { { QStringLiteral("convId"), id(reader) } });
    ASSERT_TRUE(waitUntil([&] { return !answersOf(reader).empty(); }));
    const auto stored = answersOf(reader);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front().prompt_(), QStringLiteral("selected words"));
    // "Rewritten" and " text" are joined in order of arrival, and "LOST" is absent because its bot
    // id matched none.
    EXPECT_EQ(stored.front().response_(), QStringLiteral("Rewritten text"));
    EXPECT_FALSE(stored.front().session().isNull());
    // The exchange is stored from the mirrored text alone, without asking the chat server.
    EXPECT_TRUE(chat.requests().isEmpty());
}
