#pragma once

// What /proc/locks says of the POSIX locks on a file: SQLite's locks on the store's files are how
// other programs that open the store learn that it is in use.

#include <QFile>
#include <QRegularExpression>
#include <QString>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

namespace velmora::test {

namespace detail {

// The file as /proc/locks names it ("fe:01:1234567"); empty when there is none.
inline QString lockedFileName(const QString& path)
{
    struct stat status { };
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return {};
    return QStringLiteral("%1:%2:%3")
        .arg(major(status.st_dev), 2, 16, QLatin1Char('0'))
        .arg(minor(status.st_dev), 2, 16, QLatin1Char('0'))
        .arg(quint64(status.st_ino));
}

// Whether a line of /proc/locks about a POSIX lock that `pid` holds on `file` satisfies `matches`,
// given its kind ("READ" or "WRITE"), its first byte and its last ("EOF": to the end).
template <typename Matches> bool anyLock(pid_t pid, const QString& path, Matches matches)
{
    const QString file = lockedFileName(path);
    if (file.isEmpty())
        return false;
    // "1: POSIX  ADVISORY  READ  4321 fe:01:1234567 128 128"; a waiter's line has "->" after its number.
    const QRegularExpression line(
        QStringLiteral(R"(^\d+:\s+POSIX\s+\S+\s+(READ|WRITE)\s+(\d+)\s+(\S+)\s+(\d+)\s+(\d+|EOF))"));
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    for (const QByteArray& text : locks.readAll().split('\n')) {
        const auto match = line.match(QString::fromLatin1(text));
        if (match.hasMatch() && match.captured(2).toLongLong() == pid && match.captured(3) == file
            && matches(match.captured(1), match.captured(4).toLongLong(), match.captured(5)))
            return true;
    }
    return false;
}

} // namespace detail

// Whether process `pid` holds a POSIX lock on the file at `path` (a read or a write lock, on any byte).
inline bool holdsLockOn(pid_t pid, const QString& path)
{
    return detail::anyLock(pid, path, [](const QString&, qint64, const QString&) { return true; });
}

// Whether process `pid` holds a write lock on the file at `path` that covers byte `byte`: SQLite's
// exclusive locks, such as the log index's recovery lock (byte 122 of "-shm") or the data file's
// exclusive lock (from byte 1073741826 on).
inline bool holdsWriteLockOn(pid_t pid, const QString& path, qint64 byte)
{
    return detail::anyLock(pid, path, [byte](const QString& kind, qint64 first, const QString& last) {
        return kind == QLatin1String("WRITE") && first <= byte
            && (last == QLatin1String("EOF") || byte <= last.toLongLong());
    });
}

} // namespace velmora::test
