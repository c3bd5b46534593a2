#include "Platform/Desktop/Desktop.h"
#include "Platform/Foundation/Localizer.h"
#include "Velmora/MainWindow/MainSplitView.h"
#include "Velmora/MainWindow/MainWindow.h"
#include "Velmora/Settings/AccessibilityOnboardingModel.h"
#include "Velmora/Settings/AccessibilityOnboardingView.h"
#include "Velmora/Settings/SettingsHooks.h"
#include "tests/Velmora/Storage/AgentStoreFixture.h"
#include "tests/support/TempHome.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QTest>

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

bool busEnabled()
{
    QDBusMessage get
        = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 2000);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
        && reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

class OnboardingMainWindowTest : public test::AgentStoreTest { };

} // namespace

// Accessibility is a setting of the whole desktop session: the main window's first start opens the
// onboarding without touching it, the sheet says what its switch changes, the trust check reads
// "off" (also after the program becomes active again), and only the sheet's button switches it on.
TEST_F(OnboardingMainWindowTest, TheSessionSettingChangesOnlyWithTheSheetsButton)
{
    if (!setBusEnabled(false))
        GTEST_SKIP() << "no accessibility bus on this session bus";
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    settings::installSettingsHooks();
    QString whyNot;
    auto x11 = desktop::Desktop::createX11(&whyNot);
    ASSERT_TRUE(x11) << whyNot.toStdString();
    desktop::Desktop::setShared(std::move(x11));
    // The desktop goes after the window that uses it.
    const auto dropDesktop = qScopeGuard([] { desktop::Desktop::setShared(nullptr); });
    mainwindow::MainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* sheet = qobject_cast<AccessibilityOnboardingView*>(window.splitView()->openSheet());
    ASSERT_TRUE(sheet) << "the onboarding opens while accessibility is off";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    EXPECT_FALSE(busEnabled()) << "the main window left the session's setting alone";
    EXPECT_FALSE(sheet->model().isAuthorized());
    EXPECT_TRUE(sheet->busLine()->text().endsWith(QStringLiteral("off")));
    EXPECT_TRUE(sheet->switchScope()->isVisible());
    EXPECT_FALSE(sheet->getStartedButton()->isVisible());
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_FALSE(busEnabled());
    EXPECT_FALSE(sheet->model().isAuthorized());
    if (const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR"); !dir.isEmpty())
        window.screen()->grabWindow(0).save(dir + QStringLiteral("/onboarding-first-start.png"));

    sheet->switchOnButton()->click();
    EXPECT_TRUE(busEnabled());
    EXPECT_TRUE(sheet->model().isAuthorized());
    EXPECT_TRUE(sheet->getStartedButton()->isVisible());
    EXPECT_FALSE(sheet->switchScope()->isVisible());
    setBusEnabled(true);
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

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
