/*
 * Reads the launcher files of installed applications and builds a sorted list of those fit to
 * show. installedApplicationEntries() walks the application folders in order of precedence,
 * derives an id from each path and lets read() parse the files whose id is new. Filtering happens
 * after parsing, because the id must be claimed even by an entry that is then left out.
 */
#include "Platform/Desktop/DesktopEntryFile.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLocale>
#include <QSet>
#include <QStandardPaths>
#include <QTextStream>

#include <algorithm>

namespace velmora::desktop {

DesktopEntryFile DesktopEntryFile::read(const QString& path, const QString& language, const QString& locale)
{
    DesktopEntryFile entry;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return entry;
    QTextStream in(&file);
    bool inMain = false;
    QString bestLocalized;
    int bestRank = 0;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Other groups, such as those of desktop actions, have Name and Icon keys of their
            // own, which must not overwrite the main ones.
            inMain = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMain)
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (key == QLatin1String("Name"))
            entry.name = value;
        else if (key == QLatin1String("Name[") + locale + QLatin1Char(']') && bestRank < 2) {
            bestLocalized = value;
            // The rank makes the result independent of line order: for de_DE, Name[de_DE] replaces
            // an earlier Name[de], and a later Name[de] is ignored.
            bestRank = 2;
        } else if (key == QLatin1String("Name[") + language + QLatin1Char(']') && bestRank < 1) {
            bestLocalized = value;
            bestRank = 1;
        } else if (key == QLatin1String("StartupWMClass"))
            entry.wmClass = value;
        else if (key == QLatin1String("Type"))
            entry.type = value;
        else if (key == QLatin1String("Icon"))
            entry.icon = value;
        else if (key == QLatin1String("NoDisplay"))
            entry.noDisplay = value == QLatin1String("true");
        else if (key == QLatin1String("Hidden"))
            entry.hidden = value == QLatin1String("true");
    }
    // An empty translation also falls back to Name.
    entry.localizedName = bestLocalized.isEmpty() ? entry.name : bestLocalized;
    return entry;
}

QList<InstalledEntry> installedApplicationEntries()
{
    const QString locale = QLocale().name();
    // "de_DE" gives "de".
    const QString language = locale.section(u'_', 0, 0);
    QSet<QString> seen;
    QList<InstalledEntry> entries;
    for (const QString& root : QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation)) {
        const QDir base(root);
        QDirIterator it(root, { QStringLiteral("*.desktop") }, QDir::Files, QDirIterator::Subdirectories);
        QStringList files;
        while (it.hasNext())
            files.append(it.next());
        // Directory order is not defined, and two files can share an id: a-b.desktop and
        // a/b.desktop both give "a-b". Sorting makes the same one win each time, here a-b.desktop.
        files.sort();
        for (const QString& path : files) {
            QString id = base.relativeFilePath(path);
            id.chop(int(qstrlen(".desktop")));
            id.replace(QLatin1Char('/'), QLatin1Char('-'));
            // The first folder's entry wins, a hidden one included: it hides the others.
            if (seen.contains(id))
                continue;
            // Claimed before reading, so even an unreadable file blocks the same id in later
            // folders.
            seen.insert(id);
            const DesktopEntryFile entry = DesktopEntryFile::read(path, language, locale);
            if (entry.hidden || entry.noDisplay || entry.type != QLatin1String("Application")
                || entry.name.isEmpty())
                continue;
            entries.append({ id, path, entry });
        }
    }
    // Being stable, the sort keeps entries of equal name in folder order, then path order.
    std::stable_sort(entries.begin(), entries.end(), [](const InstalledEntry& a, const InstalledEntry& b) {
        return a.entry.localizedName.localeAwareCompare(b.entry.localizedName) < 0;
    });
    return entries;
}

} // namespace velmora::desktop
