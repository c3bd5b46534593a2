#include "BetterAuth/HeldChangeMark.h"
#include "Packages/Tollwick/Tollwick.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Worker.h"
#include "Platform/Security/SecretServiceKeychain.h"
#include "Velmora/Settings/AccountSettingsModel.h"
#include "Velmora/Settings/AccountSettingsView.h"
#include "tests/BetterAuthBrowserOTT/BrowserSignInFixture.h"
#include "tests/Velmora/Settings/ScriptedReleases.h"
#include "tests/fakes/LockedKeychain.h"
#include "tests/fakes/PromptingKeychain.h"

#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>

using namespace velmora;
using namespace velmora::settings;

namespace {

class AccountSignInTest : public test::BrowserSignInFixture {
protected:
    // Generous: a sanitized build on a busy machine can stall for seconds.
    static constexpr int kWaitMs = 30000;
    std::unique_ptr<tollwick::Tollwick> updater = std::make_unique<tollwick::Tollwick>(
        QStringLiteral("Velmora"), QStringLiteral("VelmoraApp"), QStringLiteral("Velmora-linux-x86_64"),
        std::chrono::seconds(86400), nullptr, std::make_unique<test::ScriptedReleases>());

    // A start of the program over `keyring`: the account client made anew, and no try of the holds'
    // own while the test looks (only the keyring's news and the user set one off).
    void startOver(std::shared_ptr<security::Keychain> keyring)
    {
        security::Keychain::setSharedForTesting(std::move(keyring));
        betterauth::TokenAuth::resetSharedForTesting();
        client = modelaccess::makeAuthClient();
        static_cast<betterauth::HTTPClient&>(*client->httpClient())
            .cookieJar()
            ->setRetryDelays(std::chrono::hours(1), std::chrono::hours(1));
        betterauth::TokenAuth::sharedHold().setRetryDelays(std::chrono::hours(1), std::chrono::hours(1));
    }
};

} // namespace

// The browser sign-in through the tab, the fake account server and a stand-in browser: the header
// shows the user once the session reloads, and the button turns into the sign-out.
TEST_F(AccountSignInTest, SignInThroughTheBrowserShowsTheUser)
{
    AccountSettingsView view(*client, *updater);
    ASSERT_EQ(view.accountButton()->text(), foundation::L(QStringLiteral("登录")));
    QSignalSpy finished(&view.model(), &AccountSettingsModel::signInFinished);
    view.accountButton()->click();
    ASSERT_TRUE(finished.wait(kWaitMs));
    ASSERT_EQ(browser.opened.size(), 1);
    EXPECT_EQ(betterauth::TokenAuth::shared().currentUser().value_or(betterauth::User {}).email,
        server.browserUserEmail());
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.model().hasSession(); }, kWaitMs));
    EXPECT_EQ(view.caption()->text(), server.browserUserEmail());
    EXPECT_EQ(view.accountButton()->text(), foundation::L(QStringLiteral("退出登录")));
}

// A sign-in that fails says why under the account's header, in words; the next one that works
// takes the words away.
TEST_F(AccountSignInTest, AFailedSignInSaysWhyInTheTab)
{
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* words;
    };
    const Case cases[] = {
        { "the sign-in page refuses", [this] { server.setPageError(QStringLiteral("access_denied")); },
            "sign_in_failed_refused" },
        { "no browser opens",
            [] { betterauth::setExternalURLOpenerForTesting([](const QUrl&) { return false; }); },
            "sign_in_failed_browser" },
    };
    AccountSettingsView view(*client, *updater);
    view.show();
    EXPECT_FALSE(view.signInError()->isVisible());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        QSignalSpy finished(&view.model(), &AccountSettingsModel::signInFinished);
        view.accountButton()->click();
        ASSERT_TRUE(finished.wait(10000));
        EXPECT_TRUE(view.signInError()->isVisible());
        EXPECT_EQ(view.signInError()->text(), foundation::L(QString::fromLatin1(c.words)));
        EXPECT_FALSE(view.model().hasSession());
        server.setPageError(std::nullopt);
        betterauth::setExternalURLOpenerForTesting([this](const QUrl& url) { return browser.open(url); });
    }
    QSignalSpy finished(&view.model(), &AccountSettingsModel::signInFinished);
    view.accountButton()->click();
    EXPECT_FALSE(view.signInError()->isVisible()) << "a new sign-in clears the last one's words";
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_FALSE(view.signInError()->isVisible());
    EXPECT_TRUE(betterauth::TokenAuth::shared().currentUser().has_value());
}

