/*
 * Exercises the chat view model end to end: a prompt goes in as the input message, a scripted
 * server answers, and the tests read the resulting rows, the stored answers and the recorded
 * speech. Sending is asynchronous, so results are read after a wait, usually for the interacting
 * flag to fall. Bot, speaker and view model come from the fixture; the store behind them is
 * shared, which is why some tests reset it or write to it from outside. Two tests go past the view
 * model, to the storing of an exchange and to the Qt speaker.
 */
#include "Velmora/Chat/ViewModel.h"

#include "Velmora/Chat/ChatRequest.h"
#include "Velmora/Chat/QtSpeaker.h"
#include "Velmora/Storage/ConversationViewModel.h"
#include "tests/Velmora/Chat/ChatFixture.h"
#include "tests/support/AwaitTask.h"
#include "tests/support/HeldStoreWrite.h"
#include "tests/support/StoredExchanges.h"

#include <QSignalSpy>

using namespace velmora;
using chat::Utterance;
using chat::ViewModel;
using storage::GPTConversation;
using test::FakeChatCompletionsServer;

namespace {

// Stands in for a voice: it claims to be available, keeps the utterances in order and counts the
// stops, so speech can be checked without sound.
class RecordingSpeaker final : public chat::Speaker {
public:
    bool isAvailable() override { return true; }
    void speak(const Utterance& utterance) override { spoken.push_back(utterance); }
    void stopSpeaking() override { ++stops; }
    std::vector<Utterance> spoken;
    int stops = 0;
};

// Gives each test a fresh bot and a view model wired to the recording speaker. The speaker is
// shared, so a test can read it while the view model uses it.
class ViewModelTest : public test::ChatFixture {
protected:
    void SetUp() override
    {
        // The base fixture comes first because the bot is made with its help, and the view model
        // in turn needs the bot.
        ChatFixture::SetUp();
        bot = makeBot(QStringLiteral("Local"), QStringLiteral("instance"), QString::fromLatin1(kInstanceId));
        vm = std::make_unique<ViewModel>(bot, nullptr, speaker);
    }
    void TearDown() override
    {
        // The view model goes before the base fixture takes down its surroundings, the reverse of
        // the order in SetUp.
        vm.reset();
        ChatFixture::TearDown();
    }

    void sendAndWait(const QString& text)
    {
        vm->setInputMessage(text);
        vm->sendInput();
        // A failed ASSERT leaves this helper but not the calling test, which then carries on with
        // an unfinished send.
        ASSERT_TRUE(waitUntil([&] { return !vm->isInteractingWithChatGPT(); }));
    }

    GPTConversation bot;
    std::shared_ptr<RecordingSpeaker> speaker = std::make_shared<RecordingSpeaker>();
    std::unique_ptr<ViewModel> vm;
};

// The agent store knows the chat's view model only by name: it must still hold one and let it go
// whole when the store goes.
TEST_F(ViewModelTest, TheAgentStoreHoldsViewModelsByBotAndStartsWithNone)
{
    auto store = std::make_unique<storage::ConversationViewModel>();
    EXPECT_TRUE(store->viewModels().empty());
    auto held = std::make_shared<ViewModel>(bot, nullptr, speaker);
    std::weak_ptr<ViewModel> watched = held;
    // The store becomes the sole owner, so the weak pointer expires when the store goes. A strong
    // pointer left in the test would keep the view model alive and make the last check fail.
    store->setViewModels({ { bot.uuid(), std::move(held) } });
    ASSERT_EQ(store->viewModels().size(), 1u);
    EXPECT_EQ(store->viewModels().at(bot.uuid())->conversation().uuid(), bot.uuid());
    store.reset();
    EXPECT_TRUE(watched.expired());
}

TEST_F(ViewModelTest, AFastStreamIsRepublishedSparinglyAndEndsComplete)
{
    QStringList pieces;
    QString whole;
    // Forty pieces, "w0 " to "w39 ", are also joined in whole, the text expected both in the row
    // and in the store.
    for (int i = 0; i < 40; ++i) {
        pieces << QStringLiteral("w%1 ").arg(i);
        whole += pieces.last();
    }
    answerWith(pieces);
    // Forty chunks against fewer than ten signals: updates have to be bundled, yet the row must
    // still end with the complete text.
    QSignalSpy changed(vm.get(), &ViewModel::messagesChanged);
    sendAndWait(QStringLiteral("count"));
    ASSERT_EQ(vm->messages().size(), 1u);
    const auto& row = vm->messages()[0];
    EXPECT_EQ(row.responseText, whole);
    EXPECT_FALSE(row.isInteractingWithChatGPT);
    EXPECT_EQ(row.sendImage, QStringLiteral("profile"));
    EXPECT_LT(changed.count(), 10) << "not once per chunk";
    const auto stored = answersOf(bot);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].response_(), whole);
    EXPECT_TRUE(stored[0].session().isNull()) << "this view model keeps no sessions";
    EXPECT_TRUE(speaker->spoken.empty()) << "speech is off by default";
}

