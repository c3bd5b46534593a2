#include "Platform/Foundation/SessionBusWatch.h"

#include "Platform/Foundation/Log.h"

#include <QByteArray>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace velmora::foundation {

namespace {

std::atomic<SessionBusState> g_state { SessionBusState::Unasked };

// A bus address's value with its %XX escapes undone.
QByteArray unescaped(const QString& value)
{
    return QByteArray::fromPercentEncoding(value.toUtf8());
}

// Where one entry of an address lets a client connect: a socket path, or an abstract name (which
// starts with a NUL byte); none for kinds of entry this check does not reach.
struct Endpoint {
    QByteArray socketName;
    bool reachable = false;
};

Endpoint endpointOf(const QString& entry)
{
    const qsizetype colon = entry.indexOf(QLatin1Char(':'));
    if (colon < 0 || entry.left(colon) != QLatin1String("unix"))
        return {};
    for (const QString& pair : entry.mid(colon + 1).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const qsizetype equals = pair.indexOf(QLatin1Char('='));
        if (equals < 0)
            continue;
        const QString key = pair.left(equals);
        if (key == QLatin1String("path"))
            return { unescaped(pair.mid(equals + 1)), true };
        if (key == QLatin1String("abstract"))
            return { QByteArray(1, '\0') + unescaped(pair.mid(equals + 1)), true };
    }
    return {};
}

enum class Connected { Yes, NoRoom, Refused };

// A non-blocking connection to `name`: a bus whose daemon does not accept leaves it pending in the
// kernel's queue, and a full queue answers at once.
Connected connectTo(const QByteArray& name, int* fd)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (name.isEmpty() || size_t(name.size()) >= sizeof address.sun_path)
        return Connected::Refused;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const socklen_t length
        = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(name.size()) + (name.startsWith('\0') ? 0 : 1));
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return Connected::Refused;
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        *fd = socket;
        return Connected::Yes;
    }
    const int error = errno;
    ::close(socket);
    return error == EAGAIN ? Connected::NoRoom : Connected::Refused;
}

} // namespace

SessionBusState sessionBusState()
{
    return g_state.load();
}

QString sessionBusAddress()
{
    if (qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"))
        return qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    // Where the bus libraries look when the session names no bus: the user's own, when it is a socket.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        return {};
    const QString path = runtime + QStringLiteral("/bus");
    struct stat info { };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISSOCK(info.st_mode)
        || info.st_uid != ::getuid())
        return {};
    // Bytes outside the few a bus address may carry as they are go escaped.
    QString address = QStringLiteral("unix:path=");
    for (const char byte : QFile::encodeName(path)) {
        if (std::isalnum(static_cast<unsigned char>(byte)) || std::strchr("-_/.\\*", byte))
            address += QLatin1Char(byte);
        else
            address += QStringLiteral("%%1").arg(static_cast<unsigned char>(byte), 2, 16, QLatin1Char('0'));
    }
    return address;
}

SessionBusProbe::SessionBusProbe(QString address)
    : m_address(std::move(address))
{
}

SessionBusProbe::~SessionBusProbe()
{
    close();
}

void SessionBusProbe::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

SessionBusState SessionBusProbe::connectAndGreet()
{
    // The entries are tried in order, as the libraries try them; they use the first that connects.
    bool noRoom = false;
    for (const QString& entry : m_address.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const Endpoint endpoint = endpointOf(entry);
        if (!endpoint.reachable)
            return SessionBusState::Unasked;
        switch (connectTo(endpoint.socketName, &m_fd)) {
        case Connected::Refused:
            continue;
        case Connected::NoRoom:
            noRoom = true;
            continue;
        case Connected::Yes:
            break;
        }
        // A client's first bytes: the credentials byte, then a request for the ways to authenticate,
        // which any bus answers at once and which commits to nothing.
        static const char greeting[] = "\0AUTH\r\n";
        if (::send(m_fd, greeting, sizeof greeting - 1, MSG_NOSIGNAL) != ssize_t(sizeof greeting - 1)) {
            close();
            continue;
        }
        return SessionBusState::Silent;
    }
    return noRoom ? SessionBusState::Silent : SessionBusState::Absent;
}

