/*
 * Plays modifier presses on a virtual clock and checks which of them count as a double tap that
 * opens the main window. Changes go from the fake modifier monitor to the armed manager, whose
 * KeyMonitor compares the time between presses, and a recognised double tap ends in the counting
 * opener unless the setting has turned it off. The last test feeds a KeyMonitor directly to check
 * its hold, down and up callbacks.
 */
#include "Velmora/QuickCommand/KeyMonitor.h"

#include "Platform/Desktop/FakeDesktop.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Velmora/MainWindow/WindowBridge.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace velmora;
using foundation::Modifier;
using quickcommand::KeyMonitor;
using quickcommand::KeyMonitorManager;

namespace {

// A desktop on a virtual clock, the wake-up key setting in a temporary home, and a main-window opener
// that counts how often the double tap brought the window up.
class DoubleTapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mainwindow::WindowBridge::shared().openMainWindow = [this] { ++opened; };
        // Events start well after the clock's zero, as the server's time does.
        clock().advance(10s);
    }
    void TearDown() override { mainwindow::WindowBridge::shared().openMainWindow = nullptr; }

    desktop::FakeScheduler& clock() { return desktop.clock(); }
    desktop::FakeModifierMonitor& keys() { return desktop.fakeModifierMonitor(); }

    // Writing the setting is followed by applying it, so the next taps are judged by the new
    // option without arming the manager again.
    void setOption(const char* value)
    {
        foundation::UserDefaults::standard().set(
            QStringLiteral("appShortcutOption"), QString::fromLatin1(value));
        manager.applyShortcutOption();
    }

    test::TempHome home;
    desktop::FakeDesktop desktop;
    // The manager gets pointers into the desktop, so it is declared after it and destroyed before
    // it.
    KeyMonitorManager manager { &desktop.clock(), &desktop.fakeModifierMonitor() };
    int opened = 0;
    // The comma expression arms the manager while the fixture is being constructed, before SetUp
    // runs; the stored true has no other use. It must stay below the manager's declaration.
    bool armed = (manager.arm(), true);
};

// The limit is exclusive: 390 ms between presses opens the window, 400 ms does not.
TEST_F(DoubleTapTest, TwoTapsOfAltWithinTheIntervalBringUpTheMainWindowAndSlowerOnesDoNot)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds pressToPress;
        int expectedOpens;
    };
    const Case cases[]
        = { { "0.39 s", 390ms, 1 }, { "0.4 s", 400ms, 0 }, { "0.5 s", 500ms, 0 }, { "0.1 s", 100ms, 1 } };
    for (const auto& c : cases) {
        opened = 0;
        // The pause keeps the last press of one case from pairing with the first press of the
        // next.
        clock().advance(2s);
        keys().tap(Modifier::Alt, 50ms);
        // Time is measured from press to press and the tap itself takes 50 ms, so 390 ms leaves
        // 340 ms to wait.
        clock().advance(c.pressToPress - 50ms);
        keys().tap(Modifier::Alt, 50ms);
        EXPECT_EQ(opened, c.expectedOpens) << c.name;
    }
}

// A double tap does not clear the remembered press. Presses come 300 ms apart, so the second pairs
// with the first and the third with the second: three presses, two openings.
TEST_F(DoubleTapTest, EveryQuickPressAfterTheFirstIsADoubleTapAgain)
{
    for (int i = 0; i < 3; ++i) {
        keys().tap(Modifier::Alt, 50ms);
        clock().advance(250ms);
    }
    EXPECT_EQ(opened, 2);
}

// With the clock at zero, a missing earlier press must not be taken for one at time zero, or this
// single tap would fall within the interval. The opener is shared, so the second manager would
// count here too.
TEST_F(DoubleTapTest, TheFirstPressAfterLaunchNeverCounts)
{
    desktop::FakeDesktop fresh; // its clock stands at zero, like a server that has just started
    KeyMonitorManager first(&fresh.clock(), &fresh.fakeModifierMonitor());
    first.arm();
    fresh.fakeModifierMonitor().tap(Modifier::Alt, 50ms);
    EXPECT_EQ(opened, 0);
}

TEST_F(DoubleTapTest, RightAltAfterLeftAltIsTheSameKey)
{
    keys().tap(Modifier::Alt, 50ms);
    clock().advance(100ms);
    keys().press(Modifier::Alt, /*right=*/true);
    EXPECT_EQ(opened, 1);
}

