#include "tests/support/ProgramEnvironment.h"
#include "tests/support/TempHome.h"

#include <QFile>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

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
