/*
 * Turns start at login on and off by writing or removing one autostart entry, which the functions
 * here find by the same label. setLaunchAtLogin() changes only the entry, so
 * refreshLaunchAtLogin() must run afterwards to bring the stored setting in line with it.
 */
#include "Velmora/Storage/LaunchAtLogin.h"

#include "Platform/Desktop/Autostart.h"
#include "Platform/Foundation/Log.h"
#include "Velmora/Storage/SettingsKeys.h"

#include <QCoreApplication>

namespace velmora::storage {

QString launchAgentLabel()
{
    return QStringLiteral("velmora");
}

QString launchAgentEntryPath()
{
    return desktop::autostartEntryPath(launchAgentLabel());
}

void installLaunchAgent()
{
    // Qt returns an empty path while no application object exists, so an install before that point
    // writes no entry.
    const QString executable = QCoreApplication::applicationFilePath();
    if (executable.isEmpty())
        return;
    desktop::installAutostartEntry({ launchAgentLabel(), QStringLiteral("Velmora"),
        QStringLiteral("Desktop AI assistant"), executable });
}

void uninstallLaunchAgent()
{
    if (!desktop::removeAutostartEntry(launchAgentLabel()))
        foundation::diag(QStringLiteral("[LAUNCH_AT_LOGIN] cannot remove ")
            + desktop::autostartEntryPath(launchAgentLabel())
            + QStringLiteral(": Velmora still starts at login"));
}

bool isLaunchAgentInstalled()
{
    return desktop::hasAutostartEntry(launchAgentLabel());
}

std::optional<desktop::AutostartError> setLaunchAtLogin(bool enabled)
{
    if (!enabled) {
        uninstallLaunchAgent();
        // A failed removal is only logged, so an empty result here does not prove that the entry
        // is gone.
        return std::nullopt;
    }
    try {
        installLaunchAgent();
    } catch (const desktop::AutostartError& error) {
        foundation::diag(QStringLiteral("[LAUNCH_AT_LOGIN] install failed: ") + error.localizedDescription());
        return error;
    }
    return std::nullopt;
}

void refreshLaunchAtLogin()
{
    Defaults::launchAtLogin().set(isLaunchAgentInstalled());
}

} // namespace velmora::storage
