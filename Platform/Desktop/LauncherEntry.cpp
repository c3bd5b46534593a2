#include "Platform/Desktop/LauncherEntry.h"

#include "Platform/Desktop/ApplicationService.h"
#include "Platform/Desktop/Autostart.h"
#include "Platform/Foundation/FileSave.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <optional>

namespace velmora::desktop {

namespace {

QString dataHome()
{
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir::cleanPath(base);
}

QString execLine(const LauncherEntry& entry)
{
    // Quoted only when the path needs it: xdg-open's own launcher (the one used outside GNOME and KDE)
    // takes the quotes for part of the program's name.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9/._+-]+$"));
    const QString program
        = plain.match(entry.executable).hasMatch() ? entry.executable : quoteExecArgument(entry.executable);
    return program + QStringLiteral(" %u");
}

// The session bus splits Exec as a shell would (without running one), after reading the line as a key
// file value, where a backslash must be doubled.
QString serviceExecLine(const LauncherEntry& entry)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9/._+-]+$"));
    if (plain.match(entry.executable).hasMatch())
        return entry.executable;
    QString quoted = QLatin1Char('\'')
        + QString(entry.executable).replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QLatin1Char('\'');
    return quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
}

QString mimeType(const LauncherEntry& entry)
{
    return QStringLiteral("x-scheme-handler/") + entry.scheme;
}

bool hasControlCharacter(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

// A line break in a value would start a key of its own, in the entry and in the service file alike.
std::optional<QString> whyNotWritable(const LauncherEntry& entry)
{
    if (!QDir::isAbsolutePath(entry.executable) || hasControlCharacter(entry.executable))
        return QStringLiteral("the program path must be absolute and free of control characters");
    for (const QString& text : { entry.id, entry.name, entry.comment, entry.scheme, entry.wmClass }) {
        if (hasControlCharacter(text))
            return QStringLiteral("control characters in \"%1\"").arg(text);
    }
    if (entry.id.isEmpty() || entry.id.contains(QLatin1Char('/')) || entry.id.startsWith(QLatin1Char('.')))
        return QStringLiteral("\"%1\" cannot name a file").arg(entry.id);
    if (entry.busActivatable && !ApplicationService::isValidId(entry.id))
        return QStringLiteral("\"%1\" is not a bus name, which a bus-activatable entry needs").arg(entry.id);
    return std::nullopt;
}

QString readText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// An entry that an earlier version of the program wrote: it handles our scheme. Anything else under
// that name is the user's own and stays.
bool isFormerEntryOfOurs(const LauncherEntry& entry, const QString& formerId)
{
    if (formerId.isEmpty() || formerId == entry.id || formerId.contains(QLatin1Char('/')))
        return false;
    const QStringList lines = readText(launcherEntryPath(formerId)).split(QLatin1Char('\n'));
    return lines.contains(QStringLiteral("MimeType=") + mimeType(entry) + QLatin1Char(';'));
}

bool writeFile(const QString& path, const QByteArray& contents, QString* error)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        if (error)
            *error = QStringLiteral("cannot create the folder of %1").arg(path);
        return false;
    }
    if (const auto failure = foundation::saveFileAtomically(path, contents)) {
        if (error)
            *error = failure->description();
        return false;
    }
    return true;
}

// Runs a tool and gives its standard output; none when it is missing or fails.
std::optional<QString> run(const QString& program, const QStringList& arguments)
{
    const QString path = QStandardPaths::findExecutable(program);
    if (path.isEmpty())
        return std::nullopt;
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(path, arguments);
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        process.kill();
        return std::nullopt;
    }
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

} // namespace

QString launcherEntryPath(const QString& id)
{
    return dataHome() + QStringLiteral("/applications/") + id + QStringLiteral(".desktop");
}

QString launcherIconPath(const QString& id)
{
    return dataHome() + QStringLiteral("/icons/hicolor/scalable/apps/") + id + QStringLiteral(".svg");
}

QString launcherServicePath(const QString& id)
{
    return dataHome() + QStringLiteral("/dbus-1/services/") + id + QStringLiteral(".service");
}

