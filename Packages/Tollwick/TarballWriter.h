#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace velmora::tollwick {

// Writes tarballs and zip archives in-process: the simulated release source, the release tooling's tests and
// the benchmark build application folders with it.
struct TarEntry {
    enum class Type { File, Directory, Symlink, Hardlink, CharacterDevice, Fifo };
    QString path;
    Type type = Type::File;
    QByteArray data;
    QString target; // of a link
    int mode = 0644;
};

enum class TarCompression { None, Xz, Gzip };

// Throws std::runtime_error when the archive cannot be written.
QByteArray writeTarball(const QList<TarEntry>& entries, TarCompression compression = TarCompression::Xz);
// The same entries as a zip archive (Unix modes kept); throws for hard links, devices and FIFOs,
// which zip has no entries for.
QByteArray writeZip(const QList<TarEntry>& entries);

// The entries of an application folder "Velmora/": bundle.json (recording `signedBy` as the key that
// verified it, when given), an executable bin/velmora (a shell script that prints "velmora <version>"
// and, when VELMORA_ROUNDTRIP_LOG is set, appends the same line to that file) and the given extra entries.
QList<TarEntry> applicationFolderEntries(const QString& bundleId, const QString& version,
    bool updatable = true, const QList<TarEntry>& extra = {}, const QString& signedBy = {});

} // namespace velmora::tollwick