TEST_F(ViewModelTest, AStreamThatFailsKeepsAndStoresEverythingItStreamed)
{
    auto script = FakeChatCompletionsServer::eventStream({ QStringLiteral("part "), QStringLiteral("two") });
    // Without its last step and with a stalled ending, the stream delivers both pieces but never
    // finishes, so the timeout set below has to end it.
    script.steps.removeLast();
    script.ending = FakeChatCompletionsServer::Ending::Stall;
    chat.setScript(script);
    modelaccess::ChatGPTAPI::setRequestTimeoutForTesting(300);
    sendAndWait(QStringLiteral("go"));
    // The setting belongs to the class and not to this view model, so the short timeout must not
    // stay in force for later sends and tests.
    modelaccess::ChatGPTAPI::setRequestTimeoutForTesting(0);
    const auto& row = vm->messages()[0];
    EXPECT_TRUE(row.responseError.has_value());
    EXPECT_EQ(row.responseText, QStringLiteral("part two"));
    ASSERT_EQ(answersOf(bot).size(), 1u);
    EXPECT_EQ(answersOf(bot)[0].response_(), QStringLiteral("part two"));

    // This error reply carries no answer text: the new row gets the error and an empty response,
    // and the stored count stays at the one from the first send.
    chat.setScript(FakeChatCompletionsServer::json(500, R"({"error":{"message":"down"}})"));
    sendAndWait(QStringLiteral("again"));
    EXPECT_TRUE(vm->messages()[1].responseError.has_value());
    EXPECT_EQ(vm->messages()[1].responseText, QString());
    EXPECT_EQ(answersOf(bot).size(), 1u) << "an empty answer is not stored";
}

TEST_F(ViewModelTest, AViewModelDeletedMidStreamKeepsWhatArrivedAndLeavesNothingRunning)
{
    // The delay leaves a gap between the pieces, so the wait below can catch the row at "early "
    // before "late" is added.
    answerWith({ QStringLiteral("early "), QStringLiteral("late") }, 200);
    vm->setInputMessage(QStringLiteral("question"));
    vm->sendInput();
    ASSERT_TRUE(waitUntil([&] {
        return !vm->messages().empty() && vm->messages()[0].responseText == QStringLiteral("early ");
    }));
    vm.reset(); // its window went away mid-answer
    // The send's coroutine resumes from its finished future, already posted.
    QCoreApplication::sendPostedEvents();
    const auto stored = answersOf(bot);
    ASSERT_EQ(stored.size(), 1u) << "what was shown is not lost";
    EXPECT_EQ(stored[0].response_(), QStringLiteral("early "));
}

TEST_F(ViewModelTest, ASecondSendWhileOneRunsIsRefused)
{
    answerWith({ QStringLiteral("a"), QStringLiteral("b") }, 100);
    vm->setInputMessage(QStringLiteral("first"));
    vm->sendInput();
    // The flag must be up as soon as sendInput returns; otherwise the second send would not
    // overlap the first and the test would prove nothing.
    ASSERT_TRUE(vm->isInteractingWithChatGPT());
    vm->setInputMessage(QStringLiteral("second"));
    vm->sendInput();
    ASSERT_TRUE(waitUntil([&] { return !vm->isInteractingWithChatGPT(); }));
    // One row holding "ab" shows that the refused send neither added a row nor disturbed the
    // running answer.
    ASSERT_EQ(vm->messages().size(), 1u);
    EXPECT_EQ(vm->messages()[0].responseText, QStringLiteral("ab"));
}

