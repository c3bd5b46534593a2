/*
 * Runs the quick command panel with real Qt widgets on a fake desktop that supplies the other
 * application, the clipboard, the key presses and the clock. A test opens the panel with a
 * context, hands the view model a finished or streaming answer instead of asking a server, and
 * then looks at the widgets or at what reached the fake editor. Widget changes and rows arrive
 * through the event loop and are waited for in real time, while the delay before pasting passes
 * only when the fake clock is advanced.
 */
#include "Platform/Desktop/FakeDesktop.h"
#include "Velmora/Bots/RewritePrompt.h"
#include "Velmora/QuickCommand/CMDKWindowController.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>

using namespace velmora;
using namespace std::chrono_literals;
using quickcommand::CMDKWindowController;

namespace {

// The panel on the fake desktop: the fake editor is the window that was active before the panel.
class CMDKPanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto desktop = std::make_unique<desktop::FakeDesktop>();
        // Ownership moves to the shared desktop on the next line, so the plain pointer has to be
        // taken first. It must not be used after TearDown has replaced that desktop.
        fake = desktop.get();
        desktop::Desktop::setShared(std::move(desktop));
        // The selection covers the 11 characters of "Hello wrold" and leaves out the "!", which
        // lets the apply test see that only the selection is replaced.
        fake->target().setText(QStringLiteral("Hello wrold!"), 0, 11);
        controller = std::make_unique<CMDKWindowController>();
    }
    void TearDown() override
    {
        // The controller goes first, while the desktop it was created on is still in place.
        controller.reset();
        desktop::Desktop::setShared(nullptr);
    }

    // Shows the panel as an opener would; the panel is then the active window.
    quickcommand::CMDKWindow* open(const QString& context)
    {
        controller->viewModel().setContext(context);
        quickcommand::CMDKWindow* window = controller->window();
        window->show();
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window, 20000));
        // The fake desktop is told that the panel is in front only once it is shown. The window
        // remembered as the earlier one has to be the editor, not the panel itself.
        fake->fakeFrontmostApp().setApp(
            desktop::AppInfo { QStringLiteral("velmora"), QStringLiteral("Velmora"),
                QCoreApplication::applicationPid(), desktop::WindowId(window->winId()) });
        return window;
    }

    // Puts the rewrite between the two markers, each on its own line. Text without them does not
    // count as a rewrite, as the copy test shows.
    static QString answer(const QString& rewrite)
    {
        return bots::kSelectionStartMarker + QStringLiteral("\n") + rewrite + QStringLiteral("\n")
            + bots::kSelectionEndMarker;
    }

    // Rows are computed on the thread pool and arrive through the event loop.
    bool waitForRows(int count)
    {
        // Waits for an exact count, so rows left from an earlier answer do not end the wait unless
        // their number is the same.
        return QTest::qWaitFor([&] { return controller->viewModel().diffLines().size() == count; }, 20000);
    }

    // Declared first, so it is set up before the other members and destroyed after them.
    test::TempHome home;
    desktop::FakeDesktop* fake = nullptr;
    std::unique_ptr<CMDKWindowController> controller;
};

} // namespace

TEST_F(CMDKPanelTest, ThePanelShowsTheFieldThenTheRowsThenTheActions)
{
    quickcommand::CMDKWindow* window = open(QStringLiteral("Hello wrold"));
    quickcommand::CMDKView* view = window->view();
    auto& model = controller->viewModel();

    struct Expect {
        bool commandEnabled;
        bool rows;
        bool actions;
    };
    auto check = [&](const char* state, Expect e) {
        // Handles pending events first, so that the widgets have caught up with the model before
        // they are read.
        QCoreApplication::processEvents();
        EXPECT_TRUE(view->commandField()->isVisible()) << state;
        EXPECT_EQ(view->commandField()->isEnabled(), e.commandEnabled) << state;
        EXPECT_EQ(view->rowsView()->isVisible(), e.rows) << state;
        EXPECT_EQ(view->applyButton()->isVisible(), e.actions) << state;
        EXPECT_EQ(view->nextCommandField()->isVisible(), e.actions) << state;
    };
    check("before the answer", { true, false, false });
    // One text field, the content's width plus the margins.
    EXPECT_EQ(view->commandField()->width(), quickcommand::CMDKView::kContentWidth);
    EXPECT_LT(window->height(), 120);

    model.setAnswerForTesting(answer(QStringLiteral("Hello")), true);
    check("streaming", { false, true, false });
    model.setAnswerForTesting(answer(QStringLiteral("Hello world")), false);
    check("answered", { false, true, true });
    // The changed line counts twice, once as removed and once as added.
    ASSERT_TRUE(waitForRows(2));
    // With the first field disabled, the focus has to move to the follow-up field so that typing
    // can go on.
    EXPECT_EQ(view->nextCommandField(), QApplication::focusWidget());
}

