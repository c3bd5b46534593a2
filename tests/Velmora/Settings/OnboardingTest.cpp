/*
 * Exercises the accessibility onboarding sheet and the list of installed programs without a real
 * desktop. A fake desktop supplies the selected-text reader, and its trusted flag is the state
 * that the sheet's texts and buttons are checked against. The sheet tests set that flag before
 * they build the view, show it, act on it through clicks, keys or an application signal, and then
 * read its widgets. The last test writes desktop entries below a temporary home, points
 * XDG_DATA_DIRS there and compares the filled model with the expected list.
 */
#include "Platform/Desktop/FakeDesktop.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/SharedColors.h"
#include "Velmora/Settings/AccessibilityOnboardingModel.h"
#include "Velmora/Settings/AccessibilityOnboardingView.h"
#include "Velmora/Settings/InstalledAppsViewModel.h"
#include "tests/support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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
    // Looks at the drawn pixels as well as the palette, because a style may paint the button
    // without using its palette colour. One pixel of exactly the secondary colour is enough; edge
    // pixels blended with the background do not match.
    auto drawsInSecondary = [&view] {
        const QImage image = view.switchOnButton()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (image.pixelColor(x, y) == widgets::secondaryColor)
                    return true;
            }
        }
        return false;
    };
    EXPECT_NE(view.switchOnButton()->palette().color(QPalette::ButtonText), widgets::secondaryColor);
    EXPECT_FALSE(drawsInSecondary()) << "the prominent switch while access is missing";

    // Switched on elsewhere: nothing changes until the program becomes active again.
    reader.setTrusted(true);
    EXPECT_FALSE(view.getStartedButton()->isVisible());
    // Emitted by hand, as no real activation happens during the test. Trust was already granted
    // above, so this signal alone separates the hidden button from the visible one.
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(view.getStartedButton()->isVisible());
    EXPECT_FALSE(view.afterGrantHint()->isVisible());
    EXPECT_EQ(view.switchOnButton()->palette().color(QPalette::ButtonText), widgets::secondaryColor);
    EXPECT_TRUE(drawsInSecondary()) << "the switch steps back to the secondary tint";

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
    // Escape closes the dialog by rejecting it. The finished callback belongs to the get-started
    // button, so the count has to stay at 0.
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
    // The label that holds the after-grant hint under X11 carries the Wayland explanation here.
    EXPECT_EQ(view.afterGrantHint()->text(), foundation::L(QStringLiteral("ax_wayland_hint")));
}

TEST(OnboardingTest, TheSheetDraws)
{
    test::TempHome home;
    desktop::FakeDesktop desktop;
    desktop.fakeSelectedText().setTrusted(false);
    AccessibilityOnboardingView view({}, desktop.fakeSelectedText(), desktop::SessionKind::X11);
    view.show();
    QCoreApplication::processEvents();
    const QPixmap picture = view.grab();
    // A grabbed pixmap is measured in device pixels, so a scaled screen gives a larger width. That
    // is why this is a lower bound.
    EXPECT_GE(picture.width(), 720);
    const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
    if (!dir.isEmpty())
        picture.save(dir + QStringLiteral("/onboarding.png"));
}

TEST(InstalledAppsTest, FilledFromTheEntriesOfTheDataFolders)
{
    test::TempHome home;
    const QString system = home.path() + QStringLiteral("/usr/share");
    // qgetenv returns an empty array both for an unset and for an empty variable, so this flag
    // decides whether the end of the test restores the value or unsets it.
    const bool hadDirs = qEnvironmentVariableIsSet("XDG_DATA_DIRS");
    const QByteArray dirs = qgetenv("XDG_DATA_DIRS");
    qputenv("XDG_DATA_DIRS", system.toUtf8());
    auto write = [](const QString& path, const char* text) {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    };
    const QString user = home.dataHome() + QStringLiteral("/applications/");
    const QString sys = system + QStringLiteral("/applications/");
    // The same entry id in the user's folder wins over the system one, so this name gives way to
    // "My Editor".
    write(sys + "org.example.Editor.desktop",
        "[Desktop Entry]\nType=Application\nName=Editor\nIcon=/nonexistent.png\n");
    write(user + "org.example.Editor.desktop", "[Desktop Entry]\nType=Application\nName=My Editor\n");
    // An entry in a subfolder gets its path folded into its id: kde/konsole.desktop becomes
    // kde-konsole.
    write(sys + "kde/konsole.desktop", "[Desktop Entry]\nType=Application\nName=Konsole\n");
    write(sys + "gone.desktop", "[Desktop Entry]\nType=Application\nName=Gone\n");
    // Hidden=true in the user's folder removes the program altogether instead of letting the
    // system entry show through.
    write(user + "gone.desktop", "[Desktop Entry]\nType=Application\nName=Gone\nHidden=true\n");
    write(sys + "helper.desktop", "[Desktop Entry]\nType=Application\nName=Helper\nNoDisplay=true\n");
    write(sys + "site.desktop", "[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.com\n");
    write(sys + "broken.desktop", "not an entry\n");

    InstalledAppsViewModel model;
    model.fill();
    QStringList seen;
    for (const AppInfo& app : model.installedApps())
        seen.append(app.bundleIdentifier + QLatin1Char('=') + app.name);
    // Of six ids two remain: gone is hidden, helper is not for display, site is a link and broken
    // has no entry group.
    EXPECT_EQ(seen, (QStringList { "kde-konsole=Konsole", "org.example.Editor=My Editor" }));
    if (hadDirs)
        qputenv("XDG_DATA_DIRS", dirs);
    else
        qunsetenv("XDG_DATA_DIRS");
}
