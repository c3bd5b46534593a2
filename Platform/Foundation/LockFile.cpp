/*
 * Opens a lock file by descriptor and takes an flock() on it, turning each refusal into a problem
 * with a path and an errno. LockFile::open() has openFolder() open and check the folder, then
 * looks the name up relative to that descriptor, so that a folder swapped at the path afterwards
 * changes nothing. The file is checked by notOurFile() twice, before and after it is opened.
 * tryLock() and stillAtItsPath() then work on the descriptor kept in the object, which the
 * destructor closes. The two description methods turn a problem into a sentence through keyOf().
 */
#include "Platform/Foundation/LockFile.h"

#include "Platform/Foundation/Localizer.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::foundation {

namespace {

using Problem = LockFileError::Problem;

LockFileError problemAt(Problem problem, const QString& path, int errorCode = 0)
{
    return LockFileError { problem, path, errorCode };
}

// What stands at a path where a regular file of this user's belongs, when it is something else.
std::optional<Problem> notOurFile(const struct stat& info)
{
    // Seen only when `info` comes from a call that does not follow links. The kind is tested
    // before the owner, so another user's link is reported as Link, not AnotherUsers.
    if (S_ISLNK(info.st_mode))
        return Problem::Link;
    if (S_ISDIR(info.st_mode))
        return Problem::Folder;
    if (S_ISFIFO(info.st_mode))
        return Problem::Pipe;
    if (!S_ISREG(info.st_mode))
        return Problem::NotAFile;
    if (info.st_uid != ::getuid())
        return Problem::AnotherUsers;
    return std::nullopt;
}

// The folder, opened and checked as `place` demands: its descriptor, or -1 and why.
int openFolder(const QString& folder, LockFolder place, std::optional<LockFileError>* error)
{
    const QByteArray native = QFile::encodeName(folder);
    const auto fail = [&](Problem problem, int code = 0) {
        *error = problemAt(problem, folder, code);
        return -1;
    };
    // EEXIST counts as success whatever stands there: the open and the checks below judge it. Only
    // the last folder is made, so a missing parent ends here as CannotCreate.
    if (place == LockFolder::Private && ::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return fail(Problem::CannotCreate, errno);
    // A folder of our own is never reached through a link: a link planted in its place would lead our files
    // wherever its maker wants. The session's folder is what the session says it is.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (place == LockFolder::Private ? O_NOFOLLOW : 0);
    const int descriptor = ::open(native.constData(), flags);
    if (descriptor < 0) {
        // Saved at once, since the lstat() below may overwrite errno.
        const int why = errno;
        if (why != ELOOP && why != ENOTDIR)
            return fail(Problem::CannotOpen, why);
        // A link refused, or something that is not a folder: the system says either as either.
        struct stat info { };
        const bool link = ::lstat(native.constData(), &info) == 0 && S_ISLNK(info.st_mode);
        // For a given folder links are followed, so a link that leads to a plain file is
        // NotAFolder rather than Link.
        return fail(link && place == LockFolder::Private ? Problem::Link : Problem::NotAFolder);
    }
    // `code` is passed by value, so an errno given here is read before ::close() can change it.
    const auto refuse = [&](Problem problem, int code = 0) {
        ::close(descriptor);
        return fail(problem, code);
    };
    struct stat info { };
    if (::fstat(descriptor, &info) != 0)
        return refuse(Problem::CannotOpen, errno);
    if (!S_ISDIR(info.st_mode))
        return refuse(Problem::NotAFolder);
    if (info.st_uid != ::getuid())
        return refuse(Problem::AnotherUsers);
    if (place == LockFolder::Private) {
        // Mode 0755 leaves 055 under the mask and is set to 0700; 0700 leaves 0 and needs no call.
        // fchmod() acts on the folder just checked, whatever its path names by now.
        if ((info.st_mode & 077) != 0 && ::fchmod(descriptor, 0700) != 0)
            return refuse(Problem::CannotRestrict, errno);
    } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // 0755 passes, since others may only read and enter; 0775 is refused for its group write
        // bit.
        return refuse(Problem::OpenToOthers);
    }
    return descriptor;
}

// The sentence of each problem, from the string tables.
QString keyOf(Problem problem)
{
    // Without a default, the compiler can warn when a new problem has no sentence here.
    switch (problem) {
    case Problem::Link:
        return QStringLiteral("lock_path_is_link_format");
    case Problem::Folder:
        return QStringLiteral("lock_path_is_folder_format");
    case Problem::Pipe:
        return QStringLiteral("lock_path_is_pipe_format");
    case Problem::NotAFile:
        return QStringLiteral("lock_path_not_regular_format");
    case Problem::NotAFolder:
        return QStringLiteral("lock_path_not_folder_format");
    case Problem::AnotherUsers:
        return QStringLiteral("lock_path_other_user_format");
    case Problem::OpenToOthers:
        return QStringLiteral("lock_folder_open_to_others_format");
    case Problem::CannotCreate:
        return QStringLiteral("lock_path_cannot_create_format");
    case Problem::CannotOpen:
        return QStringLiteral("lock_path_cannot_open_format");
    case Problem::CannotLock:
        return QStringLiteral("lock_path_cannot_lock_format");
    case Problem::CannotRestrict:
        return QStringLiteral("lock_path_cannot_restrict_format");
    case Problem::KeepsBeingReplaced:
        return QStringLiteral("lock_path_keeps_being_replaced_format");
    }
    return QStringLiteral("lock_path_cannot_open_format");
}

} // namespace

