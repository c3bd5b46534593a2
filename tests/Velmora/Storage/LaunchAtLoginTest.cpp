#include "Velmora/Storage/LaunchAtLogin.h"

#include "Velmora/Storage/SettingsKeys.h"
#include "tests/support/TempHome.h"

#include <QCoreApplication>
#include <QFile>

#include <gtest/gtest.h>

using namespace velmora;

TEST(LaunchAtLogin, SwitchWritesAndRemovesTheEntryAndTheSettingFollowsTheFile)
{
    test::TempHome home;
    const QString entry = home.configHome() + "/autostart/velmora.desktop";
    EXPECT_EQ(storage::launchAgentEntryPath(), entry);

    storage::setLaunchAtLogin(true);
    ASSERT_TRUE(QFile::exists(entry));
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(
        file.readAll().contains(("Exec=\"" + QCoreApplication::applicationFilePath() + "\"\n").toUtf8()));
    storage::refreshLaunchAtLogin();
    EXPECT_TRUE(storage::Defaults::launchAtLogin().get());

    // The user removes the entry with the desktop's tools: the switch shows it off again.
    QFile::remove(entry);
    storage::refreshLaunchAtLogin();
    EXPECT_FALSE(storage::Defaults::launchAtLogin().get());

    storage::setLaunchAtLogin(true);
    storage::setLaunchAtLogin(false);
    EXPECT_FALSE(QFile::exists(entry));
    storage::setLaunchAtLogin(false); // nothing left to remove
}

TEST(LaunchAtLogin, AFailedInstallLeavesTheSwitchOffAtTheNextRefresh)
{
    test::TempHome home;
    QFile blocker(home.configHome() + "/autostart");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    storage::Defaults::launchAtLogin().set(true); // what the switch wrote
    storage::setLaunchAtLogin(true);
    storage::refreshLaunchAtLogin();
    EXPECT_FALSE(storage::Defaults::launchAtLogin().get());
}
