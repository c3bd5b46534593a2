#include "Velmora/MainWindow/ChatBanners.h"
#include "Velmora/MainWindow/ChatDetailView.h"
#include "Velmora/MainWindow/ChatSignIn.h"

#include "BetterAuth/KeyringHold.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Notifications.h"
#include "Platform/Foundation/Worker.h"
#include "Velmora/App/MessageListHooks.h"
#include "Velmora/MainWindow/ShellHooks.h"
#include "Velmora/Settings/ProviderEditorView.h"
#include "Velmora/Settings/SettingsHooks.h"
#include "tests/Velmora/Chat/ChatFixture.h"
#include "tests/fakes/LockedKeychain.h"

#include <QDir>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>

using namespace velmora;
using foundation::L;
using foundation::LF;
using mainwindow::ChatDetailView;
using mainwindow::ChatSignIn;
using test::FakeChatCompletionsServer;

namespace {

// The chat screen of a bot whose send failed, on 127.0.0.1: the error banner with the button it
// offers, and the failure's row beside the question.
class ChatErrorNoticeTest : public test::ChatFixture {
protected:
    void SetUp() override
    {
        ChatFixture::SetUp();
        // The screen as the program shows it: its message list, and the instance's settings in the
        // settings' own editor.
        app::installMessageListHooks();
        settings::installSettingsHooks();
        ChatSignIn::setBrowserSignIn([this](QString) -> QCoro::Task<void> {
            ++browserSignIns;
            co_return;
        });
    }
    void TearDown() override
    {
        screen.reset();
        vm.reset();
        ChatSignIn::setBrowserSignIn(nullptr);
        mainwindow::ShellHooks::shared() = {};
        foundation::Localizer::shared().setPreferredLanguagesForTesting({});
        ChatFixture::TearDown();
    }

    void open(const storage::GPTConversation& bot)
    {
        screen.reset();
        vm = std::make_unique<chat::ChatSessionViewModel>(bot);
        screen = std::make_unique<ChatDetailView>(*vm, bot, nullptr, nullptr);
        screen->resize(760, 560);
        screen->show();
        ASSERT_TRUE(waitUntil([&] { return !vm->isLoading(); }));
    }

    // Sends and waits for the failure's row.
    void sendAndFail(const QString& text = QStringLiteral("Hello"))
    {
        const int before = vm->messages()->count();
        vm->setInput(text);
        vm->send();
        ASSERT_TRUE(waitUntil([&] { return !vm->isSending() && vm->messages()->count() > before; }));
        ASSERT_TRUE(failureRow().has_value()) << "no failure row beside the question";
    }

    // The text of the newest row when it is a failure's.
    std::optional<QString> failureRow() const
    {
        const auto* messages = vm->messages();
        if (messages->count() == 0 || !messages->at(messages->count() - 1).isFailure)
            return std::nullopt;
        return messages->at(messages->count() - 1).text;
    }

    mainwindow::ChatBanner* banner() const { return screen->errorBanner(); }
    QPushButton* button() const { return banner()->primaryButton(); }

    // What the screen says of the failure, for a message.
    std::string said() const
    {
        return "banner: " + (banner()->isVisible() ? banner()->text().toStdString() : std::string("(hidden)"))
            + " [" + (button()->isVisible() ? button()->text().toStdString() : std::string())
            + "]\nrow: " + failureRow().value_or(QString()).toStdString();
    }

