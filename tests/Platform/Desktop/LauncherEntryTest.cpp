/*
 * Checks the launcher entry, its icon and its D-Bus service file, and the hand-over of the URL
 * scheme to that entry. The order under test is launcherEntryNeedsWriting, then
 * installLauncherEntry on a worker, then registerSchemeHandler, which also finishes the move away
 * from a former id. Each test writes into its own TempHome. The results are judged from outside
 * where possible: by desktop-file-validate, by xdg-mime and by GLib's own key file and shell
 * parsers. Tests that need an external tool skip themselves when it is missing.
 */
#include "Platform/Desktop/LauncherEntry.h"

#include "tests/support/OffMainThread.h"
#include "tests/support/TempHome.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <glib.h>

using namespace velmora::desktop;

namespace {

// The program writes the entry on a worker (each save syncs the disk, which the main thread never
// waits for): so do the tests.
bool install(const LauncherEntry& entry, QString* error = nullptr)
{
    // The result and the error text are both filled on the worker, and can be read here once the
    // call has returned.
    return velmora::test::offMainThread([&] { return installLauncherEntry(entry, error); });
}

// A complete entry without bus activation or former ids; tests that need a variant change single
// fields of it.
LauncherEntry entryFor(const QString& executable)
{
    LauncherEntry entry;
    entry.id = QStringLiteral("velmora");
    entry.name = QStringLiteral("Velmora");
    entry.comment = QStringLiteral("AI assistant");
    entry.executable = executable;
    entry.scheme = QStringLiteral("velmora");
    entry.wmClass = QStringLiteral("velmora");
    entry.iconSvg = QByteArrayLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"/>");
    return entry;
}

// A file that is missing or cannot be opened reads as an empty string, so the searches in it fail
// instead of stopping the test.
QString read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The same program under a dotted id, as a bus name needs. The plain id becomes a former one, so
// installing this over the files of entryFor is a move from the old id to the new.
LauncherEntry busEntryFor(const QString& executable)
{
    LauncherEntry entry = entryFor(executable);
    entry.id = QStringLiteral("app.velmora.Velmora");
    entry.busActivatable = true;
    entry.formerIds = { QStringLiteral("velmora") };
    return entry;
}

// The program a key file's Exec value starts, read as the desktop's own library reads it: the value
// unescaped, field codes expanded (a URL's %u left out), then split as a shell would.
QString programOf(const QString& path, const char* group, bool fieldCodes)
{
    GKeyFile* file = g_key_file_new();
    QString program;
    if (g_key_file_load_from_file(file, QFile::encodeName(path).constData(), G_KEY_FILE_NONE, nullptr)) {
        // GLib undoes the string escapes here. The value is null when the group or the key is
        // missing, which ends as an empty program name; the string belongs to the caller and is
        // freed below.
        gchar* value = g_key_file_get_string(file, group, "Exec", nullptr);
        QString line = QString::fromUtf8(value ? value : "");
        g_free(value);
        // Only desktop entries have field codes. In a service file '%' is an ordinary character,
        // so the same path holds "100%" there and "100%%" in the entry.
        if (fieldCodes) {
            QString expanded;
            for (qsizetype i = 0; i < line.size(); ++i) {
                // '%%' gives one '%', and any other code disappears together with its letter, as
                // %u does when no URL is passed. A '%' at the very end is kept.
                if (line[i] == QLatin1Char('%') && i + 1 < line.size()) {
                    if (line[++i] == QLatin1Char('%'))
                        expanded += QLatin1Char('%');
                } else {
                    expanded += line[i];
                }
            }
            line = expanded;
        }
        // Stays null when the line cannot be split, which g_strfreev accepts; program is then
        // still empty.
        gchar** argv = nullptr;
        if (g_shell_parse_argv(line.toUtf8().constData(), nullptr, &argv, nullptr) && argv[0])
            program = QString::fromUtf8(argv[0]);
        g_strfreev(argv);
    }
    g_key_file_free(file);
    return program;
}

// Returns the validator's exit code, or -1 with output left untouched when it did not finish
// within 10 seconds.
int validate(const QString& path, std::string* output)
{
    QProcess validator;
    validator.start(QStringLiteral("desktop-file-validate"), { path });
    if (!validator.waitForFinished(10000))
        return -1;
    *output = (validator.readAllStandardOutput() + validator.readAllStandardError()).toStdString();
    return validator.exitCode();
}

} // namespace

