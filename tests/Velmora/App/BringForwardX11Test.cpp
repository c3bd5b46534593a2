// The ways the program brings a bot's chat forward from another application for the user to type (a
// bot's chat hot key with the selection as context, the tray's entry, a later launch handing over), on
// a real X server with a window manager (run-under-x11.sh): the X11 desktop, the main window, and a
// fixture application in front holding a selection. What the user types next must reach the composer.

#include "Platform/Desktop/Desktop.h"
#include "Platform/Desktop/FakeDesktop.h"
#include "Platform/Desktop/GlobalShortcuts.h"
#include "Platform/Desktop/KeyboardShortcuts.h"
#include "Platform/Widgets/UnboundComposer.h"
#include "Velmora/App/MenuBarItem.h"
#include "Velmora/App/OpenURL.h"
#include "Velmora/App/SystemIntegration.h"
#include "Velmora/Bots/BotEditorDialogs.h"
#include "Velmora/Bots/ConversationPreferenceView.h"
#include "Velmora/Bots/LegacyBotSettingsSheet.h"
#include "Velmora/MainWindow/BotStore.h"
#include "Velmora/MainWindow/ChatDetailView.h"
#include "Velmora/MainWindow/ChatScreenInput.h"
#include "Velmora/MainWindow/ContextCard.h"
#include "Velmora/MainWindow/InputBar.h"
#include "Velmora/MainWindow/MainSplitView.h"
#include "Velmora/MainWindow/MainWindow.h"
#include "Velmora/MainWindow/ShellHooks.h"
#include "Velmora/MainWindow/Sidebar.h"
#include "Velmora/MainWindow/WindowBridge.h"
#include "Velmora/QuickCommand/HotKeyManager.h"
#include "Velmora/Storage/ConversationViewModel.h"
#include "Velmora/Storage/HotKeyName.h"
#include "tests/Velmora/Chat/ChatFixture.h"
#include "tests/x11/X11TestSession.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QListView>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

// Xlib's macros clash with GoogleTest's names, so X11 comes last.
#include "tests/x11/XTestKeyboard.h"

using namespace velmora;
using foundation::Modifier;

