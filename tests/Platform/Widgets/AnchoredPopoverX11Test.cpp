#define QTEST_QPA_MOUSE_HANDLING
#include "Platform/Widgets/AnchoredPopover.h"
#include "Platform/Widgets/HoverPopover.h"

#include "tests/x11/X11TestSession.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

// Pop-ups, activation and focus are the window system's: these run on a real X server with a window
// manager.
using velmora::widgets::AnchoredPopover;
using Direction = velmora::widgets::AnchoredPopoverDirection;

namespace {

// A window with the anchor button (which toggles the popover, as the input bar's model button does)
// and another button, the popover holding a text field.
struct PopoverFixture {
    QWidget window;
    QPushButton* anchor = nullptr;
    QPushButton* other = nullptr;
    QLineEdit* field = nullptr;
    AnchoredPopover* popover = nullptr;
    int anchorClicks = 0;

    explicit PopoverFixture(int level, bool canBecomeKey, bool dismissOnOutsideClick = true)
    {
        window.setGeometry(100, 150, 400, 300);
        auto* layout = new QVBoxLayout(&window);
        other = new QPushButton(QStringLiteral("Other"), &window);
        anchor = new QPushButton(QStringLiteral("Model"), &window);
        layout->addWidget(other);
        layout->addStretch();
        layout->addWidget(anchor);
        popover = new AnchoredPopover(anchor);
        popover->setLevel(level);
        popover->setCanBecomeKey(canBecomeKey);
        popover->setDismissOnOutsideClick(dismissOnOutsideClick);
        popover->setPreferredDirection(Direction::Above);
        auto* content = new QWidget;
        auto* contentLayout = new QVBoxLayout(content);
        field = new QLineEdit(content);
        contentLayout->addWidget(field);
        content->setFixedSize(220, 120);
        popover->setContentWidget(content);
        QObject::connect(anchor, &QPushButton::clicked, anchor, [this] {
            ++anchorClicks;
            popover->setPresented(!popover->isPresented());
        });
        // The window manager focuses a new window by itself. Asking for the activation as well is
        // answered after that focus, with the focus taken away and given back: a popover open by then
        // rightly closes, as it would for a click in another application.
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window, 20000));
    }

    ~PopoverFixture()
    {
        // The next fixture's window must not lose the focus to the window manager's handling of this one.
        const auto id = window.winId();
        window.hide();
        EXPECT_TRUE(velmora::test::waitUntilUnmanaged(id));
    }

    bool panelShown() const { return popover->panel() && popover->panel()->isVisible(); }
};

struct Mode {
    const char* what;
    int level;
    bool canBecomeKey;
};
const Mode kModes[] = {
    { "pop-up menu with key focus", AnchoredPopover::PopUpMenuLevel, true },
    { "tool window without key focus", AnchoredPopover::StatusLevel, false },
    { "tool window with key focus", AnchoredPopover::StatusLevel, true },
};

class AnchoredPopoverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const QString why = velmora::test::x11Unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
    }
};

} // namespace

TEST_F(AnchoredPopoverTest, OpensAboveTheAnchorWithTheContentSize)
{
    PopoverFixture f(AnchoredPopover::PopUpMenuLevel, true);
    f.popover->setPresented(true);
    QApplication::processEvents();
    ASSERT_TRUE(f.panelShown());
    const QRect panel = f.popover->panel()->geometry();
    const QPoint anchorTop = f.anchor->mapToGlobal(QPoint(0, 0));
    EXPECT_EQ(panel.size(), QSize(220, 120));
    EXPECT_EQ(panel.x(), anchorTop.x());
    EXPECT_EQ(panel.y() + panel.height() + 8, anchorTop.y());
    EXPECT_TRUE(f.popover->panel()->isWindow());

    // The owner closing it hides the panel without a dismissal of its own.
    QSignalSpy dismissed(f.popover, &AnchoredPopover::dismissed);
    f.popover->setPresented(false);
    EXPECT_FALSE(f.panelShown());
    EXPECT_EQ(dismissed.count(), 0);
}

TEST_F(AnchoredPopoverTest, ClickOnTheAnchorClosesItAndDoesNotOpenItAgain)
{
    for (const Mode& mode : kModes) {
        PopoverFixture f(mode.level, mode.canBecomeKey);
        QTest::mouseClick(f.anchor, Qt::LeftButton);
        ASSERT_TRUE(f.popover->isPresented()) << mode.what;
        ASSERT_TRUE(f.panelShown()) << mode.what;
        const int clicks = f.anchorClicks;
        QSignalSpy dismissed(f.popover, &AnchoredPopover::dismissed);

        QTest::mouseClick(f.anchor, Qt::LeftButton);
        QApplication::processEvents();
        EXPECT_FALSE(f.popover->isPresented()) << mode.what;
        EXPECT_FALSE(f.panelShown()) << mode.what;
        EXPECT_EQ(dismissed.count(), 1) << mode.what;
        EXPECT_EQ(f.anchorClicks, clicks) << mode.what;

        // Past the 0.4 s in which a press on the anchor still belongs to the dismissal, the next click is an
        // ordinary click again.
        QTest::qWait(450);
        QTest::mouseClick(f.anchor, Qt::LeftButton);
        EXPECT_TRUE(f.popover->isPresented()) << mode.what;
        EXPECT_EQ(f.anchorClicks, clicks + 1) << mode.what;
    }
}

