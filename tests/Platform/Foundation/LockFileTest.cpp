#include "Platform/Foundation/LockFile.h"

#include "Platform/Foundation/Localizer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace velmora::foundation;
using Problem = LockFileError::Problem;

namespace {

std::string describe(const std::optional<LockFileError>& error)
{
    return error ? error->description().toStdString() : std::string("<opened>");
}

bool setMode(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

} // namespace

// Whatever stands where a lock file belongs that is not a regular file of this user's is refused before it
// is opened (a named pipe would never be waited on, a device never touched), with the path and what is
// there; a file of the user's is opened, and a missing one made for the user alone.
TEST(LockFileTest, OnlyARegularFileOfThisUsersIsOpened)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString folder = root.filePath(QStringLiteral("own"));
    const QString path = folder + QStringLiteral("/app.lock");
    const QByteArray native = QFile::encodeName(path);
    struct Case {
        const char* what;
        std::function<bool()> plant; // false: this user cannot set the case up
        std::optional<Problem> refused;
    };
    const Case cases[] = {
        { "nothing", [] { return true; }, std::nullopt },
        { "a file of the user's, open to others",
            [&] {
                QFile file(path);
                return file.open(QIODevice::WriteOnly) && setMode(path, 0666);
            },
            std::nullopt },
        { "a named pipe", [&] { return ::mkfifo(native.constData(), 0600) == 0; }, Problem::Pipe },
        { "a folder", [&] { return QDir().mkdir(path); }, Problem::Folder },
        { "a link to a file of the user's",
            [&] {
                QFile target(root.filePath(QStringLiteral("target")));
                return target.open(QIODevice::WriteOnly) && QFile::link(target.fileName(), path);
            },
            Problem::Link },
        { "a link to nowhere", [&] { return QFile::link(root.filePath(QStringLiteral("nowhere")), path); },
            Problem::Link },
        // Only root can make a device.
        { "a device", [&] { return ::mknod(native.constData(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
            Problem::NotAFile },
        // Only root can give a file to someone else.
        { "another user's file",
            [&] {
                QFile file(path);
                return file.open(QIODevice::WriteOnly) && ::chown(native.constData(), 65534, 65534) == 0;
            },
            Problem::AnotherUsers },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(folder).removeRecursively();
        ASSERT_TRUE(QDir().mkdir(folder));
        QFile::remove(root.filePath(QStringLiteral("target")));
        if (!c.plant()) {
            std::printf("skipped \"%s\": %s\n", c.what, std::strerror(errno));
            continue;
        }
        struct stat before { };
        ::lstat(native.constData(), &before);
        LockFile file = LockFile::open(folder, QStringLiteral("app.lock"), LockFolder::Private);
        if (!c.refused) {
            ASSERT_TRUE(file.isOpen()) << describe(file.error());
            EXPECT_TRUE(QFileInfo(path).isFile());
            if (QString::fromLatin1(c.what) == QStringLiteral("nothing")) {
                struct stat made { };
                ::stat(native.constData(), &made);
                EXPECT_EQ(made.st_mode & 0777, 0600u) << "a new lock file is the user's alone";
            }
            continue;
        }
        ASSERT_FALSE(file.isOpen()) << "opened";
        ASSERT_TRUE(file.error());
        EXPECT_EQ(file.error()->problem, *c.refused) << describe(file.error());
        EXPECT_EQ(file.error()->path, path);
        EXPECT_TRUE(file.error()->description().startsWith(path)) << describe(file.error());
        struct stat after { };
        ::lstat(native.constData(), &after);
        EXPECT_TRUE(after.st_ino == before.st_ino && after.st_mode == before.st_mode)
            << "what was there changed";
    }
}

// The folder a lock file lies in: one of the program's own is made 0700 or made private again, and refused
// when it is a link, not a folder or another user's; the session's own (the runtime folder) is taken as it
// is, through a link too, and refused when others may write in it, never changed.
TEST(LockFileTest, TheFolderIsTheUsersAsItsPlaceDemands)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString folder = root.filePath(QStringLiteral("folder"));
    const QString real = root.filePath(QStringLiteral("real"));
    struct Case {
        const char* what;
        LockFolder place;
        std::function<bool()> plant;
        std::optional<Problem> refused;
        mode_t modeAfter = 0; // 0: not checked
    };
    const Case cases[] = {
        { "ours, missing", LockFolder::Private, [] { return true; }, std::nullopt, 0700 },
        { "ours, open to others", LockFolder::Private,
            [&] { return QDir().mkdir(folder) && setMode(folder, 0777); }, std::nullopt, 0700 },
        { "ours, a link to a folder", LockFolder::Private,
            [&] { return QDir().mkdir(real) && QFile::link(real, folder); }, Problem::Link },
        { "ours, a file", LockFolder::Private, [&] { return QFile(folder).open(QIODevice::WriteOnly); },
            Problem::NotAFolder },
        { "ours, another user's", LockFolder::Private,
            [&] {
                return QDir().mkdir(folder)
                    && ::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0;
            },
            Problem::AnotherUsers },
        { "the session's, private", LockFolder::Given,
            [&] { return QDir().mkdir(folder) && setMode(folder, 0700); }, std::nullopt, 0700 },
        { "the session's, readable by others", LockFolder::Given,
            [&] { return QDir().mkdir(folder) && setMode(folder, 0755); }, std::nullopt, 0755 },
        { "the session's, reached through a link", LockFolder::Given,
            [&] { return QDir().mkdir(real) && setMode(real, 0700) && QFile::link(real, folder); },
            std::nullopt },
        { "the session's, writable by others", LockFolder::Given,
            [&] { return QDir().mkdir(folder) && setMode(folder, 0777); }, Problem::OpenToOthers, 0777 },
        { "the session's, missing", LockFolder::Given, [] { return true; }, Problem::CannotOpen },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(folder);
        QDir(folder).removeRecursively();
        QDir(real).removeRecursively();
        if (!c.plant()) {
            std::printf("skipped \"%s\": %s\n", c.what, std::strerror(errno));
            continue;
        }
        const auto error = checkLockFolder(folder, c.place);
        LockFile file = LockFile::open(folder, QStringLiteral("app.lock"), c.place);
        if (c.refused) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->problem, *c.refused) << describe(error);
            EXPECT_EQ(error->path, folder);
            EXPECT_FALSE(file.isOpen());
            EXPECT_EQ(file.error(), error);
        } else {
            EXPECT_FALSE(error) << describe(error);
            EXPECT_TRUE(file.isOpen()) << describe(file.error());
        }
        if (c.modeAfter) {
            struct stat info { };
            ::lstat(QFile::encodeName(folder).constData(), &info);
            EXPECT_EQ(info.st_mode & 0777, c.modeAfter);
        }
    }
}