    static void keepScreenshot(QWidget& widget, const QString& name)
    {
        if (const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR"); !dir.isEmpty())
            widget.grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
    }

    int browserSignIns = 0;
    std::unique_ptr<chat::ChatSessionViewModel> vm;
    std::unique_ptr<ChatDetailView> screen;
};

} // namespace

// Each error's button leads where it helps with what the error says: the instance's own settings when
// its key or address is what failed, the account's sign-in when the account's is, and no button where
// nothing the user can press helps. Why the question got no answer stands once on screen, in its row
// beside the question: the banner adds only the button that helps, and shows nothing without one.
TEST_F(ChatErrorNoticeTest, EachErrorOffersTheButtonThatHelpsAndSaysWhyOnce)
{
    enum class Effect { None, SignIn, InstanceSettings };
    const QString badInstance = QStringLiteral("7E57C0DE-0000-4000-8000-0000000000BA");
    struct Case {
        const char* what;
        bool account; // else the custom instance
        std::function<void()> arrange;
        Effect effect;
        // The words the error says, when the case pins them.
        const char* words = nullptr;
        // The instance with an address that forms no URL (else the fixture's).
        bool badAddress = false;
        // Kept as a screenshot under this name (English).
        const char* screenshot = nullptr;
    };
    const QByteArray refusedKey
        = R"({"error":{"message":"Incorrect API key provided.","code":"invalid_api_key"}})";
    const Case cases[] = {
        { "an instance whose key the server refuses (401)", false,
            [&] { chat.setScript(FakeChatCompletionsServer::json(401, refusedKey)); },
            Effect::InstanceSettings, "error_unauthorized", false, "chat-instance-key-refused" },
        { "an instance whose address forms no URL", false,
            [&] {
                modelaccess::ProviderStore::shared().upsert(
                    { badInstance, QStringLiteral("Bad address"), QStringLiteral("bad-model"),
                        QStringLiteral("http://[::1/v1"), QStringLiteral("openai"), std::nullopt });
                ASSERT_FALSE(test::awaitTask(
                    modelaccess::ProviderStore::shared().storeToken(QStringLiteral("sk-bad"), badInstance)));
            },
            Effect::InstanceSettings, nullptr, true },
        { "the account whose sign-in the gateway refuses (401)", true,
            [&] { chat.setScript(FakeChatCompletionsServer::json(401, refusedKey)); }, Effect::SignIn,
            "error_account_unauthorized" },
        { "the account the gateway says is not signed in", true,
            [&] {
                chat.setScript(FakeChatCompletionsServer::json(
                    429, R"({"error":{"message":"no","code":"auth.not_logged_in"}})"));
            },
            Effect::SignIn, "error_not_logged_in" },
        { "the account signed out", true,
            [] { test::offMainThread([] { betterauth::TokenAuth::shared().clear(); }); }, Effect::SignIn,
            "error_not_logged_in" },
        { "an instance the server forbids (403)", false,
            [&] { chat.setScript(FakeChatCompletionsServer::json(403, "{}")); }, Effect::None,
            "error_forbidden" },
        { "the account with too many requests (429)", true,
            [&] { chat.setScript(FakeChatCompletionsServer::json(429, "{}")); }, Effect::None,
            "error_too_many_requests" },
        { "an instance whose server fails (500)", false,
            [&] { chat.setScript(FakeChatCompletionsServer::json(500, R"({"error":"down"})")); },
            Effect::None },
    };
    for (const char* language : { "en", "zh-Hans" }) {
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QString::fromLatin1(language) });
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(language) + ": " + c.what);
            signIn(QStringLiteral("account-token-abc"));
            answerWith({ QStringLiteral("Hi") });
            c.arrange();
            ASSERT_FALSE(HasFatalFailure());
            const QString instanceId = c.badAddress ? badInstance : QString::fromLatin1(kInstanceId);
            open(c.account ? makeBot(QStringLiteral("Account bot"))
                           : makeBot(QStringLiteral("Instance bot"), QStringLiteral("instance"), instanceId));
            ASSERT_FALSE(HasFatalFailure());
            sendAndFail();
            ASSERT_FALSE(HasFatalFailure());
            const QString row = *failureRow();
            if (c.words)
                EXPECT_EQ(vm->error().left(L(QString::fromLatin1(c.words)).size()).toStdString(),
                    L(QString::fromLatin1(c.words)).toStdString());

            // Said once: the banner repeats no sentence of the row.
            const QStringList repeated
                = repeatedSentences(banner()->isVisible() ? banner()->text() : QString(), row);
            EXPECT_TRUE(repeated.isEmpty())
                << "said twice: " << repeated.join(QStringLiteral(" | ")).toStdString() << "\n"
                << said();
            if (c.effect == Effect::None) {
                EXPECT_FALSE(banner()->isVisible()) << "a banner with nothing to add\n" << said();
                EXPECT_FALSE(button()->isVisible()) << said();
                continue;
            }
            ASSERT_TRUE(banner()->isVisible()) << said();
            ASSERT_TRUE(button()->isVisible() && button()->isEnabled()) << said();
            EXPECT_EQ(button()->text().toStdString(),
                L(c.effect == Effect::SignIn ? QStringLiteral("去登录")
                                             : QStringLiteral("error_action_instance_settings"))
                    .toStdString());
            if (c.screenshot && std::string(language) == "en") {
                settle(200); // the list's rows take their measured heights
                keepScreenshot(*screen, QString::fromLatin1(c.screenshot));
            }

            const int signInsBefore = browserSignIns;
            QTest::mouseClick(button(), Qt::LeftButton);
            if (c.effect == Effect::SignIn) {
                EXPECT_TRUE(waitUntil([&] { return browserSignIns == signInsBefore + 1; }));
                EXPECT_FALSE(screen->providerEditor()) << "a sign-in opened an instance's settings";
            } else {
                ASSERT_TRUE(waitUntil([&] { return screen->providerEditor() != nullptr; }))
                    << "the instance's settings did not open";
                EXPECT_EQ(
                    screen->editingProvider().value_or(modelaccess::CustomModelInstance {}).id, instanceId);
                EXPECT_TRUE(screen->providerEditor()->isVisible());
                settle(100);
                EXPECT_EQ(browserSignIns, signInsBefore)
                    << "the instance's key asked for the account's sign-in";
                screen->providerEditor()->close();
                ASSERT_TRUE(waitUntil([&] { return screen->providerEditor() == nullptr; }));
                // The settings may be opened again.
                EXPECT_TRUE(button()->isEnabled()) << said();
            }
        }
    }
}

