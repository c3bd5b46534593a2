/*
 * Mounts a size-limited tmpfs on a folder, so that writes there meet a real full disk. The
 * constructor mounts it or records why it could not, and the destructor unmounts only what was
 * mounted. Filling appends to a filler file until the free space falls to the wanted level; a
 * remount reuses the options kept from construction.
 */
#include "tests/support/SmallFileSystem.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace velmora::test {

namespace {
constexpr const char* kFiller = "/.filler";
}

SmallFileSystem::SmallFileSystem(QString folder, qint64 bytes, qint64 inodes)
    : m_folder(std::move(folder))
{
    QDir().mkpath(m_folder);
    m_options = QStringLiteral("size=%1,mode=0700").arg(bytes);
    if (inodes > 0)
        m_options += QStringLiteral(",nr_inodes=%1").arg(inodes);
    const QByteArray options = m_options.toLatin1();
    if (::mount("velmora-test", QFile::encodeName(m_folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
            options.constData())
        != 0) {
        m_skipReason = QStringLiteral("cannot mount a small tmpfs on %1 (%2): a full disk needs root "
                                      "(CAP_SYS_ADMIN) to be made for real")
                           .arg(m_folder, QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    m_mounted = true;
}

SmallFileSystem::~SmallFileSystem()
{
    if (m_mounted)
        ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
}

// Check isMounted() first: this fills whatever file system holds the folder.
void SmallFileSystem::fill(qint64 keepBytes)
{
    const int fd = ::open(QFile::encodeName(m_folder + QLatin1String(kFiller)).constData(),
        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const QByteArray page(4096, 'f');
    while (freeBytes() > keepBytes) {
        // tmpfs hands out whole pages, so a short last chunk still takes a full one: with
        // 4096-byte pages, keeping 10000 bytes when 12288 are free writes 2288 and leaves 8192.
        const qint64 chunk = std::min<qint64>(page.size(), freeBytes() - keepBytes);
        if (::write(fd, page.constData(), size_t(chunk)) <= 0)
            break;
    }
    ::close(fd);
}

void SmallFileSystem::free()
{
    QFile::remove(m_folder + QLatin1String(kFiller));
}

qint64 SmallFileSystem::freeBytes() const
{
    struct statvfs info { };
    if (::statvfs(QFile::encodeName(m_folder).constData(), &info) != 0)
        return 0;
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

bool SmallFileSystem::setReadOnly(bool readOnly)
{
    const QByteArray options = m_options.toLatin1();
    // A remount replaces the flags, so nosuid and nodev are passed again. Turning read-only fails
    // while a file there is open for writing.
    return m_mounted
        && ::mount("velmora-test", QFile::encodeName(m_folder).constData(), "tmpfs",
               MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0), options.constData())
        == 0;
}

} // namespace velmora::test
