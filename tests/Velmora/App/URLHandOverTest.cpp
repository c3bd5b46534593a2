#include "Platform/Desktop/ApplicationService.h"
#include "Platform/Desktop/LauncherEntry.h"
#include "Platform/Desktop/SingleInstance.h"
#include "Velmora/App/LauncherSetup.h"

#include "tests/fakes/SessionBus.h"
#include "tests/support/OffMainThread.h"
#include "tests/support/TempHome.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include <cctype>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

// GLib names a structure member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

using namespace velmora;

namespace {

QByteArray commandLineOf(const QByteArray& pid)
{
    QByteArray text;
    const int fd = ::open(("/proc/" + pid + "/cmdline").constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, n);
    ::close(fd);
    return text;
}

// Reads the command line of every process, over and over (at least once) until stopped, and keeps
// those that carry `secret`: what another local user could read in /proc.
class CommandLineWatch {
public:
    explicit CommandLineWatch(QByteArray secret)
        : m_secret(std::move(secret))
        , m_thread([this] { watch(); })
    {
    }
    ~CommandLineWatch() { stop(); }

    // Stops watching; the command lines seen carrying the secret.
    QList<QByteArray> stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_hits;
    }

private:
    void watch()
    {
        do {
            DIR* proc = ::opendir("/proc");
            if (!proc)
                return;
            while (const dirent* entry = ::readdir(proc)) {
                const QByteArray pid(entry->d_name);
                if (pid.isEmpty() || !std::isdigit(static_cast<unsigned char>(pid[0])))
                    continue;
                QByteArray line = commandLineOf(pid);
                if (!line.contains(m_secret))
                    continue;
                const QByteArray hit = pid + ": " + line.replace('\0', ' ');
                if (!m_hits.contains(hit))
                    m_hits.append(hit);
            }
            ::closedir(proc);
            std::this_thread::yield();
        } while (!m_stop);
    }

    QByteArray m_secret;
    std::atomic_bool m_stop { false };
    QList<QByteArray> m_hits;
    std::thread m_thread;
};

// Runs `reading` as each connection to the instance has something to read, before the instance reads it:
// its connections are children of it.
class ReadingOfEachConnection : public QObject {
public:
    ReadingOfEachConnection(QObject& instance, std::function<void()> reading)
        : m_reading(std::move(reading))
    {
        instance.installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::ChildAdded)
            if (auto* socket = qobject_cast<QLocalSocket*>(static_cast<QChildEvent*>(event)->child()))
                connect(socket, &QLocalSocket::readyRead, this, m_reading);
        return false;
    }