// A start that found the account's sign-in in the locked keyring (its unlock prompt cancelled): a send
// on the account's model says that the sign-in is there, in the locked keyring, as the account tab
// says, and offers Unlock Keyring… rather than a new browser sign-in. The button asks once, the user's
// own act; cancelled, nothing comes back by itself and the button offers it again; unlocked, the stored
// sign-in is read and the next send goes out with it.
TEST_F(ChatErrorNoticeTest, ASendWithTheSignInInTheLockedKeyringOffersItsUnlock)
{
    const QString token = QStringLiteral("account-token-abc");
    auto locked = std::make_shared<test::LockedKeychain>(keychain);
    const auto unlockAtTheEnd = qScopeGuard([&] {
        locked->unlock();
        test::awaitTask(foundation::onKeyring(nullptr, [] {}));
    });
    for (const char* language : { "en", "zh-Hans" }) {
        SCOPED_TRACE(language);
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QString::fromLatin1(language) });
        // The next start, over the locked keyring: its read of the stored sign-in asks once to unlock it,
        // and the user cancels.
        locked->lock();
        security::Keychain::setSharedForTesting(locked);
        betterauth::TokenAuth::resetSharedForTesting();
        const int promptsBefore = locked->prompts();
        auto load = betterauth::TokenAuth::sharedLoaded();
        ASSERT_TRUE(waitUntil([&] { return locked->prompting(); }));
        locked->dismiss();
        ASSERT_TRUE(waitUntil([&] { return betterauth::TokenAuth::shared().isLoaded(); }));
        ASSERT_TRUE(betterauth::TokenAuth::shared().notRead().has_value());
        EXPECT_EQ(locked->prompts(), promptsBefore + 1);

        open(makeBot(QStringLiteral("Account bot")));
        ASSERT_FALSE(HasFatalFailure());
        const auto requests = chat.requests().size();
        sendAndFail();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(chat.requests().size(), requests) << "a request went out without the sign-in";
        const QString lockedAway = L(QStringLiteral("keyring_locked"));
        EXPECT_TRUE(failureRow()->contains(lockedAway)) << said();
        EXPECT_FALSE(failureRow()->contains(L(QStringLiteral("error_not_logged_in")))) << said();
        EXPECT_EQ(vm->error().toStdString(),
            LF(QStringLiteral("error_account_sign_in_locked_format"), { lockedAway }).toStdString());
        ASSERT_TRUE(banner()->isVisible() && button()->isVisible()) << said();
        EXPECT_EQ(button()->text().toStdString(), L(QStringLiteral("account_unlock_keyring")).toStdString());
        EXPECT_TRUE(repeatedSentences(banner()->text(), *failureRow()).isEmpty()) << said();
        EXPECT_EQ(locked->prompts(), promptsBefore + 1) << "the send asked again";
        settle(200); // the list's rows take their measured heights
        keepScreenshot(*screen, QStringLiteral("chat-sign-in-locked-%1").arg(QLatin1String(language)));

        // Cancelled: the user's answer. Nothing asks again by itself; the button offers the unlock again.
        QTest::mouseClick(button(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return locked->prompting(); })) << said();
        EXPECT_FALSE(button()->isEnabled()) << "the button asks again while its prompt is open";
        locked->dismiss();
        EXPECT_TRUE(waitUntil([&] { return button()->isEnabled(); })) << said();
        settle(300);
        EXPECT_EQ(locked->prompts(), promptsBefore + 2);
        EXPECT_FALSE(locked->prompting());
        EXPECT_TRUE(banner()->isVisible()) << said();
        EXPECT_EQ(browserSignIns, 0) << "a browser sign-in was started";

        // Unlocked at its prompt: the sign-in is read, and the notice goes.
        QTest::mouseClick(button(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return locked->prompting(); })) << said();
        locked->unlock();
        EXPECT_TRUE(waitUntil([&] { return !banner()->isVisible(); })) << said();
        EXPECT_TRUE(waitUntil([&] {
            return betterauth::TokenAuth::shared().authorizationHeader() == QStringLiteral("Bearer ") + token;
        })) << "the stored sign-in was not read";
        EXPECT_EQ(locked->prompts(), promptsBefore + 3);
        vm->setInput(QStringLiteral("Hello again"));
        vm->send();
        ASSERT_TRUE(waitUntil([&] { return !vm->isSending(); }));
        EXPECT_TRUE(vm->error().isEmpty()) << vm->error().toStdString();
        ASSERT_GT(chat.requests().size(), requests);
        EXPECT_EQ(chat.requests().last().header("authorization"), QByteArray("Bearer ") + token.toUtf8());
        EXPECT_EQ(browserSignIns, 0);
    }
}