// A sign-in made while the keyring cannot be read is held in memory only: the tab says so, and why,
// where the account is shown. Once the keyring can be read again the sign-in is saved on its own,
// with no other change to set it off, and the line goes.
TEST_F(AccountSignInTest, ASignInTheKeyringCannotKeepIsSaidUntilItIsKept)
{
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    auto failing = std::make_shared<test::PromptingKeychain>(keychain);
    failing->setReadFailure(security::KeychainStatus::Internal, QStringLiteral("No such interface \"Item\""));
    security::Keychain::setSharedForTesting(failing);
    betterauth::TokenAuth::resetSharedForTesting();
    client = modelaccess::makeAuthClient();
    static_cast<betterauth::HTTPClient&>(*client->httpClient())
        .cookieJar()
        ->setRetryDelays(std::chrono::milliseconds(50), std::chrono::milliseconds(500));
    AccountSettingsView view(*client, *updater);
    view.show();
    EXPECT_FALSE(view.signInNotKept()->isVisible());

    signUp();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.signInNotKept()->isVisible(); }, kWaitMs));
    EXPECT_EQ(view.signInNotKept()->text().toStdString(),
        "Your sign-in cannot be saved in the keyring, since the keyring answered with an error: No such "
        "interface \"Item\". It lasts until Velmora quits, and is saved as soon as the keyring lets it. "
        "Restart or repair the keyring service, then try again.");
    EXPECT_FALSE(storedCookies());

    failing->setReadFailure(std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.signInNotKept()->isVisible(); }, kWaitMs));
    ASSERT_TRUE(storedCookies());
    EXPECT_TRUE(storedCookies()->contains(test::FakeAccountServer::kSessionCookieName));
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

