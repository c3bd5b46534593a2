/*
 * Drives the main window in process and checks that its sidebar list, bot store, title and actions
 * stay in step. The tests add bots through the storage fixture or the add menu, then change the
 * selection from either the list or the store and look at the other side. Others check names for
 * controls, the fit on a small screen and the selection after a delete. Sheets and pickers come
 * from the process-wide ShellHooks, so a test that sets a hook has to clear it again.
 */
#include "Velmora/MainWindow/MainWindow.h"
#include "Velmora/MainWindow/BotListModel.h"
#include "Velmora/MainWindow/BotStore.h"
#include "Velmora/MainWindow/MainSplitView.h"
#include "Velmora/MainWindow/ShellHooks.h"
#include "Velmora/MainWindow/Sidebar.h"

#include "Platform/Foundation/Localizer.h"
#include "Velmora/Storage/BuiltInBots.h"
#include "tests/Velmora/Storage/AgentStoreFixture.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QListView>
#include <QMenu>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

using namespace velmora;
using mainwindow::MainWindow;

namespace {

class MainWindowTest : public test::AgentStoreTest {
protected:
    // Generous: a sanitized build on a busy machine can stall for seconds.
    static constexpr int kWaitMs = 20000;
    // With VELMORA_SCREENSHOT_DIR set, keeps a picture of the widget there for a look by eye.
    static void keepScreenshot(QWidget& widget, const QString& name)
    {
        const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
        if (!dir.isEmpty())
            widget.grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
    }
};

} // namespace

TEST_F(MainWindowTest, TheSidebarListsTheBotsAndFollowsTheSelection)
{
    // The list puts the newest bot first: Writer, stamped now, takes row 0 and Translator, stamped
    // 60 seconds earlier, takes row 1.
    addBot(QStringLiteral("Writer"), store::Timestamp::now());
    addBot(QStringLiteral("Translator"),
        store::Timestamp::fromDateTime(QDateTime::currentDateTimeUtc().addSecs(-60)));
    MainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, kWaitMs));
    auto* split = window.splitView();
    QListView* list = split->sidebar()->list();
    ASSERT_EQ(list->model()->rowCount(), 2);
    // The first row is selected without any user action, and the title and the settings action
    // already reflect it.
    EXPECT_EQ(list->currentIndex().row(), 0);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Writer — Velmora"));
    EXPECT_TRUE(split->botSettingsAction()->isEnabled());

    // The user picks the second row: the store follows.
    list->setCurrentIndex(list->model()->index(1, 0));
    EXPECT_EQ(split->store()->selectedBot().name(), QStringLiteral("Translator"));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Translator — Velmora"));
    // The store moves: the list follows.
    split->store()->setSelectedID(split->store()->bots().front().uuid());
    EXPECT_EQ(list->currentIndex().row(), 0);
    keepScreenshot(window, QStringLiteral("main-window"));
}

TEST_F(MainWindowTest, TheAddMenuCreatesABotAndTheTemplatePickerGetsAFreshKeyEachTime)
{
    QList<int> keys;
    // The hook captures the local list by reference, so it must not outlive this test.
    mainwindow::ShellHooks::shared().makeTemplatePicker
        = [&](QWidget*, int resetKey, std::function<void(const QString&, const QString&)> onPick) {
              keys << resetKey;
              // Picking before the dialog is returned lets the test run without showing the dialog
              // or waiting for it.
              onPick(QStringLiteral("Poet"), QStringLiteral("Write verse."));
              return new QDialog;
          };
    MainWindow window;
    window.show();
    auto* split = window.splitView();
    // No bot has been added yet, so there is nothing for the settings action to edit.
    EXPECT_FALSE(split->botSettingsAction()->isEnabled());
    QMenu* add = split->sidebar()->addButton()->menu();
    ASSERT_NE(add, nullptr);
    // Actions are looked up by object name, which keeps the test independent of the translated
    // menu text.
    add->findChild<QAction*>(QStringLiteral("newBlankBot"))->trigger();
    EXPECT_EQ(split->store()->selectedBot().name(), foundation::L(QStringLiteral("new_bot")));
    add->findChild<QAction*>(QStringLiteral("addFromTemplate"))->trigger();
    add->findChild<QAction*>(QStringLiteral("addFromTemplate"))->trigger();
    // Each opening of the picker gets the next key, 1 and then 2; creating the blank bot before
    // them used none.
    EXPECT_EQ(keys, (QList<int> { 1, 2 }));
    EXPECT_EQ(split->store()->selectedBot().name(), QStringLiteral("Poet"));
    EXPECT_EQ(split->store()->selectedBot().prompt_(), QStringLiteral("Write verse."));
    EXPECT_EQ(split->sidebar()->list()->currentIndex().row(), 0);
    EXPECT_TRUE(split->botSettingsAction()->isEnabled());
    // Clears the shared hook while the list it refers to still exists.
    mainwindow::ShellHooks::shared().makeTemplatePicker = nullptr;
}

