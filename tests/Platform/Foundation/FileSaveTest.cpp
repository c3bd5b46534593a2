/*
 * Saves files through saveFileAtomically and checks both what it returns and what it leaves in the
 * folder. Failures come from three sources: a hook that makes a chosen step fail, a small mounted
 * file system that runs out of room or turns read-only, and paths that hold something other than a
 * regular file. The saves go through a local wrapper that runs them on another thread, except the
 * one the death test makes directly. An empty optional means saved, so success reads as
 * ASSERT_FALSE. The small-disk tests skip themselves where the mount cannot be made.
 */
#include "Platform/Foundation/FileSave.h"
#include "Platform/Foundation/Worker.h"
#include "tests/support/OffMainThread.h"
#include "tests/support/SmallFileSystem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using velmora::foundation::FileSaveError;
using velmora::foundation::FileSaveOptions;
using velmora::test::SmallFileSystem;
using Step = FileSaveError::Step;

namespace {

// A save syncs the disk, which the main thread never waits for: the tests save on a thread of their own.
std::optional<FileSaveError> saveFileAtomically(
    const QString& path, const QByteArray& contents, const FileSaveOptions& options = {})
{
    // The qualified name picks the library's function rather than this wrapper of the same name.
    // Capturing by reference works because the result is handed back here, so the arguments live
    // through the whole save.
    return velmora::test::offMainThread(
        [&] { return velmora::foundation::saveFileAtomically(path, contents, options); });
}

// The marker text keeps a file that cannot be opened apart from an empty one, which gives an empty
// array.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Whether the file holds `expected`, and if not, what it holds instead, in a line.
::testing::AssertionResult holds(const QString& path, const QByteArray& expected)
{
    const QByteArray actual = readFile(path);
    if (actual == expected)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
        << path.toStdString() << " holds " << actual.size() << " bytes (" << actual.left(40).toStdString()
        << "...) instead of " << expected.size() << " (" << expected.left(40).toStdString() << "...)";
}

// Everything in the folder, hidden files included: a save must leave no temporary file behind.
QStringList entries(const QString& folder)
{
    // System brings in pipes, device nodes and links that lead nowhere; without it the test of
    // refused targets would miss them in its comparison.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

unsigned modeOf(const QString& path)
{
    struct stat info { };
    ::stat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 07777;
}

std::string describe(const std::optional<FileSaveError>& error)
{
    return error ? error->description().toStdString() : std::string("saved");
}

// Makes one step fail with an errno for the life of the object.
class InjectedFault {
public:
    // The hook captures nothing and reads the step and code from the static members, so both are
    // stored before it is installed. One fault can be in force at a time: a second object would
    // overwrite the first one's values, and its end would remove the hook for both.
    InjectedFault(Step step, int code)
    {
        s_step = step;
        s_code = code;
        // Zero lets a step run. A fault set for Step::Write gives 0 at CreateTemporary and its
        // code at Write.
        velmora::foundation::detail::setFileSaveFaultForTesting(
            [](Step step) { return step == s_step ? s_code : 0; });
    }
    ~InjectedFault() { velmora::foundation::detail::setFileSaveFaultForTesting(nullptr); }

private:
    static inline Step s_step {};
    static inline int s_code = 0;
};

} // namespace

// The cases share one old file, which works because each of these failures must leave it as it
// was. The SyncFolder fault comes after the loop because it leaves the replacement in place, and
// the cases need the old contents.
TEST(FileSave, EveryFailingStepKeepsTheOldFileWholeAndTellsTheCaller)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("defaults.json"));
    const QByteArray old = "{\"customInstances\": [1, 2, 3]}\n";
    ASSERT_FALSE(saveFileAtomically(path, old));
    const QByteArray replacement(200'000, 'n');

    struct Case {
        Step step;
        int code; // what the system says; a short file says nothing
    };
    const Case cases[] = {
        { Step::CreateTemporary, EACCES },
        { Step::Write, ENOSPC },
        { Step::Sync, EIO },
        { Step::CheckSize, 0 },
        { Step::Close, EDQUOT },
        { Step::Rename, EXDEV },
    };
    for (const Case& c : cases) {
        const int step = int(c.step);
        std::optional<FileSaveError> error;
        {
            // A hook result of 0 would mean no fault, so the short-file case, whose expected code
            // is 0, injects EIO just to trigger its step. The comparison below still expects 0
            // back, since CheckSize reports no errno.
            const InjectedFault fault(c.step, c.code != 0 ? c.code : EIO);
            error = saveFileAtomically(path, replacement);
        }
        ASSERT_TRUE(error) << "step " << step << " failed, yet the save reported success";
        EXPECT_EQ(*error, (FileSaveError { c.step, c.code, path })) << step << ": " << describe(error);
        // A used-up quota counts as a full disk: ENOSPC and EDQUOT give true, while EACCES, EIO,
        // EXDEV and 0 give false.
        EXPECT_EQ(error->isDiskFull(), c.code == ENOSPC || c.code == EDQUOT) << step;
        EXPECT_TRUE(error->description().contains(path)) << describe(error);
        EXPECT_TRUE(holds(path, old)) << "step " << step << " touched the old file";
        EXPECT_EQ(entries(dir.path()), QStringList { QStringLiteral("defaults.json") }) << step;
    }

    // The folder is synced after the rename: the new file is in place, whole, yet the caller learns
    // that it may not outlast a power cut.
    {
        const InjectedFault fault(Step::SyncFolder, EIO);
        EXPECT_EQ(saveFileAtomically(path, replacement), (FileSaveError { Step::SyncFolder, EIO, path }));
    }
    EXPECT_TRUE(holds(path, replacement));
    EXPECT_EQ(entries(dir.path()), QStringList { QStringLiteral("defaults.json") });
}