// A browser sign-in while the keyring is locked; the account server sets the session's cookie with the
// exchange, so the keyring is to keep the cookies and the token. The sign-in asks the user once to
// unlock it, for both; the start asked nothing, though a cookie list was stored. While the prompt is
// open, and after, the user is signed in for this run, and the tab says one state of it, as with a
// keyring that fails: who is signed in, the sign-out button, and one line that the sign-in is not saved
// yet since the keyring is locked and is saved once it is unlocked, with a button that unlocks it.
// - The user dismisses the prompt: that is the answer. The line says so, and the keyring's news sets
//   off no prompt; the tab's button asks again, and the user unlocks the keyring at that prompt.
// - The user unlocks the keyring at the sign-in's prompt.
// Either way the sign-in is saved then, and the line goes (or says that it was kept over a list this
// run never read).
TEST_F(AccountSignInTest, ASignInWhileTheKeyringIsLockedAsksOnceAndSignsInForThisRunAsOneState)
{
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    const security::KeychainQuery cookieItem { QStringLiteral("BetterAuth"),
        QStringLiteral("better-auth.persistent-cookies"), {} };
    struct Case {
        const char* what;
        // The cookie list stored before the start.
        std::optional<QByteArray> storedCookies;
        // The user dismisses the sign-in's prompt (else unlocks the keyring at it).
        bool dismissed;
        // What the tab says once the keyring is unlocked: nothing, or that the sign-in was kept over a
        // list this run never read.
        const char* saidOnceSaved;
    };
    const Case cases[] = {
        { "nothing stored, the sign-in's prompt dismissed, the tab's unlock taken", std::nullopt, true,
            nullptr },
        { "a sign-out stored, the sign-in's prompt taken", QByteArray("[]"), false,
            "account_sign_in_kept_unsure" },
    };
    const security::KeychainQuery tokenItem { QStringLiteral("BetterAuth"),
        QString::fromLatin1(betterauth::TokenAuth::kTokenKey), {} };
    server.setExchangeSetsCookie(true);
    const auto notKept = [](const char* why) {
        return foundation::LF(
            QStringLiteral("account_sign_in_locked_format"), { foundation::L(QString::fromLatin1(why)) });
    };
    const QString lockedLine = notKept("keyring_locked");
    const QString declinedLine = notKept("account_keyring_unlock_declined");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        keychain->setStoredValue(tokenItem, std::nullopt);
        keychain->setStoredValue(cookieItem, c.storedCookies);
        auto locked = std::make_shared<test::LockedKeychain>(keychain);
        // Whatever the test finds, no keyring call is left waiting for the user once it moves on.
        const auto unlockAtTheEnd = qScopeGuard([&] {
            locked->unlock();
            test::awaitTask(foundation::onKeyring(nullptr, [] {}));
        });
        startOver(locked);
        AccountSettingsView view(*client, *updater);
        view.show();
        // Every keyring call queued so far has been made.
        const auto keyringIdle = [] { test::awaitTask(foundation::onKeyring(nullptr, [] {})); };
        keyringIdle();
        EXPECT_EQ(locked->prompts(), 0) << "the start asked the user to unlock the keyring";

        QSignalSpy finished(&view.model(), &AccountSettingsModel::signInFinished);
        const auto promptOpen
            = [&](int number) { return locked->prompting() && locked->prompts() == number; };
        view.accountButton()->click();
        const auto oneState = [&](const QString& line) {
            return view.model().hasSession() && view.caption()->text() == server.browserUserEmail()
                && view.accountButton()->text() == foundation::L(QStringLiteral("退出登录"))
                && view.signInNotKept()->isVisible() && view.signInNotKept()->text() == line
                && view.unlockButton()->isVisible();
        };
        const auto said = [&] {
            return "headline: " + view.headline()->text().toStdString()
                + "\nbutton: " + view.accountButton()->text().toStdString()
                + "\nnot kept: " + view.signInNotKept()->text().toStdString()
                + "\nprompts: " + std::to_string(locked->prompts());
        };
        EXPECT_TRUE(QTest::qWaitFor([&] { return promptOpen(1) && oneState(lockedLine); }, kWaitMs))
            << "while the user leaves the sign-in's unlock prompt open\n"
            << said();
        if (const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR"); !dir.isEmpty()) {
            // As the settings window shows the tab, at its smallest.
            view.resize(920, 580);
            view.grab().save(dir + QStringLiteral("/account-locked-keyring-%1.png").arg(c.dismissed));
        }
        if (c.dismissed) {
            locked->dismiss();
            ASSERT_TRUE(finished.wait(kWaitMs));
            EXPECT_TRUE(QTest::qWaitFor([&] { return oneState(declinedLine); }, kWaitMs)) << said();
            EXPECT_FALSE(view.signInError()->isVisible()) << view.signInError()->text().toStdString();
            // The keyring's news offers the held sign-in again, and asks nothing.
            Q_EMIT security::SecretServiceOwner::shared().collectionChanged();
            keyringIdle();
            keyringIdle();
            EXPECT_EQ(locked->prompts(), 1) << "a held change's own try asked the user again";
            EXPECT_TRUE(QTest::qWaitFor([&] { return oneState(declinedLine); }, kWaitMs)) << said();
            // The user asks, with the tab's button, and unlocks the keyring at its prompt.
            view.unlockButton()->click();
            ASSERT_TRUE(QTest::qWaitFor([&] { return promptOpen(2); }, kWaitMs)) << said();
            EXPECT_FALSE(view.unlockButton()->isEnabled()) << "a second prompt could be asked for";
        }
        locked->unlock();
        if (!c.dismissed)
            ASSERT_TRUE(finished.wait(kWaitMs));
        const QString saidOnceSaved
            = c.saidOnceSaved ? foundation::L(QString::fromLatin1(c.saidOnceSaved)) : QString();
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return view.signInNotKept()->isVisible() == (c.saidOnceSaved != nullptr)
                    && view.signInNotKept()->text() == saidOnceSaved && !view.unlockButton()->isVisible();
            },
            kWaitMs))
            << said();
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return keychain->storedValue(cookieItem)
                    .value_or(QByteArray())
                    .contains(test::FakeAccountServer::kSessionCookieName);
            },
            kWaitMs));
        EXPECT_EQ(keychain->storedValue(tokenItem),
            betterauth::TokenAuth::shared().currentToken().value_or(QString()).toUtf8());
        EXPECT_EQ(locked->prompts(), c.dismissed ? 2 : 1);
        client.reset();
    }
    betterauth::TokenAuth::sharedHold().setRetryDelays(std::chrono::seconds(5), std::chrono::minutes(5));
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

namespace {

struct Language {
    const char* name;
    const char* signInNotKept;
    const char* signOutNotKept;
};

void PrintTo(const Language& language, std::ostream* out)
{
    *out << language.name;
}

class AccountSignInLanguageTest : public AccountSignInTest,
                                  public ::testing::WithParamInterface<Language> { };

} // namespace