// The lock is the open file's: a second opening of the file finds it held until the first lets go, and a
// file removed or replaced under its holder is told apart from the one the path names now.
TEST(LockFileTest, TheLockIsHeldByItsOpenFileAndFollowsThePath)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    LockFile first = LockFile::open(root.path(), QStringLiteral("app.lock"), LockFolder::Private);
    LockFile second = LockFile::open(root.path(), QStringLiteral("app.lock"), LockFolder::Private);
    ASSERT_TRUE(first.isOpen() && second.isOpen());
    EXPECT_EQ(first.tryLock(), LockFile::Locking::Taken);
    EXPECT_EQ(second.tryLock(), LockFile::Locking::HeldElsewhere);
    EXPECT_TRUE(first.stillAtItsPath());
    first.close();
    EXPECT_EQ(second.tryLock(), LockFile::Locking::Taken);

    ASSERT_TRUE(QFile::remove(second.path()));
    EXPECT_FALSE(second.stillAtItsPath());
    LockFile third = LockFile::open(root.path(), QStringLiteral("app.lock"), LockFolder::Private);
    EXPECT_EQ(third.tryLock(), LockFile::Locking::Taken) << "the removed file's lock keeps nobody out";
    EXPECT_TRUE(third.stillAtItsPath());
}

// What stands in the way is said in the user's language too, naming the path.
TEST(LockFileTest, SaysWhatStandsInTheWayInTheUsersLanguage)
{
    const LockFileError pipe { Problem::Pipe, QStringLiteral("/run/user/1000/velmora/velmora.lock") };
    const LockFileError denied { Problem::CannotOpen, QStringLiteral("/run/user/1000/velmora/velmora.lock"),
        EACCES };
    const struct {
        const char* language;
        QString pipe;
    } cases[] = {
        { "en", QStringLiteral("/run/user/1000/velmora/velmora.lock is a named pipe") },
        { "zh-Hans", QStringLiteral("/run/user/1000/velmora/velmora.lock 是一个命名管道") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        Localizer::shared().setPreferredLanguagesForTesting({ QString::fromLatin1(c.language) });
        EXPECT_EQ(pipe.localizedDescription().toStdString(), c.pipe.toStdString());
        EXPECT_EQ(pipe.description().toStdString(), "/run/user/1000/velmora/velmora.lock is a named pipe")
            << "the log's line stays English";
        EXPECT_TRUE(denied.localizedDescription().contains(denied.path));
        EXPECT_TRUE(denied.localizedDescription().contains(QString::fromLocal8Bit(std::strerror(EACCES))));
    }
    Localizer::shared().setPreferredLanguagesForTesting({});
}
