/*
 * Walks the keyboard focus through the settings window: first the account page, then the providers
 * page, then the provider editor and the update sheet opened from those pages. The tab is switched
 * through the stored selection, which the window follows in its own time, so each step waits for
 * the page or sheet to appear before walking it. The pages work on the fixture's stores and on an
 * updater whose releases are scripted.
 */
#include "Packages/Tollwick/Tollwick.h"
#include "Packages/Tollwick/Views/AppUpdateSettings.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Widgets/AnchoredPopover.h"
#include "Velmora/Settings/AccountSettingsView.h"
#include "Velmora/Settings/ProviderEditorView.h"
#include "Velmora/Settings/ProvidersSettingsView.h"
#include "Velmora/Settings/SettingsTab.h"
#include "Velmora/Settings/SettingsWindow.h"
#include "tests/Velmora/Settings/ScriptedReleases.h"
#include "tests/Velmora/Settings/SettingsFixture.h"
#include "tests/support/FocusWalk.h"

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTest>

using namespace velmora;
using namespace velmora::settings;

namespace {

// The settings window with its real pages over the fixture's stores.
class SettingsFocusTest : public test::SettingsFixture {
protected:
    SettingsFocusTest()
    {
        // The localizer is shared by the whole process, so the language is pinned here and the
        // destructor clears it again for the tests that follow.
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
        updater = std::make_unique<tollwick::Tollwick>(QStringLiteral("Velmora"),
            QStringLiteral("VelmoraApp"), QStringLiteral("Velmora-linux-x86_64"), std::chrono::seconds(86400),
            nullptr, std::make_unique<test::ScriptedReleases>());
    }
    ~SettingsFocusTest() override { foundation::Localizer::shared().setPreferredLanguagesForTesting({}); }

    SettingsWindow::PageFactory pages()
    {
        // Any tab other than providers gets the account page. The pages are made without a parent,
        // so the caller of the factory has to take them over.
        return [this](SettingsTab tab) -> QWidget* {
            if (tab == SettingsTab::providers)
                return new ProvidersSettingsView(*store, *manager, *client);
            return new AccountSettingsView(*client, *updater);
        };
    }

    static void showTab(SettingsTab tab)
    {
        // Only the stored selection is written; callers must wait until window.page() has the
        // expected type before they use the page.
        foundation::UserDefaults::standard().set(QString::fromLatin1(kSelectedTabKey), rawValue(tab));
    }

    // Outlives the account page that works with it: the window is a local of the test body and is
    // gone before the fixture's members are.
    std::unique_ptr<tollwick::Tollwick> updater;
};

modelaccess::CustomModelInstance instance(const QString& id, const QString& name)
{
    modelaccess::CustomModelInstance made;
    made.id = id;
    made.name = name;
    // The name in lower case, so "Home box" gives "home box".
    made.modelId = name.toLower();
    made.baseURL = QStringLiteral("http://127.0.0.1:1/v1");
    return made;
}

} // namespace

// Every place Tab stops at in the settings window, on each page and in the sheets the pages open,
// says what it is and shows when it holds the focus.
TEST_F(SettingsFocusTest, EveryFocusStopIsNamedAndShowsItsFocus)
{
    loadCatalogue();
    store->upsert(instance(QStringLiteral("I1"), QStringLiteral("Home box")));
    store->upsert(instance(QStringLiteral("I2"), QStringLiteral("Office box")));
    // With a token, an instance can be made the default: its "Make Default" is a stop.
    ASSERT_FALSE(::velmora::test::awaitTask(store->storeToken(QStringLiteral("sk-2"), QStringLiteral("I2"))));
    SettingsWindow window(pages());
    window.resize(920, 620);
    window.show();
    // Widgets get the keyboard focus only in the active window, so no walk can start before this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 20000));

    showTab(SettingsTab::account);
    ASSERT_TRUE(waitFor([&] { return qobject_cast<AccountSettingsView*>(window.page()); }));
    test::expectEveryStopNamedAndFocused(&window, "account page");

    showTab(SettingsTab::providers);
    ASSERT_TRUE(waitFor([&] { return qobject_cast<ProvidersSettingsView*>(window.page()); }));
    auto* providers = qobject_cast<ProvidersSettingsView*>(window.page());
    // The button is looked up anew on each turn, since rebuilt rows bring new buttons and an
    // earlier pointer could be stale.
    ASSERT_TRUE(waitFor([&] {
        QPushButton* makeDefault = providers->makeDefaultButton(QStringLiteral("I2"));
        return makeDefault && makeDefault->isEnabled();
    }));
    // The rows are built again when the keyring's answer for I1 arrives: walk the ones built after it.
    ASSERT_TRUE(waitFor([&] {
        // I1 was stored without a token; any answer other than Pending ends the wait.
        return store->cachedToken(QStringLiteral("I1")).status != modelaccess::TokenLookup::Status::Pending;
    }));
    // One more turn of the loop lets a rebuild queued by that answer run before the widgets are
    // collected.
    QCoreApplication::processEvents();
    std::vector<QWidget*> reached;
    // The walk does its own checks; the widgets it reached are kept to prove below that particular
    // buttons were among them.
    for (const test::FocusStop& stop : test::expectEveryStopNamedAndFocused(&window, "providers page"))
        reached.push_back(stop.widget);
    // Compared by address, so no events may run between the walk and this loop. Make Default is
    // taken from I2, the one instance with a token.
    for (QWidget* button : { static_cast<QWidget*>(providers->makeDefaultButton(QStringLiteral("I2"))),
             static_cast<QWidget*>(providers->editButton(QStringLiteral("I1"))),
             static_cast<QWidget*>(providers->deleteButton(QStringLiteral("I2"))) }) {
        // Stops on a missing button before its accessible name is read for the failure message.
        ASSERT_TRUE(button);
        EXPECT_NE(std::find(reached.begin(), reached.end(), button), reached.end())
            << button->accessibleName().toStdString() << " is out of the keyboard's reach";
    }

    // The sheets the pages open.
    providers->edit(store->providers().first());
    ASSERT_TRUE(waitFor([&] { return providers->editor() && providers->editor()->isActiveWindow(); }));
    test::expectEveryStopNamedAndFocused(providers->editor(), "provider editor");
    // Closed without saving, so the stored instances stay as they are when the tab changes.
    providers->editor()->reject();

    showTab(SettingsTab::account);
    ASSERT_TRUE(waitFor([&] { return qobject_cast<AccountSettingsView*>(window.page()); }));
    qobject_cast<AccountSettingsView*>(window.page())->openUpdateSettings();
    // Set inside the wait, which searches the page's children again on each turn until the sheet
    // is there and active.
    QDialog* sheet = nullptr;
    ASSERT_TRUE(waitFor([&] {
        sheet = window.page()->findChild<QDialog*>();
        return sheet && sheet->isActiveWindow();
    }));
    auto* section = sheet->findChild<tollwick::AppUpdateSettings*>();
    ASSERT_TRUE(section);
    // Ten taps follow; with the interval at 60000 ms, a minute, a stall on a slow machine does not
    // break up the series.
    section->model().setMultiTapIntervalMs(60000);
    for (int tap = 0; tap < 10; ++tap)
        section->model().tapBetaRow();
    // Switched on before the walk, so that the diagnostics' own stops are walked too.
    section->model().setShowDiagnostics(true);
    test::expectEveryStopNamedAndFocused(sheet, "update sheet with diagnostics");
    sheet->reject();
}
