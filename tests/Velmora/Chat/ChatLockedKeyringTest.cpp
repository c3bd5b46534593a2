#include "Velmora/Chat/ChatSessionViewModel.h"

#include "BetterAuth/BetterAuthClient.h"
#include "Platform/Desktop/FakeScheduler.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Security/SecretServiceKeychain.h"
#include "Velmora/Pickers/GateBadge.h"
#include "Velmora/Pickers/ModelPickerViewModel.h"
#include "Velmora/Pickers/ModelPicks.h"
#include "Velmora/Settings/ProviderEditorView.h"
#include "Velmora/Settings/ProvidersSettingsView.h"
#include "tests/Velmora/Chat/ChatFixture.h"
#include "tests/fakes/KeyringSession.h"
#include "tests/fakes/SessionBus.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

using namespace velmora;
using chat::ChatSessionViewModel;
using foundation::L;
using storage::GPTConversation;

namespace {

// The user's real keyring daemon (gnome-keyring) on a session bus of the test's own, its login keyring
// locked, holding the key of the chat's custom instance. No prompter runs on that bus, so every unlock
// prompt the keyring is asked to show ends as the user's cancel; the bus shows each one asked for.
class ChatLockedKeyringTest : public test::ChatFixture {
protected:
    void SetUp() override
    {
        // The program's session bus is the test's from the first call on.
        if (bus.isRunning()) {
            qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
            daemon = std::make_unique<test::KeyringDaemon>(bus);
        }
        ChatFixture::SetUp();
        if (!bus.isRunning() || !daemon->isRunning()) {
            const QString why = bus.isRunning() ? daemon->failureReason() : bus.failureReason();
            if (test::KeyringSession::mustRun())
                FAIL() << why.toStdString();
            GTEST_SKIP() << why.toStdString();
        }
        const auto stored = daemon->secretTool(
            { QStringLiteral("store"), QStringLiteral("--label=key"), QStringLiteral("service"),
                QString::fromLatin1(modelaccess::ProviderStore::kTokenService), QStringLiteral("account"),
                QString::fromLatin1(kInstanceId) },
            kInstanceKey);
        ASSERT_EQ(stored.exitCode, 0) << stored.errors.toStdString();
        ASSERT_TRUE(daemon->lock());
        prompts = std::make_unique<test::KeyringSession::PromptWatch>(bus.address());
        ASSERT_TRUE(prompts->isWatching());
        // The program as it starts: nothing of the key read yet, its keyring the Secret Service's.
        security::Keychain::setSharedForTesting(std::make_shared<security::SecretServiceKeychain>());
        modelaccess::ProviderStore::resetSharedForTesting();
        instanceBot
            = makeBot(QStringLiteral("Local"), QStringLiteral("instance"), QString::fromLatin1(kInstanceId));
        otherBot = makeBot(QStringLiteral("Writer"));
    }

    void TearDown() override
    {
        foundation::Localizer::shared().setPreferredLanguagesForTesting({});
        prompts.reset();
        ChatFixture::TearDown();
    }

    static modelaccess::CustomModelInstance instance()
    {
        return modelaccess::ProviderStore::shared().providers().value(0);
    }

    // The chat's banner says the instance is locked away in the keyring, in the language of the moment.
    static bool saysLocked(const QString& text) { return text.contains(L(QStringLiteral("keyring_locked"))); }

    test::SessionBus bus { test::SessionBus::Services::None };
    std::unique_ptr<test::KeyringDaemon> daemon;
    std::unique_ptr<test::KeyringSession::PromptWatch> prompts;
    GPTConversation instanceBot;
    GPTConversation otherBot;
};

// What only shows the instance never asks the user to unlock the keyring: the chat opening on its bot
// (as at a start that opens on it) and coming back to it from another bot, the model picker painting
// its row, the providers page laying out its rows, the instance's sheet, and the keyring's news (a new
// owner, a change of its collections). Each says the instance is locked, never that it has no key, in
// either language. Once the user unlocks the keyring elsewhere, all of them have the key, still without
// a prompt.
TEST_F(ChatLockedKeyringTest, LookingAtALockedInstanceNeverAsksAndSaysItIsLocked)
{
    desktop::FakeScheduler scheduler;
    betterauth::BetterAuthClient client(QUrl(QStringLiteral("http://127.0.0.1:9")));
    for (const char* language : { "en", "zh-Hans" }) {
        SCOPED_TRACE(language);
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QString::fromLatin1(language) });
        const QString notConfigured = L(QStringLiteral("instance_token_not_configured"));

