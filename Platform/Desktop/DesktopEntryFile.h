#pragma once

#include <QList>
#include <QString>

namespace velmora::desktop {

// The main group of a .desktop file: what the program reads of installed applications.
struct DesktopEntryFile {
    QString type;
    QString name;
    // Name in the user's locale (Name[de_DE], else Name[de]), else Name.
    QString localizedName;
    QString icon;
    QString wmClass;
    bool noDisplay = false;
    bool hidden = false;

    // Unreadable files give an entry without a name.
    static DesktopEntryFile read(const QString& path, const QString& language, const QString& locale);
};

// One installed application's launcher entry.
struct InstalledEntry {
    // The desktop file id: the path below an applications folder with "/" turned into "-", without
    // ".desktop".
    QString id;
    QString path;
    DesktopEntryFile entry;
};

// The application entries of the XDG data folders ($XDG_DATA_HOME, then $XDG_DATA_DIRS): for each id
// the entry of the first folder that has one, so a user's own copy hides the system's. Entries that
// are hidden (Hidden or NoDisplay), that are not of type Application or that have no name are left
// out, in name order.
QList<InstalledEntry> installedApplicationEntries();

} // namespace velmora::desktop