// A sign-in whose token and cookie the keyring refuses signs the user in for this run, and the tab
// says one state of it: who is signed in, and one line saying that the sign-in is not saved yet, why
// in the keyring's words used everywhere else (no type name, no status number) and what to do, in
// the interface's language. The line goes once the keyring keeps the sign-in.
TEST_P(AccountSignInLanguageTest, ASignInTheKeyringRefusesIsSaidAsOneState)
{
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QString::fromLatin1(GetParam().name) });
    keychain->setWriteFailure(security::KeychainStatus::Internal);
    const auto fast = [](auto& hold) {
        hold.setRetryDelays(std::chrono::milliseconds(50), std::chrono::milliseconds(500));
    };
    fast(*static_cast<betterauth::HTTPClient&>(*client->httpClient()).cookieJar());
    fast(betterauth::TokenAuth::sharedHold());
    AccountSettingsView view(*client, *updater);
    view.show();
    QSignalSpy finished(&view.model(), &AccountSettingsModel::signInFinished);
    view.accountButton()->click();
    ASSERT_TRUE(finished.wait(kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.model().hasSession(); }, kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.signInNotKept()->isVisible(); }, kWaitMs));
    EXPECT_EQ(view.caption()->text(), server.browserUserEmail());
    EXPECT_EQ(view.accountButton()->text(), foundation::L(QStringLiteral("退出登录")));
    EXPECT_FALSE(view.signInError()->isVisible()) << view.signInError()->text().toStdString();
    EXPECT_EQ(view.signInNotKept()->text().toStdString(), GetParam().signInNotKept);
    for (const QLabel* label : view.findChildren<QLabel*>()) {
        if (!label->isVisible())
            continue;
        for (const char* internal : { "::", "-26276", "Failed to save" })
            EXPECT_FALSE(label->text().contains(QLatin1String(internal))) << label->text().toStdString();
    }

    keychain->setWriteFailure(std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.signInNotKept()->isVisible(); }, kWaitMs));
    EXPECT_EQ(view.caption()->text(), server.browserUserEmail());
    EXPECT_TRUE(keychain->storedValue(
        { QStringLiteral("BetterAuth"), QString::fromLatin1(betterauth::TokenAuth::kTokenKey), {} }));

    // A sign-out the keyring refuses is said as a sign-out, not as a sign-in, until it is kept.
    keychain->setWriteFailure(security::KeychainStatus::Internal);
    QSignalSpy signedOut(&view.model(), &AccountSettingsModel::signOutFinished);
    view.accountButton()->click();
    ASSERT_TRUE(signedOut.wait(kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.signInNotKept()->isVisible(); }, kWaitMs));
    EXPECT_EQ(view.signInNotKept()->text().toStdString(), GetParam().signOutNotKept);
    EXPECT_EQ(view.accountButton()->text(), foundation::L(QStringLiteral("登录")));
    keychain->setWriteFailure(std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.signInNotKept()->isVisible(); }, kWaitMs));
    EXPECT_FALSE(
        storedCookies().value_or(QByteArray()).contains(test::FakeAccountServer::kSessionCookieName));
    betterauth::TokenAuth::sharedHold().setRetryDelays(std::chrono::seconds(5), std::chrono::minutes(5));
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

INSTANTIATE_TEST_SUITE_P(Languages, AccountSignInLanguageTest,
    ::testing::Values(
        Language { "en",
            "Your sign-in cannot be saved in the keyring, since the keyring answered with an "
            "error: in-memory write failure. It lasts until Velmora quits, and is saved as soon "
            "as the keyring lets it. Restart or repair the keyring service, then try again.",
            "Your sign-out cannot be saved in the keyring, since the keyring answered with an "
            "error: in-memory write failure. The keyring still holds your sign-in; Velmora stays "
            "signed out until it quits, and saves the sign-out as soon as the keyring lets it. "
            "Restart or repair the keyring service, then try again." },
        Language { "zh-Hans",
            "无法将你的登录保存到密钥环，因为密钥环返回了错误：in-memory write failure。登录在 Velmora "
            "退出前有效，密钥环可用后会立即保存。请重新启动或修复密钥环服务后重试。",
            "无法将你的退出登录保存到密钥环，因为密钥环返回了错误：in-memory write "
            "failure。密钥环中仍保留着你的"
            "登录信息；Velmora "
            "退出前保持退出登录状态，密钥环可用后会立即保存。请重新启动或修复密钥环服务后重试。" }),
    [](const ::testing::TestParamInfo<Language>& info) {
        return std::string(info.param.name) == "en" ? std::string("English") : std::string("Chinese");
    });

