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
#include "Velmora/MainWindow/QuickActionsModel.h"
#include "Velmora/MainWindow/QuickActionsOverlay.h"
#include "Velmora/MainWindow/ShellHooks.h"
#include "Velmora/MainWindow/Sidebar.h"
#include "Velmora/MainWindow/WindowBridge.h"
#include "Velmora/QuickCommand/HotKeyManager.h"
#include "Velmora/QuickCommand/KeyMonitor.h"
#include "Velmora/Settings/AccessibilityOnboardingView.h"
#include "Velmora/Settings/ProviderEditorView.h"
#include "Velmora/Settings/ProvidersSettingsModel.h"
#include "Velmora/Settings/SettingsWindow.h"
#include "Velmora/Storage/ConversationViewModel.h"
#include "Velmora/Storage/HotKeyName.h"
#include "Velmora/Storage/SettingsKeys.h"
#include "tests/Velmora/Chat/ChatFixture.h"
#include "tests/x11/X11TestSession.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QListView>
#include <QScopeGuard>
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

    // Grabs the hot keys on the X server, each named one on Ctrl+Alt and its key, and has the tray's entry
    // do what the application gives it to do.
    void grabHotKeys(std::initializer_list<std::pair<QString, KeySym>> keys)
    {
        auto& store = desktop::KeyboardShortcuts::shared();
        shortcuts = std::make_unique<desktop::GlobalShortcuts>(store, desktop::Desktop::shared().hotKeys());
        manager = std::make_unique<quickcommand::HotKeyManager>(*shortcuts, store);
        for (const auto& [name, key] : keys)
            store.setShortcut(name, desktop::Shortcut { quint32(key), Modifier::Control | Modifier::Alt });
        manager->registerAllHotKeys();
        app::menuBarItem().openMainWindow = [] { mainwindow::WindowBridge::shared().bringUpMainWindow(); };
    }

    // The main window, tracked as the application's, shown with the keys.
    void showMainWindow()
    {
        window = new mainwindow::MainWindow;
        mainwindow::WindowBridge::shared().track(window);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window, 20000));
    }

    // Another application, with "beta" of "alpha beta gamma" selected.
    void startAnotherApplication()
    {
        QString error;
        ASSERT_TRUE(fixture.start(true, &error)) << error.toStdString();
        fixture.setText(QStringLiteral("alpha beta gamma"));
        fixture.select(6, 10);
    }

    // The other application takes the keyboard from ours.
    void putTheOtherApplicationInFront()
    {
        fixture.activate();
        ASSERT_TRUE(test::waitForInputFocus(keyboard.display(), fixture.window()));
        ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == nullptr; }));
    }

    // The main window has come forward with `bot`'s chat, which shows `context` when one is given.
    void expectTheChatForward(const storage::GPTConversation& bot, const QString& context)
    {
        ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == window.data(); }))
            << "the main window never came forward; the active window is "
            << describe(QApplication::activeWindow()).toStdString();
        ASSERT_TRUE(waitUntil([&] {
            return screen() && screen()->bot() == bot
                && (context.isEmpty() || screen()->contextCard()->contextText() == context);
        })) << "the chat shows "
            << (screen() ? screen()->bot().name_().value_or(QString()) : QString()).toStdString();
    }

    // What the user types next goes into the composer.
    void expectTheComposerTakesTheKeys()
    {
        ASSERT_NO_FATAL_FAILURE(type({ XK_w, XK_h, XK_y }));
        EXPECT_TRUE(waitUntil([&] { return composer()->toPlainText() == QStringLiteral("why"); }))
            << "the keys went to " << describe(QApplication::focusWidget()).toStdString() << " in "
            << describe(QApplication::activeWindow()).toStdString() << "; the composer holds \""
            << composer()->toPlainText().toStdString() << "\"";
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
    grabHotKeys({ { storage::HotKeyName::chatMode(translator), XK_k } });
    ASSERT_NO_FATAL_FAILURE(showMainWindow());
    ASSERT_NO_FATAL_FAILURE(startAnotherApplication());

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
        ASSERT_NO_FATAL_FAILURE(putTheOtherApplicationInFront());

        c.bringForward();
        ASSERT_NO_FATAL_FAILURE(expectTheChatForward(c.bot, c.context));
        ASSERT_NO_FATAL_FAILURE(expectTheComposerTakesTheKeys());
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
    ASSERT_NO_FATAL_FAILURE(showMainWindow());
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

// The user types in a dialog of the program that keeps the main window from the keys, and goes to another
// application: the bot editor over the main window, or a dialog that blocks every window of the program
// (as the report of a store another program holds does). Then the program is brought forward: a later
// launch handing over (with the launcher's startup id, whose launch the program ends by activating a
// window of its own), or the tray's entry. The dialog comes forward with the keys in its field, where the
// user was typing; the window it blocks takes none.
TEST_F(BringForwardX11Test, BroughtForwardWithADialogOpenTheDialogKeepsTheKeysInItsField)
{
    const auto writer = makeBot(QStringLiteral("Writer"));
    storage::ConversationViewModel::shared().loadCommands();
    bots::installShellHooks();
    app::menuBarItem().openMainWindow = [] { mainwindow::WindowBridge::shared().bringUpMainWindow(); };
    ASSERT_NO_FATAL_FAILURE(showMainWindow());
    ASSERT_TRUE(waitUntil([&] { return screen() && screen()->bot() == writer; }));
    ASSERT_NO_FATAL_FAILURE(startAnotherApplication());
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
        { "a dialog that blocks every window",
            []() -> QDialog* {
                auto* dialog = new QDialog;
                dialog->setObjectName(QStringLiteral("application-modal dialog"));
                dialog->setAttribute(Qt::WA_DeleteOnClose);
                dialog->setWindowModality(Qt::ApplicationModal);
                (new QVBoxLayout(dialog))->addWidget(new QLineEdit(QStringLiteral("Writer"), dialog));
                // Shown as it is: open() would make it modal to its window, which it has none of.
                dialog->show();
                return dialog;
            },
            [](QDialog* dialog) { return dialog->findChild<QLineEdit*>(); } },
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
            ASSERT_NO_FATAL_FAILURE(putTheOtherApplicationInFront());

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

// A sheet of the settings window (Add Custom Model, the accessibility onboarding) blocks that window
// alone: the main window beside it takes keys as ever. With such a sheet open, every way of bringing the
// main window forward brings the main window, not the sheet: a later launch handing over, the tray's Open,
// the double tap, the quick-ask hot key, and a bot's chat hot key, which shows the selection in that bot's
// chat on screen. What the user types next goes into the composer; the sheet stays as it was over its
// window, its field untouched.
TEST_F(BringForwardX11Test, BroughtForwardWithASheetOfAnotherWindowOpenTheMainWindowTakesTheKeys)
{
    const auto writer = makeBot(QStringLiteral("Writer"));
    const auto translator = makeBot(QStringLiteral("Translator"));
    storage::ConversationViewModel::shared().loadCommands();
    // The quick-ask key wakes the main window when the wake-up key is a custom shortcut.
    auto& defaults = foundation::UserDefaults::standard();
    defaults.set(QString::fromLatin1(storage::kAppShortcutOptionKey), QStringLiteral("custom"));
    const auto resetOption
        = qScopeGuard([&] { defaults.remove(QString::fromLatin1(storage::kAppShortcutOptionKey)); });
    grabHotKeys(
        { { storage::HotKeyName::chatMode(translator), XK_k }, { storage::HotKeyName::kQuickAsk, XK_j } });
    // The double tap as the monitor reports it: the X server's test device never makes one.
    quickcommand::KeyMonitorManager doubleTap;
    doubleTap.enabled = true;
    ASSERT_NO_FATAL_FAILURE(showMainWindow());
    ASSERT_NO_FATAL_FAILURE(startAnotherApplication());
    settings::SettingsWindow settingsWindow([](settings::SettingsTab) -> QWidget* { return new QLineEdit; });
    settingsWindow.setObjectName(QStringLiteral("Settings"));

    const struct {
        const char* sheet;
        std::function<QDialog*()> open;
        // The sheet's field the user typed in, when it has one.
        std::function<QLineEdit*(QDialog*)> field;
    } sheets[] = {
        { "Add Custom Model",
            [&]() -> QDialog* {
                return new settings::ProviderEditorView(
                    settings::ProvidersSettingsModel::newInstance(),
                    [](const modelaccess::CustomModelInstance&) {}, &settingsWindow, nullptr,
                    settings::ProviderEditorModel::Origin::New);
            },
            [](QDialog* sheet) { return static_cast<settings::ProviderEditorView*>(sheet)->nameField(); } },
        { "the accessibility onboarding",
            [&]() -> QDialog* { return new settings::AccessibilityOnboardingView({}, &settingsWindow); },
            [](QDialog*) -> QLineEdit* { return nullptr; } },
    };
    const struct {
        const char* how;
        std::function<void()> bringForward;
        // The bot whose chat comes forward, and the context it then shows.
        const storage::GPTConversation& bot;
        QString context;
    } ways[] = {
        { "a later launch handing over",
            [] { app::handleHandOver({}, QStringLiteral("velmora-test-launch_TIME0")); }, writer, QString() },
        { "the tray's Open entry", [] { app::menuBarItem().trigger(app::MenuBarItem::Entry::OpenVelmora); },
            writer, QString() },
        { "the double tap", [&] { doubleTap.handleDoubleTap(); }, writer, QString() },
        { "the quick-ask hot key", [this] { keyboard.ctrlAlt(XK_j); }, writer, QString() },
        { "the translator's chat hot key, with the selection as context", [this] { keyboard.ctrlAlt(XK_k); },
            translator, QStringLiteral("beta") },
    };
    for (const auto& s : sheets) {
        SCOPED_TRACE(s.sheet);
        settingsWindow.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&settingsWindow, 20000));
        const QPointer<QDialog> sheet = s.open();
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->open();
        ASSERT_EQ(sheet->windowModality(), Qt::WindowModal) << "a sheet blocks its own window alone";
        ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == sheet.data(); }))
            << "the sheet never came up";
        QLineEdit* field = s.field(sheet);
        if (field) {
            field->setFocus(Qt::OtherFocusReason);
            field->setText(QStringLiteral("Local"));
            ASSERT_TRUE(keyboard.pressIn(sheet->windowHandle(), XK_s)) << "the sheet never had the keyboard";
            ASSERT_TRUE(waitUntil([&] { return field->text() == QStringLiteral("Locals"); }))
                << field->text().toStdString();
        }

        for (const auto& w : ways) {
            SCOPED_TRACE(w.how);
            botStore().setSelectedID(writer.uuid());
            ASSERT_TRUE(waitUntil([&] { return screen() && screen()->bot() == writer; }));
            ASSERT_NO_FATAL_FAILURE(putTheOtherApplicationInFront());

            w.bringForward();
            ASSERT_NO_FATAL_FAILURE(expectTheChatForward(w.bot, w.context));
            ASSERT_NO_FATAL_FAILURE(expectTheComposerTakesTheKeys());
            EXPECT_TRUE(sheet && sheet->isVisible()) << "the sheet went";
            if (field)
                EXPECT_EQ(field->text().toStdString(), "Locals") << "the sheet's field changed";
            composer()->clear();
        }
        sheet->reject();
        ASSERT_TRUE(waitUntil([&] { return !sheet || !sheet->isVisible(); }));
    }
    settingsWindow.close();
}

