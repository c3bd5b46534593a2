#include "Platform/Desktop/Desktop.h"
#include "Platform/Desktop/FakeDesktop.h"
#include "Platform/Desktop/SessionBusConnection.h"
#include "Platform/Foundation/SessionBusWatch.h"
#include "Velmora/MainWindow/MainSplitView.h"
#include "Velmora/MainWindow/MainWindow.h"
#include "Velmora/Settings/AccessibilityOnboardingModel.h"
#include "Velmora/Settings/AccessibilityOnboardingView.h"
#include "Velmora/Settings/SettingsHooks.h"
#include "tests/Velmora/Storage/AgentStoreFixture.h"
#include "tests/fakes/SessionBus.h"

#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace velmora;

namespace {

using OnboardingSilentBusTest = test::AgentStoreTest;

// Whether accessibility is switched on is asked on the session bus. While the bus does not answer (its
// daemon stopped or frozen) that cannot be known: the main window offers no switch that could not work,
// and once the bus answers and says accessibility is off, the onboarding comes as at any start.
TEST_F(OnboardingSilentBusTest, TheSheetWaitsForASilentSessionBusAndComesOnceItAnswers)
{
    VELMORA_REQUIRE_SESSION_BUS(bus);
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
    bus.freeze();
    ASSERT_EQ(foundation::SessionBusWatch::shared().check(std::chrono::milliseconds(100)),
        foundation::SessionBusState::Silent);
    desktop::useSessionBusAsFound(foundation::SessionBusState::Silent);
    auto fake = std::make_unique<desktop::FakeDesktop>();
    fake->fakeSelectedText().setTrusted(false);
    desktop::Desktop::setShared(std::move(fake));
    settings::installSettingsHooks();

    {
        mainwindow::MainWindow window;
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        EXPECT_EQ(window.splitView()->openSheet(), nullptr)
            << "the onboarding offered its switch while the session bus did not answer";

        bus.thaw();
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.splitView()->openSheet() != nullptr; }, 60000))
            << "no onboarding once the bus answered";
        auto* sheet = qobject_cast<settings::AccessibilityOnboardingView*>(window.splitView()->openSheet());
        ASSERT_TRUE(sheet);
        ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->isVisible(); }, 20000));
        EXPECT_FALSE(sheet->model().isAuthorized());
        EXPECT_TRUE(sheet->switchOnButton()->isVisible());
    }
    desktop::Desktop::setShared(nullptr);
}

} // namespace
