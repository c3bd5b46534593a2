#include "Velmora/Chat/ChatSessionViewModel.h"

#include "Platform/Security/SecretServiceKeychain.h"
#include "tests/Velmora/Chat/ChatFixture.h"

using namespace velmora;
using chat::ChatSessionViewModel;
using storage::GPTConversation;

namespace {

using ChatWithoutSecretServiceTest = test::ChatFixture;

// This program's session bus address leads nowhere, as on a desktop without a keyring daemon: a chat
// with a custom instance says why it has no key and sends nothing.
TEST_F(ChatWithoutSecretServiceTest, TheChatSaysNoKeyringServiceIsRunning)
{
    ASSERT_TRUE(qgetenv("DBUS_SESSION_BUS_ADDRESS").contains("nonexistent"));
    security::Keychain::setSharedForTesting(std::make_shared<security::SecretServiceKeychain>());
    modelaccess::ProviderStore::resetSharedForTesting();
    const GPTConversation bot
        = makeBot(QStringLiteral("Local"), QStringLiteral("instance"), QString::fromLatin1(kInstanceId));
    ChatSessionViewModel vm(bot);
    ASSERT_TRUE(waitUntil([&] { return vm.configHint().has_value(); }));
    EXPECT_TRUE(vm.configHint()->contains(QStringLiteral("no keyring service is running")))
        << vm.configHint()->toStdString();

    vm.setInput(QStringLiteral("Hello"));
    vm.send();
    ASSERT_TRUE(waitUntil([&] { return !vm.isSending(); }));
    EXPECT_TRUE(chat.requests().isEmpty());
    EXPECT_TRUE(vm.error().contains(QStringLiteral("no keyring service is running")))
        << vm.error().toStdString();
    // Nothing went out; the question stays, with why it was not answered.
    const auto answers = answersOf(bot);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].prompt_(), QStringLiteral("Hello"));
    EXPECT_TRUE(answers[0].response_().value_or(QString()).isEmpty());
    EXPECT_TRUE(answers[0].failure_().value_or(QString()).contains(QStringLiteral("no keyring service is running")))
        << answers[0].failure_().value_or(QString()).toStdString();
}

} // namespace
