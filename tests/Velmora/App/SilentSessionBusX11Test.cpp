#include "Velmora/App/LauncherSetup.h"

#include "tests/fakes/SessionBus.h"
#include "tests/support/ProgramEnvironment.h"
#include "tests/support/TempHome.h"
#include "tests/x11/X11TestSession.h"

#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

namespace {
// A bus that starts no services (Xlib, below, makes "None" a macro).
constexpr auto kNoServices = velmora::test::SessionBus::Services::None;
} // namespace

// Xlib last: its macros clash with names in GoogleTest's and Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace velmora;

// A session bus whose daemon is stopped or frozen accepts connections and never answers on them, and
// the bus libraries wait for its first word for ever. The program shows its window without what needs
// the bus, says once that the bus does not answer, takes its name on the bus should the bus come back,
// and ends on SIGTERM as Quit ends it.
TEST(SilentSessionBusX11Test, AStartShowsItsWindowWhileTheSessionBusDoesNotAnswer)
{
    if (!qEnvironmentVariableIsEmpty("VELMORA_X11_UNAVAILABLE"))
        GTEST_SKIP() << qPrintable(qEnvironmentVariable("VELMORA_X11_UNAVAILABLE"));
    for (const bool comesBack : { false, true }) {
        SCOPED_TRACE(comesBack ? "the bus comes back" : "the bus stays silent");
        test::TempHome home;
        test::SessionBus bus(kNoServices);
        ASSERT_TRUE(bus.isRunning()) << bus.failureReason().toStdString();
        bus.freeze();
        QProcess program;
        QProcessEnvironment environment = test::environmentWithoutLeakReport();
        environment.insert(QStringLiteral("VELMORA_REPORT_FIRST_PAINT"), QStringLiteral("1"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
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

namespace {

// The program's managed windows: its main window, and the sheets over it (WM_TRANSIENT_FOR set).
struct ProgramWindows {
    std::vector<unsigned long> main;
    std::vector<unsigned long> sheets;
};

ProgramWindows windowsOf(Display* display, qint64 pid)
{
    ProgramWindows found;
    for (const unsigned long window : test::clientWindowsOf(display, pid)) {
        const auto transientFor = test::windowProperty32(display, window, "WM_TRANSIENT_FOR", XA_WINDOW, 1);
        (!transientFor.empty() && transientFor.front() ? found.sheets : found.main).push_back(window);
    }
    return found;
}

void pressCtrlQ(Display* display)
{
    const auto control = XKeysymToKeycode(display, XK_Control_L);
    const auto q = XKeysymToKeycode(display, XK_q);
    XTestFakeKeyEvent(display, control, True, CurrentTime);
    XTestFakeKeyEvent(display, q, True, CurrentTime);
    XTestFakeKeyEvent(display, q, False, CurrentTime);
    XTestFakeKeyEvent(display, control, False, CurrentTime);
    XSync(display, False);
}

} // namespace

// Ctrl+Q ends the program as Quit does whichever of its windows has the keys, also while the session
// bus does not answer. The accessibility onboarding, whose switch is read on the bus, does not show
// while the bus is silent; once the bus answers (and, with no accessibility on it, says it is off) it
// comes, and Ctrl+Q typed in it ends the program too.
TEST(SilentSessionBusX11Test, CtrlQEndsTheProgramWhileTheSessionBusDoesNotAnswer)
{
    if (!qEnvironmentVariableIsEmpty("VELMORA_X11_UNAVAILABLE"))
        GTEST_SKIP() << qPrintable(qEnvironmentVariable("VELMORA_X11_UNAVAILABLE"));
    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    const auto closeDisplay = qScopeGuard([display] { XCloseDisplay(display); });
    for (const bool comesBack : { false, true }) {
        SCOPED_TRACE(comesBack ? "in the sheet, once the bus answers" : "in the main window, the bus silent");
        test::TempHome home;
        test::SessionBus bus(kNoServices);
        ASSERT_TRUE(bus.isRunning()) << bus.failureReason().toStdString();
        bus.freeze();
        QProcess program;
        QProcessEnvironment environment = test::environmentWithoutLeakReport();
        environment.insert(QStringLiteral("VELMORA_REPORT_FIRST_PAINT"), QStringLiteral("1"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(QStringLiteral(VELMORA_PROGRAM), {});
        ASSERT_TRUE(program.waitForStarted(30000));
        const auto kill = qScopeGuard([&] {
            if (program.state() != QProcess::NotRunning) {
                program.kill();
                program.waitForFinished(30000);
            }
        });
        QByteArray output;
        const auto waitForOutput = [&](const QByteArray& text) {
            (void)QTest::qWaitFor(
                [&] {
                    output += program.readAllStandardOutput();
                    return output.contains(text) || program.state() == QProcess::NotRunning;
                },
                90000);
            return output.contains(text);
        };
        ASSERT_TRUE(waitForOutput("first-paint-ns: ")) << output.toStdString();
        unsigned long target = 0;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const ProgramWindows windows = windowsOf(display, program.processId());
                target = windows.main.empty() ? 0 : windows.main.front();
                return target && test::hasInputFocus(display, target);
            },
            60000))
            << "the main window never had the keys";
        EXPECT_TRUE(windowsOf(display, program.processId()).sheets.empty())
            << "a sheet showed while the session bus did not answer";
        if (comesBack) {
            bus.thaw();
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    const ProgramWindows windows = windowsOf(display, program.processId());
                    target = windows.sheets.empty() ? 0 : windows.sheets.front();
                    return target && test::hasInputFocus(display, target);
                },
                60000))
                << "the onboarding did not come once the bus answered";
        }

        pressCtrlQ(display);
        const bool ended = QTest::qWaitFor([&] { return program.state() == QProcess::NotRunning; }, 60000);
        output += program.readAllStandardOutput();
        ASSERT_TRUE(ended) << "still running after Ctrl+Q";
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
        EXPECT_FALSE(output.contains("quitting"))
            << "ended by a signal: " << output.right(2000).toStdString();
    }
}

