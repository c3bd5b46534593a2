#include "Velmora/Chat/ChatSessionViewModel.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Worker.h"
#include "Platform/Tokenizer/TokenEncoder.h"
#include "Velmora/Chat/AnswerPaster.h"
#include "Velmora/Chat/ChatRequest.h"
#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "Velmora/Storage/Persistence.h"
#include "Velmora/Storage/SettingsKeys.h"
#include "Velmora/Storage/StoredResponse.h"
#include "tests/Velmora/Chat/ChatFixture.h"
#include "tests/support/AwaitTask.h"
#include "tests/support/DataFileAlone.h"
#include "tests/support/HeldStoreWrite.h"
#include "tests/support/LargeAllocations.h"
#include "tests/support/OffMainThread.h"
#include "tests/support/OtherProgram.h"
#include "tests/support/SmallFileSystem.h"
#include "tests/support/StoreSaves.h"
#include "tests/support/StoreSyncWatch.h"
#include "tests/support/StoredExchanges.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

// Readable failures.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os)
{
    *os << '[' << list.join(QStringLiteral(", ")).toStdString() << ']';
}
namespace velmora::store {
inline void PrintTo(const ObjectID& id, std::ostream* os)
{
    *os << id.toString().toStdString();
}
} // namespace velmora::store

using namespace velmora;
using chat::ChatMessage;
using chat::ChatSessionViewModel;
using storage::GPTAnswer;
using storage::GPTConversation;
using storage::GPTSession;
using test::FakeChatCompletionsServer;

namespace {

class ChatSessionViewModelTest : public test::ChatFixture {
protected:
    std::unique_ptr<ChatSessionViewModel> open(const GPTConversation& bot)
    {
        auto vm = std::make_unique<ChatSessionViewModel>(bot);
        EXPECT_TRUE(waitUntil([&] { return !vm->isLoading(); })) << "the first reload";
        return vm;
    }

    bool sendAndWait(ChatSessionViewModel& vm, const QString& text)
    {
        vm.setInput(text);
        vm.send();
        return waitUntil([&] { return !vm.isSending(); });
    }

    // A chat of `bot` whose first exchange ("one") is answered and whose new session is titled, both
    // written; null when either did not come.
    std::unique_ptr<ChatSessionViewModel> openAfterOneExchange(const GPTConversation& bot)
    {
        auto vm = open(bot);
        QSignalSpy titled(vm.get(), &ChatSessionViewModel::sessionTitled);
        if (!sendAndWait(*vm, QStringLiteral("one")) || !waitUntil([&] { return titled.count() == 1; })
            || !test::waitForSaves(view()))
            return nullptr;
        return vm;
    }

    static std::vector<ChatMessage> messages(const ChatSessionViewModel& vm)
    {
        return vm.messages()->messages();
    }

    GPTSession sessionOf(const store::ObjectID& id) { return GPTSession(view().existingObject(id)); }

    // Another writer of the file (a second instance on the same profile) adds a session of `bot` titled
    // "theirs" with one exchange, taking the next keys of both. It writes in the store writer's turn,
    // queued now: after the writes queued before (a held one), before those queued after (the chat's
    // saves, whose keys it takes). Empty once written, else why not.
    struct TheirWrite {
        std::atomic<bool> done { false };
        QString failed;
    };
    static std::shared_ptr<TheirWrite> addTheirSession(const GPTConversation& bot)
    {
        const QByteArray sql = QStringLiteral(
            "INSERT INTO GPTSession (title_, createdAt_, updatedAt_, agent) VALUES ('theirs', 1, 1, %1); "
            "INSERT INTO GPTAnswer (prompt_, response_, timestamp_, belongsTo, session) VALUES "
            "('theirs', 're: theirs', 1, %1, (SELECT MAX(Z_PK) FROM GPTSession));")
                                   .arg(bot.objectID().primaryKey())
                                   .toUtf8();
        auto write = std::make_shared<TheirWrite>();
        auto writer = storage::sharedPersistentContainer().newBackgroundContext();
        writer->perform([write, sql, path = storage::storeFilePath()] {
            write->failed = test::writeAsAnotherWriter(path, sql.constData());
            write->done = true;
        });
        return write;
    }
};

TEST_F(ChatSessionViewModelTest, SendStreamsTheAnswerStoresTheExchangeAndTitlesTheNewSession)
{
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    auto vm = open(bot);
    ASSERT_FALSE(vm->selectedSessionID()) << "a bot without sessions starts with none selected";
    QSignalSpy titled(vm.get(), &ChatSessionViewModel::sessionTitled);

    testing::internal::CaptureStdout();
    vm->setInput(QStringLiteral("  Hello there \n"));
    vm->send();
    ASSERT_EQ(vm->messages()->count(), 2);
    EXPECT_TRUE(vm->isSending());
    EXPECT_EQ(vm->input(), QString());
    EXPECT_EQ(messages(*vm)[0].text, QStringLiteral("Hello there"));
    EXPECT_TRUE(messages(*vm)[1].isStreaming);
    ASSERT_TRUE(waitUntil([&] { return !vm->isSending(); }));
    ASSERT_TRUE(waitUntil([&] { return titled.count() == 1; }));
    const std::string log = testing::internal::GetCapturedStdout();

    const auto shown = messages(*vm);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].text, QStringLiteral("Hi there!"));
    EXPECT_FALSE(shown[1].isStreaming);
    EXPECT_TRUE(vm->messages()->isStored(shown[0].id));
    EXPECT_TRUE(vm->messages()->isStored(shown[1].id));

    const auto stored = answersOf(bot);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].prompt_(), QStringLiteral("Hello there"));
    EXPECT_EQ(stored[0].response_(), QStringLiteral("Hi there!"));
    EXPECT_FALSE(stored[0].parentMessageId_().has_value());
    ASSERT_TRUE(vm->selectedSessionID());
    EXPECT_EQ(stored[0].session().objectID(), *vm->selectedSessionID());
    EXPECT_EQ(sessionOf(*vm->selectedSessionID()).title_(), QStringLiteral("Greeting"));

    // The gateway got the account's token, the bot's prompt and the text.
    const auto request = chat.requests().last();
    EXPECT_EQ(request.header("authorization"), QByteArray("Bearer account-token-abc"));
    const QJsonArray sent = lastRequestMessages();
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0].toObject()["content"].toString(), QStringLiteral("You are Helper."));
    EXPECT_EQ(sent[1].toObject()["content"].toString(), QStringLiteral("Hello there"));
    EXPECT_EQ(vm->api()->systemPrompt, QStringLiteral("You are Helper."));
    EXPECT_EQ(vm->api()->historyList.size(), 2u);

    // The title request: the system text and the user's message.
    const auto titleRequest = service.titleRequests().last();
    const auto titleMessages = QJsonDocument::fromJson(titleRequest.body).object()["messages"].toArray();
    ASSERT_EQ(titleMessages.size(), 2);
    EXPECT_EQ(titleMessages[1].toObject()["content"].toString(), QStringLiteral("Hello there"));

    // Lines in order, with no prompt or answer in them.
    const auto at = [&](const char* tag) { return log.find(tag); };
    EXPECT_LT(at("[SEND_BEGIN] id=N/A text.len=11"), at("[SESSION_CREATE] reason=ensureSessionReady"));
    EXPECT_LT(at("[SESSION_CREATE] reason=ensureSessionReady"), at("[SEND_SESSION]"));
    EXPECT_LT(at("[SEND_SESSION]"), at("[Chat] Sending…"));
    EXPECT_LT(at("[Chat] Selection:"), at("[SEND_PERSIST]"));
    EXPECT_LT(at("[SEND_PERSIST]"), at("[PERSIST] target="));
    EXPECT_LT(at("[PERSIST] target="), at("[SEND_END] id=N/A"));
    EXPECT_NE(at("[SEND_END] id=N/A"), std::string::npos) << log;
    EXPECT_EQ(log.find("Hello there"), std::string::npos) << log;
    EXPECT_EQ(log.find("Hi there"), std::string::npos) << log;
}

TEST_F(ChatSessionViewModelTest, ASecondSendGoesIntoTheSameSessionWithHistoryAndNoNewTitle)
{
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    auto vm = openAfterOneExchange(bot);
    ASSERT_TRUE(vm) << "the first exchange and its title";
    ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("two")));
    ASSERT_TRUE(waitUntil([] { return ChatSessionViewModel::workInFlight() == 0; }));
    EXPECT_EQ(service.titleRequests().size(), 1);
    const auto stored = answersOf(bot);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].session(), stored[1].session());
    EXPECT_EQ(stored[1].parentMessageId_(), stored[0].uuid_());
    EXPECT_EQ(lastRequestMessages().size(), 4) << "system, the first exchange, the new text";
}

TEST_F(ChatSessionViewModelTest, AFailedTitleKeepsTheCreationTitle)
{
    service.setTitleReply(500, R"({"success":false,"error":"boom"})");
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    auto vm = open(bot);
    test::CapturedStdout printed;
    ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("Hello")));
    ASSERT_TRUE(waitUntil([&] { return printed.text().contains("[TITLE_ERROR] failed to generate: "); }))
        << printed.text().constData();
    EXPECT_EQ(sessionOf(*vm->selectedSessionID()).title_(), QStringLiteral("New session"));
    EXPECT_EQ(answersOf(bot).size(), 1u);
}

// The first message of a new session fails in each way a send can. A title is asked only of a send
// the endpoint took: a refused send (nobody signed in, a refused key, a server error) sends the
// message nowhere, its title request included, and the session keeps its creation title.
TEST_F(ChatSessionViewModelTest, ErrorsShowTheirTextAndActionAndKeepTheQuestionWithTheError)
{
    struct Case {
        const char* what;
        std::function<void(FakeChatCompletionsServer&)> arrange;
        bool signIn;
        bool prefixed; // "Error: " before the description
        const char* shown = nullptr; // the part of the answer that arrived before the failure
        bool titled = false; // the send was under way, so its session was named
    };
    const Case cases[] = {
        { "not signed in",
            [](FakeChatCompletionsServer&) {
                ::velmora::test::offMainThread([&] { betterauth::TokenAuth::shared().clear(); });
            },
            true, false },
        { "key refused",
            [](FakeChatCompletionsServer& server) {
                server.setScript(FakeChatCompletionsServer::json(401, R"({"error":{"message":"bad key"}})"));
            },
            true, false },
        { "server error",
            [](FakeChatCompletionsServer& server) {
                server.setScript(FakeChatCompletionsServer::json(500, R"({"error":{"message":"down"}})"));
            },
            false, false },
        { "stream that goes silent",
            [](FakeChatCompletionsServer& server) {
                auto script = FakeChatCompletionsServer::eventStream({ QStringLiteral("partial") });
                script.steps.removeLast(); // no [DONE]
                script.ending = FakeChatCompletionsServer::Ending::Stall;
                server.setScript(script);
                modelaccess::ChatGPTAPI::setRequestTimeoutForTesting(300);
            },
            false, true, "partial", true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        signIn(QStringLiteral("account-token-abc"));
        answerWith({ QStringLiteral("ok") });
        c.arrange(chat);
        const GPTConversation bot = makeBot(QString::fromLatin1(c.what));
        auto vm = open(bot);
        const qsizetype titlesBefore = service.titleRequests().size();
        testing::internal::CaptureStdout();
        ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("Hello")));
        modelaccess::ChatGPTAPI::setRequestTimeoutForTesting(0);
        // A title asked for has been answered once no title work is left.
        ASSERT_TRUE(waitUntil([] { return ChatSessionViewModel::workInFlight() == 0; }));
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(service.titleRequests().size() - titlesBefore, c.titled ? 1 : 0);
        ASSERT_TRUE(vm->selectedSessionID());
        const QString title = sessionOf(*vm->selectedSessionID()).title_().value_or(QString());
        EXPECT_EQ(title, c.titled ? QStringLiteral("Greeting") : QStringLiteral("New session"))
            << title.toStdString();
        ASSERT_FALSE(vm->error().isEmpty());
        EXPECT_EQ(vm->hasErrorPrimaryAction(), c.signIn);
        EXPECT_EQ(vm->errorPrimaryTitle().isEmpty(), !c.signIn);
        EXPECT_EQ(vm->error().startsWith(QStringLiteral("Error: ")), c.prefixed) << vm->error().toStdString();
        const auto shown = messages(*vm);
        const QString partial = c.shown ? QString::fromLatin1(c.shown) : QString();
        ASSERT_EQ(shown.size(), c.shown ? 3u : 2u) << "the user's message, what arrived, the error reply";
        EXPECT_EQ(shown.back().text, vm->error());
        if (c.shown)
            EXPECT_EQ(shown[1].text, partial) << "what the user saw stays";
        for (const auto& message : shown) {
            EXPECT_FALSE(message.isStreaming);
            EXPECT_TRUE(vm->messages()->isStored(message.id)) << message.text.toStdString();
        }
        // The question stays, as a sent message whose answer failed.
        const auto stored = answersOf(bot);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].prompt_(), QStringLiteral("Hello"));
        EXPECT_EQ(stored[0].response_().value_or(QString()), partial);
        EXPECT_EQ(stored[0].failure_(), vm->error());
        EXPECT_EQ(vm->api()->systemPrompt, bot.prompt_().value());
        EXPECT_NE(log.find("[Chat] stream error: "), std::string::npos) << log;
        EXPECT_EQ(log.find("bad key"), std::string::npos) << "no server message in the log";
        if (c.signIn) {
            QSignalSpy requested(
                &foundation::NotificationCenter::defaultCenter(), &foundation::NotificationCenter::posted);
            vm->runErrorPrimaryAction();
            ASSERT_TRUE(waitUntil([&] { return requested.count() > 0; }));
            EXPECT_EQ(requested.last().at(0).toString(), QStringLiteral("BetterAuthLoginRequestedFromChat"));
        }
    }
}

// The instance's id means nothing to the user: the hint, the model button and the error say in words
// that the bot's instance was deleted.
TEST_F(ChatSessionViewModelTest, ABotWhoseInstanceIsGoneSendsNothingAndSaysSoWithoutTheId)
{
    const GPTConversation bot
        = makeBot(QStringLiteral("Orphan"), QStringLiteral("instance"), QStringLiteral("GONE-INSTANCE"));
    bot.setModelId_(QStringLiteral("old-model"));
    auto vm = open(bot);
    EXPECT_EQ(vm->configHint(), foundation::L(QStringLiteral("instance_missing")));
    EXPECT_EQ(vm->modelLabel(), foundation::L(QStringLiteral("deleted_model_instance")));
    ASSERT_TRUE(vm->lastConfig());
    EXPECT_FALSE(vm->lastConfig()->isAccount);
    EXPECT_FALSE(vm->api()->useAccountGateway);
    // The hint is the one place that says why: the send repeats it nowhere, and the question stays in
    // the input, to be sent once the bot has a model.
    EXPECT_TRUE(vm->sendRefused());
    vm->setInput(QStringLiteral("Hello"));
    vm->send();
    EXPECT_FALSE(vm->isSending());
    EXPECT_EQ(vm->input(), QStringLiteral("Hello"));
    EXPECT_FALSE(vm->errorText());
    EXPECT_EQ(vm->messages()->count(), 0);
    ASSERT_TRUE(waitUntil([] { return ChatSessionViewModel::workInFlight() == 0; }));
    EXPECT_TRUE(chat.requests().isEmpty()) << "nothing may go to the gateway with the account's token";
    EXPECT_TRUE(service.titleRequests().isEmpty()) << "nor to the title endpoint";
    EXPECT_TRUE(answersOf(bot).empty());
    // The client itself still refuses, in words without the id, whoever calls it.
    ASSERT_TRUE(vm->api()->refusal);
    EXPECT_EQ(vm->api()->refusal->localizedDescription(),
        foundation::L(QStringLiteral("error_model_instance_missing")));
}

