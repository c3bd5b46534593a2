#include "Velmora/Chat/ChatSessionViewModel.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Security/SecretServiceKeychain.h"

#include "tests/Velmora/Chat/ChatFixture.h"
#include "tests/fakes/PromptingKeychain.h"

#include <QSignalSpy>
#include <QTimer>

using namespace velmora;
using chat::ChatSessionViewModel;
using storage::GPTConversation;

namespace {

class ChatKeyringTest : public test::ChatFixture {
protected:
    // A store that has not read the instance's token yet, over `keychain`, as after a start.
    static void freshProviderStore(std::shared_ptr<security::Keychain> keychain)
    {
        security::Keychain::setSharedForTesting(std::move(keychain));
        modelaccess::ProviderStore::resetSharedForTesting();
    }

    std::unique_ptr<ChatSessionViewModel> open(const GPTConversation& bot)
    {
        auto vm = std::make_unique<ChatSessionViewModel>(bot);
        EXPECT_TRUE(waitUntil([&] { return !vm->isLoading(); })) << "the first reload";
        return vm;
    }
};

TEST_F(ChatKeyringTest, AKeyringThatCannotBeReadIsNamedAndNothingIsSent)
{
    // A locked keyring may be unlocked at the next send's prompt, and a silent one may answer the
    // next time: the send goes on to ask it, and says why it sent nothing and what to do about it.
    // With no keyring service, or one that answers with an error, asking again gets nothing: the
    // banner says it, once, and the text waits in the composer. Each state has its own words.
    struct Case {
        std::int32_t status;
        const char* reason;
        const char* advice; // the string key of what the user can do, when the chat says it
        bool refusedByTheBanner;
    };
    const Case cases[] = {
        { security::KeychainStatus::InteractionNotAllowed, "the keyring is locked", "keyring_advice_locked",
            false },
        { security::KeychainStatus::UserCanceled, "the keyring is locked", "keyring_advice_locked", false },
        { security::KeychainStatus::NoAnswer, "the keyring did not answer", "keyring_advice_no_answer",
            false },
        { security::KeychainStatus::NotAvailable, "no keyring service is running", nullptr, true },
        { security::KeychainStatus::Internal, "the keyring answered with an error", nullptr, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        keychain->setFailure(c.status);
        freshProviderStore(keychain);
        const GPTConversation bot
            = makeBot(QStringLiteral("Local"), QStringLiteral("instance"), QString::fromLatin1(kInstanceId));
        auto vm = open(bot);
        ASSERT_TRUE(waitUntil([&] { return vm->configHint().has_value(); }));
        EXPECT_TRUE(vm->configHint()->contains(QLatin1String(c.reason))) << vm->configHint()->toStdString();
        EXPECT_FALSE(vm->configHint()->contains(QStringLiteral("has no API key")))
            << "the key is stored; only the keyring cannot be read";

        vm->setInput(QStringLiteral("Hello"));
        vm->send();
        ASSERT_TRUE(waitUntil([&] { return !vm->isSending(); }));
        EXPECT_TRUE(chat.requests().isEmpty()) << "a request went out without its key";
        EXPECT_EQ(vm->sendRefused(), c.refusedByTheBanner);
        if (c.refusedByTheBanner) {
            EXPECT_EQ(vm->input(), QStringLiteral("Hello"));
            EXPECT_TRUE(vm->error().isEmpty()) << vm->error().toStdString();
            EXPECT_EQ(vm->messages()->count(), 0);
            EXPECT_TRUE(answersOf(bot).empty());
            continue;
        }
        EXPECT_TRUE(vm->error().contains(QLatin1String(c.reason))) << vm->error().toStdString();
        EXPECT_TRUE(vm->error().endsWith(foundation::L(QString::fromLatin1(c.advice))))
            << vm->error().toStdString();
        // Nothing went out; the question stays, with why it was not answered.
        const auto answers = answersOf(bot);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].prompt_(), QStringLiteral("Hello"));
        EXPECT_TRUE(answers[0].response_().value_or(QString()).isEmpty());
        EXPECT_TRUE(answers[0].failure_().value_or(QString()).contains(QLatin1String(c.reason)))
            << answers[0].failure_().value_or(QString()).toStdString();
    }