// The watched key counts as down only while it is the sole modifier. Shift ends that state at 100
// ms and its release restores it at 200 ms, which looks like a new press 200 ms after the first.
TEST_F(DoubleTapTest, ReleasingShiftWhileAltStaysHeldCountsAsASecondPress)
{
    keys().press(Modifier::Alt);
    clock().advance(100ms);
    keys().press(Modifier::Shift);
    EXPECT_FALSE(manager.keyMonitor().isCommandKeyDown) << "Alt with Shift is not the watched key alone";
    clock().advance(100ms);
    keys().release(Modifier::Shift);
    EXPECT_EQ(opened, 1);
}

// Caps Lock is part of the modifier state, so Alt never appears alone and no press time is even
// recorded.
TEST_F(DoubleTapTest, CapsLockOnMeansTheWatchedKeyIsNeverAlone)
{
    keys().toggleCapsLock();
    keys().tap(Modifier::Alt, 50ms);
    clock().advance(100ms);
    keys().tap(Modifier::Alt, 50ms);
    EXPECT_EQ(opened, 0);
    EXPECT_FALSE(manager.keyMonitor().keyDownTime.has_value());
}

TEST_F(DoubleTapTest, CustomTurnsTheDoubleTapOffAndOptionTurnsItOnAtOnce)
{
    setOption("custom");
    // The printed line shows that the double tap was still recognised and only its effect was held
    // back.
    testing::internal::CaptureStdout();
    keys().tap(Modifier::Alt, 50ms);
    clock().advance(100ms);
    keys().tap(Modifier::Alt, 50ms);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(opened, 0);
    EXPECT_NE(out.find("Command key double tapped enabled false\n"), std::string::npos) << out;

    setOption("option");
    // A full second separates these taps from the ones made under "custom", which could otherwise
    // pair with them.
    clock().advance(1s);
    keys().tap(Modifier::Alt, 50ms);
    clock().advance(100ms);
    keys().tap(Modifier::Alt, 50ms);
    EXPECT_EQ(opened, 1);
}

// Each option is applied to the same armed manager. Alt opens nothing under "control" or
// "function", and works again once "option" is restored.
TEST_F(DoubleTapTest, TheSettingChoosesTheWatchedModifier)
{
    struct Case {
        const char* option;
        Modifier tapped;
        int expectedOpens;
    };
    const Case cases[] = { { "command", Modifier::Super, 1 }, { "control", Modifier::Control, 1 },
        { "control", Modifier::Alt, 0 }, { "function", Modifier::Alt, 0 }, { "option", Modifier::Alt, 1 } };
    for (const auto& c : cases) {
        setOption(c.option);
        opened = 0;
        clock().advance(2s);
        keys().tap(c.tapped, 50ms);
        clock().advance(100ms);
        keys().tap(c.tapped, 50ms);
        EXPECT_EQ(opened, c.expectedOpens) << c.option;
    }
}

TEST(KeyMonitor, HoldCallbackRunsAfterTheHoldTimeOnlyWhileTheKeyIsStillDown)
{
    desktop::FakeScheduler clock;
    KeyMonitor monitor(Modifier::Alt, quickcommand::Scope::Both, &clock);
    int holds = 0, downs = 0, ups = 0;
    monitor.handler = [&] { ++holds; };
    monitor.onKeyDown = [&] { ++downs; };
    monitor.onKeyUp = [&] { ++ups; };
    const auto change = [&](foundation::ModifierFlags flags) {
        // The event carries its time in seconds, so the clock's milliseconds are divided: 5000 ms
        // becomes 5.0.
        monitor.handle(desktop::ModifierChange { flags, false, double(clock.now().count()) / 1000.0 });
    };

    clock.advance(5s);
    change(Modifier::Alt);
    clock.advance(150ms);
    change({});
    clock.advance(100ms);
    // The key was down for 150 ms; the further 100 ms show that its release cancelled the pending
    // hold.
    EXPECT_EQ(holds, 0) << "released before the hold time";

    clock.advance(1s);
    change(Modifier::Alt);
    clock.advance(200ms);
    EXPECT_EQ(holds, 1);
    // Both presses count as downs, but only the first was released, so there is one up.
    EXPECT_EQ(downs, 2);
    EXPECT_EQ(ups, 1);

    monitor.handle(std::nullopt);
    EXPECT_TRUE(monitor.isCommandKeyDown) << "no event changes nothing";
}

} // namespace