TEST_F(ChatSessionViewModelTest, ConfigurationOfAnInstanceBotAndItsHints)
{
    auto& providers = modelaccess::ProviderStore::shared();
    providers.upsert({ QStringLiteral("NOKEY"), QStringLiteral(""), QStringLiteral("raw-model"),
        QStringLiteral(" \t"), QStringLiteral("anthropic"), std::nullopt });
    providers.upsert({ QStringLiteral("COMPAT"), QStringLiteral("Compat"), QStringLiteral("c-model"),
        QString(), QStringLiteral("compatible"), std::nullopt });
    ASSERT_FALSE(
        ::velmora::test::awaitTask(providers.storeToken(QStringLiteral("123456"), QStringLiteral("COMPAT"))));
    // The keychain's "no such item" for NOKEY arrives from its worker.
    ASSERT_TRUE(waitUntil([&] {
        return providers.cachedToken(QStringLiteral("NOKEY")).status
            != modelaccess::TokenLookup::Status::Pending;
    }));

    struct Case {
        QString instance;
        QString provider;
        QString keyMasked;
        QString label;
        bool hint;
    };
    const Case cases[] = {
        { QString::fromLatin1(kInstanceId), "openai", "*************456789", "Local", false },
        { "NOKEY", "anthropic", "", "raw-model", true },
        { "COMPAT", "openai", "******", "Compat", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instance.toStdString());
        const GPTConversation bot = makeBot(QStringLiteral("I"), QStringLiteral("instance"), c.instance);
        const auto resolved = ChatSessionViewModel::resolveSendConfiguration(bot);
        EXPECT_EQ(resolved.config.provider, c.provider);
        EXPECT_EQ(resolved.config.keyMasked, c.keyMasked);
        EXPECT_FALSE(resolved.config.isAccount);
        EXPECT_EQ(resolved.hint.has_value(), c.hint);
        ChatSessionViewModel vm(bot);
        EXPECT_EQ(vm.modelLabel(), c.label);
    }
    const GPTConversation noKey
        = makeBot(QStringLiteral("I"), QStringLiteral("instance"), QStringLiteral("NOKEY"));
    // Two issues joined, with the punctuation of the language shown.
    struct Language {
        QString name;
        QString hint;
    };
    const Language languages[] = {
        { QStringLiteral("en"),
            QStringLiteral("This model instance has no API key; this model instance needs a base URL.") },
        { QStringLiteral("zh-Hans"), QStringLiteral("该实例未配置 API Key；该实例需要设置 Base URL。") },
    };
    for (const Language& language : languages) {
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ language.name });
        EXPECT_EQ(ChatSessionViewModel::resolveSendConfiguration(noKey).hint, language.hint);
    }
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

TEST_F(ChatSessionViewModelTest, TheInstanceKeyNeverReachesTheLog)
{
    const GPTConversation bot
        = makeBot(QStringLiteral("Local"), QStringLiteral("instance"), QString::fromLatin1(kInstanceId));
    auto vm = open(bot);
    foundation::UserDefaults::standard().set(
        QStringLiteral("proxyAddress"), QStringLiteral("http://user:secretpw@proxy:8080"));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("Hello")));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(chat.requests().last().header("authorization"), QByteArray("Bearer ") + kInstanceKey);
    EXPECT_NE(log.find("apiKey=<set>"), std::string::npos) << log;
    EXPECT_EQ(log.find("456789"), std::string::npos) << log;
    EXPECT_EQ(log.find("secretpw"), std::string::npos) << log;
    EXPECT_EQ(answersOf(bot).size(), 1u);
}

TEST_F(ChatSessionViewModelTest, StopMidStreamStoresWhatWasShownAndLetsTheNextSendRun)
{
    answerWith({ QStringLiteral("first "), QStringLiteral("second "), QStringLiteral("third") }, 300);
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    auto vm = open(bot);
    vm->setInput(QStringLiteral("Tell me"));
    vm->send();
    ASSERT_TRUE(waitUntil([&] { return !messages(*vm)[1].text.isEmpty(); }));
    ASSERT_TRUE(messages(*vm)[1].isStreaming);
    const QString shown = messages(*vm)[1].text;
    EXPECT_TRUE(shown.startsWith(QStringLiteral("first "))) << shown.toStdString();
    QSignalSpy ended(vm.get(), &ChatSessionViewModel::requestEnded);
    vm->stop();
    EXPECT_FALSE(vm->isSending());
    EXPECT_FALSE(messages(*vm)[1].isStreaming);
    // A stopped request takes no more pieces: once it has ended, its answer is final.
    ASSERT_TRUE(waitUntil([&] { return ended.count() == 1; }));
    const auto stored = answersOf(bot);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].response_(), shown);
    EXPECT_EQ(messages(*vm)[1].text, shown);
    EXPECT_TRUE(vm->error().isEmpty());
}

TEST_F(ChatSessionViewModelTest, AnEndedAnswerIsHeldOnceByTheChatAndTheHistory)
{
    // Pieces long enough for the history to be counted on a worker, as a long answer's is.
    const QString piece = QStringLiteral("a long answer's piece, 世界 ").repeated(4000);
    answerWith({ piece, piece, piece });
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    auto vm = open(bot);
    ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("Tell me")));
    const QString shown = messages(*vm)[1].text;
    EXPECT_EQ(shown, piece.repeated(3));
    ASSERT_EQ(vm->api()->historyList.size(), 2u);
    EXPECT_TRUE(shown.isSharedWith(vm->api()->historyList[1].content));
    ASSERT_EQ(answersOf(bot).size(), 1u);
    EXPECT_EQ(answersOf(bot)[0].response_(), shown);
}

// The program ends while answers are on their way (Quit, or the X display gone, after which the event
// loop never runs again): every question is stored at once with what arrived of its answer, as Stop
// stores it, and the reason it is incomplete, in a chat still open, one already closed, and one whose
// answer has not begun.
TEST_F(ChatSessionViewModelTest, TheProgramEndingMidAnswerKeepsEveryQuestionWithWhatArrived)
{
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    // Long enough that no answer ends before the program does, however slow the machine.
    answerWith({ QStringLiteral("first "), QStringLiteral("second "), QStringLiteral("third "),
                   QStringLiteral("fourth "), QStringLiteral("fifth "), QStringLiteral("sixth ") },
        1000);
    const GPTConversation openBot = makeBot(QStringLiteral("Open"));
    const GPTConversation closedBot = makeBot(QStringLiteral("Closed"));
    const GPTConversation lateBot = makeBot(QStringLiteral("Late"));
    auto open_ = open(openBot);
    auto closed = open(closedBot);
    auto late = open(lateBot);
    open_->setInput(QStringLiteral("Tell me"));
    open_->send();
    closed->setInput(QStringLiteral("And me"));
    closed->send();
    ASSERT_TRUE(waitUntil(
        [&] { return !messages(*open_)[1].text.isEmpty() && !messages(*closed)[1].text.isEmpty(); }));
    closed.reset();
    late->setInput(QStringLiteral("Me too"));
    late->send();
    // It went out; its answer has not begun.
    ASSERT_TRUE(waitUntil([&] {
        const auto requests = chat.requests();
        return std::any_of(requests.cbegin(), requests.cend(),
            [](const auto& request) { return request.body.contains("Me too"); });
    }));
    const QString shown = messages(*open_)[1].text;

    ChatSessionViewModel::keepRequestsInFlight();

    struct Case {
        const char* name;
        const GPTConversation& bot;
        QString prompt;
    };
    const Case cases[] = {
        { "open", openBot, QStringLiteral("Tell me") },
        { "closed", closedBot, QStringLiteral("And me") },
        { "late", lateBot, QStringLiteral("Me too") },
    };
    for (const Case& c : cases) {
        const auto stored = answersOf(c.bot);
        ASSERT_EQ(stored.size(), 1u) << c.name << ": the question in flight was not stored";
        EXPECT_EQ(stored[0].prompt_(), c.prompt) << c.name;
        EXPECT_EQ(stored[0].failure_().value_or(QString()).toStdString(), "Cut by the end of the program")
            << c.name;
    }
    EXPECT_EQ(answersOf(openBot)[0].response_(), shown);
    EXPECT_TRUE(answersOf(closedBot)[0].response_().value_or(QString()).startsWith(QStringLiteral("first ")));
    EXPECT_EQ(answersOf(lateBot)[0].response_().value_or(QString()), QString());
    EXPECT_FALSE(open_->isSending());
    EXPECT_FALSE(late->isSending());
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

// An answer the user stopped is whole as it is: the program's end that follows before its stream has
// ended adds no reason to it.
TEST_F(ChatSessionViewModelTest, AStoppedAnswerKeptAtTheProgramsEndIsNotCalledCut)
{
    answerWith({ QStringLiteral("first "), QStringLiteral("second "), QStringLiteral("third") }, 300);
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    auto vm = open(bot);
    vm->setInput(QStringLiteral("Tell me"));
    vm->send();
    ASSERT_TRUE(waitUntil([&] { return !messages(*vm)[1].text.isEmpty(); }));
    vm->stop();
    ChatSessionViewModel::keepRequestsInFlight();
    ASSERT_TRUE(waitUntil([&] { return answersOf(bot).size() == 1u; }));
    EXPECT_FALSE(answersOf(bot)[0].failure_()) << answersOf(bot)[0].failure_()->toStdString();
    EXPECT_TRUE(answersOf(bot)[0].response_().value_or(QString()).startsWith(QStringLiteral("first ")));
}

// Keeps every thread of the general workers busy until released, so what is queued there waits.
class HeldGeneralWorkers {
public:
    HeldGeneralWorkers()
    {
        for (int i = 0; i < kThreads; ++i) {
            foundation::runOnWorker(
                foundation::Worker::General, nullptr,
                [state = m_state] {
                    ++state->held;
                    while (!state->released)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                },
                [](const foundation::Outcome<void>&) {});
        }
    }
    ~HeldGeneralWorkers() { m_state->released = true; }
    bool waitUntilHeld() const
    {
        QElapsedTimer timer;
        timer.start();
        while (m_state->held < kThreads) {
            if (timer.elapsed() > 30000)
                return false;
            QThread::msleep(1);
        }
        return true;
    }

private:
    static inline const int kThreads = foundation::threadCount(foundation::Worker::General);
    struct State {
        std::atomic<int> held { 0 };
        std::atomic<bool> released { false };
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// The server sent the whole answer, but the stream had yet to report its end when the program ended:
// the answer is kept as a finished one, not as one the end cut short.
TEST_F(ChatSessionViewModelTest, AWholeAnswerWhoseStreamHadNotEndedIsKeptWholeAtTheProgramsEnd)
{
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    // The request's size is counted with the vocabulary before it goes out.
    test::awaitTask(tokenizer::vocabularyLoaded(), std::chrono::seconds(60));
    // Long enough that its tokens are counted on a worker before the stream ends; the model's finish
    // reason comes with the last piece.
    const QString piece = QStringLiteral("word ").repeated(40 * 1024);
    const QString whole = piece.repeated(3);
    QByteArray last = FakeChatCompletionsServer::chunk(piece);
    last.replace("\"finish_reason\":null", "\"finish_reason\":\"stop\"");
    struct Case {
        const char* name;
        bool countHeld;
        FakeChatCompletionsServer::Ending ending;
    };
    const Case cases[] = {
        { "its count still running", true, FakeChatCompletionsServer::Ending::End },
        { "its connection still open", false, FakeChatCompletionsServer::Ending::Stall },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chat.setScript({ 200, { { "Content-Type", "text/event-stream" } },
            { { 0, FakeChatCompletionsServer::chunk(piece) }, { 0, FakeChatCompletionsServer::chunk(piece) },
                { 0, last }, { 0, "data: [DONE]\n\n" } },
            c.ending });
        const GPTConversation bot = makeBot(QString::fromLatin1(c.name));
        auto vm = open(bot);
        std::optional<HeldGeneralWorkers> held;
        if (c.countHeld) {
            held.emplace();
            ASSERT_TRUE(held->waitUntilHeld());
        }
        vm->setInput(QStringLiteral("Tell me"));
        vm->send();
        ASSERT_TRUE(waitUntil([&] { return messages(*vm).size() == 2 && messages(*vm)[1].text == whole; }));
        ASSERT_TRUE(vm->isSending()) << "the stream already reported its end";

        ChatSessionViewModel::keepRequestsInFlight();

        const auto stored = answersOf(bot);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].response_(), whole);
        EXPECT_FALSE(stored[0].failure_()) << stored[0].failure_()->toStdString();
        held.reset();
        chat.dropStalled();
        foundation::waitForWorkersForTesting();
    }
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

TEST_F(ChatSessionViewModelTest, StopBeforeTheAnswerBeginsEndsSilently)
{
    answerWith({ QStringLiteral("late") }, 300);
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    auto vm = open(bot);
    QSignalSpy ended(vm.get(), &ChatSessionViewModel::requestEnded);
    vm->setInput(QStringLiteral("Tell me"));
    vm->send();
    vm->stop();
    ASSERT_TRUE(waitUntil([&] { return ended.count() == 1; }));
    EXPECT_TRUE(vm->error().isEmpty());
    EXPECT_FALSE(vm->isSending());
    const auto shown = messages(*vm);
    ASSERT_EQ(shown.size(), 1u) << "only the user's message stays";
    // Stored, so the chat keeps showing it (a reload, a restart) although no answer came.
    EXPECT_TRUE(vm->messages()->isStored(shown[0].id));
    const auto stored = answersOf(bot);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].prompt_(), QStringLiteral("Tell me"));
    EXPECT_EQ(stored[0].response_().value_or(QString()), QString());
    EXPECT_FALSE(stored[0].failure_());

    // The question without an answer is no part of what the model is sent next.
    answerWith({ QStringLiteral("ok") });
    ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("Again")));
    EXPECT_EQ(lastRequestMessages().size(), 2) << "the system prompt and the new text";
    auto reopened = open(bot);
    EXPECT_EQ(reopened->api()->historyList.size(), 2u) << "only the exchange with an answer";
}