namespace {

struct HeldEndWords {
    const char* name;
    const char* keptUnsure;
    const char* replaced;
};

void PrintTo(const HeldEndWords& words, std::ostream* out)
{
    *out << words.name;
}

class AccountHeldEndTest : public AccountSignInTest, public ::testing::WithParamInterface<HeldEndWords> { };

} // namespace

// A held sign-in that ends without being kept as it was made is not said as kept. Kept over what the
// keyring held, which this run could never read: the tab says that it could not tell whether that was
// a newer change from another Velmora. Not kept, since another Velmora saved a newer sign-in
// meanwhile: the tab says so, and the account goes on with that one. A sign-out in between takes the
// first line away.
TEST_P(AccountHeldEndTest, AHeldSignInThatIsNotKeptAsItWasMadeIsSaidSo)
{
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QString::fromLatin1(GetParam().name) });
    const security::KeychainQuery tokenItem { QStringLiteral("BetterAuth"),
        QString::fromLatin1(betterauth::TokenAuth::kTokenKey), {} };
    const security::KeychainQuery cookieItem { QStringLiteral("BetterAuth"),
        QStringLiteral("better-auth.persistent-cookies"), {} };
    const QByteArray theirCookies(
        R"([{"name":"better-auth.session_token","value":"theirs","domain":"127.0.0.1","path":"/",)"
        R"("isSecure":false,"isHTTPOnly":true}])");
    const auto anotherVelmoraSignsIn = [&] {
        keychain->setStoredValue(tokenItem, QByteArray("their-token"));
        keychain->setStoredValue(cookieItem, theirCookies);
    };
    const auto fast = [](auto& hold) {
        hold.setRetryDelays(std::chrono::milliseconds(50), std::chrono::milliseconds(500));
    };

    // The keyring holds another Velmora's sign-in, and cannot be read from this one's start.
    anotherVelmoraSignsIn();
    keychain->setFailure(security::KeychainStatus::Internal);
    betterauth::TokenAuth::resetSharedForTesting();
    client = modelaccess::makeAuthClient();
    fast(*static_cast<betterauth::HTTPClient&>(*client->httpClient()).cookieJar());
    fast(betterauth::TokenAuth::sharedHold());
    AccountSettingsView view(*client, *updater);
    view.show();
    QSignalSpy finished(&view.model(), &AccountSettingsModel::signInFinished);
    view.accountButton()->click();
    ASSERT_TRUE(finished.wait(kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.signInNotKept()->isVisible(); }, kWaitMs));
    keychain->setFailure(std::nullopt);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return view.signInNotKept()->text() == QString::fromUtf8(GetParam().keptUnsure); }, kWaitMs))
        << view.signInNotKept()->text().toStdString();
    EXPECT_TRUE(view.signInNotKept()->isVisible());
    EXPECT_NE(keychain->storedValue(tokenItem), QByteArray("their-token"))
        << "the user's own sign-in is kept";

    // The button signs out once the session shows the user.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.model().hasSession(); }, kWaitMs));
    QSignalSpy signedOut(&view.model(), &AccountSettingsModel::signOutFinished);
    view.accountButton()->click();
    ASSERT_TRUE(signedOut.wait(kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.signInNotKept()->isVisible(); }, kWaitMs))
        << view.signInNotKept()->text().toStdString();

    // Signed in again while the keyring refuses it, and another Velmora signs in meanwhile.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.model().hasSession(); }, kWaitMs));
    keychain->setWriteFailure(security::KeychainStatus::Internal);
    view.accountButton()->click();
    ASSERT_TRUE(finished.wait(kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.signInNotKept()->isVisible(); }, kWaitMs));
    anotherVelmoraSignsIn();
    keychain->setWriteFailure(std::nullopt);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return view.signInNotKept()->text() == QString::fromUtf8(GetParam().replaced); }, kWaitMs))
        << view.signInNotKept()->text().toStdString();
    EXPECT_EQ(keychain->storedValue(tokenItem), QByteArray("their-token"));
    EXPECT_EQ(betterauth::TokenAuth::shared().authorizationHeader(), QStringLiteral("Bearer their-token"))
        << "this Velmora goes on with the newer sign-in";
    // The header no longer shows the replaced sign-in: the session is asked for with the other
    // Velmora's cookie, which this test's server does not know.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !view.model().hasSession(); }, kWaitMs));
    betterauth::TokenAuth::sharedHold().setRetryDelays(std::chrono::seconds(5), std::chrono::minutes(5));
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

