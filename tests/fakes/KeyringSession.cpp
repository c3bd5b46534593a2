/*
 * Runs gnome-keyring daemons for tests, each in a temporary home, and drives them from outside
 * with command-line tools and D-Bus calls. KeyringSession starts a private bus and a daemon
 * through a shell script, and makes that bus the session bus of the whole process; the pipe to the
 * script's stdin keeps them alive. KeyringDaemon runs a daemon as a direct child on a bus it is
 * given, and can restart, freeze and resume it. PromptWatch counts prompt calls in the output of
 * dbus-monitor. The helpers take a bus address, so they work for either kind of daemon.
 */
#include "tests/fakes/KeyringSession.h"

#include "tests/fakes/SessionBus.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

#include <csignal>

namespace velmora::test {

namespace {

// Runs inside dbus-run-session: unlock a fresh login keyring, wait until the Secret Service owns its
// name, print the bus address, then hold the session open until our end of stdin closes. The test
// program keeps its session to its very end and never removes the session's home: the script does,
// once our end closes and the daemon, kept in the foreground for this, has ended.
const char* const kSessionScript = R"(
printf '%s' "$KEYRING_PASSWORD" | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >/dev/null 2>&1 &
daemon=$!
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
  kill -0 "$daemon" 2>/dev/null || exit 3
  tries=$((tries + 1))
  [ "$tries" -gt 200 ] && { kill "$daemon"; exit 4; }
  sleep 0.05
done
echo "$DBUS_SESSION_BUS_ADDRESS"
cat >/dev/null
kill "$daemon" 2>/dev/null
wait "$daemon"
rm -rf -- "$KEYRING_SESSION_HOME"
)";

// The password of the login keyring a test's daemon makes.
const char* const kKeyringPassword = "test-keyring";

// The collection a test daemon's login keyring is, whatever its aliases say.
constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";

// Locks the Secret Service's collection (by default the default one) on the bus at `address`.
bool lockDefaultCollectionAt(const QString& address,
    const QString& collection = QStringLiteral("/org/freedesktop/secrets/aliases/default"))
{
    // The bus is chosen through the child's environment, so this process's own session bus setting
    // is left alone.
    QProcess send;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    send.setProcessEnvironment(environment);
    send.start(QStringLiteral("dbus-send"),
        { QStringLiteral("--session"), QStringLiteral("--print-reply"),
            QStringLiteral("--dest=org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
            QStringLiteral("org.freedesktop.Secret.Service.Lock"),
            QStringLiteral("array:objpath:") + collection });
    // The second wait collects the killed child, so that the QProcess is not destroyed while it
    // still runs.
    if (!send.waitForFinished(20000)) {
        send.kill();
        send.waitForFinished(5000);
        return false;
    }
    // With --print-reply, dbus-send exits non-zero on an error reply, so true says that the
    // service answered the call without error. The object lists in the reply are not read.
    return send.exitStatus() == QProcess::NormalExit && send.exitCode() == 0;
}

// Unlocks gnome-keyring's default collection (or the one given) with its password, as its unlock
// prompt would: the password goes in a Secret of a "plain" session, which belongs to the connection
// that opened it.
bool unlockDefaultCollectionAt(const QString& address, const QString& collection = {})
{
    const QString name = QStringLiteral("velmora-test-unlock");
    bool unlocked = false;
    {
        // QDBusConnection objects share one connection by reference, so this block lets go of bus
        // before disconnectFromBus() below drops the name.
        QDBusConnection bus = QDBusConnection::connectToBus(address, name);
        const auto call = [&bus](const QString& interface, const QString& method,
                              const QVariantList& arguments) {
            QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"),
                QStringLiteral("/org/freedesktop/secrets"), interface, method);
            message.setArguments(arguments);
            return bus.call(message, QDBus::Block, 20000);
        };
        const QString service = QStringLiteral("org.freedesktop.Secret.Service");
        // The alias serves as the collection only when none is given, but the call has to succeed
        // in either case.
        const QDBusMessage alias = call(service, QStringLiteral("ReadAlias"), { QStringLiteral("default") });
        const QDBusMessage opened = call(service, QStringLiteral("OpenSession"),
            { QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString())) });
        if (bus.isConnected() && alias.type() == QDBusMessage::ReplyMessage
            && opened.type() == QDBusMessage::ReplyMessage && opened.arguments().size() == 2) {
            // A Secret is a structure of session path, parameters, value and content type. A
            // "plain" session encrypts nothing, so the parameters stay empty and the password goes
            // in as it is. The session path is the second value of the OpenSession reply, hence
            // the check for two arguments.
            QDBusArgument secret;
            secret.beginStructure();
            secret << qvariant_cast<QDBusObjectPath>(opened.arguments().at(1)) << QByteArray()
                   << QByteArray(kKeyringPassword) << QStringLiteral("text/plain");
            secret.endStructure();
            const QDBusMessage reply
                = call(QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
                    QStringLiteral("UnlockWithMasterPassword"),
                    { collection.isEmpty() ? alias.arguments().value(0)
                                           : QVariant::fromValue(QDBusObjectPath(collection)),
                        QVariant::fromValue(secret) });
            unlocked = reply.type() == QDBusMessage::ReplyMessage;
        }
    }
    // The name has to be given up each time: connectToBus() returns an existing connection of the
    // same name whatever the address, so the next call could otherwise reach the bus of an earlier
    // daemon.
    QDBusConnection::disconnectFromBus(name);
    return unlocked;
}