TEST_F(ChatSessionViewModelTest, RegenerateRerunAndAgentRuns)
{
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    auto vm = open(bot);
    ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("Question")));

    answerWith({ QStringLiteral("Second answer") });
    vm->regenerate();
    EXPECT_TRUE(vm->isSending());
    ASSERT_TRUE(waitUntil([&] { return !vm->isSending(); }));
    auto shown = messages(*vm);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[2].text, QStringLiteral("Second answer"));
    auto stored = answersOf(bot);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].prompt_(), QStringLiteral("Question"));
    EXPECT_EQ(stored[1].session(), stored[0].session());

    answerWith({ QStringLiteral("Pirate answer") });
    vm->rerunWithPrompt(QStringLiteral("Talk like a pirate."));
    ASSERT_TRUE(waitUntil([&] { return !vm->isSending(); }));
    EXPECT_EQ(
        lastRequestMessages()[0].toObject()["content"].toString(), QStringLiteral("Talk like a pirate."));
    EXPECT_EQ(vm->api()->systemPrompt, QStringLiteral("You are Helper."));

    const GPTConversation agent
        = makeBot(QStringLiteral("Translator"), QStringLiteral("instance"), QString::fromLatin1(kInstanceId));
    answerWith({ QStringLiteral("Frage") });
    const auto before = answersOf(bot).size();
    vm->runAgent(agent, QStringLiteral("  Question  "));
    EXPECT_FALSE(vm->isSending()) << "agent runs leave the sending state alone";
    ASSERT_TRUE(waitUntil([&] { return !messages(*vm).back().isStreaming; }));
    shown = messages(*vm);
    EXPECT_EQ(shown.back().text, QStringLiteral("Frage"));
    EXPECT_EQ(shown.back().viaAgent, QStringLiteral("Translator"));
    EXPECT_EQ(lastRequestMessages().last().toObject()["content"].toString(), QStringLiteral("Question"));
    EXPECT_EQ(
        lastRequestMessages()[0].toObject()["content"].toString(), QStringLiteral("You are Translator."));
    EXPECT_EQ(answersOf(bot).size(), before) << "agent answers are not stored";
    EXPECT_TRUE(answersOf(agent).empty());

    chat.setScript(FakeChatCompletionsServer::json(500, R"({"error":{"message":"down"}})"));
    vm->runAgent(agent);
    ASSERT_TRUE(waitUntil(
        [&] { return messages(*vm).back().text.startsWith(QStringLiteral("Error(via Translator): ")); }));
    EXPECT_TRUE(vm->error().isEmpty());
}

TEST_F(ChatSessionViewModelTest, AnAgentRunWithNothingToRunSaysSo)
{
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    auto vm = open(bot);
    vm->runAgent(makeBot(QStringLiteral("Other")), QStringLiteral("   "));
    EXPECT_FALSE(vm->error().isEmpty());
    EXPECT_EQ(vm->messages()->count(), 0);
    EXPECT_TRUE(chat.requests().isEmpty());
}

TEST_F(ChatSessionViewModelTest, AnAgentRunThatCannotStartNamesTheAgentAndTheErrorOnce)
{
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    auto vm = open(bot);
    // Not a chat-client error: the agent's instance is gone, so nothing is sent.
    vm->runAgent(makeBot(QStringLiteral("Translator"), QStringLiteral("instance"), QStringLiteral("gone")),
        QStringLiteral("Question"));
    const QString prefix = QStringLiteral("Error(via Translator): ");
    ASSERT_TRUE(
        waitUntil([&] { return !messages(*vm).empty() && messages(*vm).back().text.startsWith(prefix); }));
    const QString text = messages(*vm).back().text;
    EXPECT_FALSE(text.mid(prefix.size()).startsWith(QStringLiteral("Error: "))) << text.toStdString();
    EXPECT_GT(text.size(), prefix.size()) << "the error's description follows";
    EXPECT_TRUE(chat.requests().isEmpty());
}

// The exchanges as the store file holds them, read with a connection of the test's own.
std::vector<test::StoredExchange> exchangesInFile()
{
    return test::exchangesInFile(storage::storeFilePath());
}

TEST_F(ChatSessionViewModelTest, FailedSendsKeepTheQuestionWhatArrivedAndTheErrorInTheStoreFile)
{
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    const QByteArray piece = FakeChatCompletionsServer::chunk(QStringLiteral("partial"));
    const QByteArray framed = QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    struct Case {
        const char* what;
        FakeChatCompletionsServer::Script script;
        const char* error; // a part of the error the chat shows and stores
        // The client's longest wait for data; 0: its own. Only the stall waits it out, and it must not
        // end before the head and the piece have come on a loaded machine.
        int timeoutMs = 0;
    };
    using Ending = FakeChatCompletionsServer::Ending;
    const Case cases[] = {
        { "closed before its end marker",
            { 200, { { "Content-Type", "text/event-stream" } }, { { 0, piece } }, Ending::End },
            "the answer is cut off" },
        { "chunked body cut",
            { 200, { { "Content-Type", "text/event-stream" }, { "Transfer-Encoding", "chunked" } },
                { { 0, framed } }, Ending::Drop },
            "Error: " },
        { "stall", { 200, { { "Content-Type", "text/event-stream" } }, { { 0, piece } }, Ending::Stall },
            "stopped sending data", 3000 },
        { "10 GB Content-Length",
            { 200, { { "Content-Type", "text/event-stream" }, { "Content-Length", "10737418240" } },
                { { 0, piece } }, Ending::Drop },
            "Error: " },
        // Whole as the server sent it, but a piece of it could not be read.
        { "a piece that cannot be read",
            { 200, { { "Content-Type", "text/event-stream" } },
                { { 0, piece }, { 0, "data: {\"choices\":[{\"delta\":{\"content\":\"lo\n\n" },
                    { 0, "data: [DONE]\n\n" } },
                Ending::End },
            "could not be read" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chat.setScript(c.script);
        modelaccess::ChatGPTAPI::setRequestTimeoutForTesting(c.timeoutMs);
        const GPTConversation bot = makeBot(QString::fromLatin1(c.what));
        auto vm = open(bot);
        ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("Question")));
        modelaccess::ChatGPTAPI::setRequestTimeoutForTesting(0);
        EXPECT_TRUE(vm->error().contains(QLatin1String(c.error))) << vm->error().toStdString();
        const auto shown = messages(*vm);
        ASSERT_EQ(shown.size(), 3u);
        EXPECT_EQ(shown[1].text, QStringLiteral("partial")) << "what the user saw stays";
        EXPECT_EQ(shown[2].text, vm->error());
        ASSERT_TRUE(test::waitForSaves(view()));
        const auto inFile = exchangesInFile();
        ASSERT_FALSE(inFile.empty());
        EXPECT_EQ(inFile.back().prompt, QStringLiteral("Question"));
        EXPECT_EQ(inFile.back().response, QStringLiteral("partial"));
        EXPECT_EQ(inFile.back().failure, vm->error());
    }
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

// A server that counts in UTF-16 may cut a character outside the BMP between two events: the chat shows
// and stores the character whole, never an empty answer.
TEST_F(ChatSessionViewModelTest, ACharacterCutBetweenTwoEventsIsShownAndStoredWhole)
{
    FakeChatCompletionsServer::Script script;
    script.headers = { { "Content-Type", "text/event-stream" } };
    for (const QByteArray content : { R"(smile \ud83d)", R"(\ude00 done)" })
        script.steps.append({ 10,
            FakeChatCompletionsServer::dataLine(
                R"({"choices":[{"delta":{"content":")" + content + R"("}}]})") });
    script.steps.append({ 0, "data: [DONE]\n\n" });
    chat.setScript(script);
    const GPTConversation bot = makeBot(QStringLiteral("Smiler"));
    auto vm = open(bot);
    ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("Question")));
    const QString answer = QStringLiteral("smile \U0001F600 done");
    EXPECT_TRUE(vm->error().isEmpty()) << vm->error().toStdString();
    const auto shown = messages(*vm);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].text, answer);
    ASSERT_TRUE(test::waitForSaves(view()));
    const auto inFile = exchangesInFile();
    ASSERT_FALSE(inFile.empty());
    EXPECT_EQ(inFile.back().response, answer);
    EXPECT_FALSE(inFile.back().failure.has_value());
}

// A service that refuses a streamed request after its successful head says why in one data event (as
// mock-llm and OpenAI-compatible services do): the chat shows and stores the service's own words, with
// the action that fits, instead of a cut connection.
TEST_F(ChatSessionViewModelTest, AServersErrorEventIsShownAndStoredWithItsMessage)
{
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    struct Case {
        const char* event;
        const char* message;
        bool signIn;
    };
    const Case cases[] = {
        { R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error","param":null,)"
          R"("code":"invalid_api_key"}})",
            "Incorrect API key provided.", true },
        { R"({"error":{"message":"Rate limit reached for gpt-4.","type":"tokens","param":null,)"
          R"("code":"rate_limit_exceeded"}})",
            "Rate limit reached for gpt-4.", false },
        { R"({"error":{"message":"The server had an error.","type":"server_error","param":null,"code":null}})",
            "The server had an error.", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        FakeChatCompletionsServer::Script script;
        script.headers = { { "Content-Type", "text/event-stream" } };
        script.steps = { { 0, FakeChatCompletionsServer::dataLine(c.event) } };
        chat.setScript(script);
        const GPTConversation bot = makeBot(QString::fromLatin1(c.message));
        auto vm = open(bot);
        ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("Question")));
        EXPECT_TRUE(vm->error().contains(QLatin1String(c.message))) << vm->error().toStdString();
        // The stream came with 200, and no status was named inside it: the chat names none.
        for (const char* status : { "500", "200" })
            EXPECT_FALSE(vm->error().contains(QLatin1String(status))) << vm->error().toStdString();
        EXPECT_FALSE(vm->error().contains(foundation::L(QStringLiteral("error_stream_cut_off"))));
        EXPECT_EQ(vm->hasErrorPrimaryAction(), c.signIn);
        const auto shown = messages(*vm);
        ASSERT_EQ(shown.size(), 2u) << "the question and the error reply";
        EXPECT_EQ(shown[1].text, vm->error());
        ASSERT_TRUE(test::waitForSaves(view()));
        const auto inFile = exchangesInFile();
        ASSERT_FALSE(inFile.empty());
        EXPECT_EQ(inFile.back().prompt, QStringLiteral("Question"));
        EXPECT_EQ(inFile.back().failure, vm->error());
    }
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

// A server that puts megabytes into its error (a whole page, a dump) has the start of it shown and
// stored, said to be cut; the rest never reaches the chat, its list or the store.
TEST_F(ChatSessionViewModelTest, AHugeErrorMessageIsShownAndStoredCut)
{
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    const QString huge
        = QStringLiteral("The upstream said: ") + QStringLiteral("x").repeated(2 * 1024 * 1024);
    const QByteArray inStream
        = QByteArray(R"({"error":{"message":")") + huge.toUtf8() + R"(","type":"server_error"}})";
    struct Case {
        const char* what;
        FakeChatCompletionsServer::Script script;
    };
    FakeChatCompletionsServer::Script event;
    event.headers = { { "Content-Type", "text/event-stream" } };
    event.steps = { { 0, FakeChatCompletionsServer::dataLine(inStream) } };
    const Case cases[] = {
        { "an error event inside the stream", event },
        { "a failed status with the page as its body", FakeChatCompletionsServer::json(502, huge.toUtf8()) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chat.setScript(c.script);
        const GPTConversation bot = makeBot(QString::fromLatin1(c.what));
        auto vm = open(bot);
        ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("Question")));
        const QString error = vm->error();
        EXPECT_LT(error.size(), 8 * 1024);
        EXPECT_TRUE(error.contains(QStringLiteral("The upstream said: xxx")))
            << error.left(200).toStdString();
        const QString note
            = foundation::L(QStringLiteral("server_message_cut_format")).section(QStringLiteral("%@"), 1);
        EXPECT_TRUE(error.contains(note)) << "says that it was cut: " << error.right(200).toStdString();
        const auto shown = messages(*vm);
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[1].text, error);
        ASSERT_TRUE(test::waitForSaves(view()));
        const auto inFile = exchangesInFile();
        ASSERT_FALSE(inFile.empty());
        EXPECT_EQ(inFile.back().failure, error);
    }
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

// The budget's trimming cuts a question that does not fit (after every older message is gone); the
// chat says so, in tokens, while the answer comes, and the next question that fits says nothing.
TEST_F(ChatSessionViewModelTest, AQuestionCutToFitTheBudgetIsSaidInTheChat)
{
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    storage::Defaults::maxToken().set(200);
    const QString longQuestion = QStringLiteral("Please read this. ").repeated(400).trimmed();
    struct Case {
        const char* what;
        QString prompt; // the bot's system prompt
        QString question;
        bool cut;
    };
    const Case cases[] = {
        { "a question past the budget", QStringLiteral("Be brief."), longQuestion, true },
        { "a system prompt that fills the budget alone", QStringLiteral("Rule. ").repeated(2000),
            QStringLiteral("Hello there"), true },
        { "a question that fits", QStringLiteral("Be brief."), QStringLiteral("Hello there"), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GPTConversation bot = makeBot(QString::fromLatin1(c.what));
        bot.setPrompt_(c.prompt);
        bot.save();
        auto vm = open(bot);
        answerWith({ QStringLiteral("ok") }, 20);
        vm->setInput(c.question);
        vm->send();
        // Said while the answer is still on its way, not only after it.
        ASSERT_TRUE(waitUntil([&] { return !vm->notice().isEmpty() || !vm->isSending(); }));
        const auto sent = QJsonDocument::fromJson(chat.requests().last().body)
                              .object()[QStringLiteral("messages")]
                              .toArray()
                              .last()[QStringLiteral("content")]
                              .toString();
        if (!c.cut) {
            EXPECT_EQ(sent, c.question);
            ASSERT_TRUE(waitUntil([&] { return !vm->isSending(); }));
            EXPECT_TRUE(vm->notice().isEmpty()) << vm->notice().toStdString();
            continue;
        }
        EXPECT_TRUE(vm->isSending());
        ASSERT_LT(sent.size(), c.question.size());
        const auto& encoder = vm->encoder();
        const qint64 systemTokens = qint64(encoder.countTokens(c.prompt));
        EXPECT_EQ(vm->notice().toStdString(),
            (systemTokens > 200
                    ? foundation::LF(QStringLiteral("system_prompt_over_budget_notice_format"),
                        { systemTokens, 200, qint64(encoder.countTokens(sent)),
                            qint64(encoder.countTokens(c.question)) })
                    : foundation::LF(QStringLiteral("question_cut_notice_format"),
                        { qint64(encoder.countTokens(sent)), qint64(encoder.countTokens(c.question)), 200 }))
                .toStdString());
        ASSERT_TRUE(waitUntil([&] { return !vm->isSending(); }));
        ASSERT_FALSE(answersOf(bot).empty());
        EXPECT_EQ(answersOf(bot).back().prompt_().value_or(QString()).size(), c.question.size())
            << "the whole question is kept";
        // The next question that fits has nothing to say; with a system prompt over the budget none does.
        ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("Hi")));
        EXPECT_EQ(vm->notice().isEmpty(), c.prompt.size() < 100) << vm->notice().toStdString();
    }
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

TEST_F(ChatSessionViewModelTest, RegenerateRedoesACutOffAnswerInItsPlace)
{
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    auto cut = FakeChatCompletionsServer::eventStream({ QStringLiteral("Hi"), QStringLiteral(" the") });
    cut.steps.removeLast(); // the connection closes before "[DONE]"
    chat.setScript(cut);
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    auto vm = open(bot);
    ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("Hello")));
    EXPECT_TRUE(vm->error().contains(foundation::L(QStringLiteral("error_stream_cut_off"))))
        << vm->error().toStdString();
    ASSERT_EQ(answersOf(bot).size(), 1u);
    EXPECT_EQ(answersOf(bot)[0].response_(), QStringLiteral("Hi the"));
    EXPECT_EQ(answersOf(bot)[0].failure_(), vm->error());

    answerWith({ QStringLiteral("Hi there!") });
    vm->regenerate();
    ASSERT_TRUE(waitUntil([&] { return !vm->isSending(); }));
    EXPECT_TRUE(vm->error().isEmpty()) << vm->error().toStdString();
    EXPECT_EQ(lastRequestMessages().size(), 2) << "the cut-off answer is not sent back to the model";
    const auto stored = answersOf(bot);
    ASSERT_EQ(stored.size(), 1u) << "redone in its place";
    EXPECT_EQ(stored[0].prompt_(), QStringLiteral("Hello"));
    EXPECT_EQ(stored[0].response_(), QStringLiteral("Hi there!"));
    EXPECT_FALSE(stored[0].failure_());
    const auto history = vm->api()->historyList;
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1].content, QStringLiteral("Hi there!"));

    // A finished answer is not redone in place: regenerate adds another.
    answerWith({ QStringLiteral("Hello again") });
    vm->regenerate();
    ASSERT_TRUE(waitUntil([&] { return !vm->isSending(); }));
    EXPECT_EQ(answersOf(bot).size(), 2u);
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

