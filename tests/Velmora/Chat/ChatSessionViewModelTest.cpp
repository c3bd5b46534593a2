#include "Velmora/Chat/ChatSessionViewModel.h"

#include "Platform/Foundation/NotificationCenter.h"
#include "Velmora/Chat/AnswerPaster.h"
#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "tests/Velmora/Chat/ChatFixture.h"

#include <QSignalSpy>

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
        settle(30); // the first reload
        return vm;
    }

    bool sendAndWait(ChatSessionViewModel& vm, const QString& text)
    {
        vm.setInput(text);
        vm.send();
        return waitUntil([&] { return !vm.isSending(); });
    }

    static std::vector<ChatMessage> messages(const ChatSessionViewModel& vm)
    {
        return vm.messages()->messages();
    }

    GPTSession sessionOf(const store::ObjectID& id) { return GPTSession(view().existingObject(id)); }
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
    auto vm = open(bot);
    ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("one")));
    settle(50);
    const int titles = int(service.titleRequests().size());
    ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("two")));
    settle(50);
    EXPECT_EQ(int(service.titleRequests().size()), titles);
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
    testing::internal::CaptureStdout();
    ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("Hello")));
    ASSERT_TRUE(waitUntil([&] { return !service.titleRequests().isEmpty(); }));
    settle(100);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[TITLE_ERROR] failed to generate: "), std::string::npos) << log;
    EXPECT_EQ(sessionOf(*vm->selectedSessionID()).title_(), QStringLiteral("New session"));
    EXPECT_EQ(answersOf(bot).size(), 1u);
}

TEST_F(ChatSessionViewModelTest, ErrorsShowTheirTextAndActionAndStoreNothing)
{
    struct Case {
        const char* what;
        std::function<void(FakeChatCompletionsServer&)> arrange;
        bool signIn;
        bool prefixed; // "Error: " before the description
    };
    const Case cases[] = {
        { "not signed in", [](FakeChatCompletionsServer&) { betterauth::TokenAuth::shared().clear(); }, true,
            false },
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
            false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        signIn(QStringLiteral("account-token-abc"));
        answerWith({ QStringLiteral("ok") });
        c.arrange(chat);
        const GPTConversation bot = makeBot(QString::fromLatin1(c.what));
        auto vm = open(bot);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("Hello")));
        modelaccess::ChatGPTAPI::setRequestTimeoutForTesting(0);
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(vm->error().isEmpty());
        EXPECT_EQ(vm->hasErrorPrimaryAction(), c.signIn);
        EXPECT_EQ(vm->errorPrimaryTitle().isEmpty(), !c.signIn);
        EXPECT_EQ(vm->error().startsWith(QStringLiteral("Error: ")), c.prefixed) << vm->error().toStdString();
        const auto shown = messages(*vm);
        ASSERT_EQ(shown.size(), 2u) << "the user's message and the error reply";
        EXPECT_EQ(shown[1].text, vm->error());
        EXPECT_FALSE(shown[1].isStreaming);
        EXPECT_TRUE(answersOf(bot).empty());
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

TEST_F(ChatSessionViewModelTest, ABotWhoseInstanceIsGoneSendsNothingAndNamesTheInstance)
{
    const GPTConversation bot
        = makeBot(QStringLiteral("Orphan"), QStringLiteral("instance"), QStringLiteral("GONE-INSTANCE"));
    auto vm = open(bot);
    ASSERT_TRUE(vm->configHint());
    EXPECT_TRUE(vm->configHint()->contains(QStringLiteral("GONE-INSTANCE")));
    ASSERT_TRUE(vm->lastConfig());
    EXPECT_FALSE(vm->lastConfig()->isAccount);
    EXPECT_FALSE(vm->api()->useAccountGateway);
    ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("Hello")));
    EXPECT_TRUE(chat.requests().isEmpty()) << "nothing may go to the gateway with the account's token";
    EXPECT_TRUE(vm->error().contains(QStringLiteral("GONE-INSTANCE"))) << vm->error().toStdString();
    EXPECT_TRUE(answersOf(bot).empty());
}

TEST_F(ChatSessionViewModelTest, ConfigurationOfAnInstanceBotAndItsHints)
{
    auto& providers = modelaccess::ProviderStore::shared();
    providers.upsert({ QStringLiteral("NOKEY"), QStringLiteral(""), QStringLiteral("raw-model"),
        QStringLiteral(" \t"), QStringLiteral("anthropic"), std::nullopt });
    providers.upsert({ QStringLiteral("COMPAT"), QStringLiteral("Compat"), QStringLiteral("c-model"),
        QString(), QStringLiteral("compatible"), std::nullopt });
    ASSERT_FALSE(providers.setToken(QStringLiteral("123456"), QStringLiteral("COMPAT")));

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
    const auto hint = ChatSessionViewModel::resolveSendConfiguration(noKey).hint.value_or(QString());
    EXPECT_TRUE(hint.contains(QStringLiteral("；")) && hint.endsWith(QStringLiteral("。")))
        << "two issues joined: " << hint.toStdString();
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
    ASSERT_TRUE(waitUntil([&] { return messages(*vm)[1].text == QStringLiteral("first "); }));
    QSignalSpy ended(vm.get(), &ChatSessionViewModel::requestEnded);
    vm->stop();
    EXPECT_FALSE(vm->isSending());
    EXPECT_FALSE(messages(*vm)[1].isStreaming);
    ASSERT_TRUE(waitUntil([&] { return ended.count() == 1; }));
    settle(700);
    const auto stored = answersOf(bot);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].response_(), QStringLiteral("first "));
    EXPECT_EQ(messages(*vm)[1].text, QStringLiteral("first "));
    EXPECT_TRUE(vm->error().isEmpty());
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
    settle(500);
    EXPECT_TRUE(vm->error().isEmpty());
    EXPECT_FALSE(vm->isSending());
    const auto shown = messages(*vm);
    ASSERT_EQ(shown.size(), 1u) << "only the user's message stays";
    EXPECT_TRUE(answersOf(bot).empty());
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

TEST_F(ChatSessionViewModelTest, ADeletedViewModelLosesNoExchangeAndCrashesNothing)
{
    answerWith({ QStringLiteral("slow "), QStringLiteral("answer") }, 100);
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    auto vm = open(bot);
    vm->setInput(QStringLiteral("Hello"));
    vm->send(); // also starts the title request
    settle(50);
    vm.reset(); // mid-stream and mid-title
    ASSERT_TRUE(waitUntil([&] { return answersOf(bot).size() == 1; }));
    EXPECT_EQ(answersOf(bot)[0].response_(), QStringLiteral("slow answer"));
    ASSERT_TRUE(waitUntil([&] {
        const auto sessions = storage::fetchSessions(bot, storage::sharedPersistentContainer());
        return !sessions.empty() && sessions.front().title_() == QStringLiteral("Greeting");
    }));

    // Mid-load: the reload of a new view model is still waiting for the background context.
    auto loading = std::make_unique<ChatSessionViewModel>(bot);
    loading.reset();
    settle(100);
}

} // namespace