// Filled by the single start attempt in shared() when it fails; empty before that attempt and
// after a success.
QString& reason()
{
    static QString text;
    return text;
}

KeyringSession::ToolResult runSecretTool(
    const QString& busAddress, const QStringList& arguments, const QByteArray& input)
{
    QProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
    tool.setProcessEnvironment(environment);
    tool.start(QStringLiteral("secret-tool"), arguments);
    KeyringSession::ToolResult result;
    if (!tool.waitForStarted(10000))
        return result;
    if (!input.isEmpty())
        tool.write(input);
    // Takes effect once the pending input is written, so nothing is cut off. A command that reads
    // its secret until the end of input would otherwise wait for the whole time limit.
    tool.closeWriteChannel();
    if (!tool.waitForFinished(20000)) {
        tool.kill();
        tool.waitForFinished(5000);
        return result;
    }
    // exitCode() means nothing after a crash, so -1 stands in and cannot be taken for success.
    result.exitCode = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    result.output = tool.readAllStandardOutput();
    result.errors = tool.readAllStandardError();
    return result;
}

// A home of the test's own for a keyring daemon: never the user's keyring, bus or display.
QProcessEnvironment keyringEnvironment(const QString& home)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    // The daemon puts its control socket below this folder, so one of its own keeps it apart from
    // the daemon of the user's session.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home);
    environment.insert(QStringLiteral("KEYRING_PASSWORD"), QString::fromLatin1(kKeyringPassword));
    environment.remove(QStringLiteral("GNOME_KEYRING_CONTROL"));
    // The bus address has to come from the caller's side: dbus-run-session sets one for its
    // children, and KeyringDaemon::start() puts in that of its bus.
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    // No prompt may reach a display: an unlocked keyring never needs one.
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return environment;
}

} // namespace

KeyringSession* KeyringSession::shared()
{
    // The lambda runs at the first call only, and a failure is remembered too: later calls return
    // null at once, with the reason still readable. Nothing here deletes a started session, so it
    // is ended by the pipe to the script closing with the process, not by the destructor.
    static KeyringSession* session = [] {
        auto* candidate = new KeyringSession;
        if (candidate->start(&reason()))
            return candidate;
        delete candidate;
        return static_cast<KeyringSession*>(nullptr);
    }();
    return session;
}

QString KeyringSession::failureReason()
{
    return reason();
}

