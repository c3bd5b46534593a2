/*
 * Checks that the config, data and cache folders, and a deeper subfolder, end up with mode 0700
 * whether they are newly made or already there with wider permissions.
 */
#include "Platform/Foundation/Paths.h"
#include "tests/support/TempHome.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Keeps the permission bits with setuid, setgid and sticky; a failed stat gives 0, which can't
// pass for the expected 0700.
mode_t modeOf(const QString& path)
{
    struct stat status { };
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

} // namespace

TEST(Paths, FoldersAreTheUsersAloneWhetherNewOrLeftOpenBefore)
{
    using namespace velmora::foundation;
    velmora::test::TempHome home;
    struct Case {
        const char* name;
        QString (*folder)();
        QString expected;
    };
    const Case cases[] = {
        { "config", &Paths::configDir, home.configHome() + QStringLiteral("/velmora") },
        { "data", &Paths::dataDir, home.dataHome() + QStringLiteral("/velmora") },
        { "cache", &Paths::cacheDir, home.cacheHome() + QStringLiteral("/velmora") },
    };
    for (const Case& c : cases) {
        // Removed so that the first call has to create the folder; after the chmod to 0755 the
        // second call has to tighten one that exists.
        QDir(c.expected).removeRecursively();
        EXPECT_EQ(c.folder(), c.expected) << c.name;
        EXPECT_EQ(modeOf(c.expected), 0700u) << c.name << ": new";

        ::chmod(QFile::encodeName(c.expected).constData(), 0755);
        EXPECT_EQ(c.folder(), c.expected) << c.name;
        EXPECT_EQ(modeOf(c.expected), 0700u) << c.name << ": left open by an older run";
    }

    // A subfolder of the cache, existing or not.
    const QString sub = Paths::cacheDir() + QStringLiteral("/Sub/Deeper");
    ASSERT_TRUE(Paths::makePrivateDir(sub));
    EXPECT_EQ(modeOf(sub), 0700u);
    ::chmod(QFile::encodeName(sub).constData(), 0775);
    ASSERT_TRUE(Paths::makePrivateDir(sub));
    EXPECT_EQ(modeOf(sub), 0700u);
}
