// The main window from the keyboard alone, on a real X server with a window manager
// (run-under-x11.sh): the keys are the X server's, as a user's would be.

#include "Platform/Desktop/Desktop.h"
#include "Velmora/MainWindow/MainSplitView.h"
#include "Velmora/MainWindow/MainWindow.h"
#include "Velmora/MainWindow/ShellHooks.h"
#include "Velmora/MainWindow/Sidebar.h"
#include "tests/Velmora/Storage/AgentStoreFixture.h"
#include "tests/x11/X11TestSession.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QListView>
#include <QMenu>
#include <QScreen>
#include <QTimer>
#include <QToolBar>

#include <gtest/gtest.h>

// Xlib's macros clash with GoogleTest's names, so X11 comes last.
#include "tests/x11/XTestKeyboard.h"

using namespace velmora;
using mainwindow::MainWindow;

namespace {

constexpr int kWaitMs = 20000;

class MainWindowKeyboardTest : public test::AgentStoreTest {
protected:
    void SetUp() override
    {
        if (const QString why = test::x11Unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        test::AgentStoreTest::SetUp();
        ASSERT_TRUE(keyboard.isOpen());
        QString whyNot;
        auto x11 = desktop::Desktop::createX11(&whyNot);
        ASSERT_TRUE(x11) << whyNot.toStdString();
        desktop::Desktop::setShared(std::move(x11));
    }
    void TearDown() override
    {
        desktop::Desktop::setShared(nullptr);
        mainwindow::ShellHooks::shared().makeBotSettingsSheet = nullptr;
        test::AgentStoreTest::TearDown();
    }

    // Presses `sym` with the modifiers held, and returns once Qt has handled the keys.
    void press(QWidget& window, KeySym sym, std::initializer_list<KeySym> modifiers = {})
    {
        ASSERT_TRUE(keyboard.pressIn(window.windowHandle(), sym, modifiers))
            << "the server never gave the window the keyboard, or Qt never handled the keys";
    }

    static void screenshot(QWidget& window, const QString& name)
    {
        const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
        if (!dir.isEmpty())
            window.screen()->grabWindow(0).save(QDir(dir).filePath(name + QStringLiteral(".png")));
    }

    test::XTestKeyboard keyboard;
};

// The largest difference in lightness between two pictures of the same size.
int largestChange(const QImage& a, const QImage& b)
{
    int largest = 0;
    for (int y = 0; y < std::min(a.height(), b.height()); ++y)
        for (int x = 0; x < std::min(a.width(), b.width()); ++x)
            largest = std::max(
                largest, std::abs(a.pixelColor(x, y).lightness() - b.pixelColor(x, y).lightness()));
    return largest;
}

} // namespace

// Tab reaches the toolbar's bot-settings button and Space opens the bot editor; Ctrl+I opens it from
// anywhere in the window; the bot list shows when it has the keyboard, and Shift+F10 opens its menu
// as the Menu key does.
TEST_F(MainWindowKeyboardTest, TheBotEditorAndTheBotListsMenuAreReachedFromTheKeyboard)
{
    addBot(QStringLiteral("Writer"), store::Timestamp::now());
    addBot(QStringLiteral("Translator"),
        store::Timestamp::fromDateTime(QDateTime::currentDateTimeUtc().addSecs(-60)));
    QStringList edited;
    mainwindow::ShellHooks::shared().makeBotSettingsSheet
        = [&edited](QWidget*, const storage::GPTConversation& bot, std::function<void()>) {
              edited << bot.name();
              return new QDialog;
          };
    MainWindow window;
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, kWaitMs));
    auto* split = window.splitView();
    QListView* list = split->sidebar()->list();
    ASSERT_EQ(list->model()->rowCount(), 2);
    const QRect row = list->visualRect(list->currentIndex());

    // The list with and without the keyboard: the current row shows the difference plainly. (The
    // window gives the list its first focus without a ring, so the keyboard's comes after none.)
    list->clearFocus();
    list->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->hasFocus(); }, kWaitMs));
    const QImage focused = list->viewport()->grab(row).toImage();
    if (const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR"); !dir.isEmpty())
        focused.save(QDir(dir).filePath(QStringLiteral("main-window-list-focus-row.png")));

    // Tab on to the toolbar's bot-settings button.
    QWidget* settingsButton = window.toolBar()->widgetForAction(split->botSettingsAction());
    ASSERT_TRUE(settingsButton);
    for (int tabs = 0; tabs < 60 && QApplication::focusWidget() != settingsButton; ++tabs)
        press(window, XK_Tab);
    ASSERT_EQ(QApplication::focusWidget(), settingsButton) << "the button is in the Tab chain";
    const QImage unfocused = list->viewport()->grab(row).toImage();
    EXPECT_GE(largestChange(focused, unfocused), 80) << "the focus is plain to see on the current row";
    screenshot(window, QStringLiteral("main-window-toolbar-focus"));
    press(window, XK_space);
    ASSERT_TRUE(QTest::qWaitFor([&] { return edited.size() == 1; }, kWaitMs));
    EXPECT_EQ(edited.last(), QStringLiteral("Writer"));
    ASSERT_TRUE(split->openSheet());
    split->openSheet()->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !split->openSheet(); }, kWaitMs));
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, kWaitMs));

    // Ctrl+I from the bot list.
    list->setFocus(Qt::TabFocusReason);
    press(window, XK_Down);
    ASSERT_EQ(list->currentIndex().row(), 1);
    press(window, XK_i, { XK_Control_L });
    ASSERT_TRUE(QTest::qWaitFor([&] { return edited.size() == 2; }, kWaitMs));
    EXPECT_EQ(edited.last(), QStringLiteral("Translator"));
    split->openSheet()->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !split->openSheet(); }, kWaitMs));
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, kWaitMs));

    // The menu runs its own loop: what it offers is read from inside it, then it is closed.
    const struct {
        const char* what;
        KeySym key;
        std::initializer_list<KeySym> modifiers;
    } menuKeys[] = { { "Shift+F10", XK_F10, { XK_Shift_L } }, { "the Menu key", XK_Menu, {} } };
    for (const auto& c : menuKeys) {
        SCOPED_TRACE(c.what);
        list->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->hasFocus(); }, kWaitMs));
        QStringList offered;
        QTimer probe;
        probe.setInterval(20);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu || !offered.isEmpty())
                return;
            for (QAction* action : menu->actions())
                offered << action->objectName();
            screenshot(window, QStringLiteral("main-window-bot-menu"));
            menu->close();
        });
        probe.start();
        press(window, c.key, c.modifiers);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !offered.isEmpty(); }, kWaitMs));
        EXPECT_EQ(offered, QStringList { QStringLiteral("deleteBot") });
    }
}
