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
};

// Replaces the file at `path` (or, when `path` is a symbolic link, the file it points to) with
// `contents`: written to a new file in the same folder, every write checked, synced and its size
// checked, then renamed over the old one and the folder synced. A full disk, a crash or a power
// cut leaves the old file or the new one, never a part of either; on failure the new file is
// removed and the old one left as it was. The folder must exist. Any thread.
std::optional<FileSaveError> saveFileAtomically(
    const QString& path, const QByteArray& contents, const FileSaveOptions& options = {});

namespace detail {
// For tests: called before each step; a non-zero errno makes that step fail with it, as if the
// system had said so. Null (the default) injects nothing.
using FileSaveFault = int (*)(FileSaveError::Step step);
void setFileSaveFaultForTesting(FileSaveFault fault);
} // namespace detail

} // namespace velmora::foundation