        ChatSessionViewModel vm(instanceBot);
        ASSERT_TRUE(waitUntil([&] { return saysLocked(vm.configHintText()); }))
            << vm.configHintText().toStdString();
        EXPECT_FALSE(vm.configHintText().contains(notConfigured)) << vm.configHintText().toStdString();
        for (int click = 0; click < 3; ++click) {
            vm.applyBot(otherBot);
            vm.applyBot(instanceBot);
        }
        ASSERT_TRUE(waitUntil([&] { return saysLocked(vm.configHintText()); }))
            << vm.configHintText().toStdString();

        pickers::ModelPickerViewModel picker(pickers::ModelPickerViewModel::Form::Quick,
            pickers::PickerConfig::defaultModel(), catalogue.get(), &modelaccess::ProviderStore::shared(),
            &scheduler);
        // The picker's row says the instance is locked, as the chat does: the composer's picker, where it
        // is the bot's model (checked), and the default model's picker in Settings alike.
        const auto pickerBadge = [&](const pickers::PickerConfig& config) {
            pickers::ModelPickerViewModel picker(pickers::ModelPickerViewModel::Form::Quick, config,
                catalogue.get(), &modelaccess::ProviderStore::shared(), &scheduler);
            for (int row = 0; row < picker.rowCount(); ++row) {
                const QModelIndex index = picker.index(row);
                if (picker.data(index, pickers::ModelPickerViewModel::ItemIdRole).toString()
                    == QLatin1String(kInstanceId))
                    return picker.data(index, pickers::ModelPickerViewModel::BadgeRole).toString();
            }
            return QStringLiteral("(no row)");
        };
        const QString lockedBadge = L(QStringLiteral("keyring_locked_badge"));
        EXPECT_EQ(
            pickerBadge(pickers::PickerConfig::defaultModel()).toStdString(), lockedBadge.toStdString());
        pickers::PickerConfig chosen = pickers::PickerConfig::defaultModel();
        chosen.isInstanceSelected = [](const modelaccess::CustomModelInstance& instance) {
            return instance.id == QLatin1String(kInstanceId);
        };
        EXPECT_EQ(pickerBadge(chosen).toStdString(), lockedBadge.toStdString()) << "the bot's own model";

        settings::ProvidersSettingsView page(modelaccess::ProviderStore::shared(), *catalogue, client);
        page.show();
        // Models & Sources lists it as locked.
        const auto pageBadge = [&] {
            return page.findChild<pickers::GateBadge*>(
                QStringLiteral("locked:") + QLatin1String(kInstanceId));
        };
        ASSERT_TRUE(waitUntil([&] { return pageBadge() != nullptr; }))
            << "the page does not say it is locked";
        EXPECT_EQ(pageBadge()->text().toStdString(), lockedBadge.toStdString());
        QPushButton* makeDefault = page.makeDefaultButton(QString::fromLatin1(kInstanceId));
        ASSERT_TRUE(makeDefault);
        EXPECT_FALSE(makeDefault->isEnabled());
        EXPECT_TRUE(saysLocked(makeDefault->toolTip())) << makeDefault->toolTip().toStdString();

        page.edit(instance());
        const QPointer<settings::ProviderEditorView> sheet = page.editor();
        ASSERT_TRUE(sheet);
        ASSERT_TRUE(waitUntil([&] {
            return sheet->model().tokenState() == settings::ProviderEditorModel::TokenState::Failed;
        }));
        EXPECT_TRUE(saysLocked(sheet->tokenNotice()->text())) << sheet->tokenNotice()->text().toStdString();

        // The keyring's news: a daemon that took the service's name, a change of a collection.
        Q_EMIT security::SecretServiceOwner::shared().changed();
        Q_EMIT security::SecretServiceOwner::shared().collectionChanged();
        ASSERT_TRUE(waitUntil([&] { return saysLocked(vm.configHintText()); }))
            << vm.configHintText().toStdString();
        EXPECT_EQ(prompts->promptsUntilNow(), 0)
            << "looking at the instance asked the user to unlock the keyring";

