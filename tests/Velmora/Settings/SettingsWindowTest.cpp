#include "Platform/Foundation/UserDefaults.h"
#include "Velmora/Settings/SettingsTab.h"
#include "Velmora/Settings/SettingsWindow.h"
#include "tests/support/TempHome.h"

#include <QLabel>
#include <QListWidget>

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::settings;

TEST(SettingsTabTest, Placeholder)
{
    EXPECT_EQ(settingsTabFromStored(QStringLiteral("providers")), SettingsTab::providers);
}
