/*
 * Runs a private dbus-daemon as a child process and hands out connections to it. The constructor
 * picks the configuration, starts the daemon and reads the address it prints; each early return
 * leaves m_address empty and puts the reason in m_failure. connect() records the name of every
 * connection it makes, so the destructor can close them before it ends the daemon. freeze() and
 * thaw() stop and continue the same process by signal, sharing m_frozen.
 */
#include "tests/fakes/SessionBus.h"

#include <QFile>
#include <QStandardPaths>

#include <csignal>

namespace velmora::test {

namespace {

// The session configuration without its service folders.
const char* const kBareSessionConfig
    = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

} // namespace

SessionBus::SessionBus(Services services)
{
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()) {
        m_failure = QStringLiteral("dbus-daemon is not installed (Debian package dbus)");
        return;
    }
    // Its complaints (a file descriptor limit it may not raise, the services it starts) help a failing
    // test's reader.
    m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QString configuration = QStringLiteral("--session");
    if (services == Services::None) {
        const QString path = m_configDir.filePath(QStringLiteral("session.conf"));
        QFile file(path);
        if (!m_configDir.isValid() || !file.open(QIODevice::WriteOnly)
            || file.write(kBareSessionConfig) < 0) {
            m_failure = QStringLiteral("cannot write the bus configuration to ") + path;
            return;
        }
        configuration = QStringLiteral("--config-file=") + path;
    }
    // --nofork keeps the daemon as the direct child, so m_daemon's state and process id are the
    // daemon's own. --print-address=1 sends the address to descriptor 1, the standard output read
    // below.
    m_daemon.start(QStringLiteral("dbus-daemon"),
        { configuration, QStringLiteral("--nofork"), QStringLiteral("--print-address=1") });
    if (!m_daemon.waitForStarted(10000)) {
        m_failure = QStringLiteral("dbus-daemon did not start: ") + m_daemon.errorString();
        return;
    }
    QByteArray line;
    // Output can arrive in pieces: the address is complete only once its newline is there, so a
    // chunk without one is kept and the wait repeats.
    while (!line.contains('\n')) {
        if (!m_daemon.waitForReadyRead(20000)) {
            m_failure = QStringLiteral("dbus-daemon gave no address (exit %1)").arg(m_daemon.exitCode());
            m_daemon.kill();
            m_daemon.waitForFinished(5000);
            return;
        }
        line += m_daemon.readAllStandardOutput();
    }
    m_address = QString::fromUtf8(line.left(line.indexOf('\n')).trimmed());
}

QDBusConnection SessionBus::connect(const QString& name)
{
    // Connection names are the process's own: one bus's "desktop" must never be another's.
    const QString unique = name + QLatin1Char('@') + m_address;
    m_connections.append(unique);
    return QDBusConnection::connectToBus(m_address, unique);
}

void SessionBus::freeze()
{
    // Without a process processId() is 0, and kill(0, SIGSTOP) would stop the test's own process
    // group.
    if (m_daemon.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(m_daemon.processId()), SIGSTOP);
    m_frozen = true;
}

void SessionBus::thaw()
{
    if (m_frozen && m_daemon.state() != QProcess::NotRunning)
        ::kill(pid_t(m_daemon.processId()), SIGCONT);
    m_frozen = false;
}

SessionBus::~SessionBus()
{
    // A stopped process does not act on SIGTERM until it is continued, so endDaemon() would sit
    // out its five seconds and resort to SIGKILL.
    thaw();
    for (const QString& name : m_connections)
        QDBusConnection::disconnectFromBus(name);
    endDaemon(m_daemon);
}

void endDaemon(QProcess& daemon)
{
    if (daemon.state() == QProcess::NotRunning)
        return;
    daemon.terminate();
    if (!daemon.waitForFinished(5000)) {
        daemon.kill();
        daemon.waitForFinished(5000);
    }
}

} // namespace velmora::test
