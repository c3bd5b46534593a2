/*
 * Taps an account model while signed out and follows the whole sign-in, from the picker through
 * the account client to the fake account server and back to a reloaded catalogue. The fixture
 * writes a one-model cache file so that there is a row to tap without a catalogue answer. The
 * tests read the result from the printed log lines and from the manager's login flag and marks.
 */
#include "Platform/Desktop/FakeScheduler.h"
#include "Velmora/Pickers/ModelPickerViewModel.h"
#include "Velmora/Pickers/PickerAccount.h"
#include "tests/BetterAuthBrowserOTT/BrowserSignInFixture.h"

#include <QSignalSpy>

using namespace velmora;
using namespace velmora::pickers;
using modelaccess::ModelSelectionManager;

namespace {

// The picker's sign-in through the application's account client, the fake account server and a
// stand-in browser.
class PickerSignInTest : public test::BrowserSignInFixture {
protected:
    // Drops account state and hooks that earlier tests may have installed, so the picker takes its
    // default way to the account client.
    PickerSignInTest()
    {
        modelaccess::resetAuthClientForTesting();
        resetPickerAccountHooks();
        // The catalogue answers from the account server's address, which has none: the entries keep
        // the marks the cache file gives them.
        QFile cache(home.cacheHome() + QStringLiteral("/catalogue.json"));
        // The manager reads the cache when it is made, so the file has to be written and closed
        // before that.
        cache.open(QIODevice::WriteOnly);
        cache.write(R"({"providers":["openai"],"modelsByProvider":{"openai":[{"id":"m1","slug":"openai/m1",
            "name":"M1","provider":"openai","supportsImage":false,"supportsTools":false,
            "supportsReasoning":false,"supportsWeb":false,"thinking":false}]},"timestamp":700000000})");
        cache.close();
        manager = std::make_unique<ModelSelectionManager>(cache.fileName());
    }
    ~PickerSignInTest() override
    {
        // Lets queued work run and a started load end while the manager and the servers still
        // exist.
        QCoreApplication::processEvents();
        waitFor([this] { return !manager->isFetching(); });
        modelaccess::resetAuthClientForTesting();
    }

    // Taps the account model and returns what the picker printed once the catalogue reloaded.
    std::string tapAndCollect()
    {
        ModelPickerViewModel model(ModelPickerViewModel::Form::Quick, PickerConfig::defaultModel(),
            manager.get(), nullptr, &scheduler);
        // A reload changes the flag twice, to true and back to false, so a count of two means it
        // has ended.
        QSignalSpy fetching(manager.get(), &ModelSelectionManager::isFetchingChanged);
        testing::internal::CaptureStdout();
        int row = 0;
        // Ends because the cache file holds one account model, m1.
        while (model.rows()[row].kind != PickerRow::Kind::Remote)
            ++row;
        model.tapRow(row);
        EXPECT_TRUE(waitFor([&] { return fetching.count() >= 2; }, 10000));
        return testing::internal::GetCapturedStdout();
    }

    desktop::FakeScheduler scheduler;
    std::unique_ptr<ModelSelectionManager> manager;
};

} // namespace

TEST_F(PickerSignInTest, ABrowserSignInMarksTheCatalogueSignedIn)
{
    // Checked first, since with no mark on the entry the tap would be a plain pick and no sign-in
    // would start.
    ASSERT_TRUE(manager->modelsByProvider().value("openai").first().needsSignIn);
    const std::string out = tapAndCollect();
    EXPECT_NE(out.find("[AUTH] QuickModelPickerView.loginRequired -> start signIn\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("[AUTH] QuickModelPickerView.signIn returned (resume received)\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("[AUTH] QuickModelPickerView.afterExchange tokenUser="), std::string::npos);
    EXPECT_EQ(out.find("tokenUser=<nil>"), std::string::npos) << out;
    EXPECT_EQ(browser.opened.size(), 1);
    EXPECT_TRUE(manager->isLoggedIn());
    EXPECT_FALSE(manager->modelsByProvider().value("openai").first().needsSignIn);
}

TEST_F(PickerSignInTest, AFailedBrowserSignInStillReloads)
{
    // The browser comes back with error=access_denied instead of the ott item, as when the user
    // declines.
    browser.deliver = [](const QUrl& genuine) {
        return QList<QUrl> { test::withItem(test::withItem(genuine, QStringLiteral("ott"), std::nullopt),
            QStringLiteral("error"), QStringLiteral("access_denied")) };
    };
    const std::string out = tapAndCollect();
    EXPECT_NE(out.find("[AUTH] QuickModelPickerView.signIn error: "), std::string::npos) << out;
    EXPECT_NE(out.find("[AUTH] QuickModelPickerView.afterExchange tokenUser=<nil>\n"), std::string::npos)
        << out;
    // The reload after a failure must not turn the flag on.
    EXPECT_FALSE(manager->isLoggedIn());
}