private:
    std::function<void()> m_reading;
};

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const QByteArray& value)
        : m_name(name)
        , m_wasSet(qEnvironmentVariableIsSet(name))
        , m_old(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnvironment()
    {
        if (m_wasSet)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char* m_name;
    bool m_wasSet;
    QByteArray m_old;
};

QByteArray oneTimeToken()
{
    return "ott-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
}

QStringList linesOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

TEST(URLHandOverTest, ABrowserHandsAReturnOverTheBusAndNoCommandLineCarriesTheToken)
{
    test::TempHome home;
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    const QString log = home.path() + QStringLiteral("/probe.log");
    // What the bus passes on to the program it starts.
    ScopedEnvironment runtimeDir("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    ScopedEnvironment probeLog("VELMORA_PROBE_LOG", log.toUtf8());

    // The launcher entry of a program in a folder whose name needs quoting in both files (no '%': GLib
    // looks for the entry's program before it undoes the doubling, and would pass the entry over).
    const QString folder = home.path() + QStringLiteral("/it's a \"probe\" $HOME");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString program = folder + QStringLiteral("/velmora");
    ASSERT_TRUE(QFile::link(QStringLiteral(VELMORA_APPLICATION_SERVICE_PROBE), program));
    desktop::LauncherEntry entry;
    entry.id = app::launcherEntryId();
    entry.name = QStringLiteral("Velmora");
    entry.executable = program;
    entry.scheme = QStringLiteral("velmora");
    entry.wmClass = QStringLiteral("velmora");
    entry.iconSvg = QByteArrayLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"/>");
    entry.busActivatable = true;
    QString error;
    // Written off the main thread, as the program does (each save syncs the disk).
    ASSERT_TRUE(test::offMainThread([&] { return desktop::installLauncherEntry(entry, &error); }))
        << error.toStdString();
    desktop::registerSchemeHandler(entry);

    VELMORA_REQUIRE_SESSION_BUS(bus);
    // The desktop's library, in this process as in a browser, talks to the test's bus.
    ScopedEnvironment busAddress("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
    // GLib's shared connection to the bus would end this process when the test's bus stops under it:
    // held here, told not to, and closed while the bus still runs.
    GDBusConnection* glibBus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(glibBus, nullptr);
    g_dbus_connection_set_exit_on_close(glibBus, FALSE);
    const auto closeGlibBus = qScopeGuard([glibBus] {
        g_dbus_connection_close_sync(glibBus, nullptr, nullptr);
        g_object_unref(glibBus);
    });
    const QByteArray token = oneTimeToken();
    CommandLineWatch watch(token);
    // Whatever the outcome, the programs the bus started end with the test.
    const auto stopProbes = qScopeGuard([&log] {
        for (const QString& line : linesOf(log).filter(QStringLiteral("primary "))) {
            if (const pid_t pid = line.mid(8).toInt(); pid > 0)
                ::kill(pid, SIGTERM);
        }
    });

    // As a browser opens the sign-in return: nothing runs yet, so the bus starts the program.
    const QByteArray url = "velmora://ott/?ott=" + token + "&state=s1";
    GError* launchError = nullptr;
    const bool launched = g_app_info_launch_default_for_uri(url.constData(), nullptr, &launchError);
    ASSERT_TRUE(launched) << (launchError ? launchError->message : "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return linesOf(log).contains(QStringLiteral("url ") + url); }, 30000))
        << linesOf(log).join(QLatin1Char('\n')).toStdString();
    ASSERT_EQ(linesOf(log).filter(QStringLiteral("primary ")).size(), 1)
        << linesOf(log).join(QLatin1Char('\n')).toStdString();

    // A second return, with the startup id the desktop's launcher gave: the same program takes it.
    const QByteArray secondToken = oneTimeToken();
    const QByteArray secondUrl = "velmora://ott/?ott=" + secondToken + "&state=s2";
    const QDBusConnection desktopSide = bus.connect(QStringLiteral("desktop"));
    QDBusMessage open
        = QDBusMessage::createMethodCall(entry.id, desktop::ApplicationService::objectPath(entry.id),
            QStringLiteral("org.freedesktop.Application"), QStringLiteral("Open"));
    open.setArguments({ QStringList { QString::fromUtf8(secondUrl) },
        QVariantMap { { QStringLiteral("desktop-startup-id"), QStringLiteral("launcher-7_TIME42") } } });
    QDBusPendingCall pending = desktopSide.asyncCall(open, 30000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pending.isFinished(); }, 35000));
    EXPECT_FALSE(pending.isError()) << pending.error().message().toStdString();
    EXPECT_TRUE(linesOf(log).contains(QStringLiteral("url ") + secondUrl));
    EXPECT_TRUE(linesOf(log).contains(QStringLiteral("done startups=launcher-7_TIME42")))
        << linesOf(log).join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(linesOf(log).filter(QStringLiteral("primary ")).size(), 1);

    // While it ran and since: no process's command line showed either token.
    const QList<QByteArray> hits = watch.stop();
    EXPECT_TRUE(hits.isEmpty()) << hits.join('\n').toStdString();
    for (const QByteArray& secret : { token, secondToken }) {
        CommandLineWatch after(secret);
        EXPECT_TRUE(after.stop().isEmpty());
    }
}

TEST(URLHandOverTest, AReturnOnTheCommandLineIsWipedBeforeItIsHandedOver)
{
    // Desktops without bus activation still start "velmora URL": the running instance gets the URL, and
    // by the time it does, the handing-over process no longer shows the token.
    test::TempHome home;
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    ScopedEnvironment runtimeDir("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    desktop::SingleInstance instance(QStringLiteral("velmora"));
    ASSERT_EQ(instance.start({}, QString()), desktop::SingleInstance::Role::Primary)
        << instance.errorString().toStdString();

    const QByteArray token = oneTimeToken();
    const QString url = QStringLiteral("velmora://ott/?ott=%1&state=s3").arg(QString::fromLatin1(token));
    QProcess program;
    std::optional<desktop::SingleInstance::Message> received;
    // Read as the handing-over process's line arrives: it waits for our acknowledgement then, which the
    // instance sends no sooner than its event loop's next turn.
    QByteArray commandLineAtHandOver;
    ReadingOfEachConnection arriving(instance, [&] {
        if (commandLineAtHandOver.isEmpty())
            commandLineAtHandOver = commandLineOf(QByteArray::number(program.processId()));
    });
    QObject::connect(&instance, &desktop::SingleInstance::messageReceived,
        [&](const desktop::SingleInstance::Message& message) { received = message; });
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("DESKTOP_STARTUP_ID"), QStringLiteral("launcher-8"));
    // Should the hand-over fail, the program starts in full: never on the user's own bus.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
        QStringLiteral("unix:path=/nonexistent/velmora-test-bus"));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QStringLiteral(VELMORA_PROGRAM), { QStringLiteral("--from-test"), url });
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.has_value(); }, 30000));
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitCode(), 0);

    EXPECT_TRUE(received->arguments.contains(url))
        << received->arguments.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(received->arguments.contains(QStringLiteral("--from-test")));
    EXPECT_EQ(received->startupId, QStringLiteral("launcher-8"));
    EXPECT_TRUE(commandLineAtHandOver.contains("--from-test")) << "not the program's command line";
    EXPECT_FALSE(commandLineAtHandOver.contains(token))
        << QByteArray(commandLineAtHandOver).replace('\0', ' ').toStdString();
}

