#include "Velmora/Chat/ChatSessionViewModel.h"

#include "BetterAuth/CookieStorage.h"
#include "Platform/Security/SecretServiceKeychain.h"
#include "tests/Velmora/Chat/ChatFixture.h"
#include "tests/fakes/KeyringSession.h"
#include "tests/fakes/OnBrokenSecretService.h"

using namespace velmora;
using chat::ChatSessionViewModel;
using storage::GPTConversation;

namespace {

// A desktop whose keyring daemon holds the Secret Service's name but never answers: every call waits
// out the D-Bus time-out (the program's own, not one made short for the test).
using ChatSilentKeyringTest
    = test::OnBrokenSecretService<test::ChatFixture, test::BrokenSecretService::Answer::Never>;

// As the program starts, the account's token and cookies are asked for first, on the one keyring
// worker, and the chat's key after them: the chat still says why it sent nothing within half a
// minute of the send, not after one time-out per call (and per step of each call) in a row.
TEST_F(ChatSilentKeyringTest, TheChatSaysTheKeyringDidNotAnswerWithinHalfAMinute)
{
    security::Keychain::setSharedForTesting(std::make_shared<security::SecretServiceKeychain>());
    betterauth::TokenAuth::resetSharedForTesting();
    modelaccess::ProviderStore::resetSharedForTesting();
    betterauth::TokenAuth::loadSharedInBackground();
    betterauth::CookieStorage jar;
    const GPTConversation bot
        = makeBot(QStringLiteral("Local"), QStringLiteral("instance"), QString::fromLatin1(kInstanceId));
    ChatSessionViewModel vm(bot);

    vm.setInput(QStringLiteral("Hello"));
    vm.send();
    ASSERT_TRUE(vm.isSending());
    ASSERT_TRUE(waitUntil([&] { return !vm.isSending(); }, 30000))
        << "nothing said within half a minute of the send";
    EXPECT_TRUE(vm.error().contains(QStringLiteral("the keyring did not answer")))
        << vm.error().toStdString();
    EXPECT_TRUE(chat.requests().isEmpty());

    // The next send is refused at once, for the same reason.
    vm.setInput(QStringLiteral("Again"));
    QElapsedTimer sinceSend;
    sinceSend.start();
    vm.send();
    ASSERT_TRUE(waitUntil([&] { return !vm.isSending(); }));
    EXPECT_LT(sinceSend.elapsed(), 10000) << "no second wait for the keyring";
    EXPECT_TRUE(vm.error().contains(QStringLiteral("the keyring did not answer")))
        << vm.error().toStdString();
    EXPECT_TRUE(jar.isLoaded()) << "the account's cookies were answered too";
}

// The user does what the chat advised: restarts the keyring daemon. The new daemon (holding the key)
// takes the name, the banner goes by itself and the next send goes out with the key, without
// waiting out the pause the silent daemon began.
TEST_F(ChatSilentKeyringTest, AKeyringDaemonRestartedAfterItsSilenceIsUsedAtOnce)
{
    // Its own time-out made short: what is tried here is what follows it.
    security::Keychain::setSharedForTesting(std::make_shared<security::SecretServiceKeychain>(
        security::SecretServiceKeychain::Patience { 1000, std::chrono::minutes(10) }));
    modelaccess::ProviderStore::resetSharedForTesting();
    const GPTConversation bot
        = makeBot(QStringLiteral("Local"), QStringLiteral("instance"), QString::fromLatin1(kInstanceId));
    ChatSessionViewModel vm(bot);
    vm.setInput(QStringLiteral("Hello"));
    vm.send();
    ASSERT_TRUE(waitUntil([&] { return !vm.isSending(); }));
    ASSERT_TRUE(vm.error().contains(QStringLiteral("the keyring did not answer")))
        << vm.error().toStdString();
    ASSERT_TRUE(vm.configHint());

    service.reset();
    test::KeyringDaemon daemon(*bus);
    ASSERT_TRUE(daemon.isRunning()) << daemon.failureReason().toStdString();
    const auto stored = daemon.secretTool(
        { QStringLiteral("store"), QStringLiteral("--label=key"), QStringLiteral("service"),
            QString::fromLatin1(modelaccess::ProviderStore::kTokenService), QStringLiteral("account"),
            QString::fromLatin1(kInstanceId) },
        kInstanceKey);
    ASSERT_EQ(stored.exitCode, 0) << stored.errors.toStdString();
    ASSERT_TRUE(waitUntil([&] { return !vm.configHint(); })) << vm.configHint()->toStdString();

    const qsizetype before = chat.requests().size();
    vm.setInput(QStringLiteral("Again"));
    vm.send();
    ASSERT_TRUE(waitUntil([&] { return !vm.isSending(); }));
    EXPECT_TRUE(vm.error().isEmpty()) << vm.error().toStdString();
    ASSERT_GT(chat.requests().size(), before);
    EXPECT_EQ(chat.requests().at(before).header("authorization"), QByteArray("Bearer ") + kInstanceKey);
}

} // namespace