TEST_F(MainWindowTest, KeyboardReachesEveryControl)
{
    MainWindow window;
    window.show();
    auto* split = window.splitView();
    EXPECT_EQ(split->newSessionAction()->shortcut(), QKeySequence(Qt::ControlModifier | Qt::Key_N));
    EXPECT_TRUE(split->newSessionAction()->toolTip().contains(QStringLiteral("Ctrl+N")));
    EXPECT_FALSE(split->sidebar()->addButton()->accessibleName().isEmpty());
    for (auto* button : window.findChildren<QToolButton*>()) {
        // Only visible buttons without text are checked, and either an accessible name or a
        // tooltip is enough.
        if (button->isVisible() && button->text().isEmpty())
            EXPECT_FALSE(button->accessibleName().isEmpty() && button->toolTip().isEmpty())
                << button->objectName().toStdString();
    }
}

// The offscreen screen (800 x 600) is narrower than the window's 920: the window keeps to the
// screen, and what does not fit scrolls.
TEST_F(MainWindowTest, TheWindowKeepsWithinASmallScreen)
{
    MainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QSize screen = window.screen()->availableGeometry().size();
    // On a screen at least 920 wide the checks below would prove nothing, so the test stops here
    // instead.
    ASSERT_LT(screen.width(), 920);
    // The minimum width matters as well as the current one: a larger minimum would force the
    // window past the screen edge.
    EXPECT_LE(window.minimumWidth(), screen.width());
    EXPECT_LE(window.width(), screen.width());
    EXPECT_LE(window.height(), screen.height());
    EXPECT_TRUE(window.splitView()->isVisibleTo(&window));
}

TEST_F(MainWindowTest, DeletingTheSelectedBotSelectsTheFirstOneLeft)
{
    const auto now = QDateTime::currentDateTimeUtc();
    // The falling timestamps fix the order as first, second, third in rows 0 to 2.
    addBot(QStringLiteral("first"), store::Timestamp::fromDateTime(now));
    addBot(QStringLiteral("second"), store::Timestamp::fromDateTime(now.addSecs(-60)));
    addBot(QStringLiteral("third"), store::Timestamp::fromDateTime(now.addSecs(-120)));
    MainWindow window;
    window.show();
    auto* split = window.splitView();
    QListView* list = split->sidebar()->list();
    // Selecting the middle row tells the two outcomes apart: after the delete, "third" moves up to
    // row 1 while "first" stays at row 0.
    list->setCurrentIndex(list->model()->index(1, 0));
    ASSERT_EQ(split->store()->selectedBot().name(), QStringLiteral("second"));
    split->store()->deleteBot(split->store()->selectedBot());
    // The delete's save brings one more reload on a later turn; the selection must survive it too.
    QSignalSpy reloaded(split->store(), &mainwindow::BotStore::botsChanged);
    // The spy is created after deleteBot has returned, so it records the later reload, and waiting
    // runs the event loop that delivers it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reloaded.isEmpty(); }, kWaitMs));
    // Not the row that slid into the deleted one's place.
    EXPECT_EQ(split->store()->selectedBot().name(), QStringLiteral("first"));
    EXPECT_EQ(list->currentIndex().row(), 0);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("first — Velmora"));
}