    // Unlocked again: the key is read, the hint goes and the send carries the key.
    keychain->setFailure(std::nullopt);
    freshProviderStore(keychain);
    const GPTConversation bot
        = makeBot(QStringLiteral("Local"), QStringLiteral("instance"), QString::fromLatin1(kInstanceId));
    auto vm = open(bot);
    ASSERT_TRUE(waitUntil([&] { return vm->lastConfig() && !vm->lastConfig()->keyMasked.isEmpty(); }));
    EXPECT_FALSE(vm->configHint());
    vm->setInput(QStringLiteral("Hello"));
    vm->send();
    ASSERT_TRUE(waitUntil([&] { return !vm->isSending(); }));
    ASSERT_FALSE(chat.requests().isEmpty());
    // The answer first, then the session's title, both with the key.
    for (const auto& request : chat.requests())
        EXPECT_EQ(request.header("authorization"), QByteArray("Bearer ") + kInstanceKey);
}

// The banner says each keyring state with what the user can do about it, in either language, and a
// send the banner refuses says under the composer that it was refused and that the question stays,
// pointing to the banner for why rather than saying it twice. Both go once the keyring gives the key
// (here: its service changed hands, as when the user restarts it).
TEST_F(ChatKeyringTest, TheBannerSaysWhatToDoAboutEachKeyringStateAndGoesWithIt)
{
    struct Case {
        std::int32_t status;
        const char* language;
        const char* banner;
        const char* refusal; // under the composer after a send; none when the send goes on to ask
    };
    // (The in-memory keychain's error says "in-memory failure" in its own words.)
    const char* const refusedEn
        = "Not sent: the notice at the top of the chat says why. Your question stays in the box.";
    const char* const refusedZh = "未发送：原因见对话顶部的提示。你的问题留在输入框中。";
    const Case cases[] = {
        { security::KeychainStatus::NotAvailable, "en",
            "This model instance's API key cannot be read, since no keyring service is running. Start a "
            "keyring service, then try again.",
            refusedEn },
        { security::KeychainStatus::NotAvailable, "zh-Hans",
            "无法读取该实例的 API Key，因为没有正在运行的密钥环服务。请启动密钥环服务后重试。", refusedZh },
        { security::KeychainStatus::Internal, "en",
            "This model instance's API key cannot be read, since the keyring answered with an error: "
            "in-memory failure. Restart or repair the keyring service, then try again.",
            refusedEn },
        { security::KeychainStatus::Internal, "zh-Hans",
            "无法读取该实例的 API Key，因为密钥环返回了错误：in-memory "
            "failure。请重新启动或修复密钥环服务后重试。",
            refusedZh },
        { security::KeychainStatus::SessionBusSilent, "en",
            "This model instance's API key cannot be read, since the session bus does not answer. Try again "
            "once your desktop session responds.",
            refusedEn },
        { security::KeychainStatus::SessionBusSilent, "zh-Hans",
            "无法读取该实例的 API Key，因为会话总线没有应答。请等桌面会话恢复应答后重试。", refusedZh },
        { security::KeychainStatus::InteractionNotAllowed, "en",
            "This model instance's API key cannot be read, since the keyring is locked. Unlock the keyring, "
            "then try again.",
            nullptr },
        { security::KeychainStatus::InteractionNotAllowed, "zh-Hans",
            "无法读取该实例的 API Key，因为密钥环已锁定。请解锁密钥环后重试。", nullptr },
        { security::KeychainStatus::NoAnswer, "en",
            "This model instance's API key cannot be read, since the keyring did not answer. Wait for the "
            "keyring service or restart it, then try again.",
            nullptr },
        { security::KeychainStatus::NoAnswer, "zh-Hans",
            "无法读取该实例的 API Key，因为密钥环没有应答。请等待密钥环服务应答或重新启动它，然后重试。",
            nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.banner));
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QString::fromLatin1(c.language) });
        keychain->setFailure(c.status);
        freshProviderStore(keychain);
        const GPTConversation bot
            = makeBot(QStringLiteral("Local"), QStringLiteral("instance"), QString::fromLatin1(kInstanceId));
        auto vm = open(bot);
        ASSERT_TRUE(waitUntil([&] { return vm->configHint().has_value(); }));
        EXPECT_EQ(vm->configHint()->toStdString(), c.banner);
        EXPECT_TRUE(vm->sendRefusal().isEmpty()) << "nothing refused yet";
        if (!c.refusal)
            continue;
        vm->setInput(QStringLiteral("Hello"));
        vm->send();
        EXPECT_EQ(vm->input(), QStringLiteral("Hello"));
        EXPECT_EQ(vm->sendRefusal().toStdString(), c.refusal);
        const QStringList repeated = repeatedSentences(*vm->configHint(), vm->sendRefusal());
        EXPECT_TRUE(repeated.isEmpty())
            << "said twice: " << repeated.join(QStringLiteral(" | ")).toStdString();

        // The keyring gives the key: nothing is said about it any more.
        keychain->setFailure(std::nullopt);
        Q_EMIT security::SecretServiceOwner::shared().changed();
        ASSERT_TRUE(waitUntil([&] { return !vm->configHint(); })) << vm->configHint()->toStdString();
        EXPECT_TRUE(vm->sendRefusal().isEmpty()) << vm->sendRefusal().toStdString();
        EXPECT_FALSE(vm->sendRefused());
    }
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

