#include "Velmora/Chat/ChatSessionViewModel.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Security/SecretServiceKeychain.h"
#include "tests/Velmora/Chat/ChatFixture.h"

using namespace velmora;
using chat::ChatSessionViewModel;
using storage::GPTConversation;

namespace {

// This program's session bus address leads nowhere, as on a desktop without a keyring daemon.
class ChatWithoutSecretServiceTest : public test::ChatFixture {
protected:
    // What the instance's record says of its token (absent: a record of an earlier version), read by
    // a store over the Secret Service keychain, as after a start on this desktop.
    void startWithTokenRecorded(std::optional<bool> stored)
    {
        ASSERT_TRUE(qgetenv("DBUS_SESSION_BUS_ADDRESS").contains("nonexistent"));
        auto list = modelaccess::ProviderStore::shared().providers();
        ASSERT_EQ(list.size(), 1);
        list[0].tokenStored = stored;
        modelaccess::ProviderStore::shared().setProviders(list);
        security::Keychain::setSharedForTesting(std::make_shared<security::SecretServiceKeychain>());
        modelaccess::ProviderStore::resetSharedForTesting();
    }
};

// An instance whose key is in the keyring, or may be (an earlier version's record), cannot be used
// here: the banner says why, once, and the text waits in the composer; nothing goes out and nothing
// is stored.
TEST_F(ChatWithoutSecretServiceTest, AnInstanceWithAKeyIsRefusedByTheBanner)
{
    const std::optional<bool> records[] = { std::nullopt, true };
    for (const std::optional<bool> stored : records) {
        SCOPED_TRACE(stored ? "a key stored" : "an earlier version's record");
        startWithTokenRecorded(stored);
        const GPTConversation bot
            = makeBot(QStringLiteral("Local"), QStringLiteral("instance"), QString::fromLatin1(kInstanceId));
        ChatSessionViewModel vm(bot);
        ASSERT_TRUE(waitUntil([&] { return vm.sendRefused(); }));
        ASSERT_TRUE(vm.configHint());
        EXPECT_TRUE(vm.configHint()->contains(QStringLiteral("no keyring service is running")))
            << vm.configHint()->toStdString();

        expectSendRefusedByTheBanner(vm, bot);
    }
}

// A local server that needs no key: an instance saved without one is used without asking a keyring
// that is not there, and its request carries an empty key, as an instance without a token sends.
TEST_F(ChatWithoutSecretServiceTest, AnInstanceWithoutAKeyIsUsedWithoutAKeyring)
{
    startWithTokenRecorded(false);
    const GPTConversation bot
        = makeBot(QStringLiteral("Local"), QStringLiteral("instance"), QString::fromLatin1(kInstanceId));
    ChatSessionViewModel vm(bot);
    ASSERT_TRUE(vm.configHint());
    EXPECT_EQ(*vm.configHint(),
        foundation::L(QStringLiteral("instance_token_not_configured")) + foundation::L(QStringLiteral("。")));
    EXPECT_FALSE(vm.sendRefused());

    vm.setInput(QStringLiteral("Hello"));
    vm.send();
    ASSERT_TRUE(waitUntil([&] { return !vm.isSending(); }));
    EXPECT_TRUE(vm.error().isEmpty()) << vm.error().toStdString();
    ASSERT_FALSE(chat.requests().isEmpty());
    EXPECT_EQ(chat.requests().first().header("authorization").trimmed(), QByteArray("Bearer"));
    const auto answers = answersOf(bot);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].response_(), QStringLiteral("Hi there!"));
}

} // namespace
