/*
 * Builds tar and zip archives in memory with libarchive from a list of entries. writeTarball and
 * writeZip differ only in the setup they hand to writeArchive, which picks the format and
 * compression before the archive is opened and then writes the entries in list order.
 * applicationFolderEntries makes a small application folder as such a list, ready for either
 * writer. Failures come out as std::runtime_error, with libarchive's own text where a call into it
 * failed.
 */
#include "Packages/Tollwick/TarballWriter.h"

#include "Packages/Tollwick/Installation.h"
#include "Packages/Tollwick/LibArchive.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace velmora::tollwick {

namespace {
// Lets unique_ptr release the writer on every way out, including the throws in writeArchive.
struct WriterDeleter {
    void operator()(archive* a) const { LibArchive::get().write_free(a); }
};
struct EntryDeleter {
    void operator()(archive_entry* e) const { LibArchive::get().entry_free(e); }
};

// libarchive hands over its finished output here, and context is the QByteArray given to
// write_open2. Returning the full length reports that everything was taken; a smaller value would
// mean a partial write.
la_ssize_t appendBytes(archive*, void* context, const void* buffer, size_t length)
{
    static_cast<QByteArray*>(context)->append(static_cast<const char*>(buffer), qsizetype(length));
    return la_ssize_t(length);
}
} // namespace

namespace {
using WriterSetup = std::function<void(const LibArchive&, archive*)>;

QByteArray writeArchive(const QList<TarEntry>& entries, const WriterSetup& setup)
{
    const LibArchive& lib = LibArchive::get();
    if (!lib.failure.isEmpty())
        throw std::runtime_error(lib.failure.toStdString());
    std::unique_ptr<archive, WriterDeleter> writer(lib.write_new());
    // The format and filters have to be set before write_open2, which starts the output with them.
    setup(lib, writer.get());
    QByteArray output;
    if (lib.write_open2(writer.get(), &output, nullptr, appendBytes, nullptr, nullptr) != ARCHIVE_OK)
        throw std::runtime_error(lib.error_string(writer.get()));
    for (const TarEntry& item : entries) {
        std::unique_ptr<archive_entry, EntryDeleter> entry(lib.entry_new());
        const QByteArray path = item.path.toUtf8();
        lib.entry_set_pathname(entry.get(), path.constData());
        lib.entry_set_perm(entry.get(), item.mode);
        // A fixed time keeps the dates in the archive independent of when it is written.
        lib.entry_set_mtime(entry.get(), 1700000000, 0);
        const QByteArray target = item.target.toUtf8();
        switch (item.type) {
        case TarEntry::Type::File:
            lib.entry_set_filetype(entry.get(), AE_IFREG);
            // The size goes into the header, so it must be known before write_header; the data
            // that follows has to match it.
            lib.entry_set_size(entry.get(), item.data.size());
            break;
        case TarEntry::Type::Directory:
            lib.entry_set_filetype(entry.get(), AE_IFDIR);
            break;
        case TarEntry::Type::Symlink:
            lib.entry_set_filetype(entry.get(), AE_IFLNK);
            lib.entry_set_symlink(entry.get(), target.constData());
            break;
        case TarEntry::Type::Hardlink:
            lib.entry_set_filetype(entry.get(), AE_IFREG);
            lib.entry_set_hardlink(entry.get(), target.constData());
            // A hard link only names its target and carries no data, so its size is 0 even if the
            // entry holds bytes.
            lib.entry_set_size(entry.get(), 0);
            break;
        case TarEntry::Type::CharacterDevice:
            lib.entry_set_filetype(entry.get(), AE_IFCHR);
            lib.entry_set_rdev(entry.get(), makedev(1, 3));
            break;
        case TarEntry::Type::Fifo:
            lib.entry_set_filetype(entry.get(), AE_IFIFO);
            break;
        }
        // A warning from libarchive is not ARCHIVE_OK either, so an entry it could store only in
        // part ends the whole write.
        if (lib.write_header(writer.get(), entry.get()) != ARCHIVE_OK)
            throw std::runtime_error(lib.error_string(writer.get()));
        // Only files have a body, and an empty file is complete with its header alone.
        if (item.type == TarEntry::Type::File && !item.data.isEmpty()
            && lib.write_data(writer.get(), item.data.constData(), size_t(item.data.size())) < 0)
            throw std::runtime_error(lib.error_string(writer.get()));
    }
    // Closing flushes the compressor and writes the end of the archive, so output is incomplete
    // before this call, and an error may show up only here.
    if (lib.write_close(writer.get()) != ARCHIVE_OK)
        throw std::runtime_error(lib.error_string(writer.get()));
    return output;
}
} // namespace

QByteArray writeTarball(const QList<TarEntry>& entries, TarCompression compression)
{
    return writeArchive(entries, [compression](const LibArchive& lib, archive* writer) {
        // Restricted pax writes plain ustar headers and adds extended ones only where an entry
        // needs them, such as for a very long path.
        lib.write_set_format_pax_restricted(writer);
        if (compression == TarCompression::Xz) {
            // With TarCompression::None neither branch runs and the result is a bare tar.
            lib.write_add_filter_xz(writer);
            lib.write_set_filter_option(writer, "xz", "compression-level", "1");
        } else if (compression == TarCompression::Gzip) {
            lib.write_add_filter_gzip(writer);
        }
        // A last block size of 1 turns off padding, so the output ends where the data ends.
        lib.write_set_bytes_in_last_block(writer, 1);
    });
}

QByteArray writeZip(const QList<TarEntry>& entries)
{
    // All entries are checked before writing starts, so an unsuitable one is reported without
    // building part of an archive.
    for (const TarEntry& item : entries)
        if (item.type != TarEntry::Type::File && item.type != TarEntry::Type::Directory
            && item.type != TarEntry::Type::Symlink)
            throw std::runtime_error("a zip archive holds only files, folders and symbolic links");
    return writeArchive(
        entries, [](const LibArchive& lib, archive* writer) { lib.write_set_format_zip(writer); });
}

QList<TarEntry> applicationFolderEntries(const QString& bundleId, const QString& version, bool updatable,
    const QList<TarEntry>& extra, const QString& signedBy)
{
    BundleInfo info;
    info.id = bundleId;
    info.version = version;
    // This path is relative to the Velmora/ folder and has to match the script entry below, whose
    // mode 0755 makes it executable.
    info.executable = QStringLiteral("bin/velmora");
    info.updatable = updatable;
    info.signedBy = signedBy;
    const QByteArray script = QByteArray("#!/bin/sh\n") + "echo \"velmora " + version.toUtf8() + "\"\n"
        + "if [ -n \"$VELMORA_ROUNDTRIP_LOG\" ]; then echo \"velmora " + version.toUtf8()
        + "\" >> \"$VELMORA_ROUNDTRIP_LOG\"; fi\n";
    QList<TarEntry> entries {
        { QStringLiteral("Velmora/"), TarEntry::Type::Directory, {}, {}, 0755 },
        { QStringLiteral("Velmora/bin/"), TarEntry::Type::Directory, {}, {}, 0755 },
        { QStringLiteral("Velmora/bin/velmora"), TarEntry::Type::File, script, {}, 0755 },
        { QStringLiteral("Velmora/bundle.json"), TarEntry::Type::File, info.encode(), {}, 0644 },
    };
    // Extra entries come after the standard ones and need their full path, including the leading
    // Velmora/.
    entries.append(extra);
    return entries;
}

} // namespace velmora::tollwick
