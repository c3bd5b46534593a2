/*
 * Maps a settings tab to its stored name, title key and icon name, and a stored name back to its
 * tab.
 */
#include "Velmora/Settings/SettingsTab.h"

namespace velmora::settings {

QString rawValue(SettingsTab tab)
{
    // "providers" must match the text settingsTabFromStored compares with, or a saved providers
    // tab would reopen as account.
    return tab == SettingsTab::providers ? QStringLiteral("providers") : QStringLiteral("account");
}

SettingsTab settingsTabFromStored(const QString& stored)
{
    return stored == QLatin1String("providers") ? SettingsTab::providers : SettingsTab::account;
}

QString titleKey(SettingsTab tab)
{
    return tab == SettingsTab::providers ? QStringLiteral("模型与来源") : QStringLiteral("Account");
}

QString iconName(SettingsTab tab)
{
    return tab == SettingsTab::providers ? QStringLiteral("server.rack")
                                         : QStringLiteral("person.crop.circle");
}

} // namespace velmora::settings
