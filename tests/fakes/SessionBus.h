#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace velmora::test {

// Ends a daemon the test started: SIGTERM, then SIGKILL if it has not gone within five seconds.
void endDaemon(QProcess& daemon);

// A session bus of the test's own: dbus-daemon with the standard session configuration, started with
// this process's environment, so that it starts services from the $XDG_DATA_HOME/dbus-1/services of
// the test's TempHome as a desktop's bus does. Nothing else is changed: connect with connect(), and
// hand the address to children that need it. The daemon stops with the object, after the connections
// connect() made are closed; services it started are the test's to end.
class SessionBus {
public:
    // Standard: the session configuration starts the services installed on the machine (a keyring
    // daemon among them). None: a bus that starts nothing, as a desktop session without those services.
    enum class Services { Standard, None };

    explicit SessionBus(Services services = Services::Standard);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    bool isRunning() const { return !m_address.isEmpty(); }
    // Why the daemon did not start: a missing tool or a daemon that gave no address.
    QString failureReason() const { return m_failure; }
    QString address() const { return m_address; }
    // A connection of its own to this bus, as another program would have (`name` tells it apart within
    // this test), closed with the bus even when the test stops half-way.
    QDBusConnection connect(const QString& name);
    // Stops the daemon (SIGSTOP), as a frozen or swapped-out one is: its socket still accepts
    // connections, and nothing on them is answered until thaw(). The daemon is thawed before it stops.
    void freeze();
    void thaw();

private:
    QTemporaryDir m_configDir;
    QProcess m_daemon;
    QString m_address;
    QString m_failure;
    QStringList m_connections;
    bool m_frozen = false;
};

} // namespace velmora::test

// In a GoogleTest body: starts a session bus as `var`, or skips the test with the reason (fails it
// where every tool must be present, as in CI).
#define VELMORA_REQUIRE_SESSION_BUS(var)                                                                     \
    ::velmora::test::SessionBus var;                                                                         \
    if (!var.isRunning()) {                                                                                  \
        if (!qEnvironmentVariableIsEmpty("CI") && qgetenv("CI") != "false")                                  \
            FAIL() << "no session bus: " << var.failureReason().toStdString();                               \
        GTEST_SKIP() << "no session bus: " << var.failureReason().toStdString();                             \
    }
