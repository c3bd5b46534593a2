#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace velmora::foundation {

// Why a file could not be replaced. Up to the rename the old file is as it was; only a failed
// sync of the folder (the last step) leaves the new file in place, whole but perhaps not yet
// recorded on disk.
struct FileSaveError {
    enum class Step {
        // What is at the path may not be replaced: a link (unless followed), a folder, a device, a pipe
        // or a socket, or a followed link that leads to no regular file. errorCode: ELOOP for a link,
        // EISDIR for a folder, ENOENT for a link that leads nowhere, EINVAL for anything else.
        CheckTarget,
        CreateTemporary, // the folder is missing, not writable, or out of space or inodes
        Write,
        Sync,
        CheckSize, // the file on disk is not as long as what was written
        Close,
        Rename,
        SyncFolder,
    };

    Step step = Step::Write;
    int errorCode = 0; // errno of the failing call; 0 for a short file without one
    QString path; // the file that was to be replaced

    bool isDiskFull() const;
    // The system's reason alone: "No space left on device".
    QString reason() const;
    // One line in English for logs and error details: "cannot write /…/defaults.json: No space
    // left on device".
    QString description() const;

    bool operator==(const FileSaveError&) const = default;
};

struct FileSaveOptions {
    // Permission bits of the new file. Unset: an existing file keeps its own, a new one gets
    // 0666 less the umask, as with any new file.
    std::optional<unsigned> permissions;
    // A symbolic link at the path is refused unless this is set; then the regular file it leads to
    // is replaced, so that a file the user keeps elsewhere (settings in a dotfiles repository) and
    // links into place stays where they keep it. Never for a cache: a link planted in its place must
    // not make the program write over whatever it points to.
    bool followLink = false;
    // The program's end alone, where the main thread may wait for the disk (an update's install, just
    // before the new version starts and this one quits): the debug build's check of the main thread
    // is skipped.
    bool atProgramEnd = false;
};

// Replaces the regular file at `path` with `contents`, or creates it: written to a new file in the
// same folder, every write checked, synced and its size checked, then renamed over the old one and
// the folder synced. Anything but a regular file at the path (see Step::CheckTarget) is refused and
// left alone. A full disk, a crash or a power cut leaves the old file or the new one, never a part of
// either; on failure the new file is removed and the old one left as it was. The folder must exist.
// Any thread but the main thread (a debug build stops there): its syncs may take seconds on a slow
// disk; our own files are saved on Worker::Files.
std::optional<FileSaveError> saveFileAtomically(
    const QString& path, const QByteArray& contents, const FileSaveOptions& options = {});

namespace detail {
// For tests: called before each step; a non-zero errno makes that step fail with it, as if the
// system had said so. Null (the default) injects nothing.
using FileSaveFault = int (*)(FileSaveError::Step step);
void setFileSaveFaultForTesting(FileSaveFault fault);
} // namespace detail

} // namespace velmora::foundation