        // The user unlocks the keyring in their desktop's own tool.
        ASSERT_TRUE(daemon->unlock());
        EXPECT_TRUE(waitUntil([&] { return !vm.configHint(); })) << vm.configHintText().toStdString();
        EXPECT_TRUE(waitUntil([&] { return sheet->tokenField()->text() == QLatin1String(kInstanceKey); }));
        EXPECT_TRUE(waitUntil([&] {
            QPushButton* button = page.makeDefaultButton(QString::fromLatin1(kInstanceId));
            return button && button->isEnabled();
        }));
        EXPECT_EQ(pageBadge(), nullptr) << "still said to be locked once unlocked";
        EXPECT_TRUE(pickerBadge(pickers::PickerConfig::defaultModel()).isEmpty());
        EXPECT_EQ(prompts->promptsUntilNow(), 0);
        sheet->close();

        // Locked again for the next language, with nothing of the key remembered.
        ASSERT_TRUE(daemon->lock());
        modelaccess::ProviderStore::resetSharedForTesting();
    }
}

// A send is the user's act: it asks to unlock the keyring, once. Cancelled, that is the answer for this
// send: nothing reaches the server, the question is kept, why is said once (by the error, which the
// notice at the top does not repeat), and nothing asks again until the next send, which asks once more. Once
// the keyring is unlocked elsewhere a send goes out with the key.
TEST_F(ChatLockedKeyringTest, ASendAsksOnceAndACancelledPromptAnswersThatSendOnly)
{
    for (const char* language : { "en", "zh-Hans" }) {
        SCOPED_TRACE(language);
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QString::fromLatin1(language) });
        const int before = prompts->promptsUntilNow();
        ChatSessionViewModel vm(instanceBot);
        ASSERT_TRUE(waitUntil([&] { return saysLocked(vm.configHintText()); }))
            << vm.configHintText().toStdString();
        const auto sent = answersOf(instanceBot).size();
        const auto requested = chat.requests().size();

        for (int send = 1; send <= 2; ++send) {
            SCOPED_TRACE(send);
            vm.setInput(QStringLiteral("Hello %1").arg(send));
            vm.send();
            ASSERT_TRUE(waitUntil([&] { return !vm.isSending(); }));
            EXPECT_EQ(prompts->promptsUntilNow(), before + send) << "one prompt for each send";
            EXPECT_EQ(chat.requests().size(), requested) << "a request went out without its key";
            EXPECT_TRUE(saysLocked(vm.error())) << vm.error().toStdString();
            const auto answers = answersOf(instanceBot);
            ASSERT_EQ(answers.size(), sent + send) << "the question was not kept";
            EXPECT_EQ(answers.back().prompt_(), QStringLiteral("Hello %1").arg(send));
            EXPECT_TRUE(saysLocked(answers.back().failure_().value_or(QString())));
            // Said once: the notice at the top does not say it again while the error says it, and says
            // the keyring's state again once the error is dismissed.
            EXPECT_FALSE(saysLocked(vm.configHintText())) << vm.configHintText().toStdString();
            const QStringList repeated = repeatedSentences(vm.configHintText(), vm.error());
            EXPECT_TRUE(repeated.isEmpty())
                << "said twice: " << repeated.join(QStringLiteral(" | ")).toStdString();
            vm.clearError();
            EXPECT_TRUE(saysLocked(vm.configHintText())) << vm.configHintText().toStdString();

            // Between sends, what only shows asks nothing.
            Q_EMIT security::SecretServiceOwner::shared().collectionChanged();
            vm.applyBot(otherBot);
            vm.applyBot(instanceBot);
            ASSERT_TRUE(waitUntil([&] { return saysLocked(vm.configHintText()); }));
            EXPECT_EQ(prompts->promptsUntilNow(), before + send);
        }

        ASSERT_TRUE(daemon->unlock());
        ASSERT_TRUE(waitUntil([&] { return !vm.configHint(); })) << vm.configHintText().toStdString();
        vm.setInput(QStringLiteral("Hello again"));
        vm.send();
        ASSERT_TRUE(waitUntil([&] { return !vm.isSending(); }));
        EXPECT_TRUE(vm.error().isEmpty()) << vm.error().toStdString();
        ASSERT_GT(chat.requests().size(), requested);
        EXPECT_EQ(
            chat.requests().at(requested).header("authorization"), QByteArray("Bearer ") + kInstanceKey);
        EXPECT_EQ(prompts->promptsUntilNow(), before + 2);

        ASSERT_TRUE(daemon->lock());
        modelaccess::ProviderStore::resetSharedForTesting();
    }
}

} // namespace