TEST(FileSave, AFullDiskLeavesTheOldFileWholeAndSaysTheDiskIsFull)
{
    QTemporaryDir dir;
    // Large enough for the last save, where the 10'000-byte old file stays while 40'000 new bytes
    // are written beside it.
    SmallFileSystem disk(dir.filePath(QStringLiteral("config")), 128 * 1024, /*inodes=*/64);
    if (!disk.isMounted())
        GTEST_SKIP() << disk.skipReason().toStdString();
    const QString path = disk.path() + QStringLiteral("/defaults.json");
    const QByteArray old(10'000, 'o');
    ASSERT_FALSE(saveFileAtomically(path, old));

    struct Case {
        const char* name;
        qint64 leftFree; // what the disk still has when the save starts
        qsizetype size; // what the save writes
    };
    // Each size exceeds the space left: 10 over 0, 40'000 over 8192, and 40'961 over 40'960, short
    // by a single byte. That is why the fill is checked to be exact.
    const Case cases[] = {
        { "no byte free", 0, 10 },
        { "room for a part of the file", 8192, 40'000 },
        { "room for all but the last byte", 40'960, 40'961 },
    };
    for (const Case& c : cases) {
        disk.fill(c.leftFree);
        ASSERT_EQ(disk.freeBytes(), c.leftFree) << c.name;
        const auto error = saveFileAtomically(path, QByteArray(c.size, 'n'));
        ASSERT_TRUE(error) << c.name << ": saved on a full disk";
        EXPECT_EQ(error->step, Step::Write) << c.name << ": " << describe(error);
        EXPECT_TRUE(error->isDiskFull()) << c.name << ": " << describe(error);
        EXPECT_TRUE(error->description().contains(QStringLiteral("No space left on device")))
            << describe(error);
        EXPECT_TRUE(holds(path, old)) << c.name;
        EXPECT_EQ(entries(disk.path()),
            (QStringList { QStringLiteral(".filler"), QStringLiteral("defaults.json") }))
            << c.name;
        disk.free();
    }

    // No inode left: the new file cannot even be created.
    for (int i = 0;; ++i) {
        const int fd = ::open(QFile::encodeName(disk.path() + QStringLiteral("/f%1").arg(i)).constData(),
            O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            break;
        ::close(fd);
        // Ends the loop if the limit was not applied: with 64 inodes asked for and defaults.json
        // holding one, f0 to f63 cannot all be made.
        ASSERT_LT(i, 64) << "the small disk has no end of inodes";
    }
    const auto noInode = saveFileAtomically(path, QByteArray(10, 'n'));
    ASSERT_TRUE(noInode);
    // Lack of inodes shows one step earlier than lack of bytes, which failed at Write, and still
    // counts as a full disk.
    EXPECT_EQ(noInode->step, Step::CreateTemporary) << describe(noInode);
    EXPECT_TRUE(noInode->isDiskFull()) << describe(noInode);
    EXPECT_TRUE(holds(path, old));
    for (const QString& name : QDir(disk.path()).entryList({ QStringLiteral("f*") }, QDir::Files))
        QFile::remove(disk.path() + QLatin1Char('/') + name);

    // Space again: the same save goes through.
    const QByteArray replacement(40'000, 'n');
    EXPECT_FALSE(saveFileAtomically(path, replacement));
    EXPECT_TRUE(holds(path, replacement));
    EXPECT_EQ(entries(disk.path()), QStringList { QStringLiteral("defaults.json") });
}

// The causes show at different steps: a missing target passes CheckTarget, so a missing folder is
// noticed only when the temporary is created, while a folder already at the path is refused before
// that.
TEST(FileSave, AReadOnlyDiskAMissingFolderOrAFolderInTheWayFailWithTheSystemsReason)
{
    QTemporaryDir dir;
    SmallFileSystem disk(dir.filePath(QStringLiteral("config")));
    if (!disk.isMounted())
        GTEST_SKIP() << disk.skipReason().toStdString();
    const QString path = disk.path() + QStringLiteral("/entry.desktop");
    ASSERT_FALSE(saveFileAtomically(path, "old"));
    ASSERT_TRUE(QDir().mkdir(disk.path() + QStringLiteral("/folder.desktop")));

    struct Case {
        const char* name;
        QString path;
        bool readOnly;
        FileSaveError::Step step;
        int code;
    };
    const Case cases[] = {
        { "read-only disk", path, true, Step::CreateTemporary, EROFS },
        { "missing folder", disk.path() + QStringLiteral("/missing/entry.desktop"), false,
            Step::CreateTemporary, ENOENT },
        { "a folder of that name", disk.path() + QStringLiteral("/folder.desktop"), false, Step::CheckTarget,
            EISDIR },
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(disk.setReadOnly(c.readOnly)) << c.name;
        const auto error = saveFileAtomically(c.path, "new");
        // The path is compared too: the error must name the one the caller gave, not a
        // temporary's.
        EXPECT_EQ(error, (FileSaveError { c.step, c.code, c.path })) << c.name << ": " << describe(error);
        EXPECT_TRUE(holds(path, "old")) << c.name;
        EXPECT_EQ(entries(disk.path()),
            (QStringList { QStringLiteral("entry.desktop"), QStringLiteral("folder.desktop") }))
            << c.name;
    }
    ASSERT_TRUE(disk.setReadOnly(false));
}

TEST(FileSave, KeepsTheOldFilesPermissionsAndWritesThroughALink)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("entry"));
    ASSERT_FALSE(saveFileAtomically(path, "a"));
    // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
    // new file is expected at 0666 & ~022, which is 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(modeOf(path), 0666u & ~mask) << "a new file is made as any other";

    ::chmod(QFile::encodeName(path).constData(), 0640);
    ASSERT_FALSE(saveFileAtomically(path, "b"));
    EXPECT_EQ(modeOf(path), 0640u);
    ASSERT_FALSE(saveFileAtomically(path, "c", { .permissions = 0600 }));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_TRUE(holds(path, "c"));

    // A settings file kept elsewhere and linked into place stays a link, when the caller follows it.
    const QString link = dir.filePath(QStringLiteral("linked"));
    ASSERT_TRUE(QFile::link(path, link));
    ASSERT_FALSE(saveFileAtomically(link, "d", { .followLink = true }));
    // The link must survive and the new contents land in its target; a rename over the link would
    // leave a regular file here.
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(holds(path, "d"));
    EXPECT_EQ(entries(dir.path()), (QStringList { QStringLiteral("entry"), QStringLiteral("linked") }));
}

// Only a regular file is replaced, or a new one made: whatever else is at the path (or where a link
// the caller follows leads) is refused before anything is written, and stays as it was. A cache that
// someone replaced by a link to the user's file, a pipe or a device node must not become a way to
// overwrite them.
TEST(FileSave, AnythingButARegularFileIsRefusedAndLeftAlone)
{
    QTemporaryDir dir;
    const QString userFile = dir.filePath(QStringLiteral("letter.txt"));
    ASSERT_FALSE(saveFileAtomically(userFile, "the user's own"));
    const QString pipe = dir.filePath(QStringLiteral("pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0) << std::strerror(errno);
    const QString folder = dir.filePath(QStringLiteral("folder"));
    ASSERT_TRUE(QDir().mkdir(folder));
    // Only root may make a device node; it is the case that turned /dev/zero into a plain file.
    const QString device = dir.filePath(QStringLiteral("zero"));
    const bool haveDevice
        = ::mknod(QFile::encodeName(device).constData(), S_IFCHR | 0666, makedev(1, 5)) == 0;

    // Names each link after its target, such as cache-pipe for pipe, so they do not collide. The
    // target need not exist: the dangling link becomes cache-gone.
    const auto linkTo = [&](const QString& target) {
        const QString link = dir.filePath(QStringLiteral("cache-%1").arg(QFileInfo(target).fileName()));
        EXPECT_TRUE(QFile::link(target, link)) << link.toStdString();
        return link;
    };
    struct Case {
        const char* name;
        QString path;
        bool followLink;
        int code;
    };
    // A vector, since the device cases are added only where a node could be made. Building the
    // table also plants the links, so it has to come before the folder is listed.
    std::vector<Case> cases = {
        { "a link to the user's file, not followed", linkTo(userFile), false, ELOOP },
        { "a pipe", pipe, true, EINVAL },
        { "a link to a pipe, followed", linkTo(pipe), true, EINVAL },
        { "a link to a folder, followed", linkTo(folder), true, EISDIR },
        { "a link that leads nowhere, followed", linkTo(dir.filePath(QStringLiteral("gone"))), true, ENOENT },
    };
    if (haveDevice) {
        cases.push_back({ "a device node", device, false, EINVAL });
        cases.push_back({ "a link to a device node, followed", linkTo(device), true, EINVAL });
    }
    const QStringList before = entries(dir.path());
    for (const Case& c : cases) {
        const QFileInfo was(c.path);
        const auto error = saveFileAtomically(c.path, "written over", { .followLink = c.followLink });
        // For a followed link the reported path is still the link's own, not the target's.
        EXPECT_EQ(error, (FileSaveError { Step::CheckTarget, c.code, c.path }))
            << c.name << ": " << describe(error);
        if (error) {
            EXPECT_FALSE(error->isDiskFull()) << c.name;
            EXPECT_TRUE(error->description().startsWith(QStringLiteral("refusing to replace ") + c.path))
                << describe(error);
        }
        const QFileInfo is(c.path);
        EXPECT_EQ(is.isSymLink(), was.isSymLink()) << c.name;
        EXPECT_EQ(is.symLinkTarget(), was.symLinkTarget()) << c.name;
        EXPECT_EQ(is.isFile(), was.isFile()) << c.name;
    }
    EXPECT_TRUE(holds(userFile, "the user's own"));
    struct stat status { };
    // lstat looks at the node without opening it, which for a pipe could wait for a writer, and
    // without following a link put in its place.
    ASSERT_EQ(::lstat(QFile::encodeName(pipe).constData(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode)) << "the pipe was replaced";
    if (haveDevice) {
        ASSERT_EQ(::lstat(QFile::encodeName(device).constData(), &status), 0);
        EXPECT_TRUE(S_ISCHR(status.st_mode)) << "the device node was replaced";
    }
    EXPECT_EQ(entries(dir.path()), before) << "a new file was left behind";
}

TEST(FileSaveDeathTest, ASaveOnTheMainThreadStopsADebugBuild)
{
#ifdef QT_NO_DEBUG
    GTEST_SKIP() << "only debug builds check";
#else
    // The threadsafe style starts the test program afresh for the child instead of only forking,
    // which matters once other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("settings.json"));
    // Calls the library's function directly, since the wrapper would move the save off the main
    // thread and nothing would die. The text is matched against what the child writes to stderr
    // before it ends.
    EXPECT_DEATH(velmora::foundation::saveFileAtomically(path, "{}"), "A file's save");
    // On a worker the same save goes through.
    EXPECT_FALSE(saveFileAtomically(path, "{}"));
    EXPECT_TRUE(holds(path, "{}"));
#endif
}
