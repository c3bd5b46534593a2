/*
 * Packs lists of TarEntry values into archives, hands them to unpackArchive and checks the disk
 * afterwards. writeArchive renders one list as tar or zip, so the same entries test a rule on both
 * formats. Accepted archives are judged by the files, links and permissions they leave. Refused
 * ones must throw ArchiveRefused, and the listings that tree takes before and after must show
 * nothing new outside the destination.
 */
#include "Packages/Tollwick/ArchiveUnpacker.h"
#include "Packages/Tollwick/TarballWriter.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>
#include <QtEndian>

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace velmora::tollwick;
using Type = TarEntry::Type;

namespace {
// Every path below `root`, so a test sees anything written where it should not be.
QStringList tree(const QString& root)
{
    QStringList paths;
    // System is needed to list broken links, FIFOs and devices, which a bad unpack may leave.
    // Links are listed but not followed, so a link that leads out or loops cannot draw the walk
    // away from root.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << QDir(root).relativeFilePath(it.next());
    paths.sort();
    return paths;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // A fatal assertion returns from this helper alone, which must be void for that; the calling
    // test goes on.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

enum class Format { Tar, Zip };
const Format kFormats[] = { Format::Tar, Format::Zip };

const char* formatName(Format format)
{
    return format == Format::Tar ? "tar" : "zip";
}

// Zip has no entries for devices and FIFOs, but its central directory carries a Unix mode for each
// entry, and a hostile archive can say anything there: such entries are written as plain files and
// then given their type in the central directory.
QByteArray zipWithSpecialFiles(const QList<TarEntry>& entries)
{
    QList<TarEntry> plain = entries;
    // Keyed by the UTF-8 path, since the names read back from the zip below are raw bytes.
    QHash<QByteArray, quint32> modes;
    for (TarEntry& entry : plain) {
        if (entry.type == Type::CharacterDevice || entry.type == Type::Fifo) {
            // The permissions are fixed at 0644, whatever mode the entry asked for. A FIFO gets
            // 010644, which is 0x11A4.
            modes.insert(entry.path.toUtf8(), (entry.type == Type::Fifo ? S_IFIFO : S_IFCHR) | 0644);
            entry.type = Type::File;
        }
    }
    QByteArray zip = writeZip(plain);
    const QByteArray centralHeader("PK\x01\x02", 4);
    // Patches the finished archive in place. Each write replaces four bytes with four, so the
    // offsets of later records stay valid.
    for (qsizetype at = zip.indexOf(centralHeader); at >= 0; at = zip.indexOf(centralHeader, at + 4)) {
        // In a central directory record the name length is at offset 28, the external attributes
        // are at 38, and the name follows the 46 fixed bytes. The Unix mode is the upper half of
        // the attributes, so a FIFO's 0x11A4 is stored as 0x11A40000.
        const quint16 nameLength = qFromLittleEndian<quint16>(zip.constData() + at + 28);
        const QByteArray name = zip.mid(at + 46, nameLength);
        if (modes.contains(name))
            qToLittleEndian<quint32>(modes.value(name) << 16, zip.data() + at + 38);
    }
    return zip;
}

QByteArray writeArchive(Format format, const QList<TarEntry>& entries)
{
    return format == Format::Tar ? writeTarball(entries) : zipWithSpecialFiles(entries);
}
} // namespace

TEST(ArchiveUnpacker, UnpacksAnApplicationFolderWithItsModesAndInnerLinks)
{
    for (const Format format : kFormats) {
        SCOPED_TRACE(formatName(format));
        QTemporaryDir dir;
        const QString archive = dir.filePath("a.archive");
        // The chained link tests resolution through another link. From Velmora/bin, ".." gives
        // Velmora, "current" leads to Velmora/lib, the next ".." returns to Velmora, and
        // lib/libx.so is itself a link to libx.so.1. It never leaves Velmora, so it must be
        // accepted.
        writeFile(archive,
            writeArchive(format,
                applicationFolderEntries("app.id", "1.1.0", true,
                    { { "Velmora/lib/", Type::Directory, {}, {}, 0755 },
                        { "Velmora/lib/libx.so.1", Type::File, "elf", {}, 0644 },
                        { "Velmora/lib/libx.so", Type::Symlink, {}, "libx.so.1" },
                        { "./Velmora/share/doc/README", Type::File, "r" },
                        { "Velmora/bin/run", Type::Symlink, {}, "../lib/libx.so.1" },
                        { "Velmora/current", Type::Symlink, {}, "lib" },
                        { "Velmora/bin/chained", Type::Symlink, {}, "../current/../lib/libx.so" },
                        { "Velmora/bin/open", Type::File, "#!/bin/sh\n", {}, 0777 },
                        { "Velmora/share/loose", Type::File, "l", {}, 0666 } })));
        const QString out = dir.filePath("out");
        QDir().mkdir(out);
        unpackArchive(archive, out);
        EXPECT_TRUE(QFileInfo(out + "/Velmora/bin/velmora").isExecutable());
        // symLinkTarget gives an absolute path even for a relative link and follows one hop;
        // canonicalFilePath below follows the whole chain.
        EXPECT_EQ(QFileInfo(out + "/Velmora/lib/libx.so").symLinkTarget(),
            QFileInfo(out + "/Velmora/lib/libx.so.1").absoluteFilePath());
        EXPECT_TRUE(QFileInfo::exists(out + "/Velmora/share/doc/README"));
        EXPECT_EQ(QFileInfo(out + "/Velmora/bin/chained").canonicalFilePath(),
            QFileInfo(out + "/Velmora/lib/libx.so.1").canonicalFilePath());
        // A release packed with loose modes: still runnable and readable, but no one else may rewrite it.
        const auto others = QFileDevice::WriteGroup | QFileDevice::WriteOther;
        EXPECT_TRUE(QFileInfo(out + "/Velmora/bin/open").isExecutable());
        EXPECT_FALSE(QFileInfo(out + "/Velmora/bin/open").permissions() & others);
        // Of mode 0666 the read bit for others must survive while the write bits for group and
        // others, 0022, must go.
        EXPECT_TRUE(QFileInfo(out + "/Velmora/share/loose").permissions() & QFileDevice::ReadOther);
        EXPECT_FALSE(QFileInfo(out + "/Velmora/share/loose").permissions() & others);
    }
}

// Appends each case's entries to a sound application folder and expects a refusal. Not every link
// case leads out: in the fan-out case "a" passes 8 times through "b", each "b" 8 times through "c"
// and each "c" 8 times through "d", so 512 visits to "d" end where they began. That case must be
// refused although its path stays inside.
TEST(ArchiveUnpacker, RefusesHostileArchivesWithoutWritingOutsideTheFolder)
{
    const QList<TarEntry> base = applicationFolderEntries("app.id", "1.1.0");
    struct Case {
        const char* name;
        // Added after the base entries in this order, which matters where one entry relies on or
        // replaces an earlier one.
        QList<TarEntry> extra;
        UnpackLimits limits = {};
        // Zip has no hard links, and its reader takes an entry marked as a FIFO for a plain file
        // (ZipEntryMarkedAsFifoIsAPlainFile).
        bool tarOnly = false;
    };
    UnpackLimits small;
    // The case that uses this holds 5000 zero bytes, which compress to very little, so the cap has
    // to count unpacked bytes rather than the size of the archive.
    small.maxBytes = 1000;
    UnpackLimits few;
    few.maxEntries = 5;
    // The chained links look harmless as text. In the first, "../a/self/a/../../outside" shortens
    // to "../a/outside", inside Velmora. On disk "self" leads back to Velmora, so the path goes
    // Velmora, a, Velmora, a, Velmora, and the last ".." leaves it. In the second, "self" arrives
    // after the link that passes through it, so judging each link only when it is read would miss
    // the escape.
    const Case cases[] = {
        { "dot-dot", { { "Velmora/../escaped", Type::File, "x" } } },
        { "absolute path", { { "/tmp/velmora-escaped", Type::File, "x" } } },
        { "symlink out then write through it",
            { { "Velmora/out", Type::Symlink, {}, "../../outside" },
                { "Velmora/out/file", Type::File, "x" } } },
        { "symlink to an absolute place", { { "Velmora/etc", Type::Symlink, {}, "/etc" } } },
        { "symlink climbing out of the top folder", { { "Velmora/up", Type::Symlink, {}, "../sibling" } } },
        { "write through an inner symlink",
            { { "Velmora/bin2", Type::Symlink, {}, "bin" }, { "Velmora/bin2/x", Type::File, "x" } } },
        { "hard link", { { "Velmora/hard", Type::Hardlink, {}, "Velmora/bundle.json" } }, {}, true },
        { "links that chain out, the inner link first",
            { { "Velmora/a/", Type::Directory }, { "Velmora/a/self", Type::Symlink, {}, ".." },
                { "Velmora/lib/", Type::Directory },
                { "Velmora/lib/libprobe.so", Type::Symlink, {}, "../a/self/a/../../outside/planted.so" } } },
        { "links that chain out, the outer link first",
            { { "Velmora/lib/", Type::Directory },
                { "Velmora/lib/libprobe.so", Type::Symlink, {}, "../a/self/../../outside/planted.so" },
                { "Velmora/a/", Type::Directory }, { "Velmora/a/self", Type::Symlink, {}, ".." } } },
        { "links that fan out into more links",
            { { "Velmora/a", Type::Symlink, {}, "b/b/b/b/b/b/b/b/x" },
                { "Velmora/b", Type::Symlink, {}, "c/c/c/c/c/c/c/c" },
                { "Velmora/c", Type::Symlink, {}, "d/d/d/d/d/d/d/d" },
                { "Velmora/d", Type::Symlink, {}, "." } } },
        { "links in a loop",
            { { "Velmora/ping", Type::Symlink, {}, "pong/x" },
                { "Velmora/pong", Type::Symlink, {}, "ping/x" } } },
        { "device", { { "Velmora/null", Type::CharacterDevice } } },
        { "fifo", { { "Velmora/pipe", Type::Fifo } }, {}, true },
        { "setuid", { { "Velmora/bin/su", Type::File, "x", {}, 04755 } } },
        { "second top-level folder", { { "Other/file", Type::File, "x" } } },
        { "file at the top", { { "README", Type::File, "x" } } },
        { "repeated entry replaces a file", { { "Velmora/bundle.json", Type::File, "{}" } } },
        { "bomb over the byte cap", { { "Velmora/big", Type::File, QByteArray(5000, '\0') } }, small },
        { "more entries than the cap", { { "Velmora/a", Type::File, "a" }, { "Velmora/b", Type::File, "b" } },
            few },
    };
    for (const Format format : kFormats)
        for (const Case& c : cases) {
            if (c.tarOnly && format == Format::Zip)
                continue;
            SCOPED_TRACE(std::string(formatName(format)) + ": " + c.name);
            QTemporaryDir dir;
            const QString archive = dir.filePath("a.archive");
            writeFile(archive, writeArchive(format, base + c.extra));
            // Nested two deep so that a path climbing one or two levels above the destination
            // still lands in dir, where tree sees it. "../../outside" from Velmora, for example,
            // is stage/outside.
            const QString out = dir.filePath("stage/out");
            QDir().mkpath(out);
            const QStringList before = tree(dir.path());
            EXPECT_THROW(unpackArchive(archive, out, c.limits), ArchiveRefused);
            // A refusal may come after some entries are written, so leftovers below the
            // destination are allowed; anything else must have been there before.
            for (const QString& path : tree(dir.path()))
                EXPECT_TRUE(before.contains(path) || path.startsWith("stage/out/")) << path.toStdString();
            // The absolute path lies outside dir, so the listings cannot show it.
            EXPECT_FALSE(QFileInfo::exists("/tmp/velmora-escaped"));
        }
}

TEST(ArchiveUnpacker, RefusesWhatIsNoArchive)
{
    QTemporaryDir dir;
    // An HTML error page saved under an archive's name: the content has to decide, not the suffix.
    writeFile(dir.filePath("a.tar.xz"), "<html>404</html>");
    EXPECT_THROW(unpackArchive(dir.filePath("a.tar.xz"), dir.path()), ArchiveRefused);
}

TEST(ArchiveUnpacker, ZipEntryMarkedAsFifoIsAPlainFile)
{
    QTemporaryDir dir;
    const QString archive = dir.filePath("a.zip");
    writeFile(archive,
        writeArchive(Format::Zip,
            applicationFolderEntries(
                "app.id", "1.1.0", true, { { "Velmora/pipe", Type::Fifo, {}, {}, 0644 } })));
    const QString out = dir.filePath("out");
    QDir().mkdir(out);
    unpackArchive(archive, out);
    const QFileInfo pipe(out + "/Velmora/pipe");
    // isFile follows links, so a link to a regular file would pass without the second check.
    EXPECT_TRUE(pipe.isFile() && !pipe.isSymLink());
    struct stat status { };
    // lstat reports on the path itself instead of on what a link points to.
    ASSERT_EQ(::lstat(QFile::encodeName(pipe.filePath()).constData(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << "nothing but a plain, empty file is made";
    EXPECT_EQ(status.st_size, 0);
}