// The quick actions palette (Ctrl+K) is open in the main window when the user goes to another
// application. Brought forward again (a later launch handing over, the tray's Open, the double tap), the
// window shows the palette as it was, and the keys go on in its search field, not into the composer under
// it. A bot's chat hot key brings new text for the chat: the palette closes, and the keys go to the
// composer beside the context it shows.
TEST_F(BringForwardX11Test, BroughtForwardWithThePaletteOpenTheKeysGoWhereTheWindowShowsThem)
{
    const auto writer = makeBot(QStringLiteral("Writer"));
    storage::ConversationViewModel::shared().loadCommands();
    grabHotKeys({ { storage::HotKeyName::chatMode(writer), XK_k } });
    quickcommand::KeyMonitorManager doubleTap;
    doubleTap.enabled = true;
    ASSERT_NO_FATAL_FAILURE(showMainWindow());
    ASSERT_TRUE(waitUntil([&] { return screen() && screen()->bot() == writer; }));
    ASSERT_NO_FATAL_FAILURE(startAnotherApplication());

    const struct {
        const char* how;
        std::function<void()> bringForward;
        bool paletteStays;
    } ways[] = {
        { "a later launch handing over",
            [] { app::handleHandOver({}, QStringLiteral("velmora-test-launch_TIME0")); }, true },
        { "the tray's Open entry", [] { app::menuBarItem().trigger(app::MenuBarItem::Entry::OpenVelmora); },
            true },
        { "the double tap", [&] { doubleTap.handleDoubleTap(); }, true },
        { "the writer's chat hot key, with the selection as context", [this] { keyboard.ctrlAlt(XK_k); },
            false },
    };
    for (const auto& w : ways) {
        SCOPED_TRACE(w.how);
        auto& palette = screen()->input()->palette();
        QLineEdit* search = screen()->input()->paletteOverlay()->searchField();
        // The user works in the main window, the keys in the composer.
        window->raise();
        window->activateWindow();
        ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == window.data(); }));
        composer()->clear();
        composer()->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(keyboard.pressIn(window->windowHandle(), XK_k, { XK_Control_L }));
        ASSERT_TRUE(waitUntil([&] { return palette.isPresented() && search->hasFocus(); }))
            << "the palette did not open with the keys in its field";
        type({ XK_n });
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(waitUntil([&] { return search->text() == QStringLiteral("n"); }));
        ASSERT_NO_FATAL_FAILURE(putTheOtherApplicationInFront());

        w.bringForward();
        ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == window.data(); }))
            << "the main window never came forward; the active window is "
            << describe(QApplication::activeWindow()).toStdString();
        if (w.paletteStays) {
            type({ XK_e, XK_w });
            ASSERT_FALSE(HasFatalFailure());
            EXPECT_TRUE(waitUntil([&] { return search->text() == QStringLiteral("new"); }))
                << "the keys went to " << describe(QApplication::focusWidget()).toStdString()
                << "; the palette's field holds \"" << search->text().toStdString() << "\", the composer \""
                << composer()->toPlainText().toStdString() << "\"";
            EXPECT_TRUE(palette.isPresented()) << "the palette went";
            EXPECT_TRUE(composer()->toPlainText().isEmpty()) << composer()->toPlainText().toStdString();
            palette.close();
            ASSERT_TRUE(waitUntil([&] { return !palette.isPresented(); }));
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(expectTheChatForward(writer, QStringLiteral("beta")));
        EXPECT_TRUE(waitUntil([&] { return !palette.isPresented(); }))
            << "the palette stays drawn over the chat the hot key brought";
        ASSERT_NO_FATAL_FAILURE(expectTheComposerTakesTheKeys());
        composer()->clear();
    }
}