// True for a CI variable that is set, not empty and not exactly "false": CI=true and CI=1 count,
// and so does CI=0.
bool KeyringSession::mustRun()
{
    return !qEnvironmentVariableIsEmpty("CI") && qgetenv("CI") != "false";
}

bool KeyringSession::start(QString* whyNot)
{
    // Looked up beforehand because the script sends the tools' errors to /dev/null: without
    // dbus-send its loop would just run out of tries, as if the daemon had never come up.
    for (const char* tool : { "dbus-run-session", "dbus-send", "gnome-keyring-daemon", "secret-tool" }) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            *whyNot
                = QStringLiteral("%1 is not installed (Debian packages dbus, gnome-keyring, libsecret-tools)")
                      .arg(QString::fromLatin1(tool));
            return false;
        }
    }
    if (!m_home.isValid()) {
        *whyNot = QStringLiteral("cannot create a temporary folder");
        return false;
    }

    QProcessEnvironment environment = keyringEnvironment(m_home.path());
    environment.insert(QStringLiteral("KEYRING_SESSION_HOME"), m_home.path());
    m_session.setProcessEnvironment(environment);
    // Standard output carries the bus address, so errors must not mix into it; they are kept apart
    // for the failure text.
    m_session.setProcessChannelMode(QProcess::SeparateChannels);
    m_session.start(QStringLiteral("dbus-run-session"),
        { QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
            QString::fromLatin1(kSessionScript) });
    if (!m_session.waitForStarted(10000)) {
        *whyNot = QStringLiteral("dbus-run-session did not start: ") + m_session.errorString();
        return false;
    }
    QByteArray line;
    // The script prints the address only once the Secret Service owns its name, so a whole line
    // means ready. Output can come in pieces, hence the gathering up to the newline. In the
    // failure text, exit 3 means that the daemon ended early, and exit 4 that 200 tries, 0.05 s
    // apart and so at least 10 s, were not enough.
    while (!line.contains('\n')) {
        if (!m_session.waitForReadyRead(20000)) {
            *whyNot = QStringLiteral("the keyring session did not come up (exit %1): %2")
                          .arg(m_session.exitCode())
                          .arg(QString::fromLocal8Bit(m_session.readAllStandardError()));
            m_session.kill();
            m_session.waitForFinished(5000);
            return false;
        }
        line += m_session.readAllStandardOutput();
    }
    m_address = QString::fromUtf8(line.trimmed());
    // Changes the whole process: children and libraries that read the variable later use the test
    // bus. A session bus connection that Qt has already opened stays where it is, so the session
    // has to be started before the first use of one.
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toUtf8());
    return true;
}

KeyringSession::~KeyringSession()
{
    if (m_session.state() == QProcess::NotRunning)
        return;
    // The end of input lets the script's cat return, after which it ends the daemon and removes
    // the home. The kill is the fallback when that takes more than 5 seconds.
    m_session.closeWriteChannel();
    if (!m_session.waitForFinished(5000)) {
        m_session.kill();
        m_session.waitForFinished(5000);
    }
}

KeyringSession::ToolResult KeyringSession::secretTool(
    const QStringList& arguments, const QByteArray& input) const
{
    return runSecretTool(m_address, arguments, input);
}

bool KeyringSession::lockDefaultCollection() const
{
    return lockDefaultCollectionAt(m_address);
}

KeyringSession::PromptWatch::PromptWatch(const KeyringSession& session)
    : PromptWatch(session.busAddress())
{
}

// A Prompt call of no prompt of the service's, which the watch sees after every call made before it.
constexpr const char* kMarkerPath = "/org/velmora/test/prompt_watch_marker";

