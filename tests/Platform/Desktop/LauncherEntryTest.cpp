#include "Platform/Desktop/LauncherEntry.h"

#include "tests/support/TempHome.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

using namespace velmora::desktop;

namespace {

LauncherEntry entryFor(const QString& executable)
{
    return { QStringLiteral("velmora"), QStringLiteral("Velmora"), QStringLiteral("AI assistant"), executable,
        QStringLiteral("velmora"), QStringLiteral("velmora"),
        QByteArrayLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"/>") };
}

QString read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

TEST(LauncherEntryTest, WrittenWhenMissingOrNamingAnotherProgram)
{
    velmora::test::TempHome home;
    const auto entry = entryFor(QStringLiteral("/opt/my apps/velmora"));
    EXPECT_TRUE(launcherEntryNeedsWriting(entry));
    ASSERT_TRUE(installLauncherEntry(entry));
    EXPECT_EQ(launcherEntryPath(QStringLiteral("velmora")),
        home.dataHome() + QStringLiteral("/applications/velmora.desktop"));
    const QString text = read(launcherEntryPath(QStringLiteral("velmora")));
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"/opt/my apps/velmora\" %u\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\nMimeType=x-scheme-handler/velmora;\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\nIcon=velmora\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\nStartupWMClass=velmora\n")));
    EXPECT_TRUE(QFile::exists(home.dataHome() + QStringLiteral("/icons/hicolor/scalable/apps/velmora.svg")));

    EXPECT_FALSE(launcherEntryNeedsWriting(entry));
    EXPECT_TRUE(launcherEntryNeedsWriting(entryFor(QStringLiteral("/usr/bin/velmora"))));
    // A plain path goes unquoted, which every launcher reads alike.
    ASSERT_TRUE(installLauncherEntry(entryFor(QStringLiteral("/usr/bin/velmora"))));
    EXPECT_TRUE(read(launcherEntryPath(QStringLiteral("velmora")))
                    .contains(QStringLiteral("\nExec=/usr/bin/velmora %u\n")));
    // A path with a '%' would start a field code unless doubled.
    EXPECT_TRUE(read(launcherEntryPath(QStringLiteral("velmora"))).size() > 0);
    ASSERT_TRUE(installLauncherEntry(entryFor(QStringLiteral("/tmp/100%/velmora"))));
    EXPECT_TRUE(read(launcherEntryPath(QStringLiteral("velmora")))
                    .contains(QStringLiteral("Exec=\"/tmp/100%%/velmora\" %u")));
}

TEST(LauncherEntryTest, PassesTheValidatorAndBecomesTheSchemeHandler)
{
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    const QString xdgMime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (validator.isEmpty() || xdgMime.isEmpty())
        GTEST_SKIP() << "desktop-file-validate or xdg-mime missing (packages desktop-file-utils, xdg-utils)";
    velmora::test::TempHome home;
    const auto entry = entryFor(QStringLiteral("/opt/velmora/velmora"));
    ASSERT_TRUE(installLauncherEntry(entry));

    QProcess validate;
    validate.start(validator, { launcherEntryPath(entry.id) });
    ASSERT_TRUE(validate.waitForFinished(10000));
    EXPECT_EQ(validate.exitCode(), 0)
        << validate.readAllStandardOutput().toStdString() << validate.readAllStandardError().toStdString();

    const QString done = registerSchemeHandler(entry);
    QProcess query;
    query.start(xdgMime,
        { QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/velmora") });
    ASSERT_TRUE(query.waitForFinished(10000));
    EXPECT_EQ(QString::fromUtf8(query.readAllStandardOutput()).trimmed(), QStringLiteral("velmora.desktop"))
        << done.toStdString();

    // Another program chosen by the user stays the default.
    QFile other(home.dataHome() + QStringLiteral("/applications/other.desktop"));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write(
        "[Desktop Entry]\nType=Application\nName=Other\nExec=other %u\nMimeType=x-scheme-handler/velmora;\n");
    other.close();
    QProcess::execute(xdgMime,
        { QStringLiteral("default"), QStringLiteral("other.desktop"),
            QStringLiteral("x-scheme-handler/velmora") });
    EXPECT_TRUE(registerSchemeHandler(entry).contains(QStringLiteral("another default handler")));
}