TEST_F(CMDKPanelTest, RowsGrowUpTo400PixelsAndThenScroll)
{
    quickcommand::CMDKWindow* window = open(QStringLiteral("one\ntwo"));
    auto& model = controller->viewModel();
    model.setAnswerForTesting(answer(QStringLiteral("one\nthree")), false);
    // "one" is kept, "two" is removed and "three" is added, which makes three rows.
    ASSERT_TRUE(waitForRows(3));
    // The layout follows the rows through posted layout requests.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->view()->rowsView()->height() > 0; }, 20000));
    const int small = window->view()->rowsView()->height();
    EXPECT_LT(small, quickcommand::CMDKView::kMaxRowsHeight);

    QStringList many;
    for (int i = 0; i < 200; ++i)
        many << QStringLiteral("line %1").arg(i);
    model.setAnswerForTesting(answer(many.join(QLatin1Char('\n'))), false);
    // No line is shared with the context: 2 removed and 200 added make 202 rows.
    ASSERT_TRUE(waitForRows(202));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return window->view()->rowsView()->height() == quickcommand::CMDKView::kMaxRowsHeight; },
        20000))
        << window->view()->rowsView()->height();
}

TEST_F(CMDKPanelTest, LosingActivationClosesThePanelAndThrowsTheAnswerAway)
{
    quickcommand::CMDKWindow* window = open(QStringLiteral("text"));
    controller->viewModel().setCommand(QStringLiteral("formal"));
    controller->viewModel().setAnswerForTesting(answer(QStringLiteral("Text.")), false);

    // A real second window takes the activation away; nothing calls the controller directly, so
    // the panel has to notice the loss by itself.
    QWidget elsewhere;
    elsewhere.show();
    elsewhere.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere, 20000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 20000));
    EXPECT_TRUE(controller->viewModel().result().isEmpty());
    EXPECT_TRUE(controller->viewModel().command().isEmpty());
    EXPECT_TRUE(controller->viewModel().context().isEmpty());
}

TEST_F(CMDKPanelTest, CopyPutsTheRewriteOnTheClipboardAndEmptyTextWithoutAMarker)
{
    open(QStringLiteral("text"));
    controller->viewModel().setAnswerForTesting(QStringLiteral("I cannot do that."), false);
    // Filled beforehand so that the empty text below proves the clipboard was overwritten and not
    // just left alone.
    fake->fakeClipboard().setText(QStringLiteral("before"));
    controller->copy();
    EXPECT_EQ(fake->fakeClipboard().text(), QString());

    controller->viewModel().setAnswerForTesting(answer(QStringLiteral("Text!")), false);
    controller->copy();
    EXPECT_EQ(fake->fakeClipboard().text(), QStringLiteral("Text!"));
    // Copying leaves the panel open, unlike applying.
    EXPECT_TRUE(controller->window()->isVisible());
}

TEST_F(CMDKPanelTest, ApplyActivatesTheEarlierWindowAndPastesATenthOfASecondLater)
{
    quickcommand::CMDKWindow* window = open(QStringLiteral("Hello wrold"));
    EXPECT_EQ(window->previousWindow(), fake->target().info.window);
    controller->viewModel().setAnswerForTesting(answer(QStringLiteral("Hello world")), false);

    controller->apply();
    EXPECT_FALSE(window->isVisible());
    // The result is already cleared here while the clipboard holds the rewrite, so apply() has to
    // take the text before it resets the model.
    EXPECT_TRUE(controller->viewModel().result().isEmpty());
    EXPECT_EQ(fake->fakeFrontmostApp().activeWindow(), fake->target().info.window);
    EXPECT_EQ(fake->fakeClipboard().text(), QStringLiteral("Hello world"));
    // One millisecond short of the delay no key may be sent; the next one completes the 100 ms.
    // The wait begins after the editor was activated, so the keys go to it and not to the panel.
    fake->clock().advance(99ms);
    EXPECT_TRUE(fake->fakeKeys().sent().isEmpty());
    fake->clock().advance(1ms);
    ASSERT_EQ(fake->fakeKeys().sent().size(), 1);
    fake->clock().advance(100ms);
    EXPECT_EQ(fake->target().text(), QStringLiteral("Hello world!"));
}

TEST_F(CMDKPanelTest, ApplyPastesNothingWhenTheEarlierWindowIsGoneOrTheAnswerIsCut)
{
    open(QStringLiteral("Hello wrold"));
    // A cut answer is not applied at all.
    controller->viewModel().setAnswerForTesting(answer(QStringLiteral("Hello wor")), false, true);
    // The third argument above marks the answer as cut. The button is disabled, and calling
    // apply() directly has no effect either, so the rule does not rest on the button alone.
    EXPECT_FALSE(controller->window()->view()->applyButton()->isEnabled());
    controller->apply();
    EXPECT_TRUE(controller->window()->isVisible());

    controller->viewModel().setAnswerForTesting(answer(QStringLiteral("Hello world")), false);
    // The editor's window disappears after the panel remembered it, so apply() has no window to
    // return to.
    fake->fakeFrontmostApp().closeWindow(fake->target().info.window);
    controller->apply();
    // Far longer than the 100 ms delay, so a paste that was still scheduled would show up.
    fake->clock().advance(2s);
    EXPECT_TRUE(fake->fakeKeys().sent().isEmpty());
    // The rewrite still reaches the clipboard, so it is not lost although nothing was pasted.
    EXPECT_EQ(fake->fakeClipboard().text(), QStringLiteral("Hello world"));
    EXPECT_EQ(fake->target().text(), QStringLiteral("Hello wrold!"));
}