namespace {

QString describe(const QWidget* widget)
{
    if (!widget)
        return QStringLiteral("<none>");
    return widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                          : widget->objectName();
}

class BringForwardX11Test : public test::ChatFixture {
protected:
    void SetUp() override
    {
        if (const QString why = test::x11Unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ChatFixture::SetUp();
        ASSERT_TRUE(keyboard.isOpen());
        // The real desktop: hot keys grabbed on the X server, the selection read through AT-SPI. The
        // fixture's waits still move a fake clock along, which no one reads any more.
        QString whyNot;
        auto x11 = desktop::Desktop::createX11(&whyNot);
        ASSERT_TRUE(x11) << whyNot.toStdString();
        desktop::Desktop::setShared(std::move(x11));
        spareClock = std::make_unique<desktop::FakeDesktop>();
        fakeDesktop = spareClock.get();
        storage::ConversationViewModel::resetSharedForTesting();
        // Main windows open through the bridge, as the application's open action does.
        mainwindow::WindowBridge::shared().openMainWindow = mainwindow::makeOpenMainWindowAction([this] {
            window = new mainwindow::MainWindow;
            mainwindow::WindowBridge::shared().track(window);
            window->show();
        });
    }

    void TearDown() override
    {
        if (!test::x11Unavailable().isEmpty())
            return;
        if (shortcuts)
            shortcuts->removeAllActions();
        manager.reset();
        shortcuts.reset();
        app::menuBarItem().openMainWindow = nullptr;
        mainwindow::ShellHooks::shared().makeBotSettingsSheet = nullptr;
        mainwindow::ShellHooks::shared().makeTemplatePicker = nullptr;
        mainwindow::WindowBridge::shared().openMainWindow = nullptr;
        delete window.data();
        mainwindow::WindowBridge::shared().mainWindow = nullptr;
        storage::ConversationViewModel::resetSharedForTesting();
        ChatFixture::TearDown();
    }

    mainwindow::ChatDetailView* screen() const { return window->splitView()->chatScreen(); }
    widgets::UnboundComposer* composer() const { return screen()->input()->inputBar()->composer(); }
    mainwindow::BotStore& botStore() const { return *window->splitView()->store(); }

    // Types `keys` as the user does, once the server has the keyboard on the main window.
    void type(std::initializer_list<KeySym> keys)
    {
        for (KeySym key : keys)
            ASSERT_TRUE(keyboard.pressIn(window->windowHandle(), key))
                << "the server never gave the main window the keyboard";
    }

    std::unique_ptr<desktop::FakeDesktop> spareClock;
    test::XTestKeyboard keyboard;
    test::FixtureApp fixture;
    QPointer<mainwindow::MainWindow> window;
    std::unique_ptr<desktop::GlobalShortcuts> shortcuts;
    std::unique_ptr<quickcommand::HotKeyManager> manager;
};

} // namespace

// The main window shows one bot with the keys in the bot list (as it opens); another application is in
// front with a word selected. However the chat comes forward, the composer has the keys: the question
// typed next goes into it, not into the list's search by letter (which would switch to another bot).
TEST_F(BringForwardX11Test, AChatBroughtForwardTakesWhatTheUserTypesInItsComposer)
{
    const auto writer = makeBot(QStringLiteral("Writer"));
    const auto translator = makeBot(QStringLiteral("Translator"));
    storage::ConversationViewModel::shared().loadCommands();
    auto& store = desktop::KeyboardShortcuts::shared();
    shortcuts = std::make_unique<desktop::GlobalShortcuts>(store, desktop::Desktop::shared().hotKeys());
    manager = std::make_unique<quickcommand::HotKeyManager>(*shortcuts, store);
    store.setShortcut(storage::HotKeyName::chatMode(translator),
        desktop::Shortcut { XK_k, Modifier::Control | Modifier::Alt });
    manager->registerAllHotKeys();
    // The tray's entry does what the application gives it to do.
    app::menuBarItem().openMainWindow = [] { mainwindow::WindowBridge::shared().bringUpMainWindow(); };

    window = new mainwindow::MainWindow;
    mainwindow::WindowBridge::shared().track(window);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, 20000));
    QString error;
    ASSERT_TRUE(fixture.start(true, &error)) << error.toStdString();
    fixture.setText(QStringLiteral("alpha beta gamma"));
    fixture.select(6, 10);

    struct Case {
        const char* how;
        std::function<void()> bringForward;
        // The bot whose chat comes forward, and the context it then shows.
        const storage::GPTConversation& bot;
        QString context;
    };
    const Case cases[] = {
        { "the translator's chat hot key, with the selection as context", [this] { keyboard.ctrlAlt(XK_k); },
            translator, QStringLiteral("beta") },
        { "the tray's Open entry", [] { app::menuBarItem().trigger(app::MenuBarItem::Entry::OpenVelmora); },
            writer, QString() },
        { "a later launch handing over", [] { app::handleHandOver({}, QString()); }, writer, QString() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // The writer's chat shown, the keys in the bot list, another application in front.
        botStore().setSelectedID(writer.uuid());
        auto* list = window->splitView()->sidebar()->list();
        list->setFocus(Qt::OtherFocusReason);
        // The window's own focus: another application may hold the keyboard already.
        ASSERT_TRUE(waitUntil(
            [&] { return screen() && screen()->bot() == writer && window->focusWidget() == list; }));
        fixture.activate();
        ASSERT_TRUE(test::waitForInputFocus(keyboard.display(), fixture.window()));
        ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == nullptr; }));

        c.bringForward();
        ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == window.data(); }))
            << "the main window never came forward";
        ASSERT_TRUE(waitUntil([&] {
            return screen() && screen()->bot() == c.bot
                && (c.context.isEmpty() || screen()->contextCard()->contextText() == c.context);
        })) << "the chat shows "
            << (screen() ? screen()->bot().name_().value_or(QString()) : QString()).toStdString();

        type({ XK_w, XK_h, XK_y });
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(waitUntil([&] { return composer()->toPlainText() == QStringLiteral("why"); }))
            << "the keys went to " << describe(QApplication::focusWidget()).toStdString()
            << "; the composer holds \"" << composer()->toPlainText().toStdString() << "\"";
        EXPECT_EQ(botStore().selectedBot(), c.bot) << "the typing switched the bot";
        if (!c.context.isEmpty())
            EXPECT_EQ(screen()->contextCard()->contextText(), c.context) << "the context stayed";
        composer()->clear();
    }
}

// Moving through the bot list with the keyboard shows each bot's chat, and the keys stay in the list.
TEST_F(BringForwardX11Test, TheArrowsInTheBotListKeepTheKeysInTheList)
{
    makeBot(QStringLiteral("First"));
    makeBot(QStringLiteral("Second"));
    makeBot(QStringLiteral("Third"));
    window = new mainwindow::MainWindow;
    mainwindow::WindowBridge::shared().track(window);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, 20000));
    auto* list = window->splitView()->sidebar()->list();
    ASSERT_TRUE(waitUntil([&] { return list->hasFocus() && screen(); }));
    for (KeySym key : { XK_Down, XK_Down, XK_Up }) {
        const storage::GPTConversation before = screen()->bot();
        type({ key });
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(waitUntil([&] { return screen() && screen()->bot() != before; }))
            << "another bot's chat shows";
        EXPECT_TRUE(list->hasFocus())
            << "the keys went to " << describe(QApplication::focusWidget()).toStdString();
    }
}

