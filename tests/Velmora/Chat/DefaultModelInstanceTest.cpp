#include "Velmora/Chat/ChatSessionViewModel.h"

#include "Platform/Foundation/Localizer.h"
#include "Velmora/MainWindow/BotStore.h"
#include "Velmora/MainWindow/QuickChatReceiver.h"
#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "Velmora/QuickCommand/CMDKViewModel.h"
#include "Velmora/QuickCommand/TypingInPlace.h"
#include "Velmora/Storage/ConversationViewModel.h"
#include "Velmora/Storage/SettingsKeys.h"
#include "tests/Velmora/Chat/ChatFixture.h"
#include "tests/support/AwaitTask.h"

#include <QSignalSpy>

// Readable failures.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

using namespace velmora;
using chat::ChatSessionViewModel;
using foundation::L;
using modelaccess::ChatRequestError;
using modelaccess::CustomModelInstance;
using storage::GPTConversation;
using storage::GPTSession;
using test::FakeChatCompletionsServer;
using test::FakeHttpServer;

namespace {

// The user's own OpenAI-compatible server, apart from the account gateway: it streams its answer
// to a chat request and answers a plain request (a session's title) as a whole.
class InstanceServer {
public:
    InstanceServer()
    {
        m_http.route("POST", "/v1/chat/completions",
            [this](const FakeHttpServer::Request& request,
                std::shared_ptr<FakeHttpServer::Responder> responder) {
                const QJsonObject body = QJsonDocument::fromJson(request.body).object();
                if (body.value(QStringLiteral("stream")).toBool()) {
                    responder->head(200, { { "Content-Type", "text/event-stream" } });
                    responder->write(FakeChatCompletionsServer::chunk(QStringLiteral("From your server")));
                    responder->write("data: [DONE]\n\n");
                    responder->end();
                    return;
                }
                FakeHttpServer::reply(responder, 200, FakeChatCompletionsServer::completion(titleAnswer),
                    { { "Content-Type", "application/json" } });
            });
    }

    QString baseURL() const { return m_http.url(QStringLiteral("/v1")).toString(); }
    QList<FakeHttpServer::Request> requests() const { return m_http.requests(); }
    // The requests with "stream" set as given.
    QList<QJsonObject> bodies(bool streamed) const
    {
        QList<QJsonObject> found;
        for (const auto& request : m_http.requests()) {
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            if (body.value(QStringLiteral("stream")).toBool() == streamed)
                found << body;
        }
        return found;
    }

    QString titleAnswer = QStringLiteral("Greetings at home");

private:
    FakeHttpServer m_http;
};

class DefaultModelInstanceTest : public test::ChatFixture {
protected:
    static constexpr const char* kServerId = "5E1F0000-0000-4000-8000-00000000AB01";
    static constexpr const char* kServerKey = "sk-own-server-abcdef123456";

    void SetUp() override
    {
        ChatFixture::SetUp();
        own = { QString::fromLatin1(kServerId), QStringLiteral("Local test server"),
            QStringLiteral("fake-model-1"), instance.baseURL(), QStringLiteral("openai"), std::nullopt };
        auto& providers = modelaccess::ProviderStore::shared();
        providers.upsert(own);
        ASSERT_FALSE(
            ::velmora::test::awaitTask(providers.storeToken(QString::fromLatin1(kServerKey), own.id)));
    }

    // What "Make Default" on an instance writes, in the same order.
    static void makeDefault(const CustomModelInstance& chosen)
    {
        namespace Defaults = storage::Defaults;
        Defaults::selectedModelId().set(chosen.modelId);
        Defaults::selectedProvider().set(chosen.provider);
        Defaults::proxyAddress().set(chosen.baseURL);
        Defaults::selectedProviderInstanceId().set(chosen.id);
        Defaults::defaultSource().set(QStringLiteral("provider"));
    }

    std::unique_ptr<ChatSessionViewModel> open(const GPTConversation& bot)
    {
        return std::make_unique<ChatSessionViewModel>(bot);
    }