QByteArray launcherEntryContents(const LauncherEntry& entry)
{
    QString text;
    text += QStringLiteral("[Desktop Entry]\n");
    text += QStringLiteral("Type=Application\n");
    // Bus activation came with version 1.1 of the format.
    text += entry.busActivatable ? QStringLiteral("Version=1.1\n") : QStringLiteral("Version=1.0\n");
    text += QStringLiteral("Name=") + entry.name + QLatin1Char('\n');
    if (!entry.comment.isEmpty())
        text += QStringLiteral("Comment=") + entry.comment + QLatin1Char('\n');
    text += QStringLiteral("Exec=") + execLine(entry) + QLatin1Char('\n');
    text += QStringLiteral("Icon=") + entry.id + QLatin1Char('\n');
    text += QStringLiteral("Terminal=false\n");
    text += QStringLiteral("Categories=Utility;\n");
    text += QStringLiteral("MimeType=") + mimeType(entry) + QStringLiteral(";\n");
    text += QStringLiteral("StartupNotify=true\n");
    if (!entry.wmClass.isEmpty())
        text += QStringLiteral("StartupWMClass=") + entry.wmClass + QLatin1Char('\n');
    // Desktops that know the key start the program and hand it URLs over the session bus; the Exec line
    // above stays for the others.
    if (entry.busActivatable)
        text += QStringLiteral("DBusActivatable=true\n");
    return text.toUtf8();
}

QByteArray launcherServiceContents(const LauncherEntry& entry)
{
    QString text;
    text += QStringLiteral("[D-BUS Service]\n");
    text += QStringLiteral("Name=") + entry.id + QLatin1Char('\n');
    text += QStringLiteral("Exec=") + serviceExecLine(entry) + QLatin1Char('\n');
    return text.toUtf8();
}

bool launcherEntryNeedsWriting(const LauncherEntry& entry)
{
    QFile file(launcherEntryPath(entry.id));
    if (!file.open(QIODevice::ReadOnly))
        return true;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.contains(QStringLiteral("Exec=") + execLine(entry))
        || !QFile::exists(launcherIconPath(entry.id)))
        return true;
    if (entry.busActivatable
        && (!lines.contains(QStringLiteral("DBusActivatable=true"))
            || readText(launcherServicePath(entry.id)).toUtf8() != launcherServiceContents(entry)))
        return true;
    for (const QString& formerId : entry.formerIds) {
        if (isFormerEntryOfOurs(entry, formerId))
            return true;
    }
    return false;
}

bool installLauncherEntry(const LauncherEntry& entry, QString* error)
{
    if (const auto reason = whyNotWritable(entry)) {
        if (error)
            *error = *reason;
        return false;
    }
    // The service file first: a desktop that reads DBusActivatable=true must find it.
    if (!writeFile(launcherIconPath(entry.id), entry.iconSvg, error)
        || (entry.busActivatable
            && !writeFile(launcherServicePath(entry.id), launcherServiceContents(entry), error))
        || !writeFile(launcherEntryPath(entry.id), launcherEntryContents(entry), error))
        return false;
    return true;
}

QString registerSchemeHandler(const LauncherEntry& entry)
{
    QStringList done;
    const QString applications = QFileInfo(launcherEntryPath(entry.id)).absolutePath();
    const auto updateCache = [&applications] {
        return run(QStringLiteral("update-desktop-database"), { applications }).has_value();
    };
    if (updateCache())
        done << QStringLiteral("mime cache updated");
    const QString desktopFile = entry.id + QStringLiteral(".desktop");
    // Asked while a former entry is still in place: xdg-mime passes over a default whose file is gone,
    // and the scheme would then stay pinned to a name that no longer exists.
    const auto current = run(
        QStringLiteral("xdg-mime"), { QStringLiteral("query"), QStringLiteral("default"), mimeType(entry) });
    bool formerDefault = false;
    bool removed = false;
    // A former entry would stay in the menu beside this one and keep starting the program with URLs on
    // its command line.
    for (const QString& formerId : entry.formerIds) {
        if (!isFormerEntryOfOurs(entry, formerId))
            continue;
        formerDefault = formerDefault || (current && *current == formerId + QStringLiteral(".desktop"));
        if (QFile::remove(launcherEntryPath(formerId))) {
            QFile::remove(launcherIconPath(formerId));
            done << QStringLiteral("removed ") + formerId + QStringLiteral(".desktop");
            removed = true;
        } else {
            done << QStringLiteral("cannot remove ") + launcherEntryPath(formerId);
        }
    }
    if (removed)
        updateCache();
    if (!current) {
        done << QStringLiteral("xdg-mime unavailable");
    } else if (current->isEmpty() || formerDefault) {
        // Only when no program handles the scheme yet, or our own entry under its former name: the
        // user's own choice stays.
        if (run(QStringLiteral("xdg-mime"), { QStringLiteral("default"), desktopFile, mimeType(entry) }))
            done << (formerDefault ? QStringLiteral("default handler moved from ") + *current
                                   : QStringLiteral("default handler set"));
        else
            done << QStringLiteral("default handler not set");
    } else if (*current == desktopFile) {
        done << QStringLiteral("default handler already");
    } else {
        done << QStringLiteral("another default handler: ") + *current;
    }
    return done.join(QStringLiteral(", "));
}

} // namespace velmora::desktop