TEST_F(ChatSessionViewModelTest, AnAnswerThatIsNoEventStreamSaysWhatArrivedAndStoresNoAnswer)
{
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    chat.setScript(FakeChatCompletionsServer::json(
        200, "<html><body>Sign in to the hotel Wi-Fi</body></html>", { { "Content-Type", "text/html" } }));
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    auto vm = open(bot);
    ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("Hello")));
    EXPECT_TRUE(
        vm->error().contains(QStringLiteral("the server answered with text/html, not an event stream")))
        << vm->error().toStdString();
    const auto shown = messages(*vm);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].text, vm->error());
    const auto stored = answersOf(bot);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].response_().value_or(QString()), QString()) << "no empty answer stands for one";
    EXPECT_EQ(stored[0].failure_(), vm->error());
    EXPECT_TRUE(vm->api()->historyList.empty());
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

// A server that streams the text completions' choices[].text in place of a chat delta ends its stream
// as it should, with no text of a chat answer in it: the chat says the server sent no text, in the
// user's language, and keeps the question with that reason, as it keeps a cut answer; nothing shows or
// is stored as an empty answer that reads like a reply.
TEST_F(ChatSessionViewModelTest, AnAnswerWithoutTextIsSaidAndKeptAsNotAnswered)
{
    struct Language {
        const char* name;
        const char* said;
    };
    const Language languages[] = {
        { "en", "The server ended the answer without sending any text: the answer is empty." },
        { "zh-Hans", "服务器结束了回答，却没有发送任何文字：回答为空。" },
    };
    FakeChatCompletionsServer::Script textCompletion;
    textCompletion.headers = { { "Content-Type", "text/event-stream" } };
    textCompletion.steps = { { 0,
                                 FakeChatCompletionsServer::dataLine(
                                     R"({"object":"text_completion","choices":[{"index":0,"text":"Hi"}]})") },
        { 10,
            FakeChatCompletionsServer::dataLine(
                R"({"object":"text_completion","choices":[{"index":0,"text":"","finish_reason":"stop"}]})") },
        { 0, "data: [DONE]\n\n" } };
    for (const Language& language : languages) {
        SCOPED_TRACE(language.name);
        foundation::Localizer::shared().setPreferredLanguagesForTesting(
            { QString::fromLatin1(language.name) });
        chat.setScript(textCompletion);
        const GPTConversation bot = makeBot(QStringLiteral("Helper"));
        auto vm = open(bot);
        ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("Hello")));
        EXPECT_TRUE(vm->error().contains(QString::fromUtf8(language.said))) << vm->error().toStdString();
        const auto shown = messages(*vm);
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[1].text, vm->error()) << "the reply says why it is empty";
        const auto stored = answersOf(bot);
        ASSERT_EQ(stored.size(), 1u) << "the question is kept";
        EXPECT_EQ(stored[0].prompt_(), QStringLiteral("Hello"));
        EXPECT_EQ(stored[0].response_().value_or(QString()), QString());
        EXPECT_EQ(stored[0].failure_(), vm->error()) << "kept as not answered, not as an empty success";
        EXPECT_TRUE(vm->api()->historyList.empty()) << "the model is not shown an empty reply next time";
    }
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

// An error row of the chat speaks the user's language from its first word: the row of a failed send
// ("Error: " and the error's description) and that of an agent run that could not start ("Error(via "
// and the agent's name).
TEST_F(ChatSessionViewModelTest, AnErrorRowSpeaksTheUsersLanguageFromItsFirstWord)
{
    const struct {
        const char* name;
        const char* sendFailed;
        const char* agentFailed;
    } languages[] = {
        { "en", "Error: ", "Error(via Translator): " },
        { "zh-Hans", "错误：", "错误（经由 Translator）：" },
    };
    // A chunked answer cut off by the server: an error of the connection, not the chat client's own.
    const QByteArray piece = FakeChatCompletionsServer::chunk(QStringLiteral("partial"));
    const FakeChatCompletionsServer::Script cut { 200,
        { { "Content-Type", "text/event-stream" }, { "Transfer-Encoding", "chunked" } },
        { { 0, QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n" } },
        FakeChatCompletionsServer::Ending::Drop };
    for (const auto& language : languages) {
        SCOPED_TRACE(language.name);
        foundation::Localizer::shared().setPreferredLanguagesForTesting(
            { QString::fromLatin1(language.name) });
        const bool english = qstrcmp(language.name, "en") == 0;
        chat.setScript(cut);
        const GPTConversation bot = makeBot(QStringLiteral("Helper"));
        auto vm = open(bot);
        ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("Hello")));
        const QString sendFailed = QString::fromUtf8(language.sendFailed);
        EXPECT_TRUE(vm->error().startsWith(sendFailed)) << vm->error().toStdString();
        EXPECT_EQ(messages(*vm).back().text, vm->error());
        if (!english)
            EXPECT_FALSE(vm->error().contains(QLatin1String("Error"))) << vm->error().toStdString();

        vm->runAgent(
            makeBot(QStringLiteral("Translator"), QStringLiteral("instance"), QStringLiteral("gone")),
            QStringLiteral("Question"));
        const QString agentFailed = QString::fromUtf8(language.agentFailed);
        ASSERT_TRUE(waitUntil([&] { return messages(*vm).back().text.startsWith(agentFailed); }))
            << messages(*vm).back().text.toStdString();
        if (!english)
            EXPECT_FALSE(messages(*vm).back().text.contains(QLatin1String("Error")))
                << messages(*vm).back().text.toStdString();
    }
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

TEST_F(ChatSessionViewModelTest, AnExchangeAFullDiskKeptBackIsSaidKeptAndSavedLater)
{
    storage::resetSharedPersistenceForTesting();
    test::SmallFileSystem disk(home.dataHome() + QStringLiteral("/velmora"), 1024 * 1024);
    if (!disk.isMounted())
        GTEST_SKIP() << disk.skipReason().toStdString();
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    auto vm = openAfterOneExchange(bot);
    ASSERT_TRUE(vm) << "the first exchange and its title";
    ASSERT_EQ(exchangesInFile().size(), 1u);

    disk.fill();
    answerWith({ QStringLiteral("second answer") });
    ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("two")));
    // Said once the store writer met the full disk.
    EXPECT_TRUE(waitUntil([&] { return vm->error().contains(QStringLiteral("could not be saved")); }))
        << vm->error().toStdString();
    EXPECT_EQ(messages(*vm).back().text, QStringLiteral("second answer")) << "the answer stays in view";
    EXPECT_EQ(exchangesInFile().size(), 1u);
    EXPECT_TRUE(view().hasChanges()) << "kept pending";
    EXPECT_EQ(answersOf(bot).size(), 2u);

    // The next save takes it along.
    disk.free();
    answerWith({ QStringLiteral("third answer") });
    ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("three")));
    EXPECT_TRUE(test::waitForSaves(view()));
    EXPECT_TRUE(vm->error().isEmpty()) << vm->error().toStdString();
    auto inFile = exchangesInFile();
    ASSERT_EQ(inFile.size(), 3u);
    EXPECT_EQ(inFile[1].response, QStringLiteral("second answer"));

    // At quit: what is still pending is written, or the failure is said.
    disk.fill();
    answerWith({ QStringLiteral("fourth answer") });
    ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("four")));
    QString failure;
    EXPECT_FALSE(storage::savePendingChanges(&failure));
    EXPECT_FALSE(failure.isEmpty());
    disk.free();
    EXPECT_TRUE(storage::savePendingChanges(&failure));
    inFile = exchangesInFile();
    ASSERT_EQ(inFile.size(), 4u);
    EXPECT_EQ(inFile[3].response, QStringLiteral("fourth answer"));
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

// Another program holds the data file's write lock as an answer ends (the user's sqlite3 in a
// transaction): the window does not wait for it, the chat says that another program is using the data
// file, without advice about disk space, and the exchange is in the file as soon as that program lets
// go, with no other change: the banner then goes, without another send.
TEST_F(ChatSessionViewModelTest, AnExchangeAnotherProgramKeptOutIsSaidSoAndSavedWhenItLetsGo)
{
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    auto vm = openAfterOneExchange(bot);
    ASSERT_TRUE(vm) << "the first exchange and its title";
    ASSERT_EQ(exchangesInFile().size(), 1u);

    auto other
        = std::make_unique<test::OtherProgram>(storage::storeFilePath(), test::OtherProgram::Holds::Writes);
    ASSERT_TRUE(other->holds()) << other->error().toStdString();
    const quint64 busyWaits = view().busyHandlerCallsForTesting();
    answerWith({ QStringLiteral("second answer") });
    ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("two")));
    ASSERT_TRUE(waitUntil([&] { return !vm->error().isEmpty(); }));
    EXPECT_TRUE(vm->error().contains(QStringLiteral("another program is using Velmora's data file")))
        << vm->error().toStdString();
    EXPECT_FALSE(vm->error().contains(QStringLiteral("space"))) << vm->error().toStdString();
    EXPECT_EQ(messages(*vm).back().text, QStringLiteral("second answer")) << "the answer stays in view";
    EXPECT_EQ(exchangesInFile().size(), 1u);
    EXPECT_EQ(view().busyHandlerCallsForTesting(), busyWaits) << "the window waited for the lock";

    other.reset();
    ASSERT_TRUE(waitUntil([&] { return exchangesInFile().size() == 2u; }));
    EXPECT_EQ(exchangesInFile()[1].response, QStringLiteral("second answer"));
    EXPECT_TRUE(test::waitForSaves(view()));
    EXPECT_TRUE(waitUntil([&] { return vm->error().isEmpty(); }))
        << "still said once written: " << vm->error().toStdString();
    EXPECT_EQ(messages(*vm).back().text, QStringLiteral("second answer"));
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

