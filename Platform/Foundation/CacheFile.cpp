/*
 * Reads a small file into memory in two checked stages: first the type and size of what the path
 * names, then the same questions put to the opened descriptor, whose answers still hold if the
 * path is swapped meanwhile. A read loop then collects the bytes up to one past the bound.
 * Refusals pass through one lambda that fills in the reason and yields nullopt.
 */
#include "Platform/Foundation/CacheFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::foundation {

std::optional<QByteArray> readCacheFile(const QString& path, qint64 maxBytes, QString* problem)
{
    const auto refuse = [problem](const QString& why) -> std::optional<QByteArray> {
        if (problem)
            *problem = why;
        return std::nullopt;
    };
    const auto systemReason = [] { return QString::fromLocal8Bit(std::strerror(errno)); };
    if (problem)
        problem->clear();

    const QByteArray native = QFile::encodeName(path);
    struct stat status { };
    // ENOENT returns without a reason, which is how a caller tells an absent cache from a refused
    // one.
    if (::lstat(native.constData(), &status) != 0)
        return errno == ENOENT ? std::nullopt : refuse(systemReason());
    if (S_ISLNK(status.st_mode))
        return refuse(QStringLiteral("it is a symbolic link"));
    if (!S_ISREG(status.st_mode))
        return refuse(QStringLiteral("it is not a regular file"));
    if (status.st_size > maxBytes)
        return refuse(
            QStringLiteral("it holds %1 bytes, more than such a cache ever does").arg(status.st_size));

    // Something may take the file's place after the look above: without O_NONBLOCK opening a pipe
    // would wait for a writer, and the type is checked again on what was opened.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    // O_NOFOLLOW makes open fail with ELOOP when a link took the file's place after lstat.
    if (fd < 0)
        return refuse(errno == ELOOP ? QStringLiteral("it is a symbolic link") : systemReason());
    struct stat opened { };
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return refuse(QStringLiteral("it is not a regular file"));
    }

    QByteArray bytes;
    // The spare byte lets an unchanged file end on a zero read: 100 bytes with a bound of 100 get
    // a 101-byte buffer, and done reaching 101 means too long.
    bytes.resize(qsizetype(std::min<qint64>(opened.st_size, maxBytes)) + 1);
    qsizetype done = 0;
    int error = 0;
    // One byte beyond the bound tells a file that grew past it since the look.
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = errno;
        if (n <= 0)
            break;
        done += n;
        // A full buffer still within the bound means the file grew since fstat, so the buffer
        // doubles, up to maxBytes + 1.
        if (done == bytes.size() && done <= maxBytes)
            bytes.resize(std::min<qsizetype>(qsizetype(maxBytes) + 1, bytes.size() * 2));
    }
    ::close(fd);
    if (error != 0) {
        // The close above may have changed errno, which systemReason reads.
        errno = error;
        return refuse(systemReason());
    }
    if (done > maxBytes)
        return refuse(
            QStringLiteral("it holds more than %1 bytes, more than such a cache ever does").arg(maxBytes));
    bytes.truncate(done);
    return bytes;
}

} // namespace velmora::foundation
