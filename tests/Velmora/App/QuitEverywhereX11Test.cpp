// Quit's key on a real X server with a window manager (run-under-x11.sh): Ctrl+Q typed in any of the
// program's windows ends it as the tray's Quit does.

#include "Platform/Desktop/Desktop.h"
#include "Platform/Desktop/FakeDesktop.h"
#include "Platform/Widgets/AnchoredPopover.h"
#include "Platform/Widgets/ShortcutRecorder.h"
#include "Velmora/App/MenuBarItem.h"
#include "Velmora/App/MenuBarMenu.h"
#include "Velmora/MainWindow/MainWindow.h"
#include "Velmora/QuickCommand/CMDKWindowController.h"
#include "Velmora/Settings/AccessibilityOnboardingView.h"
#include "Velmora/Settings/SettingsWindow.h"
#include "tests/Velmora/Storage/AgentStoreFixture.h"

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

// Xlib's macros clash with GoogleTest's names, so X11 comes last.
#include "tests/x11/XTestKeyboard.h"

using namespace velmora;

namespace {

constexpr int kWaitMs = 30000;

class QuitEverywhereX11Test : public test::AgentStoreTest {
protected:
    void SetUp() override
    {
        if (const QString why = test::x11Unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        test::AgentStoreTest::SetUp();
        ASSERT_TRUE(keyboard.isOpen());
        auto fake = std::make_unique<desktop::FakeDesktop>();
        fakeDesktop = fake.get();
        desktop::Desktop::setShared(std::move(fake));
    }
    void TearDown() override
    {
        if (!test::x11Unavailable().isEmpty())
            return;
        desktop::Desktop::setShared(nullptr);
        test::AgentStoreTest::TearDown();
    }

    test::XTestKeyboard keyboard;
    desktop::FakeDesktop* fakeDesktop = nullptr;
};

// What a case opened: the window that holds the keys, and the one the X server gives them to (a pop-up
// takes them through its grab while the server's focus stays on the window under it).
struct Opened {
    QWidget* window;
    QWidget* focus;
};

// The main window, a sheet over it, Settings, a picker, the quick command panel: Ctrl+Q in each runs
// the tray's Quit once. A shortcut recorder that is recording takes every key, Ctrl+Q included.
TEST_F(QuitEverywhereX11Test, CtrlQRunsQuitFromEveryWindow)
{
    app::MenuBarItem item;
    int quits = 0;
    item.quit = [&] { ++quits; };
    new app::QuitEverywhere(item);
    mainwindow::MainWindow window;
    new app::MenuBarMenu(item, app::MenuBarItem::Placement::Window, window.applicationMenu(), &window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, kWaitMs));

    settings::SettingsWindow settingsWindow([](settings::SettingsTab) -> QWidget* { return new QLineEdit; });
    quickcommand::CMDKWindowController quickCommand;
    auto* anchor = new QPushButton(QStringLiteral("Model"), &window);
    anchor->move(20, 60);
    anchor->show();
    widgets::AnchoredPopover picker(anchor);
    auto* list = new QListWidget;
    list->addItems({ QStringLiteral("One model"), QStringLiteral("Another model") });
    picker.setContentWidget(list);
    QWidget recorderWindow;
    auto* recorder = new widgets::ShortcutRecorder(QStringLiteral("quitTestRecorder"), &recorderWindow);
    (new QVBoxLayout(&recorderWindow))->addWidget(recorder);

    struct Case {
        const char* where;
        std::function<Opened()> open;
        std::function<void()> close;
        bool quits = true;
    };
    QPointer<settings::AccessibilityOnboardingView> sheet;
    const Case cases[] = {
        { "the main window",
            [&] {
                return Opened { &window, &window };
            },
            [] {} },
        { "the accessibility sheet over the main window",
            [&] {
                fakeDesktop->fakeSelectedText().setTrusted(false);
                sheet = new settings::AccessibilityOnboardingView(
                    {}, fakeDesktop->selectedText(), desktop::SessionKind::X11, &window);
                sheet->setAttribute(Qt::WA_DeleteOnClose);
                sheet->open();
                return Opened { sheet.data(), sheet.data() };
            },
            [&] { sheet->close(); } },
        { "Settings",
            [&] {
                settingsWindow.show();
                return Opened { &settingsWindow, &settingsWindow };
            },
            [&] { settingsWindow.close(); } },
        { "a picker",
            [&] {
                picker.setPresented(true);
                return Opened { picker.panel(), &window };
            },
            [&] { picker.setPresented(false); } },
        { "the quick command panel",
            [&] {
                quickCommand.window()->show();
                quickCommand.window()->activateWindow();
                return Opened { quickCommand.window(), quickCommand.window() };
            },
            [&] { quickCommand.window()->hide(); } },
        { "a shortcut recorder that records",
            [&] {
                recorderWindow.show();
                recorder->startRecording();
                return Opened { &recorderWindow, &recorderWindow };
            },
            [&] {
                recorder->cancelRecording();
                recorderWindow.close();
            },
            false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        const Opened opened = c.open();
        ASSERT_TRUE(opened.window);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(opened.window, kWaitMs));
        ASSERT_TRUE(test::waitForInputFocus(keyboard.display(), opened.focus->winId(), kWaitMs))
            << "the window never got the keyboard";
        ASSERT_TRUE(test::waitForQtToCatchUp(keyboard.display(), opened.focus->windowHandle()));
        const int before = quits;
        ASSERT_TRUE(keyboard.pressIn(opened.focus->windowHandle(), XK_q, { XK_Control_L }));
        if (c.quits)
            EXPECT_TRUE(QTest::qWaitFor([&] { return quits > before; }, kWaitMs)) << "Ctrl+Q did not quit";
        // The keys were handled (pressIn waited for that): no second Quit, none where it must not.
        EXPECT_EQ(quits, before + (c.quits ? 1 : 0));
        const auto shown = opened.window->windowType() == Qt::Popup ? 0 : opened.window->winId();
        c.close();
        if (shown && opened.window != &window)
            ASSERT_TRUE(test::waitUntilUnmanaged(shown));
    }
}

} // namespace