// The user types in a dialog of the program and goes to another application: the bot editor over the
// main window, or a sheet of another window of the program (as the settings window's are). Then the
// program is brought forward: a later launch handing over (with the launcher's startup id, whose launch
// the program ends by activating a window of its own), or the tray's entry. The dialog comes forward
// with the keys in its field, where the user was typing; the window it blocks takes none, nor does the
// main window beside it.
TEST_F(BringForwardX11Test, BroughtForwardWithADialogOpenTheDialogKeepsTheKeysInItsField)
{
    const auto writer = makeBot(QStringLiteral("Writer"));
    storage::ConversationViewModel::shared().loadCommands();
    bots::installShellHooks();
    app::menuBarItem().openMainWindow = [] { mainwindow::WindowBridge::shared().bringUpMainWindow(); };
    window = new mainwindow::MainWindow;
    mainwindow::WindowBridge::shared().track(window);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, 20000));
    ASSERT_TRUE(waitUntil([&] { return screen() && screen()->bot() == writer; }));
    QString error;
    ASSERT_TRUE(fixture.start(true, &error)) << error.toStdString();
    // Another window of the program, with a sheet of its own.
    QWidget other;
    other.setObjectName(QStringLiteral("other window"));
    other.resize(480, 360);

    const struct {
        const char* dialog;
        std::function<QDialog*()> open;
        std::function<QLineEdit*(QDialog*)> field;
    } dialogs[] = {
        { "the bot editor over the main window",
            [this]() -> QDialog* {
                window->splitView()->openBotSettings();
                return window->findChild<bots::LegacyBotSettingsSheet*>();
            },
            [](QDialog* sheet) {
                return static_cast<bots::LegacyBotSettingsSheet*>(sheet)->editor()->nameField();
            } },
        { "a sheet of another window",
            [&other]() -> QDialog* {
                other.show();
                auto* sheet = new QDialog(&other);
                sheet->setObjectName(QStringLiteral("sheet"));
                sheet->setWindowModality(Qt::WindowModal);
                (new QVBoxLayout(sheet))->addWidget(new QLineEdit(QStringLiteral("Writer"), sheet));
                sheet->open();
                return sheet;
            },
            [](QDialog* sheet) { return sheet->findChild<QLineEdit*>(); } },
    };
    const struct {
        const char* how;
        std::function<void()> bringForward;
    } ways[] = {
        { "a later launch handing over",
            [] { app::handleHandOver({}, QStringLiteral("velmora-test-launch_TIME0")); } },
        { "the tray's Open entry", [] { app::menuBarItem().trigger(app::MenuBarItem::Entry::OpenVelmora); } },
    };
    const auto ourWindowHasTheKeyboard = [this] {
        for (QWidget* shown : QApplication::topLevelWidgets())
            if (shown->isVisible() && test::hasInputFocus(keyboard.display(), shown->winId()))
                return true;
        return false;
    };
    for (const auto& d : dialogs) {
        SCOPED_TRACE(d.dialog);
        const QPointer<QDialog> sheet = d.open();
        ASSERT_TRUE(sheet);
        ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == sheet.data(); }))
            << "the dialog never came up";
        QLineEdit* field = d.field(sheet);
        field->setFocus(Qt::OtherFocusReason);
        field->end(false);
        ASSERT_TRUE(keyboard.pressIn(sheet->windowHandle(), XK_s)) << "the dialog never had the keyboard";
        ASSERT_TRUE(waitUntil([&] { return field->text() == QStringLiteral("Writers"); }))
            << field->text().toStdString();

        for (const auto& w : ways) {
            SCOPED_TRACE(w.how);
            const QString before = field->text();
            fixture.activate();
            ASSERT_TRUE(test::waitForInputFocus(keyboard.display(), fixture.window()));
            ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == nullptr; }));

            w.bringForward();
            // The program has come forward once the server gives the keyboard to a window of its own.
            ASSERT_TRUE(waitUntil(ourWindowHasTheKeyboard)) << "the program never came forward";
            ASSERT_TRUE(test::waitForQtToCatchUp(keyboard.display(), sheet->windowHandle()));
            for (KeySym key : { XK_e, XK_d })
                keyboard.tap(key);
            ASSERT_TRUE(test::waitForQtToCatchUp(keyboard.display(), sheet->windowHandle()));
            EXPECT_TRUE(waitUntil([&] { return field->text() == before + QStringLiteral("ed"); }, 5000))
                << "the keys went to " << describe(QApplication::focusWidget()).toStdString() << " in "
                << describe(QApplication::activeWindow()).toStdString() << "; the field holds \""
                << field->text().toStdString() << "\"";
            EXPECT_TRUE(sheet && sheet->isVisible()) << "the dialog went";
            EXPECT_EQ(
                describe(QApplication::activeWindow()).toStdString(), describe(sheet.data()).toStdString());
        }
        sheet->reject();
        ASSERT_TRUE(waitUntil([&] { return !sheet || !sheet->isVisible(); }));
    }
}