// A session bus whose daemon is stopped or frozen still accepts connections and never answers on
// them. A later start that hands its arguments over has no use for the bus: the arguments arrive and
// the start ends, whatever the bus does.
TEST(URLHandOverTest, AStartThatHandsOverEndsWhileTheSessionBusDoesNotAnswer)
{
    test::TempHome home;
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    ScopedEnvironment runtimeDir("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    desktop::SingleInstance instance(QStringLiteral("velmora"));
    ASSERT_EQ(instance.start({}, QString()), desktop::SingleInstance::Role::Primary)
        << instance.errorString().toStdString();
    test::SessionBus bus(test::SessionBus::Services::None);
    ASSERT_TRUE(bus.isRunning()) << bus.failureReason().toStdString();
    bus.freeze();

    std::optional<desktop::SingleInstance::Message> received;
    QObject::connect(&instance, &desktop::SingleInstance::messageReceived,
        [&](const desktop::SingleInstance::Message& message) { received = message; });
    const QString url
        = QStringLiteral("velmora://ott/?ott=%1&state=s4").arg(QString::fromLatin1(oneTimeToken()));
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QStringLiteral(VELMORA_PROGRAM), { url });
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.has_value(); }, 30000));
    EXPECT_TRUE(received->arguments.contains(url))
        << received->arguments.join(QLatin1Char(' ')).toStdString();

    const bool ended = QTest::qWaitFor([&] { return program.state() == QProcess::NotRunning; }, 60000);
    if (!ended) {
        program.kill();
        program.waitForFinished(30000);
    }
    ASSERT_TRUE(ended) << "the start that handed its arguments over is still running";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
}