TEST_F(AnchoredPopoverTest, OutsideClickDismissesAndInsideClickDoesNot)
{
    for (const Mode& mode : kModes) {
        PopoverFixture f(mode.level, mode.canBecomeKey);
        // The inside click is placed by the panel's screen position: wait until the window manager has
        // mapped the panel. On a busy machine openbox now and then hands the focus to a newly mapped tool
        // window for a moment; the program rightly takes losing its activation for a click elsewhere and
        // closes the popover. That is not what this test is about: give the window its focus back and
        // show the popover again.
        bool shown = false;
        for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
            f.window.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&f.window, 20000)) << mode.what;
            f.popover->setPresented(true);
            // Dismissed by that focus change before it was mapped, the panel is never exposed: try again.
            shown = f.popover->panel() && QTest::qWaitForWindowExposed(f.popover->panel(), 10000)
                && QTest::qWaitFor(
                    [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }, 5000)
                && f.popover->isPresented();
            if (!shown)
                f.popover->setPresented(false);
        }
        ASSERT_TRUE(shown) << mode.what;
        QSignalSpy dismissed(f.popover, &AnchoredPopover::dismissed);
        QTest::mouseClick(f.field, Qt::LeftButton);
        EXPECT_TRUE(f.popover->isPresented()) << mode.what;

        QTest::mouseClick(f.other, Qt::LeftButton);
        QApplication::processEvents();
        EXPECT_FALSE(f.popover->isPresented()) << mode.what;
        EXPECT_EQ(dismissed.count(), 1) << mode.what;
    }
}

TEST_F(AnchoredPopoverTest, WithoutOutsideDismissalAClickElsewhereKeepsIt)
{
    PopoverFixture f(AnchoredPopover::StatusLevel, false, false);
    f.popover->setPresented(true);
    QApplication::processEvents();
    QTest::mouseClick(f.other, Qt::LeftButton);
    EXPECT_TRUE(f.popover->isPresented());
    EXPECT_TRUE(f.panelShown());
}

TEST_F(AnchoredPopoverTest, EscapeDismissesAKeyPanel)
{
    PopoverFixture f(AnchoredPopover::PopUpMenuLevel, true);
    f.popover->setPresented(true);
    QApplication::processEvents();
    QSignalSpy dismissed(f.popover, &AnchoredPopover::dismissed);
    EXPECT_TRUE(f.field->hasFocus());
    QTest::keyClick(f.field, Qt::Key_Escape);
    EXPECT_FALSE(f.popover->isPresented());
    EXPECT_EQ(dismissed.count(), 1);

    // With Escape dismissal off the panel stays.
    f.popover->setDismissOnEsc(false);
    f.popover->setPresented(true);
    QApplication::processEvents();
    QTest::keyClick(f.field, Qt::Key_Escape);
    EXPECT_TRUE(f.popover->isPresented());
}

TEST_F(AnchoredPopoverTest, APanelThatMayNotBecomeKeyLeavesTheFocusInTheWindow)
{
    PopoverFixture f(AnchoredPopover::StatusLevel, false, false);
    f.other->setFocus();
    f.popover->setPresented(true);
    QApplication::processEvents();
    ASSERT_TRUE(f.panelShown());
    EXPECT_TRUE(f.popover->panel()->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(f.popover->panel()->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_EQ(QApplication::focusWidget(), f.other);
    EXPECT_FALSE(f.popover->panel()->isActiveWindow());
}

TEST_F(AnchoredPopoverTest, ShownOnlyOnceTheAnchorIsInAShownWindow)
{
    QWidget window;
    auto* anchor = new QPushButton(QStringLiteral("Anchor"), &window);
    AnchoredPopover popover(anchor);
    auto* content = new QWidget;
    popover.setContentWidget(content); // fitting size zero: still a 1 x 1 panel
    popover.setPresented(true);
    EXPECT_EQ(popover.panel(), nullptr);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 20000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return popover.panel() && popover.panel()->isVisible(); }, 20000));
    EXPECT_GE(popover.panel()->width(), 1);
    EXPECT_GE(popover.panel()->height(), 1);
}

TEST_F(AnchoredPopoverTest, FollowsTheAnchorWindowAndContentSize)
{
    // Where the panel goes is under test, not when it closes: a moment without the activation (the
    // window manager handling the moved window on a busy machine) must not take it away.
    PopoverFixture f(AnchoredPopover::StatusLevel, false, false);
    f.popover->setPresented(true);
    QApplication::processEvents();
    f.window.move(f.window.pos() + QPoint(30, 20));
    QApplication::processEvents();
    const QPoint anchorTop = f.anchor->mapToGlobal(QPoint(0, 0));
    EXPECT_EQ(f.popover->panel()->geometry().x(), anchorTop.x());

    f.popover->contentWidget()->setFixedSize(260, 90);
    // The window manager reports the new size and position one after the other.
    const auto expected = [&] {
        const QPoint anchorTop = f.anchor->mapToGlobal(QPoint(0, 0));
        return QRect(anchorTop.x(), anchorTop.y() - 8 - 90, 260, 90);
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.popover->panel()->geometry() == expected(); }, 20000))
        << f.popover->panel()->geometry().y() << " " << expected().y();
}

