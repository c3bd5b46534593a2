#include "Platform/Desktop/LauncherEntry.h"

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

QString mimeType(const LauncherEntry& entry)
{
    return QStringLiteral("x-scheme-handler/") + entry.scheme;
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

QByteArray launcherEntryContents(const LauncherEntry& entry)
{
    QString text;
    text += QStringLiteral("[Desktop Entry]\n");
    text += QStringLiteral("Type=Application\n");
    text += QStringLiteral("Version=1.0\n");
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
    return text.toUtf8();
}

bool launcherEntryNeedsWriting(const LauncherEntry& entry)
{
    QFile file(launcherEntryPath(entry.id));
    if (!file.open(QIODevice::ReadOnly))
        return true;
    const QString wanted = QStringLiteral("Exec=") + execLine(entry);
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    return !lines.contains(wanted) || !QFile::exists(launcherIconPath(entry.id));
}

bool installLauncherEntry(const LauncherEntry& entry, QString* error)
{
    return writeFile(launcherIconPath(entry.id), entry.iconSvg, error)
        && writeFile(launcherEntryPath(entry.id), launcherEntryContents(entry), error);
}

QString registerSchemeHandler(const LauncherEntry& entry)
{
    QStringList done;
    const QString applications = QFileInfo(launcherEntryPath(entry.id)).absolutePath();
    if (run(QStringLiteral("update-desktop-database"), { applications }))
        done << QStringLiteral("mime cache updated");
    const QString desktopFile = entry.id + QStringLiteral(".desktop");
    const auto current = run(
        QStringLiteral("xdg-mime"), { QStringLiteral("query"), QStringLiteral("default"), mimeType(entry) });
    if (!current) {
        done << QStringLiteral("xdg-mime unavailable");
    } else if (current->isEmpty()) {
        // Only when no program handles the scheme yet: the user's own choice stays.
        if (run(QStringLiteral("xdg-mime"), { QStringLiteral("default"), desktopFile, mimeType(entry) }))
            done << QStringLiteral("default handler set");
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