QString LockFileError::description() const
{
    // The path is the first argument and the system's text the second, for every problem, also
    // where errorCode is 0; the table texts depend on this order.
    return Localizer::substitute(Localizer::shared().localized(keyOf(problem), QStringLiteral("en")),
        { path, QString::fromLocal8Bit(std::strerror(errorCode)) });
}

QString LockFileError::localizedDescription() const
{
    return LF(keyOf(problem), { path, QString::fromLocal8Bit(std::strerror(errorCode)) });
}

std::optional<LockFileError> checkLockFolder(const QString& folder, LockFolder place)
{
    std::optional<LockFileError> error;
    // The check has openFolder()'s effects: a private folder may be created or have its mode
    // changed.
    const int descriptor = openFolder(folder, place, &error);
    if (descriptor >= 0)
        ::close(descriptor);
    return error;
}

LockFile::LockFile(int descriptor, QString path, std::optional<LockFileError> error)
    : m_descriptor(descriptor)
    , m_path(std::move(path))
    , m_error(std::move(error))
{
}

LockFile::~LockFile()
{
    close();
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
LockFile::LockFile(LockFile&& other) noexcept
    : m_descriptor(std::exchange(other.m_descriptor, -1))
    , m_path(std::move(other.m_path))
    , m_error(std::move(other.m_error))
{
}

LockFile& LockFile::operator=(LockFile&& other) noexcept
{
    if (this != &other) {
        // Lets go of the file held so far, and of its lock. Without the self test above, assigning
        // an object to itself would close its own file.
        close();
        m_descriptor = std::exchange(other.m_descriptor, -1);
        m_path = std::move(other.m_path);
        m_error = std::move(other.m_error);
    }
    return *this;
}

LockFile LockFile::open(const QString& folder, const QString& name, LockFolder place)
{
    // Kept for messages and for stillAtItsPath(); the calls below use the folder's descriptor and
    // the bare name.
    const QString path = folder + QLatin1Char('/') + name;
    std::optional<LockFileError> error;
    const int folderDescriptor = openFolder(folder, place, &error);
    if (folderDescriptor < 0)
        return LockFile(-1, path, error);
    const QByteArray native = QFile::encodeName(name);
    const auto refuse
        = [&](Problem problem, int code = 0) { return LockFile(-1, path, problemAt(problem, path, code)); };
    // Looked at before it is opened: opening a device may do something, and a named pipe may be waited on.
    struct stat info { };
    if (::fstatat(folderDescriptor, native.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (const auto problem = notOurFile(info)) {
            ::close(folderDescriptor);
            return refuse(*problem);
        }
    } else if (errno != ENOENT) {
        // ENOENT alone goes on, because the open below creates the file.
        const int why = errno;
        ::close(folderDescriptor);
        return refuse(Problem::CannotOpen, why);
    }
    // Something may take the file's place after that look: the open neither follows a link nor waits, and
    // what it opened is looked at again.
    const int descriptor = ::openat(folderDescriptor, native.constData(),
        O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    // Saved before ::close() can overwrite it.
    const int openError = errno;
    ::close(folderDescriptor);
    if (descriptor < 0) {
        // A link or a folder here arrived after the look above, which would have refused it.
        if (openError == ELOOP)
            return refuse(Problem::Link);
        if (openError == EISDIR)
            return refuse(Problem::Folder);
        return refuse(Problem::CannotOpen, openError);
    }
    std::optional<Problem> problem;
    if (::fstat(descriptor, &info) != 0)
        problem = Problem::CannotOpen;
    else
        problem = notOurFile(info);
    if (problem) {
        const int why = errno;
        ::close(descriptor);
        // notOurFile() never answers CannotOpen, so that value means fstat() failed and only then
        // is errno worth keeping.
        return refuse(*problem, *problem == Problem::CannotOpen ? why : 0);
    }
    return LockFile(descriptor, path, std::nullopt);
}

LockFile::Locking LockFile::tryLock()
{
    if (m_descriptor < 0)
        return Locking::Failed;
    // A signal only repeats the attempt. Calling this again while the lock is held gives Taken, as
    // the lock is this open file's own.
    while (::flock(m_descriptor, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return Locking::HeldElsewhere;
        m_error = problemAt(Problem::CannotLock, m_path, errno);
        return Locking::Failed;
    }
    return Locking::Taken;
}

bool LockFile::stillAtItsPath() const
{
    struct stat opened { };
    struct stat named { };
    // Inode numbers are unique only within one device, so both are compared. While the descriptor
    // is open its inode cannot be reused, so a new file at the path always differs. lstat() makes
    // a link to the same file count as a replacement.
    return m_descriptor >= 0 && ::fstat(m_descriptor, &opened) == 0
        && ::lstat(QFile::encodeName(m_path).constData(), &named) == 0 && opened.st_dev == named.st_dev
        && opened.st_ino == named.st_ino;
}

void LockFile::close()
{
    // The descriptor becomes -1, so a second call does nothing; path and error remain.
    if (m_descriptor >= 0)
        ::close(std::exchange(m_descriptor, -1));
}

} // namespace velmora::foundation