    bool sendAndWait(ChatSessionViewModel& vm, const QString& text)
    {
        vm.setInput(text);
        vm.send();
        return waitUntil([&] { return !vm.isSending(); });
    }

    GPTSession session(const ChatSessionViewModel& vm)
    {
        return vm.selectedSessionID() ? GPTSession(view().existingObject(*vm.selectedSessionID()))
                                      : GPTSession();
    }

    InstanceServer instance;
    CustomModelInstance own;
};

} // namespace

// "Make Default" on an instance while a chat of a default bot is open: the chat follows at once,
// names the instance, and its next send reaches the instance with the instance's key; the session's
// title comes from the instance too, and the account server hears nothing of it.
TEST_F(DefaultModelInstanceTest, AnOpenChatOfADefaultBotFollowsMakeDefaultToTheInstance)
{
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    auto vm = open(bot);
    ASSERT_TRUE(vm->lastConfig());
    EXPECT_TRUE(vm->lastConfig()->isAccount);
    EXPECT_EQ(vm->modelLabel(), L(QStringLiteral("velmora_default_model_name"))) << "the built-in model";

    makeDefault(own);
    ASSERT_TRUE(waitUntil([&] { return vm->modelLabel() == QStringLiteral("Local test server"); }))
        << vm->modelLabel().toStdString();
    EXPECT_FALSE(vm->lastConfig()->isAccount);
    EXPECT_EQ(vm->lastConfig()->baseURL, instance.baseURL());
    EXPECT_FALSE(vm->configHint());

    QSignalSpy titled(vm.get(), &ChatSessionViewModel::sessionTitled);
    ASSERT_TRUE(sendAndWait(*vm, QStringLiteral("Hello")));
    EXPECT_TRUE(vm->error().isEmpty()) << vm->error().toStdString();
    ASSERT_TRUE(waitUntil([&] { return titled.count() == 1; }));

    EXPECT_TRUE(chat.requests().isEmpty()) << "the account gateway must hear nothing";
    EXPECT_TRUE(service.titleRequests().isEmpty()) << "nor the account's title endpoint";
    const auto streamed = instance.bodies(true);
    ASSERT_EQ(streamed.size(), 1);
    EXPECT_EQ(streamed[0].value(QStringLiteral("model")).toString(), QStringLiteral("fake-model-1"));
    for (const auto& request : instance.requests())
        EXPECT_EQ(request.header("authorization"), QByteArray("Bearer ") + kServerKey);
    ASSERT_EQ(answersOf(bot).size(), 1u);
    EXPECT_EQ(answersOf(bot)[0].response_(), QStringLiteral("From your server"));
    EXPECT_EQ(session(*vm).title_(), QStringLiteral("Greetings at home"));
    EXPECT_EQ(titled.last().at(1).toString(), QStringLiteral("Greetings at home"));
}

