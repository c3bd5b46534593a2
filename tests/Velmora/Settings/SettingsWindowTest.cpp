/*
 * Checks how the settings window and its stored tab key drive each other: the key chooses the page
 * when a window is built, a change to the key switches the page of a live window, and a pick in
 * the sidebar writes the key. Pages here are plain labels named after their tab, so a test can
 * read which tab is shown from the page's object name. Most tests build a window of their own; the
 * one for the link and the shell hooks goes through the shared window.
 */
#include "Velmora/Settings/SettingsWindow.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Velmora/MainWindow/ShellHooks.h"
#include "Velmora/Settings/ProvidersSettingsLink.h"
#include "Velmora/Settings/SettingsHooks.h"
#include "Velmora/Settings/SettingsTab.h"
#include "tests/support/TempHome.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QLabel>
#include <QListWidget>
#include <QTest>

#include <functional>

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::settings;
using foundation::UserDefaults;

namespace {

QWidget* labelPage(SettingsTab tab)
{
    auto* page = new QLabel(rawValue(tab));
    page->setObjectName(rawValue(tab));
    return page;
}

QVariant stored()
{
    return UserDefaults::standard().object(QString::fromLatin1(kSelectedTabKey));
}

// A null value stores an invalid QVariant, which reads back through stored() as no value at all.
void storeTab(const char* value)
{
    UserDefaults::standard().set(
        QString::fromLatin1(kSelectedTabKey), value ? QVariant(QString::fromUtf8(value)) : QVariant());
}

class SettingsWindowTest : public ::testing::Test {
protected:
    // The body runs before the members are destroyed, so the shared window goes while the
    // temporary home still exists. Clearing the factory keeps label pages out of later tests.
    ~SettingsWindowTest() override
    {
        SettingsWindow::resetSharedForTesting();
        SettingsWindow::setSharedPageFactoryForTesting({});
    }
    test::TempHome home;
};

} // namespace

TEST_F(SettingsWindowTest, TheStoredTabChoosesThePageAndStaysAsItWas)
{
    struct Case {
        const char* stored;
        SettingsTab expected;
    };
    // The match is exact: "Providers" with a capital falls back to account, as do the unknown
    // "billing" and an absent key.
    const Case cases[] = { { nullptr, SettingsTab::account }, { "account", SettingsTab::account },
        { "providers", SettingsTab::providers }, { "Providers", SettingsTab::account },
        { "billing", SettingsTab::account } };
    for (const Case& c : cases) {
        storeTab(c.stored);
        SettingsWindow window(&labelPage);
        const char* what = c.stored ? c.stored : "(absent)";
        EXPECT_EQ(window.shownTab(), c.expected) << what;
        ASSERT_TRUE(window.page()) << what;
        EXPECT_EQ(window.page()->objectName(), rawValue(c.expected)) << what;
        EXPECT_EQ(window.sidebar()->currentRow(), c.expected == SettingsTab::providers ? 1 : 0) << what;
        EXPECT_EQ(stored().isValid(), c.stored != nullptr) << what;
        if (c.stored)
            EXPECT_EQ(stored().toString(), QString::fromUtf8(c.stored)) << "nothing written until a pick";
    }
}

TEST_F(SettingsWindowTest, TheWindowFollowsTheKeyAndAPickWritesIt)
{
    SettingsWindow window(&labelPage);
    window.show();
    // The window already shows, so the key alone moves it; an unknown value moves it back to
    // account.
    storeTab("providers");
    EXPECT_EQ(window.page()->objectName(), QStringLiteral("providers"));
    storeTab("elsewhere");
    EXPECT_EQ(window.page()->objectName(), QStringLiteral("account"));

    window.sidebar()->setCurrentRow(1);
    EXPECT_EQ(stored().toString(), QStringLiteral("providers"));
    EXPECT_EQ(window.page()->objectName(), QStringLiteral("providers"));
    QPointer<QWidget> providersPage = window.page();

    // With no row selected the window falls back to account and writes that too, so the key goes
    // from "providers" to "account".
    window.sidebar()->clearSelection();
    EXPECT_EQ(window.page()->objectName(), QStringLiteral("account"));
    EXPECT_EQ(stored().toString(), QStringLiteral("account"));
    // The QPointer turns null only once the old page is destroyed, so the event loop gets a turn
    // first.
    QCoreApplication::processEvents();
    EXPECT_FALSE(providersPage) << "a switch replaces the page";

    // The page is made anew each time the window shows again.
    QPointer<QWidget> before = window.page();
    window.hide();
    window.show();
    QCoreApplication::processEvents();
    EXPECT_FALSE(before);
}

TEST_F(SettingsWindowTest, TheTabSurvivesARestart)
{
    {
        SettingsWindow window(&labelPage);
        window.sidebar()->setCurrentRow(1);
    }
    UserDefaults::standard().flush();
    UserDefaults::resetStandardForTesting();
    SettingsWindow again(&labelPage);
    EXPECT_EQ(again.shownTab(), SettingsTab::providers);
}

TEST_F(SettingsWindowTest, TheLinkAndTheShellOpenTheOneWindowOnTheirTab)
{
    SettingsWindow::setSharedPageFactoryForTesting(&labelPage);
    installSettingsHooks();
    // A reference, so the assignment at the end empties the shared hooks themselves, which the
    // fixture does not do.
    auto& hooks = mainwindow::ShellHooks::shared();
    ASSERT_TRUE(hooks.openSettings);
    ASSERT_TRUE(hooks.makeOnboarding);

    hooks.openSettings(QStringLiteral("account"));
    SettingsWindow& window = SettingsWindow::shared();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.shownTab(), SettingsTab::account);

    ProvidersSettingsLink link;
    link.click();
    EXPECT_EQ(&SettingsWindow::shared(), &window);
    EXPECT_EQ(window.shownTab(), SettingsTab::providers);
    EXPECT_EQ(stored().toString(), QStringLiteral("providers"));

    window.close();
    EXPECT_FALSE(window.isVisible());
    // The key holds "providers" by now, yet a section without a page of its own opens account. The
    // reference from before the close is still used, so closing must hide the window, not destroy
    // it.
    hooks.openSettings(QStringLiteral("update"));
    EXPECT_TRUE(SettingsWindow::shared().isVisible());
    EXPECT_EQ(window.shownTab(), SettingsTab::account);
    hooks = {};
}

// A screen reader finds a window named by its title, not a filler.
TEST_F(SettingsWindowTest, ScreenReadersSeeAWindowNamedByItsTitle)
{
    SettingsWindow window(&labelPage);
    window.show();
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&window);
    ASSERT_TRUE(accessible);
    EXPECT_EQ(accessible->role(), QAccessible::Window);
    EXPECT_EQ(accessible->text(QAccessible::Name), window.windowTitle());
    EXPECT_FALSE(window.windowTitle().isEmpty());
}

// Escape closes the window from wherever the keyboard is in it: the sidebar or the page (made anew
// each time the window shows).
TEST_F(SettingsWindowTest, EscapeClosesTheWindow)
{
    SettingsWindow window(&labelPage);
    // Functions rather than pointers: each is called after show(), so it finds the page made for
    // that showing.
    const std::function<QWidget*()> places[]
        = { [&] { return static_cast<QWidget*>(window.sidebar()); }, [&] { return window.page(); } };
    for (const auto& place : places) {
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        QWidget* from = place();
        QTest::keyClick(from, Qt::Key_Escape);
        EXPECT_FALSE(window.isVisible()) << from->metaObject()->className();
    }
}