INSTANTIATE_TEST_SUITE_P(Languages, AccountHeldEndTest,
    ::testing::Values(
        HeldEndWords { "en",
            "Your sign-in is saved in the keyring, in place of what it held. Velmora could not read the "
            "keyring before, so it could not tell whether that was a newer sign-in or sign-out from another "
            "Velmora; if you signed in or out there meanwhile, do it again.",
            "Your sign-in is not the one saved in the keyring: another Velmora saved a newer sign-in or "
            "sign-out there meanwhile, and Velmora uses that one now." },
        HeldEndWords { "zh-Hans",
            "你的登录已保存到密钥环，替换了其中原有的内容。Velmora "
            "之前无法读取密钥环，因此无法判断那是否是另一个 "
            "Velmora 更新的登录或退出登录；如果你在此期间在另一个 Velmora 中登录或退出过，请在那里重新操作。",
            "密钥环中保存的不是你的登录：另一个 Velmora 在此期间向其中保存了更新的登录或退出登录，Velmora "
            "现在使用的是那一个。" }),
    [](const ::testing::TestParamInfo<HeldEndWords>& info) {
        return std::string(info.param.name) == "en" ? std::string("English") : std::string("Chinese");
    });

// A held sign-in written late may itself be written over by another Velmora's newer one, held too and
// written later (each marks when its change was made). The cookie jar finds so at the next cookie
// the server sets; the account token goes with it, so that this Velmora's requests do not go out with
// the older sign-in's token while its session is the newer one's, and the tab says the sign-in was
// replaced.
TEST_F(AccountSignInTest, ASignInWrittenLateAndThenWrittenOverGivesWayWhole)
{
    const security::KeychainQuery tokenItem { QStringLiteral("BetterAuth"),
        QString::fromLatin1(betterauth::TokenAuth::kTokenKey), {} };
    const security::KeychainQuery cookieItem { QStringLiteral("BetterAuth"),
        QStringLiteral("better-auth.persistent-cookies"), {} };
    const auto markOf = [](const security::KeychainQuery& item) {
        return security::KeychainQuery { item.service, betterauth::HeldChangeMark::keyFor(item.account), {} };
    };
    const QByteArray theirToken("their-token");
    const QByteArray theirCookies(
        R"([{"name":"better-auth.session_token","value":"theirs","domain":"127.0.0.1","path":"/",)"
        R"("isSecure":false,"isHTTPOnly":true}])");
    const auto fast = [](auto& hold) {
        hold.setRetryDelays(std::chrono::milliseconds(50), std::chrono::milliseconds(500));
    };
    betterauth::CookieStorage& cookies
        = *static_cast<betterauth::HTTPClient&>(*client->httpClient()).cookieJar();
    fast(cookies);
    fast(betterauth::TokenAuth::sharedHold());
    AccountSettingsView view(*client, *updater);
    view.show();

    // Signed in while the keyring refuses it; both are written late once it takes changes again.
    keychain->setWriteFailure(security::KeychainStatus::Internal);
    QSignalSpy finished(&view.model(), &AccountSettingsModel::signInFinished);
    view.accountButton()->click();
    ASSERT_TRUE(finished.wait(kWaitMs));
    ASSERT_TRUE(betterauth::TokenAuth::shared().notKept());
    // The session's cookie, as the account server sets it.
    cookies.setCookiesFromUrl(
        QNetworkCookie::parseCookies("better-auth.session_token=mine; Path=/; HttpOnly"), server.baseURL());
    ASSERT_TRUE(QTest::qWaitFor([&] { return cookies.notKept().has_value(); }, kWaitMs));
    keychain->setWriteFailure(std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.signInNotKept()->isVisible(); }, kWaitMs));
    ASSERT_TRUE(keychain->storedValue(markOf(tokenItem)));
    ASSERT_TRUE(keychain->storedValue(markOf(cookieItem)));
    const std::optional<QString> mine = betterauth::TokenAuth::shared().authorizationHeader();
    ASSERT_TRUE(mine);

    // Another Velmora's sign-in, made after this one and held as well, is written over both.
    const qint64 theirsMadeAt = QDateTime::currentMSecsSinceEpoch() + 1;
    keychain->setStoredValue(markOf(tokenItem), betterauth::HeldChangeMark::make(theirToken, theirsMadeAt));
    keychain->setStoredValue(tokenItem, theirToken);
    keychain->setStoredValue(
        markOf(cookieItem), betterauth::HeldChangeMark::make(theirCookies, theirsMadeAt));
    keychain->setStoredValue(cookieItem, theirCookies);

    cookies.setCookiesFromUrl(QNetworkCookie::parseCookies("theme=dark; Path=/"), server.baseURL());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return view.signInNotKept()->text() == foundation::L(QStringLiteral("account_sign_in_replaced"));
        },
        kWaitMs))
        << view.signInNotKept()->text().toStdString();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return betterauth::TokenAuth::shared().authorizationHeader()
                == QStringLiteral("Bearer ") + QString::fromLatin1(theirToken);
        },
        kWaitMs))
        << (betterauth::TokenAuth::shared().authorizationHeader() == mine
                   ? "the requests still go out with the replaced sign-in's token"
                   : "the requests go out with neither token");
    EXPECT_EQ(keychain->storedValue(tokenItem), theirToken);
    EXPECT_EQ(keychain->storedValue(cookieItem), theirCookies);
    betterauth::TokenAuth::sharedHold().setRetryDelays(std::chrono::seconds(5), std::chrono::minutes(5));
}

