#include "Velmora/Storage/LaunchAtLogin.h"

#include "Velmora/Storage/SettingsKeys.h"
#include "tests/support/OffMainThread.h"
#include "tests/support/TempHome.h"

#include <QCoreApplication>
#include <QFile>

#include <gtest/gtest.h>

using namespace velmora;

namespace {

// The entry is saved with a sync of the disk, which the program does on a worker: so does the test.
std::optional<desktop::AutostartError> setLaunchAtLogin(bool enabled)
{
    return test::offMainThread([enabled] { return storage::setLaunchAtLogin(enabled); });
}

} // namespace

TEST(LaunchAtLogin, SwitchWritesAndRemovesTheEntryAndTheSettingFollowsTheFile)
{
    test::TempHome home;
    const QString entry = home.configHome() + "/autostart/velmora.desktop";
    EXPECT_EQ(storage::launchAgentEntryPath(), entry);

    setLaunchAtLogin(true);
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

    setLaunchAtLogin(true);
    setLaunchAtLogin(false);
    EXPECT_FALSE(QFile::exists(entry));
    setLaunchAtLogin(false); // nothing left to remove
}

TEST(LaunchAtLogin, AFailedInstallLeavesTheSwitchOffAtTheNextRefresh)
{
    test::TempHome home;
    QFile blocker(home.configHome() + "/autostart");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    storage::Defaults::launchAtLogin().set(true); // what the switch wrote
    setLaunchAtLogin(true);
    storage::refreshLaunchAtLogin();
    EXPECT_FALSE(storage::Defaults::launchAtLogin().get());
}