namespace {

// A desktop's tray host on the session bus (KDE's, or GNOME's with the AppIndicator extension): with
// it, Qt shows the program's tray item as a StatusNotifierItem on the bus, under a name of its own.
class StatusNotifierWatcher final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return m_items; }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& service) { m_items << service; }
    void RegisterStatusNotifierHost(const QString&) { }

private:
    QStringList m_items;
};

} // namespace

// The bus answered at the start, and the program took its name there; then, once the start is over,
// the daemon froze. Quit
// ends the program as soon as its end's work is done, with a status that says everything was kept:
// nothing after that work waits for the bus's answer (Qt's reply time-out is 25 s), neither the
// program's own name nor its tray item on the bus.
TEST(SilentSessionBusX11Test, ABusThatFreezesAfterTheStartDoesNotHoldTheEnd)
{
    if (!qEnvironmentVariableIsEmpty("VELMORA_X11_UNAVAILABLE"))
        GTEST_SKIP() << qPrintable(qEnvironmentVariable("VELMORA_X11_UNAVAILABLE"));
    for (const bool trayOnTheBus : { false, true }) {
        SCOPED_TRACE(trayOnTheBus ? "a tray host on the bus" : "no tray host on the bus");
        test::TempHome home;
        test::SessionBus bus(kNoServices);
        ASSERT_TRUE(bus.isRunning()) << bus.failureReason().toStdString();
        QDBusConnection desktop = bus.connect(QStringLiteral("desktop"));
        StatusNotifierWatcher watcher;
        if (trayOnTheBus) {
            ASSERT_TRUE(desktop.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
            ASSERT_TRUE(desktop.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
        }
        QProcess program;
        QProcessEnvironment environment = test::environmentWithoutLeakReport();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(QStringLiteral(VELMORA_PROGRAM), {});
        ASSERT_TRUE(program.waitForStarted(30000));
        QByteArray output;
        const bool started = QTest::qWaitFor(
            [&] {
                output += program.readAllStandardOutput();
                // The start's last step, after the tray item: the updater's first check.
                return output.contains("begin check for") || program.state() == QProcess::NotRunning;
            },
            90000);
        if (!started)
            program.kill();
        ASSERT_TRUE(started) << output.toStdString();
        const auto named = [&] {
            const QDBusReply<uint> owner = desktop.interface()->servicePid(app::launcherEntryId());
            return owner.isValid() && qint64(owner.value()) == program.processId();
        };
        ASSERT_TRUE(QTest::qWaitFor(named, 60000)) << "the program did not take its name on the bus";
        if (trayOnTheBus)
            ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher.items().isEmpty(); }, 60000))
                << "the tray item is not on the bus";

        bus.freeze();
        QElapsedTimer sinceTheSignal;
        sinceTheSignal.start();
        program.terminate(); // SIGTERM
        const bool ended = QTest::qWaitFor([&] { return program.state() == QProcess::NotRunning; }, 60000);
        if (!ended)
            program.kill();
        output += program.readAllStandardOutput();
        ASSERT_TRUE(ended) << "still running after SIGTERM";
        EXPECT_LT(sinceTheSignal.elapsed(), 20000) << "the end waited for the frozen bus";
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << "killed by the signal";
        EXPECT_EQ(program.exitCode(), 0);
        EXPECT_TRUE(output.contains("signal 15: quitting")) << output.right(2000).toStdString();
    }
}

// Xlib makes "Bool" a macro, which the generated code of the watcher above spells as a type.
#undef Bool
#include "SilentSessionBusX11Test.moc"