KeyringSession::PromptWatch::PromptWatch(const QString& busAddress)
    : m_address(busAddress)
{
    m_monitor.setProcessChannelMode(QProcess::SeparateChannels);
    m_monitor.start(QStringLiteral("dbus-monitor"),
        { QStringLiteral("--address"), busAddress,
            QStringLiteral("type='method_call',interface='org.freedesktop.Secret.Prompt',member='Prompt'") });
    if (!m_monitor.waitForStarted(10000))
        return;
    // It says it became a monitor by losing its own name; prompts asked for from then on are seen.
    while (!m_seen.contains("NameLost")) {
        if (!m_monitor.waitForReadyRead(10000))
            return;
        m_seen += m_monitor.readAllStandardOutput();
    }
    // Reached only once the monitor is known to listen; a failed start or a missing NameLost
    // returns before it.
    m_watching = true;
}

KeyringSession::PromptWatch::~PromptWatch()
{
    if (m_monitor.state() == QProcess::NotRunning)
        return;
    m_monitor.kill();
    m_monitor.waitForFinished(5000);
}

// Counts the Prompt calls gathered so far and takes off the markers, which match the same rule:
// three calls with one marker among them give 2. It does not wait for output, so a call made just
// now may still be missing, a gap that promptsUntilNow() closes.
int KeyringSession::PromptWatch::promptsSeen()
{
    m_monitor.waitForReadyRead(0);
    m_seen += m_monitor.readAllStandardOutput();
    return static_cast<int>(m_seen.count("member=Prompt") - m_seen.count(kMarkerPath));
}

// Sends a marker call and waits until the monitor reports it; prompt calls the bus handled earlier
// are printed before it, so they are in m_seen by then. The marker is addressed to the bus itself
// and not to the Secret Service, so it opens no prompt. Returns -1 when the marker cannot be sent
// in time or is not seen within about 30 seconds, which callers must tell from a count of 0.
int KeyringSession::PromptWatch::promptsUntilNow()
{
    QProcess send;
    send.start(QStringLiteral("dbus-send"),
        { QStringLiteral("--bus=") + m_address, QStringLiteral("--type=method_call"),
            QStringLiteral("--dest=org.freedesktop.DBus"), QString::fromLatin1(kMarkerPath),
            QStringLiteral("org.freedesktop.Secret.Prompt.Prompt"), QStringLiteral("string:") });
    if (!send.waitForFinished(20000))
        return -1;
    // Raised only after the send has finished, so that a marker that failed to go out is not
    // waited for by later calls.
    ++m_markers;
    QElapsedTimer waited;
    waited.start();
    // m_seen is never emptied, so the wait is for the total: the third call needs three marker
    // paths in it.
    while (m_seen.count(kMarkerPath) < m_markers) {
        if (waited.elapsed() > 30000)
            return -1;
        m_monitor.waitForReadyRead(100);
        m_seen += m_monitor.readAllStandardOutput();
    }
    return promptsSeen();
}

KeyringDaemon::KeyringDaemon(SessionBus& bus)
    : m_bus(&bus)
    , m_address(bus.address())
{
    start(bus, true);
}

// Each failure leaves its reason in m_failure and returns; an empty m_failure afterwards means
// that the service name is owned. The home stays the same from one start to the next, so a later
// daemon finds the keyrings of the first, and with unlock false it is given no password for them.
void KeyringDaemon::start(SessionBus& bus, bool unlock)
{
    m_failure.clear();
    for (const char* tool : { "gnome-keyring-daemon", "secret-tool" }) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            m_failure = QStringLiteral("%1 is not installed (Debian packages gnome-keyring, libsecret-tools)")
                            .arg(QString::fromLatin1(tool));
            return;
        }
    }
    if (!bus.isRunning() || !m_home.isValid()) {
        m_failure = QStringLiteral("no bus, or no temporary folder, for the keyring daemon");
        return;
    }
    QProcessEnvironment environment = keyringEnvironment(m_home.path());
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    m_daemon.setProcessEnvironment(environment);
    m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // In the foreground, so that it is this object's child and ends with it; --unlock reads the
    // new login keyring's password from standard input.
    QStringList arguments { QStringLiteral("--foreground"), QStringLiteral("--components=secrets") };
    if (unlock)
        arguments << QStringLiteral("--unlock");
    m_daemon.start(QStringLiteral("gnome-keyring-daemon"), arguments);
    if (!m_daemon.waitForStarted(10000)) {
        m_failure = QStringLiteral("gnome-keyring-daemon did not start: ") + m_daemon.errorString();
        return;
    }
    // Written now: the loop below runs no event loop that would write it later.
    if (unlock) {
        m_daemon.write(environment.value(QStringLiteral("KEYRING_PASSWORD")).toUtf8());
        m_daemon.waitForBytesWritten(10000);
    }
    // With --unlock the daemon reads its password up to the end of input, so leaving the channel
    // open would keep it waiting.
    m_daemon.closeWriteChannel();
    QDBusConnection watcher = bus.connect(QStringLiteral("keyring-daemon-watch"));
    QElapsedTimer waited;
    waited.start();
    // A started process is not yet a ready service: calls to org.freedesktop.secrets reach the
    // daemon only once it owns that name. A null interface() counts as not ready.
    while (!(watcher.interface()
        && watcher.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")))) {
        if (m_daemon.state() == QProcess::NotRunning || waited.elapsed() > 20000) {
            m_failure = QStringLiteral("gnome-keyring-daemon did not take the Secret Service's name");
            return;
        }
        QThread::msleep(20);
    }
}