TEST_F(ViewModelTest, ContextClearingRetryAndHistory)
{
    sendAndWait(QStringLiteral("one"));
    sendAndWait(QStringLiteral("two"));
    vm->rebuildHistory();
    // Two exchanges make four entries, a prompt and an answer for each.
    EXPECT_EQ(vm->api()->historyList.size(), 4u);
    testing::internal::CaptureStdout();
    vm->clearContext();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("clearContext on row id="), std::string::npos) << log;
    EXPECT_EQ(log.find("Hi there"), std::string::npos) << "ids and lengths, no texts: " << log;
    // The mark sits on the last stored answer, so the rebuild below finds nothing after it and the
    // history stays empty, although both rows are still shown.
    EXPECT_TRUE(answersOf(bot).back().contextClearedAfterThis_());
    vm->rebuildHistory();
    EXPECT_TRUE(vm->api()->historyList.empty());

    // The id is copied before the retry because that row is replaced: the rows one, two become
    // two, one, with the repeated exchange at the end.
    const auto firstId = vm->messages()[0].id;
    auto retried = vm->retry(QUuid::createUuid());
    test::awaitTask(std::move(retried));
    EXPECT_EQ(vm->messages().size(), 2u) << "an unknown row changes nothing";
    auto again = vm->retry(firstId);
    test::awaitTask(std::move(again));
    ASSERT_EQ(vm->messages().size(), 2u);
    EXPECT_EQ(vm->messages()[1].sendText, QStringLiteral("one"));
    EXPECT_EQ(vm->messages()[1].responseText, QStringLiteral("Hi there!"));
}

TEST_F(ViewModelTest, ClearMessagesDeletesOnlyTheExchangesItStored)
{
    // This answer reaches the bot without the view model, so clearing has to leave it alone.
    auto earlier = storage::GPTAnswer::insert(view());
    earlier.setPrompt_(QStringLiteral("kept"));
    earlier.setResponse_(QStringLiteral("kept"));
    earlier.setTimestamp_(store::Timestamp::now());
    bot.addAnswer(earlier);
    sendAndWait(QStringLiteral("one"));
    ASSERT_EQ(answersOf(bot).size(), 2u);
    vm->clearMessages();
    EXPECT_TRUE(vm->messages().empty());
    EXPECT_TRUE(vm->api()->historyList.empty());
    const auto left = answersOf(bot);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].prompt_(), QStringLiteral("kept"));
    EXPECT_GE(speaker->stops, 1);

    // One whose save followed a worker's write, its key taken meanwhile by another writer of the file (a
    // second instance): it is written under a new key, and the exchange stored under the key it was
    // given is the other writer's.
    std::optional<test::HeldStoreWrite> held;
    // While this write is held, the save of the next send has to wait, which gives the other
    // writer time to take its key.
    held.emplace(storage::sharedPersistentContainer());
    ASSERT_TRUE(held->waitUntilHeld());
    sendAndWait(QStringLiteral("two"));
    held->release();
    const QByteArray theirs
        = QStringLiteral("INSERT INTO GPTAnswer (prompt_, response_, timestamp_, belongsTo) "
                         "VALUES ('theirs', 'x', 1, %1)")
              .arg(bot.objectID().primaryKey())
              .toUtf8();
    // An empty result means that the insert went through; otherwise the text is printed with the
    // failure. The byte array has to outlive this call, since constData points into it.
    const QString taken = test::writeAsAnotherWriter(storage::storeFilePath(), theirs.constData());
    ASSERT_TRUE(taken.isEmpty()) << taken.toStdString();
    held.reset();
    // The delayed save finishes in its own time. Once the context has no pending changes, the
    // exchange is in the file under its final key.
    ASSERT_TRUE(waitUntil([&] { return !view().hasChanges(); }));
    // Three are stored now: kept, two and theirs. Clearing must take two alone; going by the key
    // given first would hit theirs instead.
    ASSERT_EQ(answersOf(bot).size(), 3u);
    vm->clearMessages();
    QStringList prompts;
    for (const auto& answer : answersOf(bot))
        prompts << answer.prompt_().value_or(QString());
    EXPECT_EQ(prompts, QStringList({ "theirs", "kept" })) << prompts.join(QStringLiteral(", ")).toStdString();
}