// Holds every block of the store's background contexts at its start until released; `onBlock` runs
// first, on the block's thread.
class HeldBackgroundBlocks {
public:
    explicit HeldBackgroundBlocks(std::function<void(store::Context&)> onBlock = {})
    {
        // Shared with the hook: a block may still be leaving it when this goes.
        storage::sharedPersistentContainer().setBlockHookForTesting(
            [state = m_state, onBlock = std::move(onBlock)](store::Context& context) {
                if (onBlock)
                    onBlock(context);
                ++state->held;
                while (!state->released)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
    }
    ~HeldBackgroundBlocks()
    {
        release();
        storage::sharedPersistentContainer().setBlockHookForTesting({});
    }
    int held() const { return m_state->held; }
    void release() { m_state->released = true; }

private:
    struct State {
        std::atomic<int> held { 0 };
        std::atomic<bool> released { false };
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// An answer of a megabyte and more is written on a worker: the chat goes on meanwhile, counts as
// sending until the exchange is stored, and then looks as after any other send.
TEST_F(ChatSessionViewModelTest, ALongAnswerIsWrittenOnAWorkerWhileTheChatGoesOn)
{
    // Words, as an answer has them (the token count of the history takes them afterwards).
    QStringList pieces;
    for (int i = 0; i < 16; ++i)
        pieces << QStringLiteral("piece %1 of a long answer ").arg(i, 2).repeated(65536 / 26 + 1);
    const QString answer = pieces.join(QString());
    ASSERT_GE(answer.size(), chat::detail::kStoredOnAWorker);
    answerWith(pieces);
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    auto vm = open(bot);
    QSignalSpy stored(vm.get(), &ChatSessionViewModel::exchangeStored);
    HeldBackgroundBlocks blocks;
    vm->setInput(QStringLiteral("Write a lot"));
    vm->send();
    ASSERT_TRUE(waitUntil([&] { return blocks.held() == 1; }));
    // The stream has ended and the event loop runs while the worker holds the exchange.
    EXPECT_FALSE(messages(*vm)[1].isStreaming);
    EXPECT_EQ(messages(*vm)[1].text, answer);
    EXPECT_TRUE(vm->isSending());
    EXPECT_EQ(stored.count(), 0);
    vm->stop(); // nothing left to stop: the answer is whole and on its way to the store
    EXPECT_TRUE(vm->isSending());
    EXPECT_TRUE(exchangesInFile().empty());

    blocks.release();
    ASSERT_TRUE(waitUntil([&] { return !vm->isSending(); }));
    EXPECT_TRUE(vm->error().isEmpty()) << vm->error().toStdString();
    ASSERT_EQ(stored.count(), 1);
    EXPECT_EQ(stored.at(0).at(1).value<store::ObjectID>(), *vm->selectedSessionID());
    EXPECT_TRUE(vm->messages()->isStored(messages(*vm)[0].id));
    EXPECT_TRUE(vm->messages()->isStored(messages(*vm)[1].id));
    const auto inView = answersOf(bot);
    ASSERT_EQ(inView.size(), 1u);
    EXPECT_EQ(inView[0].response_(), answer);
    EXPECT_EQ(inView[0].session().objectID(), *vm->selectedSessionID());
    const auto inFile = exchangesInFile();
    ASSERT_EQ(inFile.size(), 1u);
    EXPECT_EQ(inFile[0].prompt, QStringLiteral("Write a lot"));
    EXPECT_EQ(inFile[0].response, answer);
    EXPECT_FALSE(view().hasChanges());
}

// A worker that cannot write the exchange (its save fails, or it cannot even read the bot) hands it to
// the main thread's context, where a failed save stays pending for the next one as for any other
// answer.
TEST_F(ChatSessionViewModelTest, ALongAnswerTheWorkerCouldNotWriteIsSavedOnTheMainThread)
{
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    const QString answer = QStringLiteral("a long answer ").repeated(chat::detail::kStoredOnAWorker / 14 + 1);
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    const store::ObjectID botID = bot.objectID();
    auto vm = open(bot);
    struct Case {
        const char* name;
        std::function<void(store::Context&)> spoilWorker;
        bool mainThreadFails;
    };
    const auto refuseCommit = [](store::Context& context) {
        context.failNextCommitForTesting(QStringLiteral("worker could not write"));
    };
    // As a read error or a connection that could not be opened leave it: no bot in the worker's context.
    const auto loseBot
        = [botID](store::Context& context) { context.deleteObject(context.existingObject(botID)); };
    const Case cases[] = {
        { "the worker's save fails, the main thread's works", refuseCommit, false },
        { "the worker's save fails, the main thread's too", refuseCommit, true },
        { "the worker cannot read the bot", loseBot, false },
        { "the worker cannot read the bot, the main thread's save fails", loseBot, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool mainThreadFails = c.mainThreadFails;
        answerWith({ answer.left(answer.size() / 2), answer.mid(answer.size() / 2) });
        HeldBackgroundBlocks blocks(c.spoilWorker);
        blocks.release();
        if (mainThreadFails)
            view().failNextCommitForTesting(QStringLiteral("disk full"));
        const std::size_t before = exchangesInFile().size();
        ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("Write a lot")));
        EXPECT_EQ(blocks.held(), 1);
        EXPECT_EQ(messages(*vm).back().text, answer) << "the answer stays in view";
        // The main thread's save is written on the store writer: said once it comes back.
        if (mainThreadFails) {
            EXPECT_TRUE(waitUntil([&] { return vm->error().contains(QStringLiteral("disk full")); }))
                << vm->error().toStdString();
            EXPECT_TRUE(view().hasChanges()) << "kept pending";
            EXPECT_EQ(exchangesInFile().size(), before);
            ASSERT_TRUE(storage::savePendingChanges());
        } else {
            EXPECT_TRUE(test::waitForSaves(view()));
            EXPECT_TRUE(vm->error().isEmpty()) << vm->error().toStdString();
        }
        const auto inFile = exchangesInFile();
        ASSERT_EQ(inFile.size(), before + 1);
        EXPECT_EQ(inFile.back().response, answer);
    }
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

// While a long answer is being written on a worker, another chat's answer is saved on the main thread:
// that save neither waits for the worker's write (the window would freeze for as long as it takes) nor
// fails with "database is locked"; it follows that write.
TEST_F(ChatSessionViewModelTest, AnAnswerSavedWhileALongOneIsWrittenFollowsThatWrite)
{
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    const QString longAnswer
        = QStringLiteral("a long answer ").repeated(chat::detail::kStoredOnAWorker / 14 + 1);
    const GPTConversation longBot = makeBot(QStringLiteral("Long"));
    const GPTConversation shortBot = makeBot(QStringLiteral("Short"));
    auto writing = open(longBot);
    auto other = open(shortBot);
    struct Held {
        std::atomic<bool> inWrite { false };
        std::atomic<bool> released { false };
    };
    auto held = std::make_shared<Held>();
    storage::sharedPersistentContainer().setWriteHookForTesting([held](store::Context&) {
        held->inWrite = true;
        while (!held->released)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    answerWith({ longAnswer });
    writing->setInput(QStringLiteral("Write a lot"));
    writing->send();
    ASSERT_TRUE(waitUntil([&] { return held->inWrite.load(); }));

    answerWith({ QStringLiteral("short answer") });
    ASSERT_TRUE(sendAndWait(*other, QStringLiteral("Quick one")));
    EXPECT_TRUE(other->error().isEmpty()) << other->error().toStdString();
    EXPECT_TRUE(other->messages()->isStored(messages(*other)[1].id));
    EXPECT_TRUE(exchangesInFile().empty()) << "written once the worker's write has ended";

    held->released = true;
    ASSERT_TRUE(waitUntil([&] { return !writing->isSending() && exchangesInFile().size() == 2; }));
    storage::sharedPersistentContainer().setWriteHookForTesting({});
    EXPECT_TRUE(test::waitForSaves(view()));
    EXPECT_TRUE(writing->error().isEmpty()) << writing->error().toStdString();
    EXPECT_TRUE(other->error().isEmpty()) << other->error().toStdString();
    ASSERT_EQ(answersOf(shortBot).size(), 1u);
    EXPECT_EQ(answersOf(shortBot)[0].session().objectID(), *other->selectedSessionID());
    QStringList inFile;
    for (const auto& row : exchangesInFile())
        inFile << row.prompt;
    inFile.sort();
    EXPECT_EQ(inFile, QStringList({ QStringLiteral("Quick one"), QStringLiteral("Write a lot") }));
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

// An exchange that could not be saved is said in its own bot's chat, never beside another bot: at once
// when the chat shows that bot, else when the user comes back to it, unless a later save wrote it
// meanwhile. The failure comes at once (a long answer a worker could not write, nor the main thread
// after it) or later (the save followed a worker's write and failed once that ended).
TEST_F(ChatSessionViewModelTest, AnExchangeThatCouldNotBeSavedIsSaidInItsOwnBotsChat)
{
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    const QString longAnswer
        = QStringLiteral("a long answer ").repeated(chat::detail::kStoredOnAWorker / 14 + 1);
    struct Case {
        const char* name;
        bool later; // else at once
        bool away; // the user is in another bot's chat when the failure comes
        bool writtenBeforeReturn;
    };
    const Case cases[] = {
        { "at once, in another bot's chat", false, true, false },
        { "later, in its own chat", true, false, false },
        { "later, in another bot's chat", true, true, false },
        { "later, in another bot's chat, written before the user comes back", true, true, true },
    };
    const auto notSaved = [](const ChatSessionViewModel& vm) {
        return vm.error().contains(QStringLiteral("could not be saved"))
            && vm.error().contains(QStringLiteral("disk full"));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GPTConversation botA = makeBot(QStringLiteral("A"));
        const GPTConversation botB = makeBot(QStringLiteral("B"));
        // The file holds the earlier cases' exchanges too.
        const QString prompt = QStringLiteral("Write a lot, %1").arg(QString::fromUtf8(c.name));
        const auto inFile = [&prompt] {
            const auto rows = test::exchangesInFile(storage::storeFilePath());
            return std::any_of(rows.cbegin(), rows.cend(),
                [&prompt](const test::StoredExchange& row) { return row.prompt == prompt; });
        };
        // Kept, whichever save writes it: in the file already, or in the view context waiting for the next
        // save.
        const auto kept = [&] {
            if (inFile())
                return true;
            const auto shown = answersOf(botA);
            return view().hasChanges()
                && std::any_of(shown.cbegin(), shown.cend(), [&prompt](const GPTAnswer& answer) {
                       return answer.prompt_().value_or(QString()) == prompt;
                   });
        };
        auto vm = open(botA);
        // The new session's title is saved when it comes: before the failure, so that it writes nothing
        // the test expects to be pending.
        QSignalSpy titled(vm.get(), &ChatSessionViewModel::sessionTitled);
        std::optional<test::HeldStoreWrite> heldWrite;
        std::optional<HeldBackgroundBlocks> heldBlocks;
        if (c.later) {
            answerWith({ QStringLiteral("short answer") });
            ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("first"))) << "a session to send into";
            ASSERT_TRUE(waitUntil([&] { return titled.count() == 1; }));
            heldWrite.emplace(storage::sharedPersistentContainer());
            ASSERT_TRUE(heldWrite->waitUntilHeld());
            ASSERT_TRUE(sendAndWait(*vm, prompt));
            EXPECT_TRUE(vm->error().isEmpty()) << "its save follows the worker's write";
        } else {
            answerWith({ longAnswer });
            heldBlocks.emplace([](store::Context& context) {
                context.failNextCommitForTesting(QStringLiteral("worker could not write"));
            });
            vm->setInput(prompt);
            vm->send();
            ASSERT_TRUE(waitUntil([&] { return heldBlocks->held() == 1 && titled.count() == 1; }));
        }
        if (c.away)
            vm->applyBot(botB);
        view().failNextCommitForTesting(QStringLiteral("disk full"));
        bool failed = false;
        QByteArray printed;
        {
            test::CapturedStdout log;
            heldWrite.reset();
            heldBlocks.reset();
            // Printed by whichever save's write failed: the send's, or one asked for while it was on
            // its way (leaving for another bot's chat), written with it.
            failed = waitUntil(
                [&] { return !vm->isSending() && !vm->isLoading() && log.text().contains("disk full"); });
            printed = log.text();
        }
        ASSERT_TRUE(failed) << "sending " << vm->isSending() << ", loading " << vm->isLoading()
                            << ", printed:\n"
                            << printed.toStdString();
        EXPECT_TRUE(kept()) << "the exchange whose write failed is lost";
        if (!c.away) {
            EXPECT_TRUE(view().hasChanges()) << "the exchange is kept for the next save";
            EXPECT_TRUE(notSaved(*vm)) << vm->error().toStdString();
            continue;
        }
        // Leaving for another bot's chat asked for a save while the send's was on its way: written right
        // after the failed one, it may write the exchange already. What is said on the way back follows
        // what the store holds then.
        EXPECT_TRUE(vm->error().isEmpty()) << "said beside another bot: " << vm->error().toStdString();
        if (c.writtenBeforeReturn)
            ASSERT_TRUE(storage::savePendingChanges());
        vm->applyBot(botA);
        ASSERT_TRUE(waitUntil([&] { return !vm->isLoading(); }));
        EXPECT_EQ(notSaved(*vm), view().hasChanges() && !c.writtenBeforeReturn) << vm->error().toStdString();
        // Said once.
        vm->applyBot(botB);
        vm->applyBot(botA);
        ASSERT_TRUE(waitUntil([&] { return !vm->isLoading(); }));
        EXPECT_TRUE(vm->error().isEmpty()) << vm->error().toStdString();
        ASSERT_TRUE(storage::savePendingChanges());
        EXPECT_TRUE(inFile()) << "the exchange never reached the file";
    }
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

// A request that fails after the user left its chat says so in its own chat only: the chat on screen
// (another bot's, or a new session of the same bot) shows nothing of it, and the failed exchange is
// in the store for when the user goes back.
TEST_F(ChatSessionViewModelTest, AFailureAfterTheUserLeftTheChatIsNotSaidInTheChatOnScreen)
{
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    // A piece of the answer, then silence until the test cuts the connection.
    const FakeChatCompletionsServer::Script cutLater { 200, { { "Content-Type", "text/event-stream" } },
        { { 0, FakeChatCompletionsServer::chunk(QStringLiteral("partial")) } },
        FakeChatCompletionsServer::Ending::Stall };
    enum class Leave { ToAnotherBot, ToANewSession };
    struct Case {
        const char* name;
        bool agentRun;
        Leave leave;
    };
    const Case cases[] = {
        { "a send, the user in another bot's chat", false, Leave::ToAnotherBot },
        { "a send, the user in a new session", false, Leave::ToANewSession },
        { "an agent run, the user in another bot's chat", true, Leave::ToAnotherBot },
    };
    const auto failureShown = [](const ChatSessionViewModel& vm) {
        const auto shown = messages(vm);
        return std::any_of(shown.cbegin(), shown.cend(), [](const ChatMessage& m) { return m.isFailure; });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GPTConversation botA = makeBot(QStringLiteral("A"));
        const GPTConversation botB = makeBot(QStringLiteral("B"));
        const GPTConversation agent = makeBot(QStringLiteral("Agent"));
        answerWith({ QStringLiteral("B's answer") });
        ASSERT_TRUE(sendAndWait(*open(botB), QStringLiteral("B's own"))) << "an exchange of B";
        ASSERT_EQ(answersOf(botB).size(), 1u);
        chat.setScript(cutLater);
        auto vm = open(botA);
        QSignalSpy ended(vm.get(), &ChatSessionViewModel::requestEnded);
        if (c.agentRun) {
            vm->runAgent(agent, QStringLiteral("Question"));
        } else {
            vm->setInput(QStringLiteral("Question"));
            vm->send();
        }
        ASSERT_TRUE(waitUntil([&] {
            const auto shown = messages(*vm);
            return std::any_of(shown.cbegin(), shown.cend(),
                [](const ChatMessage& m) { return m.text == QStringLiteral("partial"); });
        }));
        if (c.leave == Leave::ToAnotherBot) {
            vm->applyBot(botB);
            ASSERT_TRUE(waitUntil([&] { return !vm->isLoading(); }));
        } else {
            vm->startNewSession();
        }

        chat.dropStalled();
        ASSERT_TRUE(waitUntil([&] { return ended.count() == 1; }));
        EXPECT_FALSE(failureShown(*vm)) << "the failure is shown beside another chat";
        EXPECT_TRUE(vm->error().isEmpty()) << vm->error().toStdString();
        EXPECT_EQ(answersOf(botB).size(), 1u);
        if (c.agentRun)
            continue;
        const auto stored = answersOf(botA);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].response_(), QStringLiteral("partial"));
        EXPECT_TRUE(stored[0].failure_().value_or(QString()).startsWith(QStringLiteral("Error: ")))
            << stored[0].failure_().value_or(QString()).toStdString();
        if (c.leave != Leave::ToAnotherBot)
            continue;
        // Back in A, the chat shows the stored exchange with its failure; nothing of it is said again.
        vm->applyBot(botA);
        ASSERT_TRUE(waitUntil([&] { return !vm->isLoading(); }));
        EXPECT_FALSE(failureShown(*vm));
        EXPECT_TRUE(vm->error().isEmpty()) << vm->error().toStdString();
        EXPECT_EQ(answersOf(botA).size(), 1u);
    }
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

// The chat's context is stored in its session while a worker writes: that save follows the write, and
// when it fails then, the chat prints the failure as it prints one that comes at once.
TEST_F(ChatSessionViewModelTest, AContextSaveThatFailsAfterAWorkersWriteIsPrinted)
{
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    auto vm = open(bot);
    ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("one")));
    std::optional<test::HeldStoreWrite> held;
    held.emplace(storage::sharedPersistentContainer());
    ASSERT_TRUE(held->waitUntilHeld());
    view().failNextCommitForTesting(QStringLiteral("disk full"));
    vm->setContext(QStringLiteral("selected text"), QStringLiteral("Editor"), QStringLiteral("org.editor"));
    vm->persistContext();
    QByteArray printed;
    {
        test::CapturedStdout log;
        held.reset();
        waitUntil([&] { return log.text().contains("persistContext error: disk full\n"); });
        printed = log.text();
    }
    EXPECT_TRUE(printed.contains("persistContext error: disk full\n")) << printed.toStdString();
    ASSERT_TRUE(storage::savePendingChanges());
    EXPECT_EQ(GPTSession(view().existingObject(*vm->selectedSessionID())).contextSnippet_(),
        QStringLiteral("selected text"));
}

// A session made while a worker writes takes its key at once; another writer of the file (a second
// instance on the same profile) takes that key, and the exchange's, before the session is written. Both
// are written under new keys: the chat keeps its session selected and the next answer goes into it, and
// nothing the other writer made is touched. The other writer's session, listed under the id the chat's
// was given, is theirs: picking it shows their history, a send goes into it and a clear clears it.
TEST_F(ChatSessionViewModelTest, ASessionWhoseKeyAnotherWriterTookStaysTheChatsSession)
{
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    auto vm = open(bot);
    QSignalSpy titled(vm.get(), &ChatSessionViewModel::sessionTitled);
    // The chat's session as it was named when the title came (before or after its new key).
    std::optional<store::ObjectID> selectedWhenTitled;
    QObject::connect(vm.get(), &ChatSessionViewModel::sessionTitled, vm.get(),
        [&] { selectedWhenTitled = vm->selectedSessionID(); });
    std::optional<test::HeldStoreWrite> held;
    held.emplace(storage::sharedPersistentContainer());
    ASSERT_TRUE(held->waitUntilHeld());
    const auto theirs = addTheirSession(bot);
    ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("one")));
    ASSERT_TRUE(vm->selectedSessionID());
    const store::ObjectID given = *vm->selectedSessionID();
    ASSERT_FALSE(given.isTemporary());
    held.reset();
    ASSERT_TRUE(waitUntil([&] { return theirs->done && !view().hasChanges(); }));
    ASSERT_TRUE(theirs->failed.isEmpty()) << theirs->failed.toStdString();
    ASSERT_TRUE(vm->selectedSessionID());
    EXPECT_NE(*vm->selectedSessionID(), given);
    EXPECT_TRUE(vm->error().isEmpty()) << vm->error().toStdString();

    ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("two")));
    // The title, asked for by the session it was given, is the chat's session's.
    ASSERT_TRUE(waitUntil([&] { return titled.count() == 1 && !view().hasChanges(); }));
    const store::ObjectID session = *vm->selectedSessionID();
    EXPECT_EQ(titled.at(0).at(0).value<store::ObjectID>(), selectedWhenTitled);
    EXPECT_EQ(sessionOf(session).title_(), QStringLiteral("Greeting"));
    EXPECT_EQ(sessionOf(given).title_(), QStringLiteral("theirs"));

    const auto listed = storage::fetchSessions(bot, storage::sharedPersistentContainer());
    const auto picked = std::find_if(listed.begin(), listed.end(),
        [&](const GPTSession& candidate) { return candidate.objectID() == given; });
    ASSERT_NE(picked, listed.end());
    EXPECT_EQ(picked->title_(), QStringLiteral("theirs"));
    vm->selectSession(*picked);
    ASSERT_TRUE(waitUntil([&] { return !vm->isLoading(); }));
    QStringList history;
    for (const auto& message : vm->api()->historyList)
        history << message.role + QLatin1Char(':') + message.content;
    EXPECT_EQ(history, QStringList({ "user:theirs", "assistant:re: theirs" }));
    ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("three")));
    ASSERT_TRUE(waitUntil([&] { return !view().hasChanges(); }));
    QStringList inTheirs;
    for (const auto& answer : GPTAnswer::fetch(view(),
             { GPTAnswer::kEntityName, storage::Predicates::session(*picked),
                 { { QStringLiteral("timestamp_"), true } } }))
        inTheirs << answer.prompt_().value_or(QString());
    EXPECT_EQ(inTheirs, QStringList({ "theirs", "three" }));
    vm->clearCurrentSession();
    ASSERT_TRUE(waitUntil([&] { return !view().hasChanges(); }));

    storage::resetSharedPersistenceForTesting();
    QStringList kept;
    for (const auto& answer : answersOf(GPTConversation(view().existingObject(bot.objectID())))) {
        kept << answer.prompt_().value_or(QString());
        EXPECT_EQ(answer.session().objectID(), session) << answer.prompt_()->toStdString();
    }
    EXPECT_EQ(kept, QStringList({ "one", "two" }));
    EXPECT_EQ(sessionOf(given).title_(), QStringLiteral("theirs"));
    EXPECT_EQ(test::exchangesInFile(storage::storeFilePath()).size(), 2u);
}