// The instance's record says its key is stored, but the keyring had no such item when the chat asked
// (a keyring still loading its file, one restored since), so the banner says the instance has no key.
// By the time the user sends the key is there: the send asks again and carries it, and the banner,
// no longer true, goes with the answer.
TEST_F(ChatKeyringTest, ASendAsksAgainForAKeyTheRecordSaysIsStoredAndTheBannerFollows)
{
    const auto query = modelaccess::ProviderStore::tokenQuery(QString::fromLatin1(kInstanceId));
    keychain->setStoredValue(query, std::nullopt);
    freshProviderStore(keychain);
    ASSERT_EQ(modelaccess::ProviderStore::shared().providers().value(0).tokenStored, true);
    const GPTConversation bot
        = makeBot(QStringLiteral("Local"), QStringLiteral("instance"), QString::fromLatin1(kInstanceId));
    auto vm = open(bot);
    const QString noKey = foundation::L(QStringLiteral("instance_token_not_configured"))
        + foundation::L(QStringLiteral("。"));
    ASSERT_TRUE(waitUntil([&] { return vm->configHint() == noKey; })) << vm->configHintText().toStdString();

    keychain->setStoredValue(query, QByteArray(kInstanceKey));
    vm->setInput(QStringLiteral("Hello"));
    vm->send();
    ASSERT_TRUE(waitUntil([&] { return !vm->isSending(); }));
    EXPECT_TRUE(vm->error().isEmpty()) << vm->error().toStdString();
    ASSERT_FALSE(chat.requests().isEmpty());
    EXPECT_EQ(chat.requests().first().header("authorization"), QByteArray("Bearer ") + kInstanceKey)
        << "the send went without the key";
    EXPECT_TRUE(waitUntil([&] { return !vm->configHint(); }))
        << "after a send with the key, the banner still says: " << vm->configHintText().toStdString();
}

TEST_F(ChatKeyringTest, TheKeyIsReadOffTheMainThreadAndASendWaitsForIt)
{
    auto gated = std::make_shared<test::PromptingKeychain>(keychain);
    gated->setOpen(false);
    freshProviderStore(gated);
    const GPTConversation bot
        = makeBot(QStringLiteral("Local"), QStringLiteral("instance"), QString::fromLatin1(kInstanceId));
    auto vm = open(bot);
    ASSERT_TRUE(pollUntil([&] { return gated->waiting(); })) << "the chat never asked for its key";
    EXPECT_FALSE(vm->configHint()) << "nothing is known yet, so nothing is said";

    // The window keeps answering while the keychain holds the read, and a send made meanwhile waits.
    vm->setInput(QStringLiteral("Hello"));
    vm->send();
    bool ticked = false;
    QTimer::singleShot(0, vm.get(), [&ticked] { ticked = true; });
    ASSERT_TRUE(waitUntil([&] { return ticked; }));
    EXPECT_TRUE(gated->waiting());
    EXPECT_TRUE(vm->isSending());
    EXPECT_TRUE(chat.requests().isEmpty()) << "the request went out before its key was read";

    gated->setOpen(true);
    ASSERT_TRUE(waitUntil([&] { return !vm->isSending(); }));
    ASSERT_FALSE(chat.requests().isEmpty());
    // The answer first, then the session's title, both with the key.
    for (const auto& request : chat.requests())
        EXPECT_EQ(request.header("authorization"), QByteArray("Bearer ") + kInstanceKey);
    EXPECT_TRUE(vm->error().isEmpty()) << vm->error().toStdString();
    EXPECT_EQ(answersOf(bot).size(), 1u);
    EXPECT_TRUE(waitUntil([&] { return vm->lastConfig() && !vm->lastConfig()->keyMasked.isEmpty(); }));
    EXPECT_FALSE(vm->configHint());
}

