#include "Platform/Desktop/Desktop.h"
#include "Velmora/Settings/AccessibilityOnboardingView.h"
#include "tests/support/TempHome.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::settings;

namespace {

bool setBusEnabled(bool enabled)
{
    QDBusMessage set
        = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
    set << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled")
        << QVariant::fromValue(QDBusVariant(enabled));
    return QDBusConnection::sessionBus().call(set, QDBus::Block, 2000).type() == QDBusMessage::ReplyMessage;
}

} // namespace

// The real accessibility bus: off, the sheet offers to switch it on; the switch turns IsEnabled on and
// the sheet offers to go on at once.
TEST(OnboardingX11Test, TheSwitchTurnsTheAccessibilityBusOn)
{
    test::TempHome home;
    if (!setBusEnabled(false))
        GTEST_SKIP() << "no accessibility bus on this session bus";
    QString whyNot;
    std::unique_ptr<desktop::Desktop> x11 = desktop::Desktop::createX11(&whyNot);
    ASSERT_TRUE(x11) << whyNot.toStdString();

    AccessibilityOnboardingView view({}, x11->selectedText(), desktop::detectSession());
    view.show();
    EXPECT_TRUE(view.sessionLine()->text().contains(QStringLiteral("X11")));
    EXPECT_FALSE(view.getStartedButton()->isVisible());
    ASSERT_TRUE(view.switchOnButton()->isEnabled());
    view.switchOnButton()->click();
    EXPECT_TRUE(view.getStartedButton()->isVisible());
    EXPECT_TRUE(x11->selectedText().isTrusted(false));
    setBusEnabled(true);
}
