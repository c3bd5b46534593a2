/*
 * Keeps one process-wide set of hooks, made on first use, and sends requests for the settings
 * window through it.
 */
#include "Velmora/MainWindow/ShellHooks.h"

#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/UserDefaults.h"

namespace velmora::mainwindow {

ShellHooks& ShellHooks::shared()
{
    static ShellHooks hooks;
    return hooks;
}

void openSettingsSection(const QString& section)
{
    // An empty section leaves the stored tab alone, yet still reaches the hook.
    if (!section.isEmpty())
        foundation::UserDefaults::standard().set(QStringLiteral("settings.selectedTab"), section);
    if (const auto& open = ShellHooks::shared().openSettings)
        open(section);
    else
        foundation::diag(QStringLiteral("settings window not available in this build"));
}

} // namespace velmora::mainwindow
