#pragma once

#include <QByteArray>
#include <QString>

namespace velmora::desktop {

// The program's entry in the desktop's application menu, through which the desktop also starts it
// for its URL scheme: $XDG_DATA_HOME/applications/<id>.desktop with an icon of the same name under
// $XDG_DATA_HOME/icons/hicolor.
struct LauncherEntry {
    QString id; // file name without ".desktop"
    QString name;
    QString comment;
    QString executable; // absolute path of the program
    QString scheme; // "velmora": the entry handles x-scheme-handler/<scheme>
    QString wmClass; // the class name of the program's windows
    QByteArray iconSvg; // installed as <id>.svg
};

QString launcherEntryPath(const QString& id);
QString launcherIconPath(const QString& id);

QByteArray launcherEntryContents(const LauncherEntry& entry);

// Missing, or starting another program than `entry.executable` (a moved or second copy).
bool launcherEntryNeedsWriting(const LauncherEntry& entry);

// Writes the entry and its icon atomically. False with the reason in `error` when it cannot.
bool installLauncherEntry(const LauncherEntry& entry, QString* error = nullptr);

// Tells the desktop about the entry: refreshes the MIME cache of the applications folder and makes the
// entry the scheme's handler when no other program is the default. Runs the freedesktop tools
// (update-desktop-database, xdg-mime) where present and waits for them: call it off the main thread.
// Returns what it did, for the log.
QString registerSchemeHandler(const LauncherEntry& entry);

} // namespace velmora::desktop
