#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace velmora::desktop {

// The program's entry in the desktop's application menu, through which the desktop also starts it
// for its URL scheme: $XDG_DATA_HOME/applications/<id>.desktop with an icon of the same name under
// $XDG_DATA_HOME/icons/hicolor.
//
// A bus-activatable entry (DBusActivatable=true) also has a service file,
// $XDG_DATA_HOME/dbus-1/services/<id>.service, from which the session bus starts the program: desktops
// that support it then start the program and hand it URLs over the bus (org.freedesktop.Application),
// and only the others run the Exec line with the URL as an argument.
struct LauncherEntry {
    QString id; // file name without ".desktop"; a bus name ("app.velmora.Velmora") when bus-activatable
    QString name;
    QString comment;
    QString executable; // absolute path of the program
    QString scheme; // "velmora": the entry handles x-scheme-handler/<scheme>
    QString wmClass; // the class name of the program's windows
    QByteArray iconSvg; // installed as <id>.svg
    bool busActivatable = false;
    // Ids that earlier versions wrote the entry under: registerSchemeHandler() removes such an entry of
    // ours with its icon, and the scheme's default handler moves from it to this one.
    QStringList formerIds;
};

QString launcherEntryPath(const QString& id);
QString launcherIconPath(const QString& id);
QString launcherServicePath(const QString& id);

QByteArray launcherEntryContents(const LauncherEntry& entry);
// The session bus's service file of a bus-activatable entry: its name and the same program.
QByteArray launcherServiceContents(const LauncherEntry& entry);

// Missing, starting another program than `entry.executable` (a moved or second copy), without its bus
// activation or service file, or with an entry of a former id still in place.
bool launcherEntryNeedsWriting(const LauncherEntry& entry);

// Writes the icon, the service file and the entry atomically. False with the reason in `error` when it
// cannot, or when the entry cannot be written safely (a relative program path, control characters, a
// bus-activatable id that is no bus name).
bool installLauncherEntry(const LauncherEntry& entry, QString* error = nullptr);

// Tells the desktop about the entry: removes the entries of former ids of ours, refreshes the MIME cache
// of the applications folder and makes the entry the scheme's handler when no other program (or only a
// former id of ours) is the default. Runs the freedesktop tools (update-desktop-database, xdg-mime) where
// present and waits for them: call it off the main thread, after installLauncherEntry(). Returns what
// it did, for the log.
QString registerSchemeHandler(const LauncherEntry& entry);

} // namespace velmora::desktop
