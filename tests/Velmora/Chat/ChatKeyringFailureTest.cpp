#include "Velmora/Chat/ChatSessionViewModel.h"

#include "Platform/Security/SecretServiceKeychain.h"
#include "tests/Velmora/Chat/ChatFixture.h"
#include "tests/fakes/OnBrokenSecretService.h"

using namespace velmora;
using chat::ChatSessionViewModel;
using storage::GPTConversation;

namespace {

// A desktop on which something owns the Secret Service's name and answers every call at once with an
// error: a keyring that is there and broken, which no send can get the key from.
using ChatKeyringFailureTest
    = test::OnBrokenSecretService<test::ChatFixture, test::BrokenSecretService::Answer::WithAnError>;

// Treated as a desktop without a keyring is: the banner says why, once, in the keyring's own words
// and not as a silence; the send leaves the text in the composer, and nothing goes out or is stored.
TEST_F(ChatKeyringFailureTest, AKeyringThatAnswersWithAnErrorIsSaidByTheBannerAlone)
{
    security::Keychain::setSharedForTesting(std::make_shared<security::SecretServiceKeychain>());
    modelaccess::ProviderStore::resetSharedForTesting();
    const GPTConversation bot
        = makeBot(QStringLiteral("Local"), QStringLiteral("instance"), QString::fromLatin1(kInstanceId));
    ChatSessionViewModel vm(bot);
    ASSERT_TRUE(waitUntil([&] { return vm.configHint().has_value(); }));
    const QString hint = *vm.configHint();
    EXPECT_TRUE(hint.contains(QStringLiteral("the keyring answered with an error: Method \""))
        && hint.contains(QStringLiteral("doesn't exist.")))
        << hint.toStdString();
    EXPECT_FALSE(hint.contains(QStringLiteral("did not answer"))) << hint.toStdString();
    EXPECT_TRUE(vm.sendRefused());

    expectSendRefusedByTheBanner(vm, bot);
}

} // namespace