TEST(LauncherEntryTest, WrittenWhenMissingOrNamingAnotherProgram)
{
    velmora::test::TempHome home;
    const auto entry = entryFor(QStringLiteral("/opt/my apps/velmora"));
    // Nothing has been written yet in this home, so the entry is due.
    EXPECT_TRUE(launcherEntryNeedsWriting(entry));
    ASSERT_TRUE(install(entry));
    EXPECT_EQ(launcherEntryPath(QStringLiteral("velmora")),
        home.dataHome() + QStringLiteral("/applications/velmora.desktop"));
    const QString text = read(launcherEntryPath(QStringLiteral("velmora")));
    // The line breaks in the searched text tie the match to a whole line, so a longer key that
    // merely ends in "Exec=" would not pass.
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"/opt/my apps/velmora\" %u\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\nMimeType=x-scheme-handler/velmora;\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\nIcon=velmora\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\nStartupWMClass=velmora\n")));
    EXPECT_TRUE(QFile::exists(home.dataHome() + QStringLiteral("/icons/hicolor/scalable/apps/velmora.svg")));

    EXPECT_FALSE(launcherEntryNeedsWriting(entry));
    // The id is the same but the program is not, which is enough to ask for a rewrite. The
    // question itself writes nothing.
    EXPECT_TRUE(launcherEntryNeedsWriting(entryFor(QStringLiteral("/usr/bin/velmora"))));
    // A plain path goes unquoted, which every launcher reads alike.
    ASSERT_TRUE(install(entryFor(QStringLiteral("/usr/bin/velmora"))));
    EXPECT_TRUE(read(launcherEntryPath(QStringLiteral("velmora")))
                    .contains(QStringLiteral("\nExec=/usr/bin/velmora %u\n")));
    // A path with a '%' would start a field code unless doubled.
    EXPECT_TRUE(read(launcherEntryPath(QStringLiteral("velmora"))).size() > 0);
    // The doubling comes together with quotes, although this path has no blank.
    ASSERT_TRUE(install(entryFor(QStringLiteral("/tmp/100%/velmora"))));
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
    // The entry has to be on disk before the scheme is registered, because the desktop is given
    // the name of its file.
    ASSERT_TRUE(install(entry));

    QProcess validate;
    validate.start(validator, { launcherEntryPath(entry.id) });
    ASSERT_TRUE(validate.waitForFinished(10000));
    EXPECT_EQ(validate.exitCode(), 0)
        << validate.readAllStandardOutput().toStdString() << validate.readAllStandardError().toStdString();

    // Returns a description of what was done, shown here if the check fails and searched for its
    // wording further down.
    const QString done = registerSchemeHandler(entry);
    QProcess query;
    query.start(xdgMime,
        { QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/velmora") });
    ASSERT_TRUE(query.waitForFinished(10000));
    // Trimmed because xdg-mime ends its answer with a line break.
    EXPECT_EQ(QString::fromUtf8(query.readAllStandardOutput()).trimmed(), QStringLiteral("velmora.desktop"))
        << done.toStdString();

    // Another program chosen by the user stays the default.
    QFile other(home.dataHome() + QStringLiteral("/applications/other.desktop"));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write(
        "[Desktop Entry]\nType=Application\nName=Other\nExec=other %u\nMimeType=x-scheme-handler/velmora;\n");
    // Closed before xdg-mime runs, since QFile buffers what is written and the tool could
    // otherwise read an empty file.
    other.close();
    // Waits for the tool to end, so the user's choice is in place before the entry is registered a
    // second time.
    QProcess::execute(xdgMime,
        { QStringLiteral("default"), QStringLiteral("other.desktop"),
            QStringLiteral("x-scheme-handler/velmora") });
    const QString again = registerSchemeHandler(entry);
    EXPECT_TRUE(again.contains(QStringLiteral("another default handler"))) << again.toStdString();
}

TEST(LauncherEntryTest, ABusActivatableEntryAndItsServiceStartTheSameProgram)
{
    if (QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate")).isEmpty())
        GTEST_SKIP() << "desktop-file-validate missing (package desktop-file-utils)";
    // Blanks, quotes, '$', '%' and a backslash all reach the program unchanged, through both quotings.
    for (const QString& executable : { QStringLiteral("/opt/velmora/velmora"),
             QStringLiteral("/opt/my apps/it's \"v\" $HOME 100% \\x/velmora") }) {
        // A new home for each program, so the first check below starts from nothing.
        velmora::test::TempHome home;
        const auto entry = busEntryFor(executable);
        ASSERT_TRUE(launcherEntryNeedsWriting(entry));
        QString error;
        ASSERT_TRUE(install(entry, &error)) << error.toStdString();
        EXPECT_FALSE(launcherEntryNeedsWriting(entry));

        // Both names are spelled out instead of asked for, because the desktop and the bus look
        // for the files in these folders by this id.
        const QString desktopFile
            = home.dataHome() + QStringLiteral("/applications/app.velmora.Velmora.desktop");
        const QString serviceFile
            = home.dataHome() + QStringLiteral("/dbus-1/services/app.velmora.Velmora.service");
        EXPECT_EQ(launcherEntryPath(entry.id), desktopFile);
        EXPECT_EQ(launcherServicePath(entry.id), serviceFile);
        std::string output;
        EXPECT_EQ(validate(desktopFile, &output), 0) << output;
        // Split into lines so that the checks compare whole lines and not parts of them.
        const QStringList lines = read(desktopFile).split(QLatin1Char('\n'));
        EXPECT_TRUE(lines.contains(QStringLiteral("DBusActivatable=true")));
        EXPECT_TRUE(lines.contains(QStringLiteral("MimeType=x-scheme-handler/velmora;")));

        // The bus starts the program by the service file's name, the others by the entry's Exec line.
        EXPECT_TRUE(
            read(serviceFile).startsWith(QStringLiteral("[D-BUS Service]\nName=app.velmora.Velmora\n")))
            << read(serviceFile).toStdString();
        // Both files must lead back to the same path by different rules: this one without field
        // codes, the next one with them.
        EXPECT_EQ(programOf(serviceFile, "D-BUS Service", false), executable)
            << read(serviceFile).toStdString();
        EXPECT_EQ(programOf(desktopFile, "Desktop Entry", true), executable)
            << read(desktopFile).toStdString();
    }
}

TEST(LauncherEntryTest, AServiceFileThatIsMissingOrStartsAnotherProgramIsWrittenAgain)
{
    velmora::test::TempHome home;
    const auto entry = busEntryFor(QStringLiteral("/opt/velmora/velmora"));
    ASSERT_TRUE(install(entry));
    // The desktop entry itself is untouched, so the answer below shows that the service file is
    // looked at too.
    ASSERT_TRUE(QFile::remove(launcherServicePath(entry.id)));
    EXPECT_TRUE(launcherEntryNeedsWriting(entry));
    ASSERT_TRUE(install(entry));
    EXPECT_FALSE(launcherEntryNeedsWriting(entry));
    // Another copy of the program wrote its own path into the service file.
    QFile service(launcherServicePath(entry.id));
    // Opening for writing empties the file first, so nothing of the right contents remains.
    ASSERT_TRUE(service.open(QIODevice::WriteOnly));
    service.write(launcherServiceContents(busEntryFor(QStringLiteral("/usr/bin/velmora"))));
    service.close();
    // The desktop entry still names the right program; the difference in the service file alone
    // asks for a rewrite.
    EXPECT_TRUE(launcherEntryNeedsWriting(entry));
}

TEST(LauncherEntryTest, TheFormerEntryGivesWayAndTheSchemeFollows)
{
    const QString xdgMime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (xdgMime.isEmpty())
        GTEST_SKIP() << "xdg-mime missing (package xdg-utils)";
    velmora::test::TempHome home;
    // xdg-mime passes over a default whose program is missing: an installed one stands in.
    const QString program = QCoreApplication::applicationFilePath();
    // What an earlier version wrote, chosen as the scheme's handler in the desktop's settings.
    ASSERT_TRUE(install(entryFor(program)));
    registerSchemeHandler(entryFor(program));
    // Makes the old entry the explicit choice, whatever the registration above did. The exit code
    // is asserted because the move tested below starts from this state.
    ASSERT_EQ(QProcess::execute(xdgMime,
                  { QStringLiteral("default"), QStringLiteral("velmora.desktop"),
                      QStringLiteral("x-scheme-handler/velmora") }),
        0);
    // A file of the user's own under another former name is not ours.
    QFile mine(launcherEntryPath(QStringLiteral("mine")));
    ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
    mine.write("[Desktop Entry]\nType=Application\nName=Mine\nExec=mine\n");
    mine.close();

    auto entry = busEntryFor(program);
    // The former ids are now "velmora", whose files came from install, and "mine", which was
    // written by hand.
    entry.formerIds << QStringLiteral("mine");
    // Writes the new files next to the old ones. The former entry goes later, during registration,
    // so the scheme has a handler throughout.
    ASSERT_TRUE(install(entry));
    // Until the desktop has been told, the former entry stays, and a later start finishes the move.
    EXPECT_TRUE(launcherEntryNeedsWriting(entry));

    const QString done = registerSchemeHandler(entry);
    EXPECT_TRUE(done.contains(QStringLiteral("default handler moved from velmora.desktop")))
        << done.toStdString();
    // This was true just before registering; it turns false once the former entry is gone, so
    // later starts have nothing left to do.
    EXPECT_FALSE(launcherEntryNeedsWriting(entry));
    EXPECT_FALSE(QFile::exists(launcherEntryPath(QStringLiteral("velmora"))));
    // The icon of the former id goes with its entry.
    EXPECT_FALSE(QFile::exists(launcherIconPath(QStringLiteral("velmora"))));
    // Being listed as a former id is not enough to be deleted: this file does not belong to the
    // program and must survive.
    EXPECT_TRUE(QFile::exists(launcherEntryPath(QStringLiteral("mine"))));
    // The user's list of defaults names the new entry, not the one that is gone.
    QFile defaults(home.configHome() + QStringLiteral("/mimeapps.list"));
    // Read after the registration, which is what changes the list.
    ASSERT_TRUE(defaults.open(QIODevice::ReadOnly));
    const QString listed = QString::fromUtf8(defaults.readAll());
    EXPECT_TRUE(listed.contains(QStringLiteral("x-scheme-handler/velmora=app.velmora.Velmora.desktop")))
        << listed.toStdString();
    QProcess query;
    // Asks the desktop's own tool as well, since the list and the handler actually chosen could
    // differ.
    query.start(xdgMime,
        { QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/velmora") });
    ASSERT_TRUE(query.waitForFinished(10000));
    EXPECT_EQ(QString::fromUtf8(query.readAllStandardOutput()).trimmed(),
        QStringLiteral("app.velmora.Velmora.desktop"));
}

TEST(LauncherEntryTest, AnEntryThatCannotBeWrittenSafelyIsRefused)
{
    struct Case {
        const char* what;
        LauncherEntry entry;
    };
    // Each variant starts from a good entry and breaks one field, so a refusal can be traced to
    // that field.
    auto withName = busEntryFor(QStringLiteral("/opt/velmora/velmora"));
    // Written as it is, the rest of the name would become an Exec line of its own and name another
    // program.
    withName.name = QStringLiteral("Velmora\nExec=/tmp/other");
    auto notABusName = busEntryFor(QStringLiteral("/opt/velmora/velmora"));
    // A bus name needs at least two parts joined by a dot, so "velmora" cannot name a service.
    notABusName.id = QStringLiteral("velmora");
    // Built from entryFor, which does not ask for bus activation, so the refusal must come from
    // the folder in the id and not from the rule for bus names.
    auto outsideItsFolder = entryFor(QStringLiteral("/opt/velmora/velmora"));
    outsideItsFolder.id = QStringLiteral("../velmora");
    const Case cases[] = {
        { "relative program", busEntryFor(QStringLiteral("velmora")) },
        { "line break in the program", busEntryFor(QStringLiteral("/opt/velmora\nExec=/tmp/other")) },
        { "line break in the name", withName },
        { "bus activation without a bus name", notABusName },
        { "id with a folder", outsideItsFolder },
    };
    for (const Case& c : cases) {
        velmora::test::TempHome home;
        QString error;
        EXPECT_FALSE(install(c.entry, &error)) << c.what;
        // A refusal has to come with a text, since the return value alone does not say what was
        // wrong.
        EXPECT_FALSE(error.isEmpty()) << c.what;
        // The data home must stay empty, without even a new folder, so the entry has to be checked
        // before the first write. A data home that does not exist counts as empty too.
        EXPECT_TRUE(QDir(home.dataHome()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot)) << c.what;
    }
}