void KeyringDaemon::end()
{
    // A stopped process does not act on an ordinary termination signal until it is resumed, so the
    // thaw comes first.
    thaw();
    endDaemon(m_daemon);
}

// Restarts in the same home without a password, so the login keyring is found on disk but stays
// locked until unlock() is called. The bus must still be there.
bool KeyringDaemon::startAgainLocked()
{
    if (!m_bus)
        return false;
    end();
    start(*m_bus, false);
    return isRunning();
}

KeyringDaemon::~KeyringDaemon()
{
    thaw();
    endDaemon(m_daemon);
}

// Names the login collection by its own path, since the default alias need not lead to it, as
// after startAgainWithoutADefaultKeyring().
bool KeyringDaemon::lock() const
{
    return lockDefaultCollectionAt(m_address, QString::fromLatin1(kLoginCollection));
}

bool KeyringDaemon::unlock() const
{
    return unlockDefaultCollectionAt(m_address, QString::fromLatin1(kLoginCollection));
}

bool KeyringDaemon::startAgainWithoutADefaultKeyring()
{
    if (!m_bus)
        return false;
    // Ended before the alias file is rewritten, so that the next daemon starts from the new
    // content.
    end();
    // gnome-keyring keeps the alias in a file beside the keyrings; a keyring the user deleted leaves
    // its name there.
    QFile alias(m_home.path() + QStringLiteral("/data/keyrings/default"));
    // open() creates the file but not its folders, so an earlier daemon must have made
    // data/keyrings. On failure the function returns with the daemon already ended and no new one
    // started.
    if (!alias.open(QIODevice::WriteOnly | QIODevice::Truncate) || alias.write("deleted-keyring") < 0)
        return false;
    // Closed before the start, because the bytes may sit in QFile's buffer until then and the
    // daemon would read an empty file.
    alias.close();
    start(*m_bus, false);
    return isRunning();
}

// SIGSTOP cannot be caught or ignored. The stopped daemon keeps its bus connection and service
// name but answers nothing, so callers wait until their own time limits.
void KeyringDaemon::freeze()
{
    if (m_daemon.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(m_daemon.processId()), SIGSTOP);
    m_frozen = true;
}

// Clears the flag even when the daemon is gone, so that one started later does not count as
// frozen. With nothing frozen it sends no signal, which lets end() and the destructor call it
// without asking.
void KeyringDaemon::thaw()
{
    if (m_frozen && m_daemon.state() != QProcess::NotRunning)
        ::kill(pid_t(m_daemon.processId()), SIGCONT);
    m_frozen = false;
}

KeyringSession::ToolResult KeyringDaemon::secretTool(
    const QStringList& arguments, const QByteArray& input) const
{
    return runSecretTool(m_address, arguments, input);
}

} // namespace velmora::test
