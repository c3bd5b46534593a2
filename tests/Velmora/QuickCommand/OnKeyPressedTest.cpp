/*
 * Sends real key clicks to a window whose text field has the focus, with a key listener attached
 * to the view beside it. Whether the field ends up with text tells whether the listener swallowed
 * the press or let it through. The first test runs a table of key filters and page bindings
 * against the page on top of the shared PathManager, which is global state and so is set for each
 * case and emptied at the end. The second follows one listener while its view is hidden, shown and
 * deleted.
 */
#include "Velmora/QuickCommand/OnKeyPressed.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

using namespace velmora;
using mainwindow::KeyAction;
using mainwindow::PathManager;
using mainwindow::Target;

namespace {

// A window with a text field that has the focus, and a view the listener is applied to.
struct Window {
    Window()
    {
        auto* layout = new QVBoxLayout(&window);
        field = new QLineEdit(&window);
        view = new QWidget(&window);
        layout->addWidget(field);
        layout->addWidget(view);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window, 20000));
        field->setFocus();
    }
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(window.windowHandle(), key, modifiers);
    }

    QWidget window;
    QLineEdit* field = nullptr;
    QWidget* view = nullptr;
};

} // namespace

TEST(OnKeyPressedTest, KeysMatchTheKeyAndThePageAndTheCallbackDecidesWhetherTheyAreConsumed)
{
    struct Case {
        const char* name;
        std::optional<Target::Kind> bound;
        std::optional<Target> top;
        std::optional<KeyAction> keyAction;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool answer;
        bool called;
        bool consumed;
    };
    const storage::GPTConversation noBot;
    // A press is consumed only if the callback was called and answered true. For K the callback
    // runs but answers false, so the letter still lands in the field.
    const Case cases[] = {
        { "every key, consumed", std::nullopt, std::nullopt, std::nullopt, Qt::Key_X, {}, true, true, true },
        { "other key", std::nullopt, std::nullopt, KeyAction::a, Qt::Key_B, {}, true, false, false },
        { "same key with Ctrl held", std::nullopt, std::nullopt, KeyAction::a, Qt::Key_A, Qt::ControlModifier,
            true, true, true },
        { "callback lets it through", std::nullopt, std::nullopt, KeyAction::k, Qt::Key_K, {}, false, true,
            false },
        { "Space has no case", std::nullopt, std::nullopt, KeyAction::a, Qt::Key_Space, {}, true, false,
            false },
        { "bound, empty navigation", Target::Kind::Chat, std::nullopt, std::nullopt, Qt::Key_Y, {}, true,
            false, false },
        { "bound to chat, any bot's chat on top", Target::Kind::Chat,
            Target::chat(noBot, QStringLiteral("m"), mainwindow::ChatMode::Trial), std::nullopt, Qt::Key_Y,
            {}, true, true, true },
        { "bound to chat, settings on top", Target::Kind::Chat, Target::setting(), std::nullopt, Qt::Key_Y,
            {}, true, false, false },
        { "bound to chat, main on top", Target::Kind::Chat, Target::main(), std::nullopt, Qt::Key_Y, {}, true,
            false, false },
    };
    for (const Case& c : cases) {
        // Emptied first, so that a case without a top page really starts from empty navigation and
        // not from the previous row's page.
        PathManager::shared().setPath({});
        if (c.top)
            PathManager::shared().push(*c.top);
        Window w;
        int calls = 0;
        new quickcommand::KeyboardListener(w.view, c.bound, c.keyAction, [&](QKeyEvent&) {
            ++calls;
            return c.answer;
        });
        w.press(c.key, c.modifiers);
        // Exactly one call is expected: Qt delivers a key press to the window and then to the
        // focused widget, so a listener could meet the same press twice.
        EXPECT_EQ(calls, c.called ? 1 : 0) << c.name << ": each press is seen once";
        const bool typed = !w.field->text().isEmpty();
        // With Ctrl held the field inserts no letter in either case, so an empty field would prove
        // nothing.
        if (c.modifiers == Qt::NoModifier)
            EXPECT_EQ(!typed, c.consumed) << c.name;
    }
    PathManager::shared().setPath({});
}

TEST(OnKeyPressedTest, TheListenerStopsWhenItsViewLeavesTheScreen)
{
    Window w;
    int calls = 0;
    quickcommand::KeyboardListener* listener = quickcommand::OnKeyPressed { KeyAction::escape,
        [&](QKeyEvent&) {
            ++calls;
            return true;
        } }.applyTo(w.view);
    EXPECT_TRUE(listener->isListening());
    w.press(Qt::Key_Escape);
    EXPECT_EQ(calls, 1);
    w.view->hide();
    EXPECT_FALSE(listener->isListening());
    w.press(Qt::Key_Escape);
    EXPECT_EQ(calls, 1);
    w.view->show();
    // The same listener picks up again when its view returns; applyTo is not called a second time.
    w.press(Qt::Key_Escape);
    EXPECT_EQ(calls, 2);
    // A deleted child leaves its parent's list, so the window's destructor does not delete the
    // view again.
    delete w.view;
    w.view = nullptr;
    w.press(Qt::Key_Escape);
    EXPECT_EQ(calls, 2);
}
