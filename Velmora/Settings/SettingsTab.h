#pragma once

#include <QString>

#include <array>

namespace velmora::settings {

// The tabs of the settings window, in sidebar order.
enum class SettingsTab { account, providers };

inline constexpr std::array<SettingsTab, 2> kAllSettingsTabs { SettingsTab::account, SettingsTab::providers };

// The settings key that names the window's tab; other screens write it before opening the window.
inline constexpr const char* kSelectedTabKey = "settings.selectedTab";

QString rawValue(SettingsTab tab);
// "providers" (exactly) is the providers tab; anything else, an absent value included, the account tab.
SettingsTab settingsTabFromStored(const QString& stored);
// Localization key of the tab's title.
QString titleKey(SettingsTab tab);
// Name of the tab's icon in the icon set.
QString iconName(SettingsTab tab);

} // namespace velmora::settings
