#pragma once

#include <QString>

namespace velmora::test {

// A real file system of a few kilobytes (a tmpfs) mounted on a folder for the life of the object, so
// that a test can run a save into a full disk. Mounting needs root; without it isMounted() is false
// and skipReason() says why, for GTEST_SKIP. The folder is created when missing and unmounted (lazily,
// should a test still hold a file open) on destruction.
class SmallFileSystem {
public:
    explicit SmallFileSystem(QString folder, qint64 bytes = 256 * 1024, qint64 inodes = 0);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool isMounted() const { return m_mounted; }
    QString skipReason() const { return m_skipReason; }
    QString path() const { return m_folder; }

    // Takes the free space with a hidden filler file, all of it or all but `keepBytes` (whole pages);
    // free() deletes the filler again.
    void fill(qint64 keepBytes = 0);
    void free();
    qint64 freeBytes() const;
    // Makes the file system read-only, or writable again.
    bool setReadOnly(bool readOnly);

private:
    QString m_folder;
    QString m_options;
    bool m_mounted = false;
    QString m_skipReason;
};

} // namespace velmora::test
