#pragma once

#include <QString>

#include <optional>

namespace velmora::foundation {

// Why a lock file, or the folder it is to lie in, could not be had: what stands at which path, or what
// the system said.
struct LockFileError {
    enum class Problem {
        Link, // a symbolic link where a file or folder of ours belongs
        Folder, // a folder where the lock file belongs
        Pipe, // a named pipe (FIFO) where the lock file belongs
        NotAFile, // a device or a socket where the lock file belongs
        NotAFolder, // something other than a folder where the folder belongs
        AnotherUsers, // the file or the folder belongs to another user
        OpenToOthers, // other users may write in the folder, which is not ours to change
        CannotCreate, // errorCode says why
        CannotOpen,
        CannotLock,
        CannotRestrict, // a folder of ours open to others could not be made private
        KeepsBeingReplaced, // the file was removed or replaced again and again as it was locked
    };

    Problem problem = Problem::CannotOpen;
    QString path;
    int errorCode = 0; // errno of the failing call, for the problems that come from the system

    // One line in English for standard error and the log, naming the path: "/run/user/1000/velmora/
    // velmora.lock is a named pipe".
    QString description() const;
    // The same in the user's language.
    QString localizedDescription() const;

    bool operator==(const LockFileError&) const = default;
};

// Where a lock file's folder comes from, and so what it must be.
enum class LockFolder {
    // A folder of the program's own (in the runtime or the data folder): made 0700 when missing, and made
    // private again when others may enter it; refused when it is a link, not a folder, or another user's.
    Private,
    // A folder the session gives (the runtime folder itself): taken as it is found, when it is this user's
    // and nobody else may write in it; never made, changed or refused for being reached through a link.
    Given,
};

// Makes sure `folder` is as `place` demands. Nothing when it is. Any thread.
std::optional<LockFileError> checkLockFolder(const QString& folder, LockFolder place);

// One lock file of the program's, opened for reading and writing: the way every lock file of the program
// is opened, so that each is held to the same checks. The folder is checked as `place` demands; the file
// is created (0600) when missing; whatever stands at the path that is not a regular file of this user's
// (a link, a folder, a named pipe, a device, another user's file) is refused before it is opened, and once
// more on what was opened, should something have taken its place meanwhile. Opening never waits on what is
// there (a named pipe is never opened). The lock is flock()'s, which belongs to the open file: closing
// another descriptor of the file lets go of nothing, and the system ends the lock with its holder. Any
// thread; one thread at a time per object.
class LockFile {
public:
    LockFile() = default;
    ~LockFile();
    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // Opens `name` in `folder`: the file, or the reason there is none (error()).
    static LockFile open(const QString& folder, const QString& name, LockFolder place);

    bool isOpen() const { return m_descriptor >= 0; }
    int descriptor() const { return m_descriptor; }
    QString path() const { return m_path; }
    // Why the file was not opened, or could not be locked.
    const std::optional<LockFileError>& error() const { return m_error; }

    enum class Locking {
        Taken,
        HeldElsewhere, // another open file of it holds the lock (another process, or another LockFile)
        Failed, // error() says why
    };
    // Takes the lock without waiting.
    Locking tryLock();

    // Whether the path still names the file this one opened: false once it was removed or replaced (a
    // cleaner of the folder), after which a lock on this one keeps nobody else out.
    bool stillAtItsPath() const;

    // Closes the file, and so lets go of its lock.
    void close();

private:
    LockFile(int descriptor, QString path, std::optional<LockFileError> error);

    int m_descriptor = -1;
    QString m_path;
    std::optional<LockFileError> m_error;
};

} // namespace velmora::foundation
