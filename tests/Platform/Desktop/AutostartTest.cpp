/*
 * Checks the autostart entry on a real file system: where it lives, what its Exec line starts, how
 * it is replaced and removed, and what a refused or failed save leaves behind. Each test works
 * inside a test::TempHome, made before an entry path is asked for, because the paths follow the
 * environment. Entries are built by entryFor, written through installEntry on a worker, then read
 * back with readAll and execValue. parseExec undoes the quoting independently of the code that
 * wrote it, so a path must survive the whole round trip. The validator test and the full-disk test
 * skip themselves when the machine lacks what they need.
 */
#include "Platform/Desktop/Autostart.h"
#include "tests/support/OffMainThread.h"
#include "tests/support/SmallFileSystem.h"
#include "tests/support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <optional>

using namespace velmora;
using desktop::AutostartEntry;
using desktop::AutostartError;

namespace {

// The program writes the entry on a worker (its save syncs the disk, which the main thread never
// waits for): so do the tests. What it throws is thrown here.
void installEntry(const AutostartEntry& entry)
{
    test::offMainThread([&] { desktop::installAutostartEntry(entry); });
}

// Filled by position, so the order must match the struct's fields; just the program path varies
// between tests.
AutostartEntry entryFor(const QString& executable)
{
    return { QStringLiteral("velmora"), QStringLiteral("Velmora"), QStringLiteral("Desktop AI assistant"),
        executable };
}

// A file that cannot be opened reads as empty, so a test that compares two reads has to rule out
// empty first.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Reads an Exec value back the way a desktop session does (string escapes, then '%%', then the
// quoting rule) and returns its arguments.
std::optional<QStringList> parseExec(const QString& value)
{
    // First pass, string escapes. An unknown escape makes the value invalid, while a lone
    // backslash at the very end has no partner and is kept as it is.
    QString unescaped;
    for (qsizetype i = 0; i < value.size(); ++i) {
        QChar c = value.at(i);
        if (c == QLatin1Char('\\') && i + 1 < value.size()) {
            const QChar n = value.at(++i);
            if (n == QLatin1Char('s'))
                c = QLatin1Char(' ');
            else if (n == QLatin1Char('n'))
                c = QLatin1Char('\n');
            else if (n == QLatin1Char('t'))
                c = QLatin1Char('\t');
            else if (n == QLatin1Char('r'))
                c = QLatin1Char('\r');
            else if (n == QLatin1Char('\\'))
                c = QLatin1Char('\\');
            else
                return std::nullopt;
        }
        unescaped += c;
    }
    // Second pass, on the unescaped text: "100%%" becomes "100%", and a '%' followed by anything
    // else, or by nothing, is refused.
    QString expanded;
    for (qsizetype i = 0; i < unescaped.size(); ++i) {
        if (unescaped.at(i) == QLatin1Char('%')) {
            if (i + 1 >= unescaped.size() || unescaped.at(i + 1) != QLatin1Char('%'))
                return std::nullopt; // a field code we never write
            ++i;
        }
        expanded += unescaped.at(i);
    }
    // Third pass, splitting into arguments. Blanks separate them and runs of blanks count as one;
    // an empty value gives an empty list, not nullopt.
    QStringList arguments;
    qsizetype i = 0;
    while (i < expanded.size()) {
        if (expanded.at(i) == QLatin1Char(' ')) {
            ++i;
            continue;
        }
        QString argument;
        // A quote opens quoting just at the start of an argument. Inside an unquoted word it is an
        // ordinary character.
        if (expanded.at(i) == QLatin1Char('"')) {
            ++i;
            bool closed = false;
            while (i < expanded.size()) {
                const QChar c = expanded.at(i++);
                if (c == QLatin1Char('"')) {
                    closed = true;
                    break;
                }
                // The next character is taken as it stands, so an escaped quote does not close the
                // argument and an escaped '$' or '`' misses the refusal below. One backslash in a
                // path needs four in the file: the first pass leaves two, and this step leaves
                // one.
                if (c == QLatin1Char('\\')) {
                    if (i >= expanded.size())
                        return std::nullopt;
                    argument += expanded.at(i++);
                    continue;
                }
                if (c == QLatin1Char('`') || c == QLatin1Char('$'))
                    return std::nullopt; // must have been escaped
                argument += c;
            }
            if (!closed)
                return std::nullopt;
        } else {
            while (i < expanded.size() && expanded.at(i) != QLatin1Char(' '))
                argument += expanded.at(i++);
        }
        arguments << argument;
    }
    return arguments;
}

// Gives the first line that begins with "Exec=", still escaped, without those 5 characters. A key
// such as TryExec does not match, and no such line gives an empty string.
QString execValue(const QByteArray& contents)
{
    for (const QByteArray& line : contents.split('\n')) {
        if (line.startsWith("Exec="))
            return QString::fromUtf8(line.mid(5));
    }
    return {};
}

} // namespace

