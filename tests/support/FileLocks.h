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

// Whether process `pid` holds a POSIX lock on the file at `path` (a read or a write lock, on any byte).
inline bool holdsLockOn(pid_t pid, const QString& path)
{
    struct stat status { };
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return false;
    // "1: POSIX  ADVISORY  READ  4321 fe:01:1234567 128 128"; a waiter's line has "->" after its number.
    const QString file = QStringLiteral("%1:%2:%3")
                             .arg(major(status.st_dev), 2, 16, QLatin1Char('0'))
                             .arg(minor(status.st_dev), 2, 16, QLatin1Char('0'))
                             .arg(quint64(status.st_ino));
    const QRegularExpression line(QStringLiteral(R"(^\d+:\s+POSIX\s+\S+\s+(READ|WRITE)\s+(\d+)\s+(\S+)\s)"));
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    for (const QByteArray& text : locks.readAll().split('\n')) {
        const auto match = line.match(QString::fromLatin1(text));
        if (match.hasMatch() && match.captured(2).toLongLong() == pid && match.captured(3) == file)
            return true;
    }
    return false;
}

} // namespace velmora::test