// Signed in and saved, then the keyring locked (a keyring manager, the screen lock): Sign Out asks the
// user once to unlock it, whichever of its steps asks (the account client's sign-out forgets the token,
// and the tab's sign-out forgets it again), and the user cancels every prompt. The cancel is the
// answer: the tab says the sign-out waits for an unlock the user declined, and it is saved once the
// keyring is unlocked elsewhere, with no further prompt.
TEST_F(AccountSignInTest, ASignOutWhileTheKeyringIsLockedAsksOnce)
{
    const security::KeychainQuery tokenItem { QStringLiteral("BetterAuth"),
        QString::fromLatin1(betterauth::TokenAuth::kTokenKey), {} };
    auto locked = std::make_shared<test::LockedKeychain>(keychain);
    const auto unlockAtTheEnd = qScopeGuard([&] {
        locked->unlock();
        test::awaitTask(foundation::onKeyring(nullptr, [] {}));
    });
    locked->unlock();
    server.setExchangeSetsCookie(true);
    startOver(locked);
    AccountSettingsView view(*client, *updater);
    view.show();
    QSignalSpy finished(&view.model(), &AccountSettingsModel::signInFinished);
    view.accountButton()->click();
    ASSERT_TRUE(finished.wait(kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.model().hasSession(); }, kWaitMs));
    ASSERT_TRUE(keychain->storedValue(tokenItem));
    ASSERT_FALSE(view.signInNotKept()->isVisible()) << view.signInNotKept()->text().toStdString();

    locked->lock();
    QSignalSpy signedOut(&view.model(), &AccountSettingsModel::signOutFinished);
    view.accountButton()->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            if (locked->prompting())
                locked->dismiss();
            return !signedOut.isEmpty();
        },
        kWaitMs));
    test::awaitTask(foundation::onKeyring(nullptr, [] {}));
    EXPECT_EQ(locked->prompts(), 1) << "the sign-out asked the user to unlock the keyring more than once";
    const QString declined = foundation::LF(QStringLiteral("account_sign_out_locked_format"),
        { foundation::L(QStringLiteral("account_keyring_unlock_declined")) });
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return view.signInNotKept()->isVisible() && view.signInNotKept()->text() == declined
                && view.unlockButton()->isVisible();
        },
        kWaitMs))
        << view.signInNotKept()->text().toStdString();
    EXPECT_EQ(view.accountButton()->text(), foundation::L(QStringLiteral("登录")));
    EXPECT_EQ(betterauth::TokenAuth::shared().authorizationHeader(), std::nullopt);
    EXPECT_TRUE(keychain->storedValue(tokenItem)) << "the locked keyring gave up the sign-in";

    locked->unlock();
    Q_EMIT security::SecretServiceOwner::shared().collectionChanged();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return !view.signInNotKept()->isVisible() && !keychain->storedValue(tokenItem); }, kWaitMs))
        << view.signInNotKept()->text().toStdString();
    EXPECT_EQ(locked->prompts(), 1);
    betterauth::TokenAuth::sharedHold().setRetryDelays(std::chrono::seconds(5), std::chrono::minutes(5));
}

