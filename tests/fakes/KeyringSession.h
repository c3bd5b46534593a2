#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace velmora::test {

class SessionBus;

// A private Secret Service for tests: `dbus-run-session` with an unlocked `gnome-keyring-daemon`, its
// keyrings in a temporary folder. Starting it points this process's DBUS_SESSION_BUS_ADDRESS at the
// private bus, so the user's own keyring is never touched.
//
// GLib keeps one session-bus connection per process, so a test program starts the session once
// (`shared()`) and keeps it to the end; the bus and the daemon go away when the program exits.
class KeyringSession {
public:
    // The session of this process, started on first use; nullptr when it cannot start (see
    // `failureReason()`).
    static KeyringSession* shared();
    // Why the session could not start: a missing tool or a daemon that did not come up.
    static QString failureReason();
    // True where a missing keyring must fail a test rather than skip it (CI installs every tool).
    static bool mustRun();

    ~KeyringSession();

    QString busAddress() const { return m_address; }

    struct ToolResult {
        int exitCode = -1;
        QByteArray output;
        QByteArray errors;
    };
    // Runs `secret-tool` with the arguments on the private bus; `input` goes to its standard input.
    ToolResult secretTool(const QStringList& arguments, const QByteArray& input = {}) const;

    // Locks the default collection. Unlocking it again takes a prompt, which cannot be shown here, so
    // a test that locks it runs in a program of its own.
    bool lockDefaultCollection() const;

    // Watches the private bus for unlock prompts the Secret Service is asked to show (each a call of
    // Prompt on one of its prompt objects), as `dbus-monitor` sees them.
    class PromptWatch {
    public:
        explicit PromptWatch(const KeyringSession& session);
        // The same on any bus, by its address.
        explicit PromptWatch(const QString& busAddress);
        ~PromptWatch();
        // The monitor runs and has joined the bus; false when `dbus-monitor` is missing or failed.
        bool isWatching() const { return m_watching; }
        // How many prompts were asked for before this call, every one of them seen: a marker sent
        // after them is awaited. -1 when the marker never came. (What the monitor has printed so far
        // may lag behind the bus, on a busy machine by seconds: only the marker says it caught up.)
        int promptsUntilNow();

    private:
        // The prompts among what the monitor has printed so far.
        int promptsSeen();

        QString m_address;
        int m_markers = 0;
        QProcess m_monitor;
        QByteArray m_seen;
        bool m_watching = false;
    };

private:
    KeyringSession() = default;
    bool start(QString* whyNot);

    QTemporaryDir m_home;
    QProcess m_session;
    QString m_address;
};

// gnome-keyring-daemon serving the Secret Service on a bus the test made, with a fresh unlocked login
// keyring in a temporary home: a user starting (or restarting) their keyring daemon while the program
// runs. The name must be free for it to take. It ends with the object, giving the name up.
class KeyringDaemon {
public:
    explicit KeyringDaemon(SessionBus& bus);
    ~KeyringDaemon();
    KeyringDaemon(const KeyringDaemon&) = delete;
    KeyringDaemon& operator=(const KeyringDaemon&) = delete;

    // The daemon owns the Secret Service's name.
    bool isRunning() const { return m_failure.isEmpty() && m_daemon.state() != QProcess::NotRunning; }
    // Ends the daemon, giving the name up, as a keyring daemon that quits or crashes.
    void end();
    // Starts the daemon again on the keyrings it made, which it finds locked, as a keyring the bus
    // starts anew after the first one ended (no login unlocks it). The name must be free for it.
    bool startAgainLocked();
    // Starts the daemon again, as startAgainLocked() does, with the "default" alias naming a keyring
    // the user deleted: no collection answers to it, and the login keyring is still there.
    bool startAgainWithoutADefaultKeyring();
    // Locks the login keyring, as the user does in a keyring manager.
    bool lock() const;
    // Unlocks it with its password, as the user does at the keyring's prompt (which cannot be shown
    // here): through gnome-keyring's own interface for that, without a prompt.
    bool unlock() const;
    // Stops the daemon (SIGSTOP), as a hung one is: it keeps its name, and answers nothing until
    // thaw(). It is thawed before it ends.
    void freeze();
    void thaw();
    // Why it is not: a missing tool, or a daemon that did not take the name.
    QString failureReason() const { return m_failure; }
    // Runs `secret-tool` against this daemon, as KeyringSession::secretTool does.
    KeyringSession::ToolResult secretTool(const QStringList& arguments, const QByteArray& input = {}) const;

private:
    // `unlock`: a new login keyring, unlocked with its password; else the keyrings of the home as the
    // daemon finds them.
    void start(SessionBus& bus, bool unlock);

    SessionBus* m_bus = nullptr;
    QTemporaryDir m_home;
    QProcess m_daemon;
    QString m_address;
    QString m_failure;
    bool m_frozen = false;
};

} // namespace velmora::test

// In a GoogleTest body: binds `var` to the shared keyring session, or skips the test with the reason
// (fails it where the keyring must run, as in CI).
#define VELMORA_REQUIRE_KEYRING(var)                                                                         \
    ::velmora::test::KeyringSession* var = ::velmora::test::KeyringSession::shared();                        \
    if (!var) {                                                                                              \
        if (::velmora::test::KeyringSession::mustRun())                                                      \
            FAIL() << "keyring session unavailable: "                                                        \
                   << ::velmora::test::KeyringSession::failureReason().toStdString();                        \
        GTEST_SKIP() << "keyring session unavailable: "                                                      \
                     << ::velmora::test::KeyringSession::failureReason().toStdString();                      \
    }
