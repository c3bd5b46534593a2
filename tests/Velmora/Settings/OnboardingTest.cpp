#include "Platform/Desktop/FakeDesktop.h"
#include "Platform/Foundation/Localizer.h"
#include "Velmora/Settings/AccessibilityOnboardingModel.h"
#include "Velmora/Settings/AccessibilityOnboardingView.h"
#include "tests/support/TempHome.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::settings;

TEST(OnboardingTest, StatesFollowTheBusAndGetStartedFinishes)
{
    test::TempHome home;
    desktop::FakeDesktop desktop;
    auto& reader = desktop.fakeSelectedText();
    reader.setTrusted(false);
    int finished = 0;
    AccessibilityOnboardingView view([&] { ++finished; }, reader, desktop::SessionKind::X11);
    view.show();
    EXPECT_TRUE(view.sessionLine()->text().contains(QStringLiteral("X11")));
    EXPECT_TRUE(view.switchOnButton()->isEnabled());
    EXPECT_FALSE(view.getStartedButton()->isVisible());
    EXPECT_TRUE(view.afterGrantHint()->isVisible());

    // Switched on elsewhere: nothing changes until the program becomes active again.
    reader.setTrusted(true);
    EXPECT_FALSE(view.getStartedButton()->isVisible());
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(view.getStartedButton()->isVisible());
    EXPECT_FALSE(view.afterGrantHint()->isVisible());

    view.getStartedButton()->click();
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(view.isVisible());
}

TEST(OnboardingTest, TheSwitchAsksAndChecksAtOnceAndEscapeDoesNotFinish)
{
    test::TempHome home;
    desktop::FakeDesktop desktop;
    auto& reader = desktop.fakeSelectedText();
    reader.setTrusted(false);
    int finished = 0;
    AccessibilityOnboardingView view([&] { ++finished; }, reader, desktop::SessionKind::X11);
    view.show();
    view.switchOnButton()->click();
    EXPECT_EQ(reader.promptCount(), 1);
    QTest::keyClick(&view, Qt::Key_Escape);
    EXPECT_FALSE(view.isVisible());
    EXPECT_EQ(finished, 0);
}

TEST(OnboardingTest, UnderWaylandTheSwitchIsOffAndTheTextSaysWhy)
{
    test::TempHome home;
    desktop::FakeDesktop desktop;
    desktop.fakeSelectedText().setTrusted(false);
    AccessibilityOnboardingView view({}, desktop.fakeSelectedText(), desktop::SessionKind::Wayland);
    view.show();
    EXPECT_TRUE(view.sessionLine()->text().contains(QStringLiteral("Wayland")));
    EXPECT_FALSE(view.switchOnButton()->isEnabled());
    EXPECT_EQ(view.afterGrantHint()->text(), foundation::L(QStringLiteral("ax_wayland_hint")));
}