// A send to an instance whose key is in the locked keyring asks once to unlock it; cancelled, why stands
// once on screen, in the row beside the question, at every send, and the banner offers the unlock
// itself. Unlocked with its button, the banner goes and the next send goes out with the key.
TEST_F(ChatErrorNoticeTest, ACancelledUnlockOfASendIsSaidOnceAndOffersTheUnlock)
{
    auto locked = std::make_shared<test::LockedKeychain>(keychain);
    const auto unlockAtTheEnd = qScopeGuard([&] {
        locked->unlock();
        test::awaitTask(foundation::onKeyring(nullptr, [] {}));
    });
    security::Keychain::setSharedForTesting(locked);
    modelaccess::ProviderStore::resetSharedForTesting();
    open(makeBot(
        QStringLiteral("Instance bot"), QStringLiteral("instance"), QString::fromLatin1(kInstanceId)));
    ASSERT_FALSE(HasFatalFailure());
    const auto requests = chat.requests().size();
    const QString lockedAway = L(QStringLiteral("keyring_locked"));
    for (int send = 1; send <= 2; ++send) {
        SCOPED_TRACE(send);
        const int promptsBefore = locked->prompts();
        vm->setInput(QStringLiteral("Hello %1").arg(send));
        vm->send();
        ASSERT_TRUE(waitUntil([&] { return locked->prompting(); }));
        locked->dismiss();
        ASSERT_TRUE(waitUntil([&] { return !vm->isSending() && failureRow(); }));
        EXPECT_EQ(locked->prompts(), promptsBefore + 1) << "one prompt for the send";
        EXPECT_TRUE(failureRow()->contains(lockedAway)) << said();
        // Once on screen: neither banner says it again.
        ASSERT_TRUE(banner()->isVisible()) << said();
        EXPECT_FALSE(banner()->text().contains(lockedAway)) << said();
        EXPECT_TRUE(repeatedSentences(banner()->text(), *failureRow()).isEmpty()) << said();
        if (screen->configBanner()->isVisible())
            EXPECT_FALSE(screen->configBanner()->text().contains(lockedAway))
                << "the notice at the top says it too: " << screen->configBanner()->text().toStdString();
        EXPECT_EQ(button()->text().toStdString(), L(QStringLiteral("account_unlock_keyring")).toStdString());
    }
    EXPECT_EQ(chat.requests().size(), requests) << "a request went out without its key";
    settle(200);
    keepScreenshot(*screen, QStringLiteral("chat-instance-key-locked"));

    QTest::mouseClick(button(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return locked->prompting(); })) << said();
    locked->unlock();
    EXPECT_TRUE(waitUntil([&] { return !banner()->isVisible(); })) << said();
    vm->setInput(QStringLiteral("Hello again"));
    vm->send();
    ASSERT_TRUE(waitUntil([&] { return !vm->isSending(); }));
    EXPECT_TRUE(vm->error().isEmpty()) << vm->error().toStdString();
    ASSERT_GT(chat.requests().size(), requests);
    EXPECT_EQ(chat.requests().last().header("authorization"), QByteArray("Bearer ") + kInstanceKey);
}
