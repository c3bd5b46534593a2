#pragma once

#include <QIcon>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

namespace velmora::settings {

struct AppInfo {
    QUuid id;
    QString name;
    // Null when the entry names no icon the theme knows.
    QIcon icon;
    // The desktop file id ("org.gnome.TextEditor").
    QString bundleIdentifier;
};

// The installed applications, from the launcher entries of the XDG data folders. Nothing in the
// program reads it yet.
class InstalledAppsViewModel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    const QList<AppInfo>& installedApps() const { return m_installedApps; }
    void setInstalledApps(QList<AppInfo> apps);
    // Reads the entries afresh.
    void fill();

Q_SIGNALS:
    void installedAppsChanged();

private:
    QList<AppInfo> m_installedApps;
};

} // namespace velmora::settings
