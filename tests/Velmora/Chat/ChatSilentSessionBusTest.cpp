#include "Velmora/Chat/ChatSessionViewModel.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/SessionBusWatch.h"
#include "Platform/Security/SecretServiceKeychain.h"
#include "tests/Velmora/Chat/ChatFixture.h"
#include "tests/fakes/KeyringSession.h"
#include "tests/fakes/SessionBus.h"

using namespace velmora;
using chat::ChatSessionViewModel;
using storage::GPTConversation;

namespace {

using ChatSilentSessionBusTest = test::ChatFixture;

// The chat opens while the session bus is stopped (a frozen dbus-daemon): the instance's key, which a
// working keyring daemon holds, cannot be asked for, the banner says so with what to do, and a send is
// refused and says so, leaving why to the banner. When the bus answers again the key is read at once, as
// when a keyring changes hands: the banner and the refusal go without any send, and the first send goes
// out with the key.
TEST_F(ChatSilentSessionBusTest, ABusThatAnswersAgainGivesTheKeyBeforeTheNextSend)
{
    test::SessionBus bus(test::SessionBus::Services::None);
    if (!bus.isRunning()) {
        if (test::KeyringSession::mustRun())
            FAIL() << "no session bus: " << bus.failureReason().toStdString();
        GTEST_SKIP() << "no session bus: " << bus.failureReason().toStdString();
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
    test::KeyringDaemon daemon(bus);
    if (!daemon.isRunning()) {
        if (test::KeyringSession::mustRun())
            FAIL() << daemon.failureReason().toStdString();
        GTEST_SKIP() << daemon.failureReason().toStdString();
    }
    const auto stored = daemon.secretTool(
        { QStringLiteral("store"), QStringLiteral("--label=key"), QStringLiteral("service"),
            QString::fromLatin1(modelaccess::ProviderStore::kTokenService), QStringLiteral("account"),
            QString::fromLatin1(kInstanceId) },
        kInstanceKey);
    ASSERT_EQ(stored.exitCode, 0) << stored.errors.toStdString();

    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    bus.freeze();
    ASSERT_EQ(foundation::SessionBusWatch::shared().check(std::chrono::milliseconds(100)),
        foundation::SessionBusState::Silent);
    security::Keychain::setSharedForTesting(std::make_shared<security::SecretServiceKeychain>());
    modelaccess::ProviderStore::resetSharedForTesting();
    const GPTConversation bot
        = makeBot(QStringLiteral("Local"), QStringLiteral("instance"), QString::fromLatin1(kInstanceId));
    ChatSessionViewModel vm(bot);
    ASSERT_TRUE(waitUntil([&] { return vm.sendRefused(); }));
    EXPECT_EQ(vm.configHintText(),
        QStringLiteral("This model instance's API key cannot be read, since the session bus does not "
                       "answer. Try again once your desktop session responds."));
    expectSendRefusedByTheBanner(vm, bot);
    EXPECT_FALSE(vm.sendRefusal().contains(QStringLiteral("the session bus does not answer")))
        << "said by the banner and again under the composer: " << vm.sendRefusal().toStdString();

    bus.thaw();
    ASSERT_TRUE(waitUntil([&] { return !vm.configHint(); }))
        << "the banner still says: " << vm.configHintText().toStdString();
    EXPECT_FALSE(vm.sendRefused());
    EXPECT_TRUE(vm.sendRefusal().isEmpty()) << vm.sendRefusal().toStdString();
    EXPECT_TRUE(chat.requests().isEmpty()) << "nothing went out before the user sent again";

    vm.send();
    ASSERT_TRUE(vm.isSending()) << "the first send after the bus answered was refused";
    ASSERT_TRUE(waitUntil([&] { return !vm.isSending(); }));
    EXPECT_TRUE(vm.error().isEmpty()) << vm.error().toStdString();
    ASSERT_FALSE(chat.requests().isEmpty());
    EXPECT_EQ(chat.requests().first().header("authorization"), QByteArray("Bearer ") + kInstanceKey);
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

} // namespace
