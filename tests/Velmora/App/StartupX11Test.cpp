#include "Velmora/App/LauncherSetup.h"

#include "tests/fakes/SessionBus.h"
#include "tests/support/TempHome.h"

#include <QDBusConnectionInterface>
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
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VELMORA_REPORT_FIRST_PAINT"), QStringLiteral("1"));
    // The exit status is the program's own: a sanitized build's leak report at exit would replace it.
    const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
        (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) + QStringLiteral("detect_leaks=0"));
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

// A session bus whose daemon is stopped or frozen accepts connections and never answers on them, and
// the bus libraries wait for its first word for ever. The program shows its window without what needs
// the bus, says once that the bus does not answer, takes its name on the bus should the bus come back,
// and ends on SIGTERM as Quit ends it.
TEST(StartupX11Test, AStartShowsItsWindowWhileTheSessionBusDoesNotAnswer)
{
    if (!qEnvironmentVariableIsEmpty("VELMORA_X11_UNAVAILABLE"))
        GTEST_SKIP() << qPrintable(qEnvironmentVariable("VELMORA_X11_UNAVAILABLE"));
    for (const bool comesBack : { false, true }) {
        SCOPED_TRACE(comesBack ? "the bus comes back" : "the bus stays silent");
        test::TempHome home;
        test::SessionBus bus(test::SessionBus::Services::None);
        ASSERT_TRUE(bus.isRunning()) << bus.failureReason().toStdString();
        bus.freeze();
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VELMORA_REPORT_FIRST_PAINT"), QStringLiteral("1"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
            (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) + QStringLiteral("detect_leaks=0"));
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(QStringLiteral(VELMORA_PROGRAM), {});
        ASSERT_TRUE(program.waitForStarted(30000));
        QByteArray output;
        const auto waitForOutput = [&](const QByteArray& text) {
            QTest::qWaitFor(
                [&] {
                    output += program.readAllStandardOutput();
                    return output.contains(text) || program.state() == QProcess::NotRunning;
                },
                90000);
            return output.contains(text);
        };
        const bool painted = waitForOutput("first-paint-ns: ");
        if (!painted)
            program.kill();
        ASSERT_TRUE(painted) << output.toStdString();
        EXPECT_EQ(output.count("the session bus does not answer ("), 1) << output.toStdString();

        if (comesBack) {
            bus.thaw();
            EXPECT_TRUE(waitForOutput("the session bus answers again")) << output.toStdString();
            const QDBusConnection desktop = bus.connect(QStringLiteral("desktop"));
            const auto named = [&] {
                const QDBusReply<uint> owner = desktop.interface()->servicePid(app::launcherEntryId());
                return owner.isValid() && qint64(owner.value()) == program.processId();
            };
            EXPECT_TRUE(QTest::qWaitFor(named, 60000)) << "the program did not take its name on the bus";
        }

        program.terminate(); // SIGTERM
        const bool ended = QTest::qWaitFor([&] { return program.state() == QProcess::NotRunning; }, 60000);
        if (!ended)
            program.kill();
        output += program.readAllStandardOutput();
        ASSERT_TRUE(ended) << "still running after SIGTERM";
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << "killed by the signal";
        EXPECT_EQ(program.exitCode(), 0);
        EXPECT_TRUE(output.contains("signal 15: quitting")) << output.right(2000).toStdString();
        EXPECT_EQ(output.count("the session bus does not answer ("), 1) << output.toStdString();
    }
}