// As above, with the chat gone before its new session is written: its request, still streaming, stores
// the exchange into that session under its new key, not into the other writer's under the one given.
TEST_F(ChatSessionViewModelTest, ARequestWhoseChatWentAwayFollowsItsSessionToItsNewKey)
{
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    auto vm = open(bot);
    auto stalls = FakeChatCompletionsServer::eventStream({ QStringLiteral("partial") });
    stalls.steps.removeLast(); // no [DONE]
    stalls.ending = FakeChatCompletionsServer::Ending::Stall;
    chat.setScript(stalls);
    std::optional<test::HeldStoreWrite> held;
    held.emplace(storage::sharedPersistentContainer());
    ASSERT_TRUE(held->waitUntilHeld());
    const auto theirs = addTheirSession(bot);
    vm->setInput(QStringLiteral("one"));
    vm->send();
    ASSERT_TRUE(waitUntil([&] { return messages(*vm).back().text == QStringLiteral("partial"); }));
    ASSERT_TRUE(vm->selectedSessionID());
    const store::ObjectID given = *vm->selectedSessionID();
    ASSERT_FALSE(given.isTemporary());
    vm.reset();
    held.reset();
    ASSERT_TRUE(waitUntil([&] { return theirs->done && !view().hasChanges(); }));
    ASSERT_TRUE(theirs->failed.isEmpty()) << theirs->failed.toStdString();

    chat.dropStalled();
    ASSERT_TRUE(waitUntil([&] { return answersOf(bot).size() == 2 && !view().hasChanges(); }));
    for (const auto& answer : answersOf(bot)) {
        const bool mine = answer.prompt_() == QStringLiteral("one");
        EXPECT_EQ(answer.session().objectID() == given, !mine) << answer.prompt_()->toStdString();
        EXPECT_EQ(answer.session().title_() == QStringLiteral("theirs"), !mine)
            << answer.prompt_()->toStdString();
        if (mine)
            EXPECT_EQ(answer.response_(), QStringLiteral("partial"));
    }
}

TEST_F(ChatSessionViewModelTest, ADeletedViewModelLosesNoExchangeAndCrashesNothing)
{
    answerWith({ QStringLiteral("slow "), QStringLiteral("answer") }, 100);
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    auto vm = open(bot);
    vm->setInput(QStringLiteral("Hello"));
    vm->send(); // also starts the title request
    ASSERT_TRUE(waitUntil([&] { return !messages(*vm)[1].text.isEmpty(); }));
    vm.reset(); // mid-stream
    ASSERT_TRUE(waitUntil([&] { return answersOf(bot).size() == 1; }));
    EXPECT_EQ(answersOf(bot)[0].response_(), QStringLiteral("slow answer"));
    ASSERT_TRUE(waitUntil([&] {
        const auto sessions = storage::fetchSessions(bot, storage::sharedPersistentContainer());
        return !sessions.empty() && sessions.front().title_() == QStringLiteral("Greeting");
    }));

    // Mid-load: the reload of a new view model is still waiting for the background context.
    auto loading = std::make_unique<ChatSessionViewModel>(bot);
    ASSERT_TRUE(loading->isLoading());
    loading.reset();
    EXPECT_TRUE(waitUntil([] { return ChatSessionViewModel::workInFlight() == 0; }));
}

class ChatSessionHistoryTest : public ChatSessionViewModelTest {
protected:
    GPTSession storedSession(const GPTConversation& bot, const QStringList& prompts, int ageSeconds)
    {
        const GPTSession session
            = storage::createSession(bot, QStringLiteral("S"), storage::sharedPersistentContainer());
        const auto when = QDateTime::currentDateTimeUtc().addSecs(-ageSeconds);
        session.setUpdatedAt_(store::Timestamp::fromDateTime(when));
        int i = 0;
        for (const QString& prompt : prompts) {
            auto answer = GPTAnswer::insert(view());
            answer.setUuid_(QUuid::createUuid());
            answer.setPrompt_(prompt);
            answer.setResponse_(QStringLiteral("re: ") + prompt);
            answer.setTimestamp_(store::Timestamp::fromDateTime(when.addMSecs(++i)));
            answer.setSession(session);
            bot.addAnswer(answer);
        }
        EXPECT_TRUE(bot.save());
        return session;
    }

    static QStringList contents(const std::vector<modelaccess::Message>& history)
    {
        QStringList result;
        for (const auto& message : history)
            result << message.role + QLatin1Char(':') + message.content;
        return result;
    }
};

TEST_F(ChatSessionHistoryTest, TheNewestSessionIsSelectedAndItsHistoryGoesToTheClient)
{
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    storedSession(bot, { QStringLiteral("old") }, 100);
    const GPTSession newest = storedSession(bot, { QStringLiteral("a"), QStringLiteral("b") }, 10);
    auto vm = std::make_unique<ChatSessionViewModel>(bot);
    QSignalSpy loaded(vm.get(), &ChatSessionViewModel::historyLoaded);
    ASSERT_TRUE(waitUntil([&] { return loaded.count() > 0; }));
    EXPECT_TRUE(vm->isSelectedSession(newest));
    EXPECT_EQ(contents(vm->api()->historyList),
        QStringList({ "user:a", "assistant:re: a", "user:b", "assistant:re: b" }));
    EXPECT_GT(vm->api()->historyTokenCount, 0);
    EXPECT_EQ(vm->lastStoredPrompt(), QStringLiteral("b"));
    EXPECT_EQ(vm->runnableInputText(), QStringLiteral("b"));
}

TEST_F(ChatSessionHistoryTest, DeletingTheSelectedSessionMovesItsExchangesAndSelectsTheRemainingOne)
{
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    const GPTSession older = storedSession(bot, { QStringLiteral("old") }, 100);
    const GPTSession newer = storedSession(bot, { QStringLiteral("new") }, 10);
    auto vm = open(bot);
    ASSERT_TRUE(vm->isSelectedSession(newer));
    const store::ObjectID olderID = older.objectID();
    vm->deleteSession(newer);
    ASSERT_TRUE(
        waitUntil([&] { return vm->selectedSessionID() == olderID && vm->api()->historyList.size() == 4; }));
    const auto answers = answersOf(bot);
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& answer : answers)
        EXPECT_EQ(answer.session().objectID(), olderID) << answer.prompt_()->toStdString();
}

// On a disk whose syncs take seconds (a USB stick, a network home), the first commit after the log was
// emptied (by the start's fold, or a long answer's) holds whoever commits for a whole sync. Through what a
// user does in a chat, with the log emptied before each step, no such sync is made on the main thread, and
// every step is stored all the same.
TEST_F(ChatSessionHistoryTest, NoStepOfAChatWaitsForASyncOfTheDiskOnTheMainThread)
{
    GPTConversation bot = makeBot(QStringLiteral("Helper"));
    const GPTSession older = storedSession(bot, { QStringLiteral("old") }, 100);
    storedSession(bot, { QStringLiteral("new") }, 10);
    auto vm = open(bot);
    GPTConversation made;
    struct Step {
        const char* name;
        std::function<bool()> run;
    };
    const Step steps[] = {
        { "the first message", [&] { return sendAndWait(*vm, QStringLiteral("one")); } },
        { "the next message", [&] { return sendAndWait(*vm, QStringLiteral("two")); } },
        { "a bot made", [&] { return !(made = makeBot(QStringLiteral("Made"))).isNull(); } },
        { "a bot edited",
            [&] {
                made.setName_(QStringLiteral("Made, edited"));
                return bool(made.save());
            } },
        { "a session deleted",
            [&] {
                vm->deleteSession(sessionOf(*vm->selectedSessionID()));
                return true;
            } },
        { "a bot deleted", [&] { return bool(made.deleteBot()); } },
    };
    const auto settled = [&] {
        return !view().hasChanges() && !vm->isSending() && ChatSessionViewModel::workInFlight() == 0;
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(waitUntil(settled));
        store::StoreError error;
        ASSERT_EQ(storage::sharedPersistentContainer().foldLog(
                      std::chrono::steady_clock::now() + std::chrono::seconds(30), &error),
            store::LogFold::Whole)
            << error.description.toStdString();
        ASSERT_EQ(test::logSize(storage::storeFilePath()), 0) << "the fold left the log";
        const test::StoreSyncWatch watch;
        ASSERT_TRUE(step.run());
        ASSERT_TRUE(waitUntil(settled));
        EXPECT_GT(watch.syncs(), 0) << "nothing was committed: this step shows nothing";
        EXPECT_EQ(watch.onMainThread(), 0) << "the main thread waited for a sync of the disk";
    }
    QStringList stored;
    for (const auto& answer : answersOf(bot))
        stored << answer.prompt_().value_or(QString()) + QLatin1Char('@')
                + (answer.session().objectID() == older.objectID() ? QStringLiteral("older")
                                                                   : QStringLiteral("?"));
    EXPECT_EQ(stored, (QStringList { "old@older", "new@older", "one@older", "two@older" }))
        << "the deleted session's exchanges went to the one left";
    EXPECT_TRUE(made.object().isDeleted());
}