TEST_F(AnchoredPopoverTest, HoverPopoverShowsBesideItsAnchorOnlyWhileTheFlagIsSet)
{
    PopoverFixture f(AnchoredPopover::StatusLevel, false, false);
    f.other->setFocus();
    velmora::widgets::HoverPopover hover(f.other, Direction::Trailing);
    auto* label = new QPushButton(QStringLiteral("Details"));
    hover.setContentWidget(label);
    hover.setPresented(true);
    QApplication::processEvents();
    ASSERT_TRUE(hover.panel() && hover.panel()->isVisible());
    const QPoint anchor = f.other->mapToGlobal(QPoint(f.other->width(), 0));
    EXPECT_EQ(hover.panel()->geometry().topLeft(), anchor + QPoint(4, 0));
    EXPECT_EQ(QApplication::focusWidget(), f.other);

    // Clicks and Escape elsewhere leave it; only the owner closes it.
    QTest::mouseClick(f.anchor, Qt::LeftButton);
    QTest::keyClick(f.other, Qt::Key_Escape);
    EXPECT_TRUE(hover.isPresented());
    hover.setPresented(false);
    EXPECT_FALSE(hover.panel()->isVisible());
}

// Xlib after everything else: it defines macros such as Above, Below, None and Bool.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

// Sees whether a mouse press reached any object of the application.
struct PressWatch : QObject {
    bool seen = false;
    bool eventFilter(QObject*, QEvent* event) override
    {
        seen = seen || event->type() == QEvent::MouseButtonPress;
        return false;
    }
};

// The user at the mouse: XTEST pointer events on a connection of the test's own, so the clicks travel
// through the X server, the window manager and Qt's pointer grabs as a real click does.
class XTestPointer {
public:
    XTestPointer()
        : m_display(XOpenDisplay(nullptr))
    {
    }
    ~XTestPointer()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    bool isOpen() const { return m_display != nullptr; }
    // Clicks at `global` and returns once Qt (whose window `window` is) has handled the click. The press
    // may first go to the window manager, which focuses the window it lands on and only then lets the
    // click through: so the press is awaited first, then everything that followed it.
    void click(QPoint global, QWidget* window)
    {
        PressWatch presses;
        qApp->installEventFilter(&presses);
        XTestFakeMotionEvent(m_display, -1, global.x(), global.y(), CurrentTime);
        XTestFakeButtonEvent(m_display, 1, True, CurrentTime);
        XTestFakeButtonEvent(m_display, 1, False, CurrentTime);
        XSync(m_display, False);
        EXPECT_TRUE(QTest::qWaitFor([&] { return presses.seen; }, 20000)) << "the press never reached Qt";
        qApp->removeEventFilter(&presses);
        EXPECT_TRUE(velmora::test::waitForQtToCatchUp(m_display, window->windowHandle()));
    }

private:
    Display* m_display;
};

QPoint centreOf(QWidget* widget)
{
    return widget->mapToGlobal(widget->rect().center());
}

} // namespace

TEST_F(AnchoredPopoverTest, RealClicksOnTheAnchorToggleItOnceEach)
{
    XTestPointer pointer;
    ASSERT_TRUE(pointer.isOpen());
    for (const Mode& mode : kModes) {
        PopoverFixture f(mode.level, mode.canBecomeKey);
        QWidget* window = &f.window;
        pointer.click(centreOf(f.anchor), window);
        EXPECT_TRUE(QTest::qWaitFor([&] { return f.panelShown(); }, 10000)) << mode.what;
        pointer.click(centreOf(f.anchor), window);
        EXPECT_FALSE(f.popover->isPresented()) << mode.what;
        EXPECT_FALSE(f.panelShown()) << mode.what;
        EXPECT_EQ(f.anchorClicks, 1) << mode.what;

        // Open again, past the 0.4 s in which a press on the anchor still belongs to the dismissal; a click
        // inside keeps it, a click on another control of the window closes it.
        QTest::qWait(450);
        pointer.click(centreOf(f.anchor), window);
        EXPECT_TRUE(QTest::qWaitFor([&] { return f.panelShown(); }, 10000)) << mode.what;
        pointer.click(centreOf(f.field), window);
        EXPECT_TRUE(f.popover->isPresented()) << mode.what << ": a click inside dismissed it";
        int otherClicks = 0;
        QObject::connect(f.other, &QPushButton::clicked, f.other, [&] { ++otherClicks; });
        pointer.click(centreOf(f.other), window);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !f.popover->isPresented(); }, 10000)) << mode.what;
        // A tool window lets the click through to its target; a pop-up, as menus do here, only closes.
        EXPECT_EQ(otherClicks, mode.level == AnchoredPopover::PopUpMenuLevel ? 0 : 1) << mode.what;
    }
}
