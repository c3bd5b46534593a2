/*
 * Builds the application list from the desktop entries and swaps it in whole, so one fill signals
 * one change, after the new list is in place.
 */
#include "Velmora/Settings/InstalledAppsViewModel.h"

#include "Platform/Desktop/DesktopEntryFile.h"

#include <QFileInfo>

namespace velmora::settings {

void InstalledAppsViewModel::setInstalledApps(QList<AppInfo> apps)
{
    m_installedApps = std::move(apps);
    Q_EMIT installedAppsChanged();
}

void InstalledAppsViewModel::fill()
{
    QList<AppInfo> apps;
    for (const desktop::InstalledEntry& installed : desktop::installedApplicationEntries()) {
        const QString& icon = installed.entry.icon;
        QIcon image;
        // An absolute path must exist as a file, otherwise the icon stays null; any other
        // non-empty name goes to the icon theme.
        if (QFileInfo(icon).isAbsolute())
            image = QFileInfo::exists(icon) ? QIcon(icon) : QIcon();
        else if (!icon.isEmpty())
            image = QIcon::fromTheme(icon);
        // The UUID is new on every fill, so it cannot match an application across two fills; the
        // desktop file id can.
        apps.append({ QUuid::createUuid(), installed.entry.localizedName, image, installed.id });
    }
    setInstalledApps(std::move(apps));
}

} // namespace velmora::settings