SessionBusState SessionBusProbe::ask(std::chrono::milliseconds patience)
{
    if (m_fd < 0) {
        if (m_address.isEmpty())
            return SessionBusState::Unasked;
        const SessionBusState connected = connectAndGreet();
        if (m_fd < 0)
            return connected;
    }
    pollfd waiting { m_fd, POLLIN, 0 };
    int ready = 0;
    do
        ready = ::poll(&waiting, 1, int(patience.count()));
    while (ready < 0 && errno == EINTR);
    if (ready == 0)
        return SessionBusState::Silent;
    char answer[256];
    const ssize_t received = ::recv(m_fd, answer, sizeof answer, MSG_DONTWAIT);
    if (received < 0 && (errno == EAGAIN || errno == EINTR))
        return SessionBusState::Silent;
    // What the bus said does not matter, only that it spoke; the question is not taken further.
    close();
    return received > 0 ? SessionBusState::Answers : SessionBusState::Absent;
}

SessionBusWatch::SessionBusWatch(QObject* parent)
    : QObject(parent)
    , m_probe(std::make_unique<SessionBusProbe>(QString()))
    , m_retry(new QTimer(this))
{
    m_retry->setSingleShot(true);
    m_retry->setInterval(kRetryInterval);
    connect(m_retry, &QTimer::timeout, this, &SessionBusWatch::retry);
}

SessionBusWatch& SessionBusWatch::shared()
{
    // Lives as long as the process: the bus may come back at any time.
    static auto* watch = new SessionBusWatch;
    return *watch;
}

QString SessionBusWatch::silentReason()
{
    return QStringLiteral("the session bus does not answer");
}

SessionBusState SessionBusWatch::check(std::chrono::milliseconds patience)
{
    delete m_notifier;
    m_notifier = nullptr;
    m_retry->stop();
    m_probe = std::make_unique<SessionBusProbe>(sessionBusAddress());
    const SessionBusState state = m_probe->ask(patience);
    const SessionBusState before = g_state.exchange(state);
    if (state != SessionBusState::Silent)
        return state;
    if (before != SessionBusState::Silent)
        diag(silentReason()
            + QStringLiteral(" (%1): the window starts without it; taking the desktop's hand-overs, the "
                             "keyring and selections read over AT-SPI wait until it does")
                  .arg(sessionBusAddress()));
    listen();
    return state;
}

void SessionBusWatch::listen()
{
    if (m_probe->waitingDescriptor() < 0) {
        m_retry->start();
        return;
    }
    m_notifier = new QSocketNotifier(qintptr(m_probe->waitingDescriptor()), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SessionBusWatch::hear);
}

void SessionBusWatch::hear()
{
    // Off before the probe may close its descriptor.
    m_notifier->setEnabled(false);
    const SessionBusState state = m_probe->ask(std::chrono::milliseconds(0));
    if (state == SessionBusState::Silent && m_probe->waitingDescriptor() >= 0) {
        m_notifier->setEnabled(true);
        return;
    }
    m_notifier->deleteLater();
    m_notifier = nullptr;
    m_probe->close();
    if (state == SessionBusState::Answers)
        answered();
    else
        m_retry->start();
}

void SessionBusWatch::retry()
{
    if (m_probe->ask(std::chrono::milliseconds(0)) == SessionBusState::Answers)
        answered();
    else
        listen();
}

void SessionBusWatch::answered()
{
    g_state = SessionBusState::Answers;
    diag(QStringLiteral("the session bus answers again: taking up what needs it"));
    Q_EMIT answersAgain();
}

} // namespace velmora::foundation
