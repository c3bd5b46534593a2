#include "tests/support/ProgramEnvironment.h"
#include "tests/support/TempHome.h"

#include <QFile>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

using namespace velmora;

// The program's first window, and the work that follows it (tray, updater, launcher entry), come up
// without the libraries the first window does not use: the formula engine's JavaScript, speech, code
// highlighting and video load with their first use, not with the program.
TEST(StartupX11Test, TheFirstWindowLoadsNoneOfTheLibrariesItDoesNotUse)
{
    if (!qEnvironmentVariableIsEmpty("VELMORA_X11_UNAVAILABLE"))
        GTEST_SKIP() << qPrintable(qEnvironmentVariable("VELMORA_X11_UNAVAILABLE"));
    test::TempHome home;
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VELMORA_REPORT_FIRST_PAINT"), QStringLiteral("1"));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(VELMORA_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted(30000));
    QByteArray output;
    // The launcher entry is the last of what the program does once its window has painted; on a busy
    // machine that work may start before the paint (it does not wait for it for ever), so both count.
    const bool started = QTest::qWaitFor(
        [&] {
            output += program.readAllStandardOutput();
            return (output.contains("launcher entry written") && output.contains("first-paint-ns: "))
                || program.state() == QProcess::NotRunning;
        },
        90000);
    QFile mapsFile(QStringLiteral("/proc/%1/maps").arg(program.processId()));
    const QByteArray maps = mapsFile.open(QIODevice::ReadOnly) ? mapsFile.readAll() : QByteArray();
    program.terminate();
    if (!program.waitForFinished(10000))
        program.kill();
    ASSERT_TRUE(started && output.contains("first-paint-ns: ")) << output.toStdString();
    ASSERT_FALSE(maps.isEmpty());

    for (const char* library : { "libQt6Qml", "libQt6TextToSpeech", "libQt6Multimedia", "libsource-highlight",
             "libboost_regex", "libgstreamer", "lib/velmora/velmora-" })
        EXPECT_FALSE(maps.contains(library)) << library << " is loaded at start";
}

// The program sets its allocator's thresholds first thing, before the toolkit starts any thread: from
// then on a long answer's buffers go back to the system once freed. Its start says where it left the
// large blocks; the program benchmark's comparison (VELMORA_ALLOCATOR_DEFAULTS) keeps the allocator's own.
TEST(StartupX11Test, TheStartSetsTheAllocatorsThresholdsBeforeTheToolkitRuns)
{
    if (!qEnvironmentVariableIsEmpty("VELMORA_X11_UNAVAILABLE"))
        GTEST_SKIP() << qPrintable(qEnvironmentVariable("VELMORA_X11_UNAVAILABLE"));
    QByteArray set = "large-blocks: mapped on their own from 1048576 bytes";
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    // The sanitizer's allocator replaces glibc's: it takes the call and ignores the thresholds.
    set = "large-blocks: the allocator ignores its thresholds";
#endif
#endif
    struct Case {
        const char* name;
        bool allocatorDefaults;
        QByteArray said;
    };
    const Case cases[] = {
        { "a start", false, set },
        { "a start for the benchmark's comparison", true, "large-blocks: the allocator's own thresholds" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        QProcess program;
        QProcessEnvironment environment = test::environmentWithoutLeakReport();
        environment.insert(QStringLiteral("VELMORA_REPORT_FIRST_PAINT"), QStringLiteral("1"));
        if (c.allocatorDefaults)
            environment.insert(QStringLiteral("VELMORA_ALLOCATOR_DEFAULTS"), QStringLiteral("1"));
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(QStringLiteral(VELMORA_PROGRAM), {});
        ASSERT_TRUE(program.waitForStarted(30000));
        QByteArray output;
        // Up and then ended as a session ends it: a process killed while it takes the one-instance lock
        // would leave the lock to the next start.
        QTest::qWaitFor(
            [&] {
                output += program.readAllStandardOutput();
                return output.contains("first-paint-ns: ") || program.state() == QProcess::NotRunning;
            },
            90000);
        program.terminate();
        if (!program.waitForFinished(60000))
            program.kill();
        output += program.readAllStandardOutput();
        const QList<QByteArray> lines = output.split('\n');
        const auto at = [&](const QByteArray& prefix) {
            return std::find_if(lines.begin(), lines.end(), [&](const QByteArray& line) {
                return line.startsWith(prefix);
            }) - lines.begin();
        };
        const auto said = at("large-blocks: ");
        const auto toolkit = at("phase-ns: toolkit");
        ASSERT_LT(toolkit, lines.size()) << "the toolkit did not start: " << output.toStdString();
        ASSERT_LT(said, toolkit) << "nothing said where large blocks go before the toolkit ran: "
                                 << output.toStdString();
        EXPECT_EQ(lines.at(said), c.said);
    }
}

// The session manager's SIGTERM at logout (as `kill` and `systemctl --user stop`) ends the program as
// its Quit does: the event loop ends and the program's end runs, instead of the process dying at once.
TEST(StartupX11Test, SIGTERMEndsTheProgramAsQuitDoes)
{
    if (!qEnvironmentVariableIsEmpty("VELMORA_X11_UNAVAILABLE"))
        GTEST_SKIP() << qPrintable(qEnvironmentVariable("VELMORA_X11_UNAVAILABLE"));
    test::TempHome home;
    QProcess program;
    QProcessEnvironment environment = test::environmentWithoutLeakReport();
    environment.insert(QStringLiteral("VELMORA_REPORT_FIRST_PAINT"), QStringLiteral("1"));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(VELMORA_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted(30000));
    QByteArray output;
    const bool painted = QTest::qWaitFor(
        [&] {
            output += program.readAllStandardOutput();
            return output.contains("first-paint-ns: ") || program.state() == QProcess::NotRunning;
        },
        90000);
    ASSERT_TRUE(painted && output.contains("first-paint-ns: ")) << output.toStdString();

    program.terminate(); // SIGTERM
    const bool ended = program.waitForFinished(60000);
    if (!ended)
        program.kill();
    output += program.readAllStandardOutput();
    ASSERT_TRUE(ended) << "still running after SIGTERM";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << "killed by the signal";
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_TRUE(output.contains("signal 15: quitting")) << output.right(2000).toStdString();
}