// A stop that comes while the send waits for its key (the keyring's unlock prompt is open) ends that
// send: its question never goes out once the key is read, and another request of the same client
// that is in flight goes on. The question stays, as after any stop.
TEST_F(ChatKeyringTest, AStopWhileTheSendWaitsForItsKeyEndsThatSendOnly)
{
    const GPTConversation bot
        = makeBot(QStringLiteral("Local"), QStringLiteral("instance"), QString::fromLatin1(kInstanceId));
    auto vm = open(bot);
    ASSERT_TRUE(waitUntil([&] { return vm->lastConfig() && !vm->lastConfig()->keyMasked.isEmpty(); }));
    const auto client = vm->api();
    // Another request of the chat's client, whose answer never ends.
    chat.setScript({ 200, { { "Content-Type", "text/event-stream" } },
        { { 0, test::FakeChatCompletionsServer::chunk(QStringLiteral("other")) } },
        test::FakeChatCompletionsServer::Ending::Stall });
    auto other = client->sendMessage(QStringLiteral("Other question"));
    ASSERT_TRUE(waitUntil([&] { return chat.requests().size() == 1 && client->lastTask; }));
    const auto otherTask = client->lastTask;
    // The keyring is behind its unlock prompt now, and the key is read again.
    auto gated = std::make_shared<test::PromptingKeychain>(keychain);
    gated->setOpen(false);
    freshProviderStore(gated);

    QSignalSpy ended(vm.get(), &ChatSessionViewModel::requestEnded);
    vm->setInput(QStringLiteral("Hello"));
    vm->send();
    ASSERT_TRUE(pollUntil([&] { return gated->waiting(); })) << "the send never asked for its key";
    vm->stop();
    EXPECT_FALSE(vm->isSending());
    gated->setOpen(true);
    ASSERT_TRUE(waitUntil([&] { return ended.count() == 1; }));

    for (const auto& request : chat.requests())
        EXPECT_FALSE(request.body.contains("Hello")) << "the stopped question went out";
    EXPECT_FALSE(otherTask->isCancelled()) << "the stop cancelled another request";
    EXPECT_EQ(client->lastTask, otherTask);
    const auto answers = answersOf(bot);
    ASSERT_EQ(answers.size(), 1u) << "the question was not kept";
    EXPECT_EQ(answers[0].prompt_(), QStringLiteral("Hello"));
    EXPECT_TRUE(answers[0].response_().value_or(QString()).isEmpty());
    EXPECT_FALSE(answers[0].failure_()) << answers[0].failure_()->toStdString();

    otherTask->cancel();
    EXPECT_THROW(test::awaitTask(std::move(other)), modelaccess::ChatAPIError);
}

// The program ends while a send waits for its key behind the keyring's unlock prompt: the question
// never reached the server, and it is kept saying so, in the user's language, not as an answer that
// the end cut short.
TEST_F(ChatKeyringTest, AQuestionWaitingForItsKeyWhenTheProgramEndsIsKeptAsNotSent)
{
    struct Case {
        const char* language;
        const char* reason;
    };
    const Case cases[] = {
        { "en", "Not sent: the program ended before the question went out" },
        { "zh-Hans", "未发送：程序在问题发出之前已结束" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QString::fromLatin1(c.language) });
        auto gated = std::make_shared<test::PromptingKeychain>(keychain);
        gated->setOpen(false);
        freshProviderStore(gated);
        const GPTConversation bot
            = makeBot(QStringLiteral("Local"), QStringLiteral("instance"), QString::fromLatin1(kInstanceId));
        auto vm = open(bot);
        const auto sentBefore = chat.requests().size();
        vm->setInput(QStringLiteral("Hello"));
        vm->send();
        ASSERT_TRUE(pollUntil([&] { return gated->waiting(); })) << "the send never asked for its key";

        ChatSessionViewModel::keepRequestsInFlight();

        EXPECT_EQ(chat.requests().size(), sentBefore);
        EXPECT_FALSE(vm->isSending());
        const auto answers = answersOf(bot);
        ASSERT_EQ(answers.size(), 1u) << "the question was not kept";
        EXPECT_EQ(answers[0].prompt_(), QStringLiteral("Hello"));
        EXPECT_TRUE(answers[0].response_().value_or(QString()).isEmpty());
        EXPECT_EQ(answers[0].failure_().value_or(QString()).toStdString(), c.reason);
        // The prompt is answered only now (this test's loop runs on, the program's would not).
        gated->setOpen(true);
        ASSERT_TRUE(waitUntil([&] { return !gated->waiting(); }));
    }
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

} // namespace