// A start that finds a sign-in an earlier run stored behind a locked keyring asks once to unlock it
// (the start's only prompt), and the user cancels it. The tab shows the stored user with the sign-in
// button, as before, and now says why the account cannot be used: the sign-in is in the locked
// keyring, and is read once it is unlocked; it offers the unlock. Once the keyring is unlocked, in the
// desktop's own tool or with the tab's button, the sign-in is read and the account is signed in as
// before: no browser sign-in, and no prompt but the one the user asked for.
TEST_F(AccountSignInTest, AStartThatCannotReadItsStoredSignInSaysSoAndReadsItOnceUnlocked)
{
    struct Case {
        const char* what;
        const char* language;
        // Unlocked with the tab's button (else in the desktop's own keyring tool).
        bool withTheTab;
    };
    const Case cases[] = {
        { "unlocked in the desktop's own keyring tool", "en", false },
        { "unlocked with the tab's button", "zh-Hans", true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QString::fromLatin1(c.language) });
        const QString notRead = foundation::LF(QStringLiteral("account_sign_in_unread_format"),
            { foundation::L(QStringLiteral("keyring_locked")) });
        // A sign-in stored by an earlier run, its token and session cookie.
        security::Keychain::setSharedForTesting(keychain);
        betterauth::TokenAuth::resetSharedForTesting();
        server.setExchangeSetsCookie(true);
        client = modelaccess::makeAuthClient();
        test::awaitTask(signIn());
        static_cast<betterauth::HTTPClient&>(*client->httpClient()).cookieJar()->waitForPendingSaves();
        const std::optional<QString> token = betterauth::TokenAuth::shared().currentToken();
        ASSERT_TRUE(token);

        // The next start, with the keyring locked.
        client.reset();
        auto locked = std::make_shared<test::LockedKeychain>(keychain);
        const auto unlockAtTheEnd = qScopeGuard([&] {
            locked->unlock();
            test::awaitTask(foundation::onKeyring(nullptr, [] {}));
            client.reset();
        });
        startOver(locked);
        browser.opened.clear();
        AccountSettingsView view(*client, *updater);
        view.show();
        // The start restores the signed-in user: its session is asked for, with the token, which the
        // locked keyring asks the user to unlock; the user cancels.
        client->session().refreshSession();
        ASSERT_TRUE(QTest::qWaitFor([&] { return locked->prompting(); }, kWaitMs));
        locked->dismiss();
        const auto said = [&] {
            return "headline: " + view.headline()->text().toStdString()
                + "\nbutton: " + view.accountButton()->text().toStdString()
                + "\nnot kept: " + view.signInNotKept()->text().toStdString()
                + "\nprompts: " + std::to_string(locked->prompts());
        };
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return !client->session().isPending() && view.caption()->text() == server.browserUserEmail()
                    && view.accountButton()->text() == foundation::L(QStringLiteral("登录"))
                    && view.signInNotKept()->isVisible() && view.signInNotKept()->text() == notRead
                    && view.unlockButton()->isVisible();
            },
            kWaitMs))
            << "the tab does not say why the stored sign-in cannot be used\n"
            << said();
        EXPECT_EQ(locked->prompts(), 1);
        if (const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR"); !dir.isEmpty()) {
            view.resize(920, 580);
            view.grab().save(
                dir + QStringLiteral("/account-unread-sign-in-%1.png").arg(QLatin1String(c.language)));
        }

        if (c.withTheTab) {
            view.unlockButton()->click();
            ASSERT_TRUE(QTest::qWaitFor([&] { return locked->prompting(); }, kWaitMs)) << said();
            locked->unlock();
        } else {
            locked->unlock();
            Q_EMIT security::SecretServiceOwner::shared().collectionChanged();
        }
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return view.model().hasSession()
                    && view.accountButton()->text() == foundation::L(QStringLiteral("退出登录"))
                    && !view.signInNotKept()->isVisible() && !view.unlockButton()->isVisible();
            },
            kWaitMs))
            << said();
        EXPECT_EQ(betterauth::TokenAuth::shared().authorizationHeader(), QStringLiteral("Bearer ") + *token)
            << "the account's models get no token";
        EXPECT_EQ(locked->prompts(), c.withTheTab ? 2 : 1);
        EXPECT_TRUE(browser.opened.isEmpty()) << "a new browser sign-in was asked for";
    }
    betterauth::TokenAuth::sharedHold().setRetryDelays(std::chrono::seconds(5), std::chrono::minutes(5));
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}
