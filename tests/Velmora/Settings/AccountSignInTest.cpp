#include "Packages/Tollwick/Tollwick.h"
#include "Platform/Foundation/Localizer.h"
#include "Velmora/Settings/AccountSettingsModel.h"
#include "Velmora/Settings/AccountSettingsView.h"
#include "tests/BetterAuthBrowserOTT/BrowserSignInFixture.h"
#include "tests/Velmora/Settings/ScriptedReleases.h"

#include <QLabel>
#include <QPushButton>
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