// The session a long answer goes into is deleted while a worker stores the answer: after the worker has
// read the session, or while it writes the answer into it (the deletion's save then follows that write).
// The answer follows the session's exchanges into the session the chat moved them to, rather than into
// the deleted one (where no list shows it) or into no session (where a later start puts it into the
// bot's first session); also when the user deletes that session too before the answer is written.
TEST_F(ChatSessionHistoryTest, ALongAnswerWhoseSessionIsDeletedWhileItIsStoredFollowsItsExchanges)
{
    const QString answer = QStringLiteral("a long answer ").repeated(chat::detail::kStoredOnAWorker / 14 + 1);
    struct Case {
        const char* name;
        bool whileItWrites;
        bool alsoItsHeir;
    };
    const Case cases[] = {
        { "deleted after the worker read it", false, false },
        { "deleted while the worker writes", true, false },
        { "deleted while the worker writes, and then the session its exchanges went to", true, true },
    };
    for (const auto& [name, whileItWrites, alsoItsHeir] : cases) {
        SCOPED_TRACE(name);
        const GPTConversation bot = makeBot(QStringLiteral("Helper"));
        const store::ObjectID botID = bot.objectID();
        // The first in the store's order, which is not where a deleted session's exchanges go.
        const GPTSession oldest = storedSession(bot, { QStringLiteral("oldest") }, 200);
        const GPTSession older = storedSession(bot, { QStringLiteral("old") }, 100);
        const GPTSession newer = storedSession(bot, { QStringLiteral("new") }, 10);
        // Where older's exchanges go when it is deleted.
        const GPTSession middle = storedSession(bot, { QStringLiteral("middle") }, 150);
        const store::ObjectID oldestID = oldest.objectID();
        const store::ObjectID olderID = older.objectID();
        const store::ObjectID newerID = newer.objectID();
        const store::ObjectID middleID = middle.objectID();
        const store::ObjectID heirID = alsoItsHeir ? middleID : olderID;
        auto vm = open(bot);
        ASSERT_TRUE(vm->isSelectedSession(newer));
        answerWith({ answer });
        // The worker's first look at the store, or its write of the answer, before the session is
        // deleted; then it waits.
        struct Held {
            std::atomic<bool> reached { false };
            std::atomic<bool> released { false };
            store::ManagedObject session; // what the worker read, as it holds it
        };
        auto held = std::make_shared<Held>();
        const auto hold = [held, newerID](store::Context& context) {
            if (context.use() != store::BackgroundUse::Writing || held->reached.exchange(true))
                return;
            held->session = context.existingObject(newerID);
            while (!held->released)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        auto& container = storage::sharedPersistentContainer();
        if (whileItWrites)
            container.setWriteHookForTesting(hold);
        else
            container.setBlockHookForTesting(hold);
        vm->setInput(QStringLiteral("Write a lot"));
        vm->send();
        ASSERT_TRUE(waitUntil([&] { return held->reached.load(); }));
        vm->deleteSession(newer);
        if (alsoItsHeir)
            vm->deleteSession(older);
        held->released = true;
        ASSERT_TRUE(waitUntil([&] { return !vm->isSending() && vm->selectedSessionID() == heirID; }));
        ASSERT_TRUE(waitUntil([&] { return !view().hasChanges() && !vm->isLoading(); }));
        EXPECT_TRUE(vm->error().isEmpty()) << vm->error().toStdString();
        container.setBlockHookForTesting({});
        container.setWriteHookForTesting({});

        vm.reset();
        ASSERT_TRUE(waitUntil([] { return ChatSessionViewModel::workInFlight() == 0; }));
        storage::resetSharedPersistenceForTesting();
        const auto answers = answersOf(GPTConversation(view().existingObject(botID)));
        ASSERT_EQ(answers.size(), 5u);
        for (const auto& stored : answers) {
            const QString prompt = stored.prompt_().value_or(QString());
            const store::ObjectID expected = prompt == QStringLiteral("oldest") ? oldestID
                : prompt == QStringLiteral("middle")                            ? middleID
                                                                                : heirID;
            EXPECT_EQ(stored.session().objectID(), expected)
                << prompt.toStdString() << " is in " << stored.session().objectID().toString().toStdString();
        }
    }
}

TEST_F(ChatSessionHistoryTest, HistorySurvivesACatalogueChangeAndTakesTheExchangeOfTheOldClient)
{
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    storedSession(bot, { QStringLiteral("a") }, 10);
    auto vm = std::make_unique<ChatSessionViewModel>(bot);
    QSignalSpy loaded(vm.get(), &ChatSessionViewModel::historyLoaded);
    ASSERT_TRUE(waitUntil([&] { return loaded.count() > 0; }));
    const auto first = vm->api();
    Q_EMIT catalogue->modelsByProviderChanged();
    ASSERT_TRUE(waitUntil([&] { return vm->api() != first; }));
    EXPECT_EQ(vm->api()->historyList.size(), 2u) << "a configuration applied again keeps the history";

    answerWith({ QStringLiteral("slow "), QStringLiteral("reply") }, 100);
    vm->setInput(QStringLiteral("next"));
    vm->send();
    ASSERT_TRUE(waitUntil([&] { return !messages(*vm).back().text.isEmpty(); }));
    const auto during = vm->api();
    Q_EMIT catalogue->modelsByProviderChanged();
    ASSERT_TRUE(waitUntil([&] { return vm->api() != during; }));
    ASSERT_TRUE(waitUntil([&] { return !vm->isSending(); }));
    EXPECT_EQ(contents(vm->api()->historyList),
        QStringList({ "user:a", "assistant:re: a", "user:next", "assistant:slow reply" }));
}

TEST_F(ChatSessionHistoryTest, AHistoryLoadThatArrivesAfterTheBotChangedIsDropped)
{
    const GPTConversation first = makeBot(QStringLiteral("First"));
    const GPTSession firstSession = storedSession(first, { QStringLiteral("f1"), QStringLiteral("f2") }, 10);
    const GPTConversation second = makeBot(QStringLiteral("Second"));
    storedSession(second, { QStringLiteral("s1") }, 10);
    auto vm = open(first);
    vm->selectSession(firstSession); // its load is on its way ...
    vm->applyBot(second); // ... when the chat moves on
    ASSERT_TRUE(waitUntil([&] { return !vm->isLoading(); }));
    EXPECT_EQ(contents(vm->api()->historyList), QStringList({ "user:s1", "assistant:re: s1" }));
}

TEST_F(ChatSessionHistoryTest, AnAnswerOfTheOldBotNeverLandsInTheNewBotsSession)
{
    answerWith({ QStringLiteral("slow "), QStringLiteral("reply") }, 100);
    const GPTConversation first = makeBot(QStringLiteral("First"));
    const GPTConversation second = makeBot(QStringLiteral("Second"));
    const GPTSession secondSession = storedSession(second, { QStringLiteral("s1") }, 10);
    auto vm = open(first);
    vm->setInput(QStringLiteral("question"));
    vm->send();
    // The first bot's new session goes away mid-stream; the chat shows the second bot meanwhile.
    const GPTSession target(view().existingObject(*vm->selectedSessionID()));
    vm->applyBot(second);
    ASSERT_TRUE(waitUntil([&] { return vm->isSelectedSession(secondSession); }));
    storage::deleteSession(target, false, storage::sharedPersistentContainer());
    ASSERT_TRUE(waitUntil([&] { return answersOf(first).size() == 1; }));
    EXPECT_TRUE(answersOf(first)[0].session().isNull()) << "no session of the first bot is left";
    EXPECT_EQ(answersOf(second).size(), 1u);
    EXPECT_EQ(answersOf(first)[0].belongsTo(), first);
}

TEST_F(ChatSessionHistoryTest, SelectionEdgeCases)
{
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    const GPTSession older = storedSession(bot, { QStringLiteral("a") }, 100);
    const GPTSession newer = storedSession(bot, { QStringLiteral("b") }, 10);
    auto vm = open(bot);
    ASSERT_TRUE(vm->isSelectedSession(newer));

    // The same bot again keeps the selection and the pending state and starts no reload.
    vm->setPendingNewSession(true);
    QSignalSpy loaded(vm.get(), &ChatSessionViewModel::historyLoaded);
    vm->applyBot(bot);
    EXPECT_FALSE(vm->isLoading());
    EXPECT_TRUE(vm->pendingNewSession());
    EXPECT_TRUE(vm->isSelectedSession(newer));

    // A reload while a new session is pending changes nothing.
    auto reload = vm->reloadSessionsAndHistory();
    EXPECT_FALSE(vm->isLoading());
    EXPECT_TRUE(vm->isSelectedSession(newer));
    EXPECT_EQ(loaded.count(), 0);
    vm->setPendingNewSession(false);

    // Selecting a session that is gone keeps that id selected and nothing else changes.
    vm->selectSession(older);
    ASSERT_TRUE(waitUntil([&] {
        return contents(vm->api()->historyList) == QStringList({ "user:a", "assistant:re: a" });
    }));
    const store::ObjectID goneID = newer.objectID();
    storage::deleteSession(newer, false, storage::sharedPersistentContainer());
    vm->selectSessionByID(goneID);
    ASSERT_TRUE(waitUntil([&] { return !vm->isLoading(); }));
    EXPECT_EQ(vm->selectedSessionID(), goneID);
    EXPECT_EQ(contents(vm->api()->historyList), QStringList({ "user:a", "assistant:re: a" }));

    // Archived sessions are skipped by the next reload.
    storage::setSessionArchived(older, true);
    auto again = vm->reloadSessionsAndHistory();
    ASSERT_TRUE(waitUntil([&] { return !vm->selectedSessionID(); }));
    EXPECT_TRUE(vm->api()->historyList.empty());
    EXPECT_TRUE(vm->tokenHint().isEmpty());
}

TEST_F(ChatSessionHistoryTest, AStoreClosedWhileTheFirstReloadRunsEndsTheReloadQuietly)
{
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    storedSession(bot, { QStringLiteral("a") }, 10);
    std::atomic<bool> held { false };
    // The reload's job is held from its start until the store has begun to close.
    storage::sharedPersistentContainer().setBlockHookForTesting([&](store::Context& context) {
        held = true;
        pollUntil([&] { return context.container() == nullptr; });
    });
    auto vm = std::make_unique<ChatSessionViewModel>(bot);
    QSignalSpy loaded(vm.get(), &ChatSessionViewModel::historyLoaded);
    ASSERT_TRUE(vm->isLoading());
    ASSERT_TRUE(pollUntil([&] { return held.load(); }));
    storage::resetSharedPersistenceForTesting();
    ASSERT_TRUE(waitUntil([&] { return !vm->isLoading(); }));
    EXPECT_EQ(loaded.count(), 0);
    EXPECT_FALSE(vm->selectedSessionID());
    EXPECT_TRUE(vm->api()->historyList.empty());

    // The store opened again serves the next chat.
    const auto bots = GPTConversation::fetch(view(), GPTConversation::fetchRequest());
    ASSERT_EQ(bots.size(), 1u);
    auto next = open(bots.front());
    EXPECT_EQ(contents(next->api()->historyList), QStringList({ "user:a", "assistant:re: a" }));
}

TEST_F(ChatSessionHistoryTest, AFirstReloadThatEndsAfterANewerActionLeavesTheChatAlone)
{
    struct Case {
        const char* what;
        int pieceDelayMs;
        bool ended; // the newer action is over when the reload's job ends
    };
    const Case cases[] = {
        { "an agent run still streaming", 300, false },
        { "an agent run that has ended", 0, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answerWith({ QStringLiteral("agent "), QStringLiteral("answer") }, c.pieceDelayMs);
        const GPTConversation bot = makeBot(QStringLiteral("Helper")); // no sessions yet
        const GPTConversation agent = makeBot(QStringLiteral("Agent"));
        auto& container = storage::sharedPersistentContainer();
        std::atomic<bool> held { false };
        std::atomic<bool> release { false };
        container.setBlockHookForTesting([&](store::Context&) {
            held = true;
            pollUntil([&] { return release.load(); });
        });
        auto vm = std::make_unique<ChatSessionViewModel>(bot);
        ASSERT_TRUE(pollUntil([&] { return held.load(); }));
        container.setBlockHookForTesting({});
        QSignalSpy ended(vm.get(), &ChatSessionViewModel::requestEnded);
        vm->runAgent(agent, QStringLiteral("question"));
        ASSERT_TRUE(waitUntil([&] {
            return !messages(*vm).empty() && !messages(*vm).back().text.isEmpty()
                && (!c.ended || ended.count() == 1);
        }));
        release = true;
        ASSERT_TRUE(waitUntil([&] { return !vm->isLoading(); }));
        ASSERT_EQ(messages(*vm).size(), 1u) << "the late reload cleared the list";
        EXPECT_EQ(messages(*vm)[0].viaAgent, QStringLiteral("Agent"));
        EXPECT_EQ(messages(*vm)[0].isStreaming, !c.ended);
        vm->stop();
        ASSERT_TRUE(waitUntil([&] { return ended.count() == 1; }));
    }
}

TEST_F(ChatSessionHistoryTest, TheFirstReloadsHistoryThatEndsAfterASendStillReachesTheClient)
{
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    const GPTSession session = storedSession(bot, { QStringLiteral("a") }, 10);
    auto& container = storage::sharedPersistentContainer();
    std::atomic<int> blocks { 0 };
    std::atomic<bool> held { false };
    std::atomic<bool> release { false };
    // The reload's second job, the history of the session it selected, is held.
    container.setBlockHookForTesting([&](store::Context&) {
        if (++blocks != 2)
            return;
        held = true;
        pollUntil([&] { return release.load(); });
    });
    auto vm = std::make_unique<ChatSessionViewModel>(bot);
    ASSERT_TRUE(waitUntil([&] { return held.load(); }));
    ASSERT_TRUE(vm->isSelectedSession(session));
    ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("next")));
    release = true;
    ASSERT_TRUE(waitUntil([&] { return !vm->isLoading(); }));
    container.setBlockHookForTesting({});
    EXPECT_EQ(contents(vm->api()->historyList),
        QStringList({ "user:a", "assistant:re: a", "user:next", "assistant:Hi there!" }));
    EXPECT_EQ(messages(*vm).size(), 2u);
}

TEST_F(ChatSessionHistoryTest, StartNewSessionAndClearing)
{
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    const GPTSession session = storedSession(bot, { QStringLiteral("a"), QStringLiteral("b") }, 10);
    auto vm = open(bot);
    ASSERT_TRUE(waitUntil([&] { return vm->api()->historyList.size() == 4; }));
    vm->setContext(QStringLiteral("snippet"), QStringLiteral("Editor"), QStringLiteral("org.example.Editor"));
    vm->startNewSession();
    EXPECT_TRUE(vm->pendingNewSession());
    EXPECT_TRUE(vm->isSelectedSession(session)) << "the selection stays until the new session exists";
    EXPECT_TRUE(vm->api()->historyList.empty());
    EXPECT_FALSE(vm->contextSnippet());
    vm->clearCurrentSession();
    EXPECT_EQ(answersOf(bot).size(), 2u) << "nothing is deleted while a new session is pending";
    vm->setPendingNewSession(false);
    vm->clearCurrentSession();
    EXPECT_TRUE(answersOf(bot).empty());
    EXPECT_EQ(storage::fetchSessions(bot, storage::sharedPersistentContainer()).size(), 1u);
}

TEST_F(ChatSessionHistoryTest, TheTokenHintFollowsTheLastOfABurstOnTheVirtualClock)
{
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    auto vm = open(bot);
    vm->api()->historyTokenCount = 1200;
    QSignalSpy changed(vm.get(), &ChatSessionViewModel::tokenHintChanged);
    vm->scheduleTokenHint(QStringLiteral("one"));
    fakeDesktop->clock().advance(std::chrono::milliseconds(100));
    vm->scheduleTokenHint(QStringLiteral("one two"));
    fakeDesktop->clock().advance(std::chrono::milliseconds(100));
    vm->scheduleTokenHint(QString());
    fakeDesktop->clock().advance(std::chrono::milliseconds(249));
    QCoreApplication::processEvents();
    EXPECT_EQ(changed.count(), 0);
    fakeDesktop->clock().advance(std::chrono::milliseconds(1));
    // The earlier hints of the burst were cancelled with their timers: one change only.
    ASSERT_TRUE(waitUntil([&] { return changed.count() > 0; }));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(vm->tokenHint(), QStringLiteral("~ 1200 / 4096 tokens"));

    vm->scheduleTokenHint(QString(10000, QLatin1Char('a')) + QStringLiteral(" b"));
    ASSERT_TRUE(waitUntil([&] { return changed.count() == 2; }));
    const qint64 tail
        = qint64(vm->encoder().countTokens(QString(3998, QLatin1Char('a')) + QStringLiteral(" b")));
    EXPECT_EQ(vm->tokenHint(), QStringLiteral("~ %1 / 4096 tokens").arg(1200 + tail));
}

// The hint warns before a send that would not fit the budget: when older messages will be left out,
// and when the message itself will be cut (a long message, or a system prompt that fills the budget).
TEST_F(ChatSessionHistoryTest, TheTokenHintWarnsWhenTheNextRequestWouldNotFit)
{
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    auto vm = open(bot);
    const QString prompt = vm->api()->systemPrompt;
    const auto& encoder = vm->encoder();
    const auto tokens = [&](const QString& text) { return qint64(encoder.countTokens(text)); };
    const QString longText = QStringLiteral("word ").repeated(30000);
    const QString longPrompt = QStringLiteral("Rule. ").repeated(20000);
    enum class Warning { None, History, Question, SystemPrompt };
    struct Case {
        const char* what;
        qint64 history;
        bool withContext;
        QString systemPrompt;
        QString text;
        Warning warning;
        qint64 shown; // the count the hint shows
    };
    const Case cases[] = {
        { "fits", 1200, true, prompt, QStringLiteral("one"), Warning::None,
            1200 + tokens(QStringLiteral("one")) },
        { "history over the budget", 4181, true, prompt, QString(), Warning::History, tokens(prompt) + 4181 },
        { "history that is not sent", 4181, false, prompt, QStringLiteral("Hi"), Warning::None,
            tokens(QStringLiteral("Hi")) },
        { "a long message", 0, true, prompt, longText, Warning::Question, tokens(prompt) + tokens(longText) },
        { "a system prompt past the budget", 0, true, longPrompt, QStringLiteral("Hi"), Warning::SystemPrompt,
            tokens(longPrompt) + tokens(QStringLiteral("Hi")) },
        { "a system prompt past the budget, nothing typed", 0, true, longPrompt, QString(),
            Warning::SystemPrompt, tokens(longPrompt) },
    };
    QSignalSpy changed(vm.get(), &ChatSessionViewModel::tokenHintChanged);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vm->api()->historyTokenCount = c.history;
        vm->api()->withContext = c.withContext;
        vm->api()->systemPrompt = c.systemPrompt;
        changed.clear();
        vm->scheduleTokenHint(c.text);
        ASSERT_TRUE(waitUntil([&] { return changed.count() > 0; }));
        EXPECT_EQ(vm->tokenHintOverBudget(), c.warning != Warning::None);
        switch (c.warning) {
        case Warning::None:
            EXPECT_EQ(vm->tokenHint(), QStringLiteral("~ %1 / 4096 tokens").arg(c.shown));
            break;
        case Warning::History:
            EXPECT_EQ(vm->tokenHint(),
                foundation::LF(QStringLiteral("token_hint_over_history_format"), { c.shown, 4096 }));
            break;
        case Warning::Question:
            EXPECT_EQ(vm->tokenHint(),
                foundation::LF(QStringLiteral("token_hint_over_question_format"), { c.shown, 4096 }));
            break;
        case Warning::SystemPrompt:
            EXPECT_EQ(vm->tokenHint(),
                foundation::LF(QStringLiteral("token_hint_over_system_prompt_format"), { c.shown, 4096 }));
            break;
        }
    }
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

