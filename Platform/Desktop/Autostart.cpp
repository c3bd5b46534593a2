/*
 * Turns an AutostartEntry into a .desktop file in the user's autostart folder, and finds or
 * removes that file again. Installing checks the entry, makes the folder, builds the text in
 * memory and then saves it, so a rejected entry touches nothing on disk. Failures along that path
 * leave as AutostartError, while removing and testing answer with a bool. No state is kept between
 * calls: the folder is worked out from the environment each time.
 */
#include "Platform/Desktop/Autostart.h"

#include "Platform/Foundation/FileSave.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace velmora::desktop {

namespace {

// Value escapes of the Desktop Entry specification for string and localestring keys.
QString escapeValue(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // A blank needs an escape only in first place, where a reader would drop it as padding
        // after the '='.
        if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            out += QStringLiteral("\\t");
        else if (c == QLatin1Char('\r'))
            out += QStringLiteral("\\r");
        else if (c == QLatin1Char(' ') && i == 0)
            out += QStringLiteral("\\s");
        else
            out += c;
    }
    return out;
}

// The id becomes a file name, so '/' is refused and the entry cannot land outside the autostart
// folder. Refusing a leading '.' rules out "..", and hidden names with it.
bool isValidId(const QString& id)
{
    if (id.isEmpty() || id.startsWith(QLatin1Char('.')))
        return false;
    for (const QChar c : id) {
        const bool allowed = (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-')
            || c == QLatin1Char('_') || c == QLatin1Char('.');
        if (!allowed)
            return false;
    }
    return true;
}

bool hasControlCharacter(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

void checkEntry(const AutostartEntry& entry)
{
    if (!isValidId(entry.id))
        throw AutostartError(
            AutostartError::Kind::InvalidEntry, entry.id, QStringLiteral("invalid entry id"));
    // The session runs Exec without a shell and without a working directory of ours, and no escape
    // can carry a line break inside it.
    if (!QDir::isAbsolutePath(entry.executable) || hasControlCharacter(entry.executable))
        throw AutostartError(AutostartError::Kind::InvalidEntry, entry.executable,
            QStringLiteral("the program path must be absolute and free of control characters"));
}

} // namespace

// The base class is initialized before the members, so `path` and `detail` are still whole when
// the what() text is built and are moved from only afterwards.
AutostartError::AutostartError(Kind kind, QString path, QString detail, int errorCode)
    : std::runtime_error(QStringLiteral("%1: %2").arg(path, detail).toStdString())
    , m_kind(kind)
    , m_path(std::move(path))
    , m_detail(std::move(detail))
    , m_errorCode(errorCode)
{
}

// An exceeded quota counts like a full disk. The default code 0 matches neither, so errors without
// an errno answer false.
bool AutostartError::isDiskFull() const
{
    return m_errorCode == ENOSPC || m_errorCode == EDQUOT;
}

QString AutostartError::localizedDescription() const
{
    switch (m_kind) {
    case Kind::InvalidEntry:
        return QStringLiteral("Cannot describe %1 as an autostart entry: %2").arg(m_path, m_detail);
    case Kind::CreateFolder:
        return QStringLiteral("Cannot create the folder %1: %2").arg(m_path, m_detail);
    case Kind::Write:
        return QStringLiteral("Cannot write %1: %2").arg(m_path, m_detail);
    }
    return m_detail;
}

QString autostartDirectory()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(base + QStringLiteral("/autostart"));
}

// Does not check the id; the callers here run isValidId first.
QString autostartEntryPath(const QString& id)
{
    return autostartDirectory() + QLatin1Char('/') + id + QStringLiteral(".desktop");
}

QString quoteExecArgument(const QString& argument)
{
    // First the quoting rule of Exec, then the backslash escape that every string value gets, then
    // '%', which would otherwise start a field code.
    QString quoted = QStringLiteral("\"");
    // The backslashes added here are doubled by escapeValue below: $ becomes \$ and then \\$,
    // while a single backslash ends up as four.
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted += QLatin1Char('"');
    QString escaped = escapeValue(quoted);
    escaped.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return escaped;
}

QByteArray autostartEntryContents(const AutostartEntry& entry)
{
    QString text;
    text += QStringLiteral("[Desktop Entry]\n");
    text += QStringLiteral("Type=Application\n");
    text += QStringLiteral("Version=1.0\n");
    // Escaping keeps a name with a line break on one line, so its second half cannot be read as a
    // key of its own.
    text += QStringLiteral("Name=") + escapeValue(entry.name) + QLatin1Char('\n');
    if (!entry.comment.isEmpty())
        text += QStringLiteral("Comment=") + escapeValue(entry.comment) + QLatin1Char('\n');
    text += QStringLiteral("Exec=") + quoteExecArgument(entry.executable) + QLatin1Char('\n');
    text += QStringLiteral("Terminal=false\n");
    // GNOME keeps a per-entry switch of its own; without it some versions list the entry as off.
    text += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
    return text.toUtf8();
}

void installAutostartEntry(const AutostartEntry& entry)
{
    checkEntry(entry);
    const QString folder = autostartDirectory();
    // mkpath also succeeds when the folder is already there, so the branch below runs only on a
    // real failure.
    if (!QDir().mkpath(folder)) {
        const QFileInfo info(folder);
        if (info.exists() && !info.isDir())
            throw AutostartError(AutostartError::Kind::CreateFolder, folder,
                QStringLiteral("a file of that name is in the way"), ENOTDIR);
        // The parents are there as a rule (~/.config): the last folder says why it cannot be made.
        const int error = ::mkdir(QFile::encodeName(folder).constData(), 0777) == 0 ? 0 : errno;
        // Success here, or EEXIST because the folder has appeared in the meantime, means that it
        // can be used after all, and the install goes on.
        if (error != 0 && error != EEXIST)
            throw AutostartError(AutostartError::Kind::CreateFolder, folder,
                QString::fromLocal8Bit(std::strerror(error)), error);
    }
    const QString path = autostartEntryPath(entry.id);
    // saveFileAtomically hands back an error object on failure and nothing on success, so entering
    // the branch means that the write failed.
    if (const auto error = foundation::saveFileAtomically(path, autostartEntryContents(entry)))
        throw AutostartError(AutostartError::Kind::Write, path, error->reason(), error->errorCode);
}

bool removeAutostartEntry(const QString& id)
{
    // installAutostartEntry refuses such an id, so there is no entry of ours to remove and the
    // answer is success.
    if (!isValidId(id))
        return true;
    const QString path = autostartEntryPath(id);
    // QFile::remove also fails for a missing file; the second test turns that case into success.
    return QFile::remove(path) || !QFileInfo::exists(path);
}

bool hasAutostartEntry(const QString& id)
{
    // A folder of that name does not count as an entry.
    return isValidId(id) && QFileInfo(autostartEntryPath(id)).isFile();
}

} // namespace velmora::desktop