TEST(Autostart, EntryLivesInTheConfigHomeAndFallsBackToDotConfig)
{
    test::TempHome home;
    EXPECT_EQ(desktop::autostartEntryPath(QStringLiteral("velmora")),
        home.configHome() + "/autostart/velmora.desktop");
    // A relative or an empty XDG_CONFIG_HOME counts as unset, as the XDG base directory rules ask,
    // so both fall back to .config under the home.
    qputenv("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(desktop::autostartDirectory(), home.path() + "/.config/autostart");
    qputenv("XDG_CONFIG_HOME", "");
    EXPECT_EQ(desktop::autostartDirectory(), home.path() + "/.config/autostart");
}

TEST(Autostart, InstalledEntryPassesDesktopFileValidateAndStartsTheSameProgram)
{
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (validator.isEmpty())
        GTEST_SKIP() << "desktop-file-validate is not installed (Debian package desktop-file-utils)";

    // Each path strains another part of the quoting: none, a blank, the characters with a meaning
    // in Exec values, non-ASCII text, and shell syntax that must stay plain text.
    const QString paths[] = {
        QStringLiteral("/usr/bin/velmora"),
        QStringLiteral("/opt/My Apps/velmora"),
        QStringLiteral("/home/u/100% \"real\" $HOME `x` back\\slash/velmora"),
        QStringLiteral("/home/\u5f20\u4e09/\u5e94\u7528/velmora"),
        QStringLiteral("/tmp/;rm -rf ~;/velmora'q'"),
    };
    for (const QString& path : paths) {
        // A new home for each path, so an entry from the round before cannot pass for this one.
        test::TempHome home;
        installEntry(entryFor(path));
        const QString file = desktop::autostartEntryPath(QStringLiteral("velmora"));
        ASSERT_TRUE(desktop::hasAutostartEntry(QStringLiteral("velmora"))) << qPrintable(path);

        QProcess validate;
        validate.start(validator, { file });
        ASSERT_TRUE(validate.waitForFinished(30000));
        const QString output
            = QString::fromUtf8(validate.readAllStandardOutput() + validate.readAllStandardError());
        EXPECT_EQ(validate.exitCode(), 0) << qPrintable(path) << "\n" << qPrintable(output);
        // Warnings and hints of the validator are tolerated; a message that says "error" is not,
        // whatever the exit code.
        EXPECT_FALSE(output.contains(QStringLiteral("error"), Qt::CaseInsensitive)) << qPrintable(output);

        const QByteArray contents = readAll(file);
        const auto arguments = parseExec(execValue(contents));
        ASSERT_TRUE(arguments.has_value()) << contents.constData();
        // Exactly one argument is expected. With the quotes missing, "/opt/My Apps/velmora" would
        // come back as two, "/opt/My" and "Apps/velmora".
        EXPECT_EQ(*arguments, QStringList { path }) << contents.constData();
    }
}

TEST(Autostart, InstallReplacesTheEntryAndUninstallRemovesIt)
{
    test::TempHome home;
    const QString file = desktop::autostartEntryPath(QStringLiteral("velmora"));
    installEntry(entryFor(QStringLiteral("/old/velmora")));
    installEntry(entryFor(QStringLiteral("/new/velmora")));
    // Compared raw, without parseExec, so the quotes are part of the expected value even though
    // this path has no blank.
    EXPECT_EQ(execValue(readAll(file)), QStringLiteral("\"/new/velmora\""));
    // Nothing but the entry is left behind by the atomic replacement.
    EXPECT_EQ(QDir(desktop::autostartDirectory()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("velmora.desktop") });

    EXPECT_TRUE(desktop::removeAutostartEntry(QStringLiteral("velmora")));
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_FALSE(desktop::hasAutostartEntry(QStringLiteral("velmora")));
    EXPECT_TRUE(desktop::removeAutostartEntry(QStringLiteral("velmora"))); // missing entry: quietly nothing
}

TEST(Autostart, FailuresAreThrownAndWriteNothing)
{
    struct Case {
        const char* what;
        AutostartEntry entry;
        // Puts a plain file where the autostart folder belongs, so the folder cannot be created.
        bool blockFolder;
        AutostartError::Kind expected;
    };
    const Case cases[] = {
        { "relative program path", entryFor(QStringLiteral("velmora")), false,
            AutostartError::Kind::InvalidEntry },
        { "line break in the path", entryFor(QStringLiteral("/tmp/a\nExec=/bin/evil")), false,
            AutostartError::Kind::InvalidEntry },
        { "id that leaves the folder",
            { QStringLiteral("../velmora"), QStringLiteral("Velmora"), {},
                QStringLiteral("/usr/bin/velmora") },
            false, AutostartError::Kind::InvalidEntry },
        { "a file where the folder belongs", entryFor(QStringLiteral("/usr/bin/velmora")), true,
            AutostartError::Kind::CreateFolder },
    };
    for (const Case& c : cases) {
        test::TempHome home;
        if (c.blockFolder) {
            // Closed at the end of this block, but the empty file stays on disk and blocks the
            // folder during the install.
            QFile blocker(home.configHome() + "/autostart");
            ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        }
        try {
            installEntry(c.entry);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const AutostartError& error) {
            EXPECT_EQ(error.kind(), c.expected) << c.what;
            EXPECT_FALSE(error.localizedDescription().isEmpty());
        }
        EXPECT_FALSE(QFile::exists(home.configHome() + "/autostart/velmora.desktop")) << c.what;
        EXPECT_FALSE(QFile::exists(home.path() + "/velmora.desktop")) << c.what;
    }
}

TEST(Autostart, AFullDiskKeepsTheEarlierEntryWholeAndSaysTheDiskIsFull)
{
    test::TempHome home;
    // Takes the place of the config home, so filling it hits the entry's folder. Declared after
    // home, it is destroyed first.
    test::SmallFileSystem disk(home.configHome());
    if (!disk.isMounted())
        GTEST_SKIP() << disk.skipReason().toStdString();
    installEntry(entryFor(QStringLiteral("/opt/velmora-1/velmora")));
    const QString file = desktop::autostartEntryPath(QStringLiteral("velmora"));
    const QByteArray before = readAll(file);
    // Without this, two failed reads would compare equal below and the test would pass with no
    // entry at all.
    ASSERT_FALSE(before.isEmpty());

    disk.fill();
    try {
        installEntry(entryFor(QStringLiteral("/opt/velmora-2/velmora")));
        ADD_FAILURE() << "written on a full disk";
    } catch (const AutostartError& error) {
        EXPECT_EQ(error.kind(), AutostartError::Kind::Write);
        EXPECT_TRUE(error.isDiskFull()) << error.localizedDescription().toStdString();
        EXPECT_TRUE(error.localizedDescription().contains(file))
            << error.localizedDescription().toStdString();
    }
    EXPECT_EQ(readAll(file), before);
    // A temporary file left by the failed save would show up in this list, hidden or not.
    EXPECT_EQ(QDir(QFileInfo(file).path()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("velmora.desktop") });

    // With room again the same install succeeds, so the failed attempt left nothing that blocks a
    // later one.
    disk.free();
    installEntry(entryFor(QStringLiteral("/opt/velmora-2/velmora")));
    EXPECT_TRUE(readAll(file).contains("velmora-2"));
}
