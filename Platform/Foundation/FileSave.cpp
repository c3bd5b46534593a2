#include "Platform/Foundation/FileSave.h"

#include "Platform/Foundation/Worker.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::foundation {

namespace {

std::atomic<detail::FileSaveFault> g_fault { nullptr };

int injectedFault(FileSaveError::Step step)
{
    const auto fault = g_fault.load(std::memory_order_relaxed);
    return fault ? fault(step) : 0;
}

// What a save replaces: the file at the path, or with `followLink` the file a link there leads to.
// `refusal` is the errno of Step::CheckTarget when that is not a regular file (nor nothing).
struct Target {
    QString path;
    int refusal = 0;
    bool exists = false;
    mode_t mode = 0;
};

Target checkTarget(const QString& path, bool followLink)
{
    Target target { path };
    struct stat status { };
    // Nothing there, or a folder on the way that cannot be searched: the save makes a new file, or
    // fails to, with the system's reason.
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return target;
    if (S_ISLNK(status.st_mode)) {
        if (!followLink) {
            target.refusal = ELOOP;
            return target;
        }
        char* resolved = ::realpath(QFile::encodeName(path).constData(), nullptr);
        if (!resolved || ::lstat(resolved, &status) != 0) {
            std::free(resolved);
            target.refusal = ENOENT;
            return target;
        }
        target.path = QFile::decodeName(resolved);
        std::free(resolved);
    }
    if (S_ISDIR(status.st_mode))
        target.refusal = EISDIR;
    else if (!S_ISREG(status.st_mode))
        target.refusal = EINVAL; // a device, a pipe or a socket: renaming over it would replace it
    target.exists = target.refusal == 0;
    target.mode = status.st_mode;
    return target;
}

// A name no other writer picks, hidden, so that tools reading the folder (a desktop session reading
// its autostart entries, a cache scanning for *.json) pass over a half-written file.
QByteArray temporaryName(const QString& target)
{
    const QFileInfo info(target);
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray suffix(8, '\0');
    for (char& c : suffix)
        c = kLetters[QRandomGenerator::global()->bounded(int(sizeof kLetters - 1))];
    // Within NAME_MAX however long the name.
    return QFile::encodeName(info.path() + QStringLiteral("/.") + info.fileName().left(200)) + '.' + suffix;
}

int closeFile(int fd)
{
    // On Linux the descriptor is gone even when close is interrupted.
    return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

} // namespace

bool FileSaveError::isDiskFull() const
{
    return errorCode == ENOSPC || errorCode == EDQUOT;
}

QString FileSaveError::reason() const
{
    if (step == Step::CheckTarget) {
        switch (errorCode) {
        case ELOOP:
            return QStringLiteral("it is a symbolic link");
        case EISDIR:
            return QStringLiteral("it is a folder");
        case ENOENT:
            return QStringLiteral("it is a link that leads to no file");
        default:
            return QStringLiteral("it is not a regular file");
        }
    }
    return errorCode != 0 ? QString::fromLocal8Bit(std::strerror(errorCode))
                          : QStringLiteral("the file on disk is shorter than what was written");
}

QString FileSaveError::description() const
{
    const QString reason = this->reason();
    switch (step) {
    case Step::CheckTarget:
        return QStringLiteral("refusing to replace %1: %2").arg(path, reason);
    case Step::CreateTemporary:
        return QStringLiteral("cannot create a new file beside %1: %2").arg(path, reason);
    case Step::Write:
    case Step::CheckSize:
    case Step::Close:
        return QStringLiteral("cannot write %1: %2").arg(path, reason);
    case Step::Sync:
        return QStringLiteral("cannot write %1 to disk: %2").arg(path, reason);
    case Step::Rename:
        return QStringLiteral("cannot replace %1: %2").arg(path, reason);
    case Step::SyncFolder:
        return QStringLiteral("cannot record %1 in its folder on disk: %2").arg(path, reason);
    }
    return QStringLiteral("cannot save %1: %2").arg(path, reason);
}

std::optional<FileSaveError> saveFileAtomically(
    const QString& path, const QByteArray& contents, const FileSaveOptions& options)
{
    // Its syncs take seconds on a USB stick or a network home: never while the window waits.
    if (!options.atProgramEnd)
        assertNotOnMainThread("A file's save");
    using Step = FileSaveError::Step;
    const Target checked = checkTarget(path, options.followLink);
    if (checked.refusal != 0)
        return FileSaveError { Step::CheckTarget, checked.refusal, path };
    const QString& target = checked.path;
    const QByteArray nativeTarget = QFile::encodeName(target);

    const bool replacing = checked.exists;
    const mode_t mode = options.permissions ? mode_t(*options.permissions)
        : replacing                         ? checked.mode & 07777
                                            : 0666;

    QByteArray temporary;
    int fd = -1;
    int error = injectedFault(Step::CreateTemporary);
    for (int attempt = 0; fd < 0 && error == 0 && attempt < 16; ++attempt) {
        temporary = temporaryName(target);
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST)
            error = errno;
    }
    if (fd < 0)
        return FileSaveError { Step::CreateTemporary, error != 0 ? error : EEXIST, path };

    const auto fail = [&](Step step, int code) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(temporary.constData());
        return FileSaveError { step, code, path };
    };

    // The umask may have taken bits that an existing file or the caller asks for.
    if (options.permissions || replacing)
        ::fchmod(fd, mode);

    const char* data = contents.constData();
    const qsizetype size = contents.size();
    for (qsizetype done = 0; done < size;) {
        if (const int injected = injectedFault(Step::Write))
            return fail(Step::Write, injected);
        const ssize_t written = ::write(fd, data + done, size_t(std::min<qsizetype>(size - done, 1 << 30)));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return fail(Step::Write, written < 0 ? errno : EIO);
        done += written;
    }

    if (const int injected = injectedFault(Step::Sync))
        return fail(Step::Sync, injected);
    if (::fsync(fd) != 0)
        return fail(Step::Sync, errno);

    struct stat written { };
    if (::fstat(fd, &written) != 0)
        return fail(Step::CheckSize, errno);
    if (injectedFault(Step::CheckSize) != 0 || written.st_size != off_t(size))
        return fail(Step::CheckSize, 0);

    error = injectedFault(Step::Close);
    if (const int closed = closeFile(fd); error == 0)
        error = closed;
    fd = -1;
    if (error != 0)
        return fail(Step::Close, error);

    error = injectedFault(Step::Rename);
    if (error == 0 && ::rename(temporary.constData(), nativeTarget.constData()) != 0)
        error = errno;
    if (error != 0)
        return fail(Step::Rename, error);

    // Until the folder is synced, a power cut may bring the old name back (or none).
    error = injectedFault(Step::SyncFolder);
    if (error == 0) {
        const QByteArray folder = QFile::encodeName(QFileInfo(target).absolutePath());
        const int folderFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderFd < 0) {
            error = errno;
        } else {
            // Some file systems cannot sync a folder at all; they record the rename as they can.
            if (::fsync(folderFd) != 0 && errno != EINVAL && errno != ENOTSUP)
                error = errno;
            ::close(folderFd);
        }
    }
    if (error != 0)
        return FileSaveError { Step::SyncFolder, error, path };
    return std::nullopt;
}

namespace detail {
void setFileSaveFaultForTesting(FileSaveFault fault)
{
    g_fault.store(fault, std::memory_order_relaxed);
}
} // namespace detail

} // namespace velmora::foundation