// How a bot is configured for each kind of default, and what the chat says about it. The agent
// store's client (quick command, typing in place) goes to the same place.
TEST_F(DefaultModelInstanceTest, EachDefaultConfiguresTheBotsThatFollowIt)
{
    auto& providers = modelaccess::ProviderStore::shared();
    const CustomModelInstance keyless { QStringLiteral("KEYLESS"), QString(), QStringLiteral("bare-model"),
        instance.baseURL(), QStringLiteral("openai"), std::nullopt };
    providers.upsert(keyless);
    // The keychain's "no such item" for the keyless instance arrives from its worker.
    ASSERT_TRUE(waitUntil([&] {
        return providers.cachedToken(keyless.id).status != modelaccess::TokenLookup::Status::Pending;
    }));
    const QString tokenHint = foundation::L(QStringLiteral("instance_token_not_configured"))
        + foundation::L(QStringLiteral("。"));
    const QString goneHint = L(QStringLiteral("default_instance_missing"));
    const QString noDefault = L(QStringLiteral("no_default_model"));
    const auto refused = ChatRequestError::Kind::NoDefaultModel;

    struct Case {
        const char* what;
        QString source; // "defaultSource"
        QString instanceId; // "selectedProviderInstanceId"
        QString botSource; // the bot's model source ("" for none)
        bool gateway;
        QString baseURL;
        QString model;
        QString key;
        QString label;
        std::optional<QString> hint;
        std::optional<ChatRequestError::Kind> refusal = std::nullopt;
    };
    const Case cases[] = {
        { "the default instance", "provider", kServerId, "default", false, instance.baseURL(), "fake-model-1",
            kServerKey, "Local test server", std::nullopt },
        { "a bot without a source follows it too", "provider", kServerId, "", false, instance.baseURL(),
            "fake-model-1", kServerKey, "Local test server", std::nullopt },
        { "a default instance without a key: the instance's own hint", "provider", "KEYLESS", "default",
            false, instance.baseURL(), "bare-model", "", "bare-model", tokenHint },
        { "the default instance is gone: no default, nothing is sent, and the hint says so", "provider",
            "GONE", "default", false, "", "", "", noDefault, goneHint, refused },
        { "no default instance named at all is no default either", "provider", "", "", false, "", "", "",
            noDefault, goneHint, refused },
        { "an account default stays as it is", "account", "", "default", true, "", "fake-model-1", "",
            "fake-model-1", std::nullopt },
        { "a bot of the account keeps its own model", "provider", kServerId, "account", true, "",
            "fake-model-1", "", "fake-model-1", std::nullopt },
        { "a bot of the account keeps its own model without a default", "provider", "GONE", "account", true,
            "", "fake-model-1", "", "fake-model-1", std::nullopt },
    };
    // One chat takes each bot in turn, as a mirrored answer hands it another bot.
    auto vm = open(makeBot(QStringLiteral("First")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        makeDefault(own);
        storage::Defaults::defaultSource().set(c.source);
        storage::Defaults::selectedProviderInstanceId().set(c.instanceId);
        const GPTConversation bot = makeBot(QStringLiteral("B"), c.botSource);
        if (c.botSource.isEmpty())
            bot.setModelSource_(std::nullopt);

        const auto resolved = ChatSessionViewModel::resolveSendConfiguration(bot);
        EXPECT_EQ(resolved.config.isAccount, c.gateway);
        EXPECT_EQ(resolved.api->useAccountGateway, c.gateway);
        EXPECT_EQ(resolved.config.baseURL, c.baseURL);
        EXPECT_EQ(resolved.config.model, c.model);
        EXPECT_EQ(resolved.api->apiKey, c.key);
        EXPECT_EQ(resolved.hint, c.hint);
        EXPECT_EQ(
            resolved.api->refusal ? std::optional(resolved.api->refusal->kind()) : std::nullopt, c.refusal);
        vm->adoptBot(bot);
        EXPECT_EQ(vm->modelLabel(), c.label);

        const auto client = storage::makeChatAPI(bot);
        EXPECT_EQ(client->useAccountGateway, c.gateway);
        EXPECT_EQ(client->baseURL, c.baseURL);
        EXPECT_EQ(client->apiKey, c.key);
        EXPECT_EQ(client->refusal ? std::optional(client->refusal->kind()) : std::nullopt, c.refusal);
    }
}

// "Make Default" on an instance, then that instance deleted while a chat of a bot that follows the
// default is open: no default model is chosen now, and it never turns into the account's model. The
// chat, typing in place and the quick command each send nothing anywhere (the account gateway and the
// title service, standing in for the maker's servers, hear nothing, nor does the instance's server)
// and each says why where its user looks: the chat's configuration banner, the failed exchange of the
// chat that mirrors typing in place, the quick command panel's error line.
TEST_F(DefaultModelInstanceTest, ADeletedDefaultInstanceLeavesNoDefaultAndNothingIsSentOnAnyPath)
{
    makeDefault(own);
    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    mainwindow::BotStore bots;
    auto vm = open(bot);
    mainwindow::QuickChatReceiver receiver(bots, *vm, [] { return true; });
    ASSERT_EQ(vm->modelLabel(), QStringLiteral("Local test server"));

    // As the settings page deletes an instance: its token first, then the instance.
    auto& providers = modelaccess::ProviderStore::shared();
    ASSERT_FALSE(test::awaitTask(providers.removeToken(own.id)));
    providers.remove(own.id);
    ASSERT_TRUE(waitUntil([&] { return vm->configHint() == L(QStringLiteral("default_instance_missing")); }));
    EXPECT_EQ(vm->modelLabel(), L(QStringLiteral("no_default_model")));
    const QString refusal = L(QStringLiteral("error_no_default_model"));

    // The chat: its banner says why; the send adds nothing that repeats it and keeps the text.
    EXPECT_TRUE(vm->sendRefused());
    vm->setInput(QStringLiteral("Hello"));
    vm->send();
    EXPECT_FALSE(vm->isSending());
    EXPECT_EQ(vm->input(), QStringLiteral("Hello"));
    EXPECT_FALSE(vm->errorText());
    EXPECT_EQ(vm->messages()->count(), 0);

    // Typing in place: nothing is typed, and the chat mirroring the run keeps it as a failed exchange.
    fakeDesktop->target().setText(QStringLiteral("Please fix: teh cat"), 12, 7);
    quickcommand::TypingInPlace typing(fakeDesktop);
    typing.startTyping(
        { bot.uuid().toString(QUuid::WithoutBraces).toUpper(), [bot] { return storage::makeChatAPI(bot); } });
    ASSERT_TRUE(waitUntil([&] { return answersOf(bot).size() == 1 && !typing.typing(); }));
    const storage::GPTAnswer mirrored = answersOf(bot).back();
    EXPECT_EQ(mirrored.prompt_(), QStringLiteral("teh cat"));
    EXPECT_EQ(mirrored.response_().value_or(QString()), QString());
    EXPECT_EQ(mirrored.failure_(), refusal);
    const auto shown = vm->messages()->messages();
    ASSERT_EQ(shown.size(), 2u) << "the captured text and why nothing answered it";
    EXPECT_EQ(shown[0].text, QStringLiteral("teh cat"));
    EXPECT_EQ(shown[1].text, refusal);
    EXPECT_TRUE(vm->messages()->isStored(shown[1].id));
    EXPECT_EQ(session(*vm), mirrored.session());
    EXPECT_EQ(fakeDesktop->target().text(), QStringLiteral("Please fix: teh cat"));

    // The quick command panel.
    quickcommand::CMDKViewModel panel;
    panel.setContext(QStringLiteral("teh cat"));
    panel.setCommand(QStringLiteral("fix the spelling"));
    panel.handleCommand();
    ASSERT_TRUE(waitUntil([&] { return !panel.errorText().isEmpty(); }));
    EXPECT_EQ(panel.errorText(), refusal);
    EXPECT_FALSE(panel.generating());

    ASSERT_TRUE(waitUntil([] { return ChatSessionViewModel::workInFlight() == 0; }));
    EXPECT_TRUE(chat.requests().isEmpty()) << "the account gateway heard " << chat.requests().size();
    EXPECT_TRUE(service.titleRequests().isEmpty());
    EXPECT_TRUE(instance.requests().isEmpty());
}

// Settings written before this version keep "provider" and the id of an instance deleted long ago:
// after a restart they read as no default chosen, the same as a deletion made now.
TEST_F(DefaultModelInstanceTest, StoredSettingsNamingADeletedDefaultInstanceAreNoDefaultAfterARestart)
{
    auto& defaults = foundation::UserDefaults::standard();
    defaults.flush();
    QFile file(defaults.filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonObject stored = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    stored.insert(QStringLiteral("defaultSource"), QStringLiteral("provider"));
    stored.insert(
        QStringLiteral("selectedProviderInstanceId"), QStringLiteral("0DD10000-0000-4000-8000-00000000DEAD"));
    stored.insert(QStringLiteral("selectedModelId"), QStringLiteral("deleted-instance-model"));
    stored.insert(QStringLiteral("selectedProvider"), QStringLiteral("openai"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(stored).toJson());
    file.close();
    foundation::UserDefaults::resetStandardForTesting();
    modelaccess::ProviderStore::resetSharedForTesting();
    ASSERT_EQ(storage::Defaults::defaultSource().get(), QStringLiteral("provider"));
    ASSERT_EQ(modelaccess::ProviderStore::shared().providers().size(), 2) << "the fixture's two instances";

    const GPTConversation bot = makeBot(QStringLiteral("Helper"));
    auto vm = open(bot);
    EXPECT_EQ(vm->configHint(), L(QStringLiteral("default_instance_missing")));
    EXPECT_EQ(vm->modelLabel(), L(QStringLiteral("no_default_model")));
    vm->setInput(QStringLiteral("Hello"));
    vm->send();
    EXPECT_EQ(vm->input(), QStringLiteral("Hello"));
    EXPECT_FALSE(vm->errorText());
    const auto client = storage::makeChatAPI(bot);
    ASSERT_TRUE(client->refusal);
    EXPECT_EQ(client->refusal->kind(), ChatRequestError::Kind::NoDefaultModel);

    ASSERT_TRUE(waitUntil([] { return ChatSessionViewModel::workInFlight() == 0; }));
    EXPECT_TRUE(chat.requests().isEmpty());
    EXPECT_TRUE(service.titleRequests().isEmpty());
    EXPECT_TRUE(instance.requests().isEmpty());
}

// A bot of its own instance names its sessions through that instance: the same two texts within the
// same limits, and the answer cut to a title. An account bot keeps the account's title endpoint.
TEST_F(DefaultModelInstanceTest, TitlesOfInstanceBotsComeFromTheInstanceWithinTheLimits)
{
    const GPTConversation bot
        = makeBot(QStringLiteral("Own"), QStringLiteral("instance"), QString::fromLatin1(kServerId));
    bot.setPrompt_(QString(2500, QLatin1Char('p')));
    bot.save();
    instance.titleAnswer
        = QStringLiteral("\n  \"An answer far longer than any title may be\"\nand a second line");
    auto vm = open(bot);
    QSignalSpy titled(vm.get(), &ChatSessionViewModel::sessionTitled);
    const QString message = QString(1000, QLatin1Char('m'));
    ASSERT_TRUE(sendAndWait(*vm, message));
    ASSERT_TRUE(waitUntil([&] { return titled.count() == 1; }));
    EXPECT_TRUE(service.titleRequests().isEmpty());
    EXPECT_TRUE(chat.requests().isEmpty());

    const auto plain = instance.bodies(false);
    ASSERT_EQ(plain.size(), 1);
    const QJsonArray messages = plain[0].value(QStringLiteral("messages")).toArray();
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0].toObject().value(QStringLiteral("role")).toString(), QStringLiteral("system"));
    const QString asked = messages[1].toObject().value(QStringLiteral("content")).toString();
    EXPECT_TRUE(asked.contains(QString(2000, QLatin1Char('p')) + QLatin1Char('\n')));
    EXPECT_FALSE(asked.contains(QString(2001, QLatin1Char('p'))));
    EXPECT_TRUE(asked.endsWith(QLatin1Char('\n') + QString(800, QLatin1Char('m'))));
    EXPECT_FALSE(asked.contains(QString(801, QLatin1Char('m'))));
    EXPECT_EQ(session(*vm).title_(), QStringLiteral("An answer far longer than any"));

    // The account bot beside it: its title from the account's endpoint, none from the instance.
    const GPTConversation account = makeBot(QStringLiteral("Account"));
    auto accountChat = open(account);
    QSignalSpy accountTitled(accountChat.get(), &ChatSessionViewModel::sessionTitled);
    ASSERT_TRUE(sendAndWait(*accountChat, QStringLiteral("Hello")));
    ASSERT_TRUE(waitUntil([&] { return accountTitled.count() == 1; }));
    EXPECT_EQ(service.titleRequests().size(), 1);
    EXPECT_EQ(instance.bodies(false).size(), 1);
}