// Switching bots (or sessions) drops the count of the conversation left behind at once; the new one's
// is counted when its history has arrived.
TEST_F(ChatSessionHistoryTest, TheTokenHintNeverShowsTheConversationLeftBehind)
{
    const GPTConversation longBot = makeBot(QStringLiteral("Long"));
    storedSession(longBot, QStringList(40, QStringLiteral("a long question about many things")), 10);
    const GPTConversation shortBot = makeBot(QStringLiteral("Short"));
    storedSession(shortBot, { QStringLiteral("hi") }, 10);
    auto vm = open(longBot);
    ASSERT_TRUE(waitUntil([&] { return !vm->tokenHint().isEmpty(); }));
    const QString longHint = vm->tokenHint();
    EXPECT_EQ(longHint, QStringLiteral("~ %1 / 4096 tokens").arg(vm->api()->historyTokenCount));

    QStringList seen;
    QObject::connect(
        vm.get(), &ChatSessionViewModel::tokenHintChanged, vm.get(), [&] { seen << vm->tokenHint(); });
    vm->applyBot(shortBot);
    EXPECT_TRUE(vm->tokenHint().isEmpty()) << "at once: " << vm->tokenHint().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !vm->isLoading() && !vm->tokenHint().isEmpty(); }));
    EXPECT_EQ(vm->tokenHint(), QStringLiteral("~ %1 / 4096 tokens").arg(vm->api()->historyTokenCount));
    EXPECT_FALSE(seen.contains(longHint)) << seen.join(QStringLiteral(" | ")).toStdString();
}

class RecordingPaster final : public chat::AnswerPaster {
public:
    bool pasteIntoPreviousApplication(const QString& text) override
    {
        pasted << text;
        return succeed;
    }
    QStringList pasted;
    bool succeed = true;
};

TEST_F(ChatSessionHistoryTest, CopyAndPasteTakeTheNewestAnswerOrTheStoredOne)
{
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    storedSession(bot, { QStringLiteral("a") }, 10);
    auto vm = open(bot);
    auto paster = std::make_shared<RecordingPaster>();
    chat::AnswerPaster::install(paster);
    vm->copyLastAnswer();
    EXPECT_EQ(fakeDesktop->fakeClipboard().text(), QStringLiteral("re: a")) << "from the store";
    ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("more")));
    vm->copyLastAnswer();
    EXPECT_EQ(fakeDesktop->fakeClipboard().text(), QStringLiteral("Hi there!"));
    vm->pasteLastAnswer();
    EXPECT_EQ(paster->pasted, QStringList { QStringLiteral("Hi there!") });
    EXPECT_TRUE(vm->error().isEmpty());
    paster->succeed = false;
    vm->pasteLastAnswer();
    EXPECT_FALSE(vm->error().isEmpty()) << "no window to paste into is said in the chat";
    chat::AnswerPaster::install(nullptr);
}

// After a start the newest answer is not in memory, and may be tens of megabytes: copy and paste read it
// whole off the main thread, and act once it is read.
TEST_F(ChatSessionHistoryTest, CopyAndPasteReadALongStoredAnswerOffTheMainThread)
{
    if (!test::LargeAllocations::available())
        GTEST_SKIP() << "seeing a read of the whole answer needs AddressSanitizer's allocation hooks";
    // Characters of three bytes among short lines, past what the main thread reads of an answer.
    const QString line = QStringLiteral("ab \u20ac\n");
    const QString answer = line.repeated(3 * storage::kLongAnswerBytes / line.toUtf8().size());
    const store::ObjectID botID = makeBot(QStringLiteral("Helper")).objectID();
    {
        const GPTConversation bot(view().existingObject(botID));
        storedSession(bot, { QStringLiteral("a") }, 10);
        answersOf(bot).back().setResponse_(answer);
        ASSERT_TRUE(test::saveAndWait(view()).isWritten());
    }
    storage::resetSharedPersistenceForTesting();
    auto vm = open(GPTConversation(view().existingObject(botID)));
    auto paster = std::make_shared<RecordingPaster>();
    chat::AnswerPaster::install(paster);
    {
        // Not even the UTF-8 of the whole answer is read on this thread.
        const test::LargeAllocations reads(std::size_t(answer.toUtf8().size()));
        vm->copyLastAnswer();
        vm->pasteLastAnswer();
        EXPECT_EQ(reads.count(), 0) << "the largest block was " << reads.largest() << " bytes";
    }
    const auto copied = [&] { return fakeDesktop->fakeClipboard().text().value_or(QString()); };
    ASSERT_TRUE(waitUntil([&] { return paster->pasted.size() == 1 && !copied().isEmpty(); }));
    EXPECT_TRUE(paster->pasted.front() == answer) << paster->pasted.front().size() << " characters";
    EXPECT_TRUE(copied() == answer) << copied().size() << " characters";
    chat::AnswerPaster::install(nullptr);
}

class ChatMirrorTest : public ChatSessionHistoryTest { };

TEST_F(ChatMirrorTest, AMirroredAnswerIsShownAndStoredInANewSessionInLogOrder)
{
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    const GPTSession existing = storedSession(bot, { QStringLiteral("a") }, 10);
    auto vm = open(bot);
    testing::internal::CaptureStdout();
    vm->mirrorStart(QStringLiteral("selected text"), bot);
    EXPECT_TRUE(vm->pendingNewSession());
    for (const char* piece : { "Fixed ", "", "text" })
        vm->mirrorDelta(QString::fromLatin1(piece));
    vm->mirrorEnd(true);
    const std::string log = testing::internal::GetCapturedStdout();
    const auto shown = messages(*vm);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].text, QStringLiteral("Fixed text"));
    EXPECT_FALSE(shown[1].isStreaming);
    EXPECT_FALSE(vm->pendingNewSession());
    const auto answers = answersOf(bot);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].prompt_(), QStringLiteral("selected text"));
    EXPECT_NE(answers[1].session(), existing);
    EXPECT_TRUE(vm->isSelectedSession(answers[1].session()));
    const auto at = [&](const char* tag) { return log.find(tag); };
    EXPECT_LT(at("[MIRROR_START] id=N/A len=13"), at("[MIRROR_DELTA] id=N/A len=0"));
    EXPECT_LT(at("[MIRROR_DELTA] id=N/A len=4"), at("[SESSION_CREATE]"));
    EXPECT_LT(at("[SESSION_CREATE]"), at("[MIRROR_PERSIST]"));
    EXPECT_LT(at("[MIRROR_PERSIST]"), at("[PERSIST]"));
    EXPECT_LT(at("[PERSIST]"), at("[MIRROR_END] id=N/A"));
    EXPECT_NE(at("[MIRROR_END] id=N/A"), std::string::npos) << log;
}

// A run of typing in place that broke off: what was typed stays in the chat and the store, with the
// reason below it, as a failed send reads; a run refused before any text keeps its question and why.
TEST_F(ChatMirrorTest, AFailedRunIsKeptAsAFailedExchangeWithItsReason)
{
    struct Case {
        const char* what;
        QString typed;
    };
    const Case cases[] = { { "broke off after some text", QStringLiteral("half an ans") },
        { "refused before any text", QString() } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GPTConversation bot = makeBot(QString::fromLatin1(c.what));
        auto vm = open(bot);
        vm->mirrorStart(QStringLiteral("selection"), bot);
        vm->mirrorDelta(c.typed);
        vm->mirrorEnd(true, QStringLiteral("The reason"));
        const auto shown = messages(*vm);
        QStringList texts;
        for (const auto& message : shown) {
            texts << message.text;
            EXPECT_FALSE(message.isStreaming);
            EXPECT_TRUE(vm->messages()->isStored(message.id)) << message.text.toStdString();
        }
        QStringList expected { QStringLiteral("selection") };
        if (!c.typed.isEmpty())
            expected << c.typed;
        expected << QStringLiteral("The reason");
        EXPECT_EQ(texts, expected);
        const auto stored = answersOf(bot);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].prompt_(), QStringLiteral("selection"));
        EXPECT_EQ(stored[0].response_().value_or(QString()), c.typed);
        EXPECT_EQ(stored[0].failure_(), QStringLiteral("The reason"));
        EXPECT_TRUE(vm->isSelectedSession(stored[0].session()));
    }
}

TEST_F(ChatMirrorTest, AMirrorKeepsItsBotAcrossABotSwitchAndStopLeavesItAlone)
{
    const GPTConversation typed = makeBot(QStringLiteral("Typed"));
    const GPTConversation other = makeBot(QStringLiteral("Other"));
    const GPTSession otherSession = storedSession(other, { QStringLiteral("o") }, 10);
    auto vm = open(typed);
    vm->mirrorStart(QStringLiteral("selection"), typed);
    vm->mirrorDelta(QStringLiteral("part one "));
    vm->stop();
    EXPECT_TRUE(messages(*vm)[1].isStreaming) << "stop is for this chat's own requests";
    vm->applyBot(other);
    ASSERT_TRUE(waitUntil([&] { return vm->isSelectedSession(otherSession); }));
    vm->mirrorDelta(QStringLiteral("part two"));
    vm->mirrorEnd(true);
    const auto stored = answersOf(typed);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].response_(), QStringLiteral("part one part two"));
    EXPECT_EQ(stored[0].session().agent(), typed);
    EXPECT_EQ(answersOf(other).size(), 1u);
    EXPECT_TRUE(vm->isSelectedSession(otherSession)) << "the chat shows the other bot: its selection stays";
}

TEST_F(ChatMirrorTest, AChatThatGoesAwayMidMirrorKeepsWhatWasTyped)
{
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    auto vm = open(bot);
    vm->mirrorStart(QStringLiteral("selection"), bot);
    vm->mirrorDelta(QStringLiteral("typed so far"));
    vm.reset(); // the main window closed while typing in place still ran
    const auto stored = answersOf(bot);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].prompt_(), QStringLiteral("selection"));
    EXPECT_EQ(stored[0].response_(), QStringLiteral("typed so far"));
    EXPECT_EQ(stored[0].session().agent(), bot) << "in a new session of its own bot";

    auto quiet = open(bot);
    quiet->mirrorStart(QStringLiteral("nothing typed"), bot);
    quiet.reset();
    EXPECT_EQ(answersOf(bot).size(), 1u) << "an empty mirror stores nothing";
}

TEST_F(ChatMirrorTest, AConcurrentSendAndTheMirrorEachWriteOnlyTheirOwnMessage)
{
    answerWith({ QStringLiteral("send "), QStringLiteral("answer") }, 60);
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    auto vm = open(bot);
    vm->mirrorStart(QStringLiteral("selection"), bot);
    vm->setInput(QStringLiteral("question"));
    vm->send();
    // Deltas of the mirror before, between and after the pieces of the send.
    vm->mirrorDelta(QStringLiteral("m"));
    vm->mirrorDelta(QStringLiteral("m"));
    ASSERT_TRUE(waitUntil([&] { return !messages(*vm)[3].text.isEmpty(); }));
    vm->mirrorDelta(QStringLiteral("m"));
    vm->mirrorDelta(QStringLiteral("m"));
    ASSERT_TRUE(waitUntil([&] { return messages(*vm)[3].text == QStringLiteral("send answer"); }));
    vm->mirrorDelta(QStringLiteral("m"));
    ASSERT_TRUE(waitUntil([&] { return !vm->isSending(); }));
    vm->mirrorEnd(true);
    const auto shown = messages(*vm);
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[1].text, QStringLiteral("mmmmm"));
    EXPECT_EQ(shown[3].text, QStringLiteral("send answer"));
    const auto stored = answersOf(bot);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_NE(stored[0].session(), stored[1].session());
    QStringList responses { *stored[0].response_(), *stored[1].response_() };
    responses.sort();
    EXPECT_EQ(responses, QStringList({ "mmmmm", "send answer" }));
}

} // namespace

namespace {

TEST_F(ChatSessionViewModelTest, TheStreamingRowIsAnnouncedAtMostEvery40msAndAtItsEnd)
{
    chat::ChatMessageListModel model;
    const ChatMessage answer = ChatMessage::make(ChatMessage::Sender::assistant, QString(), true);
    model.append(answer);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    auto& clock = fakeDesktop->clock();
    clock.advance(std::chrono::milliseconds(100));
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(model.appendText(answer.id, u"abcd"));
        clock.advance(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(model.at(0).text.size(), 400) << "the text is current whenever it is read";
    EXPECT_GE(changed.count(), 2);
    EXPECT_LE(changed.count(), 4) << "100 deltas over 100 ms";
    const int before = changed.count();
    model.setStreaming(answer.id, false);
    EXPECT_EQ(changed.count(), before + 1) << "the end is announced at once";
    EXPECT_EQ(model.data(model.index(0), chat::ChatMessageListModel::TextRole).toString().size(), 400);
    EXPECT_FALSE(model.appendText(QUuid::createUuid(), u"x")) << "a message that is gone takes nothing";
}

TEST_F(ChatSessionViewModelTest, AViewSlowerThanTheRefreshTakesTheDeltasOfAnIntervalAtOnce)
{
    // A view that takes 50 ms over each announcement (a long answer laid out again): the deltas that
    // arrive meanwhile wait for the next interval, instead of each being announced on its own.
    chat::ChatMessageListModel model;
    const ChatMessage answer = ChatMessage::make(ChatMessage::Sender::assistant, QString(), true);
    model.append(answer);
    auto& clock = fakeDesktop->clock();
    clock.advance(std::chrono::milliseconds(100));
    int announced = 0;
    auto slowView = QObject::connect(&model, &QAbstractItemModel::dataChanged, [&] {
        ++announced;
        clock.advance(std::chrono::milliseconds(50));
    });
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(model.appendText(answer.id, u"abcd"));
    EXPECT_EQ(announced, 1) << "the first delta at once, the other nine in the next interval";
    QObject::disconnect(slowView);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    clock.advance(std::chrono::milliseconds(40));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(model.data(model.index(0), chat::ChatMessageListModel::TextRole).toString().size(), 40);
}

TEST_F(ChatSessionViewModelTest, StopAlsoEndsAgentRuns)
{
    answerWith({ QStringLiteral("agent "), QStringLiteral("answer") }, 300);
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    auto vm = open(bot);
    QSignalSpy ended(vm.get(), &ChatSessionViewModel::requestEnded);
    vm->runAgent(makeBot(QStringLiteral("Agent")), QStringLiteral("question"));
    ASSERT_EQ(messages(*vm).size(), 1u);
    ASSERT_TRUE(waitUntil([&] { return !messages(*vm).back().text.isEmpty(); }));
    ASSERT_TRUE(messages(*vm).back().isStreaming);
    const QString shown = messages(*vm).back().text;
    vm->stop();
    ASSERT_TRUE(waitUntil([&] { return ended.count() == 1; }));
    ASSERT_EQ(messages(*vm).size(), 1u);
    EXPECT_EQ(messages(*vm).back().text, shown);
    EXPECT_FALSE(messages(*vm).back().isStreaming);
    EXPECT_TRUE(vm->error().isEmpty());
}

} // namespace
