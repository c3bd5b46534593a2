/*
 * Checks that a text can be pasted back into the application that was in front before our own
 * window. A fake desktop plays the window manager and the editor, and a manual clock runs the
 * delays, so no real time passes. On success the paster activates the remembered window, calls the
 * hide callback and pastes after a wait; with no window to go back to it returns false and does
 * neither.
 */
#include "Velmora/QuickCommand/PreviousAppPaster.h"

#include "Velmora/QuickCommand/TypingInPlace.h"
#include "tests/Velmora/QuickCommand/DesktopFixture.h"

#include <QCoreApplication>

using namespace std::chrono_literals;
using namespace velmora;

namespace {

class PreviousAppPasterTest : public test::DesktopFixture {
protected:
    // Our own main window comes to the front after the editor was active.
    void bringOurWindowForward()
    {
        // The editor has to be recorded while it is still in front, since after setApp the front
        // window carries our own process id.
        fake->fakeFrontmostApp().rememberActiveWindow();
        fake->fakeFrontmostApp().setApp(desktop::AppInfo { QStringLiteral("velmora"),
            QStringLiteral("Velmora"), QCoreApplication::applicationPid(), 0x7700001 });
        fake->fakeFrontmostApp().rememberActiveWindow(); // ours: the editor stays remembered
    }

    quickcommand::TypingInPlace typing { fake };
    int hides = 0;
    quickcommand::PreviousAppPaster paster { fake, &typing, [this] { ++hides; } };
};

TEST_F(PreviousAppPasterTest, GoesBackToTheWindowActiveBeforeOursAndPastesIntoIt)
{
    target().setText(QStringLiteral("Dear "), 5, 0);
    bringOurWindowForward();
    ASSERT_EQ(fake->fakeFrontmostApp().rememberedWindow(), target().info.window);

    ASSERT_TRUE(paster.pasteIntoPreviousApplication(QStringLiteral("the answer")));
    EXPECT_EQ(hides, 1);
    EXPECT_EQ(fake->fakeFrontmostApp().activationCount(), 1);
    EXPECT_EQ(fake->fakeFrontmostApp().activeWindow(), target().info.window);
    // The true result above only means that the paste is on its way: at 90 ms nothing has reached
    // the editor yet.
    clock().advance(90ms);
    EXPECT_EQ(target().pasteCount(), 0) << "the paste waits 0.1 s for the window to take the focus";
    clock().runUntilIdle();
    EXPECT_EQ(target().text(), QStringLiteral("Dear the answer"));
}

TEST_F(PreviousAppPasterTest, WithoutAWindowToGoBackToNothingIsPastedOrHidden)
{
    EXPECT_FALSE(paster.pasteIntoPreviousApplication(QStringLiteral("the answer")))
        << "nothing remembered yet";
    bringOurWindowForward();
    // The editor closed meanwhile: the window manager has nothing to activate.
    fake->fakeFrontmostApp().closeWindow(target().info.window);
    EXPECT_FALSE(paster.pasteIntoPreviousApplication(QStringLiteral("the answer")));
    // Running the clock dry before counting would expose a paste left scheduled by either refused
    // call.
    clock().runUntilIdle();
    EXPECT_EQ(hides, 0);
    EXPECT_EQ(target().pasteCount(), 0);
}

} // namespace
