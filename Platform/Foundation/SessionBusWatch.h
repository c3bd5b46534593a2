#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

class QSocketNotifier;
class QTimer;

namespace velmora::foundation {

// Whether the user's session bus (dbus-daemon) answers. A daemon that is stopped, frozen or swapped
// out still has its socket accept connections, and every bus library of this process (Qt's, GLib's,
// libatspi's) then waits for its first word without a time-out, whatever thread asks. So the program
// asks first, on a connection of its own that it never waits on for long, and keeps what would wait
// off the bus while it is silent.
enum class SessionBusState {
    // Not asked (yet), or the address is of a kind this check does not reach (TCP, autolaunch): the
    // libraries go ahead as they would.
    Unasked,
    Answers,
    // Accepted the connection (or has no room for another) and said nothing.
    Silent,
    // Nothing listens at the address, or there is none: the libraries fail at once by themselves.
    Absent,
};

// The state last found; any thread.
SessionBusState sessionBusState();

// The address the bus libraries connect to for the session bus: $DBUS_SESSION_BUS_ADDRESS, else the
// user's bus in $XDG_RUNTIME_DIR when it is there; empty when they would try anything else.
QString sessionBusAddress();

// One question to a bus: connects without waiting, greets it as a bus client begins (asking which
// ways to authenticate it knows) and hears whether it said anything. Nothing here waits longer than
// the caller's patience. Any thread, one at a time.
class SessionBusProbe {
public:
    explicit SessionBusProbe(QString address);
    ~SessionBusProbe();
    SessionBusProbe(const SessionBusProbe&) = delete;
    SessionBusProbe& operator=(const SessionBusProbe&) = delete;

    // Connects and greets the bus when not yet connected, then waits at most `patience` for its first
    // word. Silent leaves the connection open, so that a later ask hears an answer that came meanwhile.
    SessionBusState ask(std::chrono::milliseconds patience);
    // The connection waiting for the bus's first word; -1 when there is none.
    int waitingDescriptor() const { return m_fd; }
    void close();

private:
    // Connected (m_fd set), or why not.
    SessionBusState connectAndGreet();

    QString m_address;
    int m_fd = -1;
    bool m_unknownKind = false;
};

// The program's watch over its session bus. Main thread.
class SessionBusWatch final : public QObject {
    Q_OBJECT
public:
    // How long the start waits for the bus's first word: a busy bus answers in milliseconds, and the
    // window waits no longer than this for one that does not.
    static constexpr std::chrono::milliseconds kPatience { 2000 };
    // How often a bus that cannot be reached (a full queue of connections, a daemon gone) is tried
    // again; an open connection is heard the moment the bus answers on it.
    static constexpr std::chrono::milliseconds kRetryInterval { 5000 };

    static SessionBusWatch& shared();

    // Asks the bus, waiting at most `patience`. Silent: says so in the log, once, and listens for the
    // bus to come back (answersAgain).
    SessionBusState check(std::chrono::milliseconds patience = kPatience);

    // The words for a bus feature asked for while the bus does not answer, for the log.
    static QString silentReason();

Q_SIGNALS:
    // The bus answered after it had not: what needs it can be taken up now.
    void answersAgain();

private:
    explicit SessionBusWatch(QObject* parent = nullptr);
    void listen();
    void hear();
    void retry();
    void answered();

    std::unique_ptr<SessionBusProbe> m_probe;
    QSocketNotifier* m_notifier = nullptr;
    QTimer* m_retry = nullptr;
};

} // namespace velmora::foundation