// A new exchange's parent is the bot's newest exchange: its id is read, not its answer, whether the
// context still holds that exchange (the same start) or reads it from the file (after a restart).
TEST_F(ViewModelTest, StoringAnExchangeBelowALongAnswerReadsNotThatAnswer)
{
    const QString longAnswer(3 * 1024 * 1024, QLatin1Char('a'));
    for (const bool restarted : { false, true }) {
        SCOPED_TRACE(restarted ? "after a restart" : "in the same start");
        const auto first = chat::detail::persistExchange(
            bot, QStringLiteral("long"), longAnswer, std::nullopt, std::nullopt, false);
        ASSERT_TRUE(first);
        // In the same-start pass this handle keeps the first exchange held by the context. After a
        // restart it stays empty, so the parent's id has to come from the file.
        storage::GPTAnswer held;
        if (restarted) {
            const QUuid botId = bot.uuid();
            // The view model goes before the store is reset under it. The bot is then fetched
            // again by its uuid, because the old handle belongs to the store that was reset.
            vm.reset();
            storage::resetSharedPersistenceForTesting();
            for (const auto& each : GPTConversation::fetch(view(), GPTConversation::fetchRequest())) {
                if (each.uuid_() == botId)
                    bot = each;
            }
            ASSERT_EQ(bot.uuid(), botId);
        } else {
            held = storage::GPTAnswer(view().existingObject(first.value()));
        }
        QStringList reads;
        // Collects the SELECT statements that name the response_ column, the ones that would load
        // an answer's text.
        view().traceStatementsForTesting([&reads](const QString& sql) {
            if (sql.startsWith(QLatin1String("SELECT")) && sql.contains(QLatin1String("\"response_\"")))
                reads << sql;
        });
        const auto second = chat::detail::persistExchange(
            bot, QStringLiteral("short"), QStringLiteral("Fine."), std::nullopt, std::nullopt, false);
        // Tracing ends before the lookups below, which may read whole answers and would otherwise
        // be collected too.
        view().traceStatementsForTesting({});
        ASSERT_TRUE(second);
        EXPECT_TRUE(reads.isEmpty()) << reads.join(QLatin1Char('\n')).toStdString();
        const storage::GPTAnswer stored(view().existingObject(second.value()));
        EXPECT_EQ(
            stored.parentMessageId_(), storage::GPTAnswer(view().existingObject(first.value())).uuid_());
    }
}

TEST_F(ViewModelTest, SpeechReadsTheLastAnswerWithTheVoiceSettings)
{
    vm->enableSpeech = true;
    sendAndWait(QStringLiteral("one"));
    ASSERT_EQ(speaker->spoken.size(), 1u);
    EXPECT_EQ(speaker->spoken[0].text, QStringLiteral("Hi there!"));
    // This test sets no voice values, so a rate of 0.0 and a pitch of -0.4 are what the view model
    // starts with.
    EXPECT_EQ(speaker->spoken[0].rate, 0.0);
    EXPECT_DOUBLE_EQ(speaker->spoken[0].pitch, -0.4);
    EXPECT_GE(speaker->stops, 1) << "what was being read stops first";
}

TEST(QtSpeakerTest, AnEngineThatCannotStartSaysSoOnceAndStaysSilent)
{
    chat::QtSpeaker speaker(QStringLiteral("velmora-no-such-engine"));
    // Capturing begins after construction, so the line looked for below has to come from using the
    // speaker, not from its constructor.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(speaker.isAvailable());
    speaker.speak(Utterance { QStringLiteral("hello") });
    speaker.speak(Utterance { QStringLiteral("hello again") });
    speaker.stopSpeaking();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("speech-dispatcher"), std::string::npos) << log;
    // Equal first and last positions mean that the tag occurs at most once; the check above makes
    // sure that something was logged.
    EXPECT_EQ(log.find("[SPEECH]"), log.rfind("[SPEECH]")) << "one line, not one per answer: " << log;
    EXPECT_FALSE(speaker.unavailableReason().isEmpty());
}

} // namespace
