#include "Platform/Desktop/SingleInstance.h"

#include "Platform/Foundation/LockFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QSysInfo>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <utility>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace velmora::desktop {

namespace {

const QByteArray kAck = QByteArrayLiteral("ok\n");

// The folder of the sockets and the lock, or why there is none. A folder of the program's own, so
// made 0700 and refused when it is a link, someone else's, or not a folder; `inSharedFolder` says whether
// a refused one lies in the shared temporary folder.
QString findRuntimeDirectory(std::optional<foundation::LockFileError>* problem, bool* inSharedFolder)
{
    *inSharedFolder = false;
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
        // Without a session runtime folder: a folder of our own in the shared temporary folder, which
        // must then be checked as carefully as the one below.
        base = QDir::tempPath() + QStringLiteral("/velmora-") + QString::number(::getuid());
        if ((*problem = foundation::checkLockFolder(base, foundation::LockFolder::Private))) {
            *inSharedFolder = true;
            return {};
        }
    }
    const QString folder = base + QStringLiteral("/velmora");
    if ((*problem = foundation::checkLockFolder(folder, foundation::LockFolder::Private)))
        return {};
    return folder;
}

// An address of the instance: a socket file, or a name in the abstract namespace, which has no file.
struct Address {
    QString name;
    bool abstract = false;
};

// The system's form of an address, as Qt's own local sockets spell it (an abstract name without a final
// zero); false when it is too long.
bool toSockaddr(const Address& address, sockaddr_un* native, socklen_t* length)
{
    const QByteArray name = QFile::encodeName(address.name);
    *native = {};
    native->sun_family = AF_UNIX;
    // A path ends with a zero, an abstract name begins with one.
    if (name.isEmpty() || name.size() > qsizetype(sizeof native->sun_path) - 1)
        return false;
    std::memcpy(native->sun_path + (address.abstract ? 1 : 0), name.constData(), size_t(name.size()));
    *length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(name.size()));
    return true;
}

// A socket at `address`, listening there or connected to it without waiting; -1 with errno set. Listening:
// EADDRINUSE, another socket holds the address. Connecting: ECONNREFUSED or ENOENT, nothing listens there;
// EAGAIN, a listener whose queue is full.
enum class End { Listening, Connecting };
int socketAt(const Address& address, End end)
{
    sockaddr_un native;
    socklen_t length = 0;
    if (!toSockaddr(address, &native, &length)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd
        = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (end == End::Connecting ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return -1;
    const auto* at = reinterpret_cast<const sockaddr*>(&native);
    // Qt's own length of the queue of connections not yet taken.
    const bool made = end == End::Listening ? ::bind(fd, at, length) == 0 && ::listen(fd, 50) == 0
                                            : ::connect(fd, at, length) == 0;
    if (!made) {
        const int why = errno;
        ::close(fd);
        errno = why;
        return -1;
    }
    return fd;
}

// The process that listens on the other end of a connection, as it was when it began to listen.
std::optional<ucred> listenerOf(int fd)
{
    struct ucred credentials { };
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return std::nullopt;
    return credentials;
}

// Who listens at `address`: nobody (nothing there, or a socket nobody listens on any more), or a living
// process, with its credentials when they can be had (not while its queue of connections is full).
struct Listening {
    bool someone = false;
    std::optional<ucred> who;
};
Listening whoListensAt(const Address& address)
{
    const int fd = socketAt(address, End::Connecting);
    if (fd < 0)
        return { errno == EAGAIN, std::nullopt };
    // The listener drops a connection that says nothing.
    const Listening found { true, listenerOf(fd) };
    ::close(fd);
    return found;
}

bool peerIsThisUser(QLocalSocket* socket)
{
    struct ucred credentials { };
    socklen_t length = sizeof credentials;
    if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == ::getuid();
}

QByteArray encode(const SingleInstance::Message& message)
{
    QJsonObject object;
    object.insert(QStringLiteral("arguments"), QJsonArray::fromStringList(message.arguments));
    object.insert(QStringLiteral("startupId"), message.startupId);
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<SingleInstance::Message> decode(const QByteArray& line)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue arguments = object.value(QStringLiteral("arguments"));
    if (!arguments.isArray())
        return std::nullopt;
    SingleInstance::Message message;
    for (const QJsonValue& argument : arguments.toArray()) {
        if (!argument.isString())
            return std::nullopt;
        message.arguments << argument.toString();
    }
    message.startupId = object.value(QStringLiteral("startupId")).toString();
    return message;
}

// The fields of a /proc stat line after the name, which may hold anything: "pid (name) state ppid ...".
QList<QByteArray> statFields(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray stat = file.readAll();
    const qsizetype nameEnd = stat.lastIndexOf(')');
    if (nameEnd < 0)
        return {};
    return stat.mid(nameEnd + 2).split(' ');
}

// What process `pid` is doing: the processor time all its threads have used, in clock ticks, and whether
// its main thread runs or waits for the disk now (a main thread blocked on a read, or waiting for a
// thread of its own that reads, is still starting). Nothing when the process is gone or stopped
// (SIGSTOP, a debugger), which is no work however long it lasts.
struct Activity {
    quint64 ticks = 0;
    bool mainThreadBusy = false;
};
std::optional<Activity> activityOf(qint64 pid)
{
    if (pid <= 0)
        return std::nullopt;
    // The state, then the user and system times as the 12th and 13th fields after it.
    const QList<QByteArray> process = statFields(QStringLiteral("/proc/%1/stat").arg(pid));
    if (process.size() < 13 || process[0].isEmpty() || std::strchr("TtZX", process[0][0]))
        return std::nullopt;
    const QList<QByteArray> mainThread = statFields(QStringLiteral("/proc/%1/task/%1/stat").arg(pid));
    const bool busy
        = !mainThread.isEmpty() && !mainThread[0].isEmpty() && std::strchr("RD", mainThread[0][0]) != nullptr;
    return Activity { process[11].toULongLong() + process[12].toULongLong(), busy };
}

// How long a later start goes on waiting for the instance. The time-out runs out once while the instance
// does nothing; each time it has run out while the instance worked (it is still starting, slowly on a
// busy machine), it starts again, up to the working limit in all. Every time is counted on the one clock
// that says how long the start waited: a time-out that ran out has then lasted its whole length by the
// measure the person is told, however long the process stood still between two readings of a clock.
class Patience {
public:
    Patience(std::chrono::milliseconds timeout, std::chrono::milliseconds workingLimit)
        : m_timeout(timeout)
        , m_deadline(timeout)
        , m_limit(std::max(timeout, workingLimit))
    {
        m_started.start();
    }

    // The instance to watch: the process holding the lock, as its lock file names it.
    void watch(qint64 pid)
    {
        if (pid == m_pid)
            return;
        m_pid = pid;
        m_activity = activityOf(pid);
        m_looked = m_activity;
    }

    qint64 remainingMs()
    {
        const std::chrono::milliseconds now = waited();
        if (now >= m_deadline && now < m_limit && worked(m_activity))
            m_deadline = std::min(now + m_timeout, m_limit);
        return std::max<qint64>((m_deadline - now).count(), 0);
    }
    bool expired() { return remainingMs() == 0; }
    std::chrono::milliseconds waited() const { return std::chrono::milliseconds(m_started.elapsed()); }

    // Whether the instance has worked since the last look (or since it was first watched): the same
    // measure as the time-out's, over a shorter time, for saying early on why the wait goes on.
    bool workingNow() { return worked(m_looked); }

private:
    // An event loop that only waits wakes for its timers now and then, which adds up to a tick of the
    // processor's time at times, never to two in one time-out.
    bool worked(std::optional<Activity>& since)
    {
        const auto activity = activityOf(m_pid);
        const bool worked
            = activity && since && (activity->ticks >= since->ticks + 2 || activity->mainThreadBusy);
        since = activity;
        return worked;
    }

    std::chrono::milliseconds m_timeout;
    // When the time-out runs out and when the working limit does, as waited() counts.
    std::chrono::milliseconds m_deadline;
    std::chrono::milliseconds m_limit;
    QElapsedTimer m_started;
    qint64 m_pid = 0;
    std::optional<Activity> m_activity;
    std::optional<Activity> m_looked;
};

enum class SendResult {
    Delivered,
    NotListening,
    // The connection was closed without an answer: most often the instance ended meanwhile (a start that
    // lands during its end is accepted by the system and never answered), leaving the name to this start.
    HungUp,
    // The instance answered with something that is not an acknowledgement.
    NotOurs,
};

// One try at handing a message over, from the event loop: connects to the instance's addresses in turn
// until one takes the connection, sends the line and reads the answer, and says once how it went (nothing
// while it waits for the instance; whoever waits bounds the wait, and deleting the try abandons it).
class HandOverTry final : public QObject {
public:
    HandOverTry(QList<Address> addresses, const SingleInstance::Message& message,
        std::function<void(SendResult, const QString& error)> done, QObject* parent)
        : QObject(parent)
        , m_addresses(std::move(addresses))
        , m_line(encode(message))
        , m_done(std::move(done))
    {
    }

    ~HandOverTry() override
    {
        if (m_socket)
            m_socket->disconnect(this);
    }

    // Apart from the constructor: what answers at once is read from here.
    void begin() { tryNext(); }

    bool connected() const { return m_socket && m_socket->state() == QLocalSocket::ConnectedState; }
    QString errorString() const { return m_socket && m_wasConnected ? m_socket->errorString() : m_error; }

    // The wait is given up (it ran out, or the person stopped it) while this try is still under way. The
    // instance's acknowledgement may be arriving that very moment, so the connection is shut first: from
    // then on the acknowledgement cannot land, and an instance whose acknowledgement does not land drops
    // the hand-over. Then what landed before is read. True: the acknowledgement had landed, and the
    // hand-over went through after all. Says nothing through the try's callback.
    bool giveUp()
    {
        if (!m_done)
            return false;
        m_done = nullptr;
        if (!m_socket)
            return false;
        m_socket->disconnect(this);
        m_answer += m_socket->readAll();
        if (const qintptr fd = m_socket->socketDescriptor(); fd >= 0) {
            ::shutdown(int(fd), SHUT_RDWR);
            char landed[64];
            ssize_t n = 0;
            while (m_answer.size() < kAck.size()
                && (n = ::recv(int(fd), landed, sizeof landed, MSG_DONTWAIT)) > 0)
                m_answer.append(landed, n);
        }
        m_socket->abort();
        return m_answer.startsWith(kAck);
    }

private:
    void tryNext()
    {
        // Given up meanwhile: nothing more is sent anywhere.
        if (!m_done)
            return;
        if (m_socket) {
            m_socket->disconnect(this);
            m_socket->abort();
            m_socket->deleteLater();
            m_socket = nullptr;
        }
        if (m_addresses.isEmpty())
            return finish(SendResult::NotListening, m_error);
        const Address address = m_addresses.takeFirst();
        m_socket = new QLocalSocket(this);
        connect(m_socket, &QLocalSocket::readyRead, this, [this] { readAnswer(); });
        // A failed connection says so in errorOccurred alone, a closed one in both: the first decides.
        connect(m_socket, &QLocalSocket::errorOccurred, this, [this] { connectionOver(); });
        connect(m_socket, &QLocalSocket::disconnected, this, [this] { connectionOver(); });
        if (!address.abstract) {
            connect(m_socket, &QLocalSocket::connected, this, [this] { sendLine(); });
            m_socket->connectToServer(address.name);
            return;
        }
        // Any user's process may hold a name: what is handed over (a sign-in's one-time token) goes only
        // to a process of this user's, looked at before a byte is sent.
        const int fd = socketAt(address, End::Connecting);
        const auto listener = fd >= 0 ? listenerOf(fd) : std::nullopt;
        if (!listener || listener->uid != ::getuid()
            || !m_socket->setSocketDescriptor(fd, QLocalSocket::ConnectedState)) {
            if (fd >= 0 && !listener)
                m_error = QStringLiteral("the instance's name answers, but not who holds it");
            if (fd >= 0)
                ::close(fd);
            return tryNext();
        }
        sendLine();
    }

    void sendLine()
    {
        m_wasConnected = true;
        m_socket->write(m_line);
    }

    void readAnswer()
    {
        m_answer += m_socket->readAll();
        if (!m_answer.contains('\n'))
            return;
        finish(m_answer.startsWith(kAck) ? SendResult::Delivered : SendResult::NotOurs,
            QStringLiteral("the running instance did not acknowledge"));
    }

    void connectionOver()
    {
        if (!m_done)
            return;
        // An acknowledgement may come with the end of the connection.
        m_answer += m_socket->readAll();
        if (m_answer.startsWith(kAck))
            return finish(SendResult::Delivered, {});
        if (m_wasConnected)
            return finish(SendResult::HungUp, QStringLiteral("the running instance did not acknowledge"));
        // Nothing listens there: the next address, from the event loop rather than the socket's signal.
        m_error = m_socket->errorString();
        m_socket->disconnect(this);
        QMetaObject::invokeMethod(
            this, [this] { tryNext(); }, Qt::QueuedConnection);
    }

    void finish(SendResult result, const QString& error)
    {
        auto done = std::exchange(m_done, nullptr);
        if (m_socket) {
            m_socket->disconnect(this);
            m_socket->abort();
        }
        if (done)
            done(result, error);
    }

    QList<Address> m_addresses;
    QByteArray m_line;
    QLocalSocket* m_socket = nullptr;
    QString m_error;
    QByteArray m_answer;
    bool m_wasConnected = false;
    std::function<void(SendResult, const QString&)> m_done;
};

// Closes a server of the event loop's, later since this may run in a handler of its own signal, and the
// socket it listens on a copy of. The server removes no file as it closes.
void closeListening(QLocalServer*& server, int& socket)
{
    if (server) {
        server->close();
        server->deleteLater();
        server = nullptr;
    }
    if (socket >= 0)
        ::close(std::exchange(socket, -1));
}

quint64 inodeOf(const QString& path)
{
    struct stat info { };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return 0;
    return quint64(info.st_ino);
}

} // namespace

// The lock that makes a process the instance: an flock on a lock file, which the system ends with its
// holder (however it ends), so a dead holder's file is simply locked again, empty or not, new or old.
// No start ever removes the file, so two starts that open it at the same moment lock the same file and
// one of them wins, however long either takes between opening and locking it. Should the file be
// removed or replaced all the same (a cleaner of the folder, an older version of the program, which
// removed files it took for stale) between a start's open and its lock, the lock that start got holds
// nothing: after locking, the start makes sure the path still names the file it locked, and starts over
// when it does not. The instance looks again now and then (keep()), and takes the file back.
//
// Only flock, no POSIX record lock: closing any descriptor of a file drops every POSIX lock the process
// holds on it, and the file is opened again by each later start's try, in the instance itself too (a
// reacquire after a failed relaunch). What the holder writes into the file (its pid, program and
// host, one a line, the lines older versions of the program read) is read through the descriptor the
// lock was tried with.
class SingleInstance::Lock {
public:
    Lock(const QString& folder, const QString& name)
        : m_folder(folder)
        , m_name(name)
    {
    }
    ~Lock() { unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // Takes the lock unless a living process holds it; holder() then names that process, as far as its
    // file says (0 while it is still writing it, or while it is a start that has not become the instance).
    bool tryLock()
    {
        if (m_file.isOpen())
            return true;
        m_holder = 0;
        m_error.reset();
        // Each round starts over because another start's file took the place of the one this one opened;
        // a few rounds are more than such a race can give.
        for (int round = 0; round < 16; ++round) {
            foundation::LockFile file
                = foundation::LockFile::open(m_folder, m_name, foundation::LockFolder::Private);
            switch (file.tryLock()) {
            case foundation::LockFile::Locking::Failed:
                m_error = file.error();
                return false;
            case foundation::LockFile::Locking::HeldElsewhere:
                // Holds no lock of this process: nothing is lost by closing it.
                m_holder = holderIn(file.descriptor());
                return false;
            case foundation::LockFile::Locking::Taken:
                break;
            }
            if (file.stillAtItsPath()) {
                m_file = std::move(file);
                return true;
            }
            // Removed or replaced between the open and the lock: a lock on a file nobody else finds.
        }
        m_error = foundation::LockFileError { foundation::LockFileError::Problem::KeepsBeingReplaced,
            m_folder + QLatin1Char('/') + m_name };
        return false;
    }

    enum class Kept {
        Held, // the lock is this process's, on the file at the path
        // The file was removed or replaced, or another holder let it go: this process holds it again.
        TakenBack,
        HeldElsewhere, // another process holds the file at the path now (holder())
        Failed, // the path holds nothing this process can lock (error())
    };
    // Makes sure the lock held is on the file the path names, as the instance it was taken for must: a lock
    // on a file removed or replaced meanwhile keeps no later start out. Takes the path's file when it can.
    Kept keep()
    {
        if (m_file.isOpen() && m_file.stillAtItsPath())
            return Kept::Held;
        // The file this one locked is not the one later starts find: its lock is worth nothing.
        m_file.close();
        if (tryLock()) {
            writeHolder();
            return Kept::TakenBack;
        }
        return m_error ? Kept::Failed : Kept::HeldElsewhere;
    }

    // Lets the lock go; the file stays, naming no holder, for the next start to lock.
    void unlock()
    {
        if (!m_file.isOpen())
            return;
        (void)::ftruncate(m_file.descriptor(), 0);
        m_file.close();
    }

    qint64 holder() const { return m_holder; }
    // Why the lock could not be tried (not why it was not had: another process holds it).
    const std::optional<foundation::LockFileError>& error() const { return m_error; }
    QString errorString() const { return m_error ? m_error->description() : QString(); }

    // The instance's own lines in the file, for later starts to read.
    void writeHolder()
    {
        char executable[4096] = {};
        const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
        QByteArray program(executable, length > 0 ? int(length) : 0);
        program = program.mid(program.lastIndexOf('/') + 1);
        const QByteArray text = QByteArray::number(::getpid()) + '\n' + program + '\n'
            + QSysInfo::machineHostName().toUtf8() + '\n';
        const int fd = m_file.descriptor();
        if (::ftruncate(fd, 0) == 0)
            (void)::pwrite(fd, text.constData(), size_t(text.size()), 0);
    }

private:
    static qint64 holderIn(int fd)
    {
        char text[32] = {};
        const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        if (n <= 0)
            return 0;
        bool ok = false;
        const qint64 pid = QByteArray(text, int(n)).split('\n').value(0).trimmed().toLongLong(&ok);
        return ok && pid > 0 ? pid : 0;
    }

    QString m_folder;
    QString m_name;
    foundation::LockFile m_file;
    qint64 m_holder = 0;
    std::optional<foundation::LockFileError> m_error;
};

SingleInstance::SingleInstance(const QString& name, QObject* parent)
    : QObject(parent)
    , m_name(name)
    , m_listenCheck(new QTimer(this))
{
    qRegisterMetaType<SingleInstance::Message>();
    m_listenCheck->setInterval(kListenCheckInterval);
    m_listenCheck->setTimerType(Qt::VeryCoarseTimer);
    connect(m_listenCheck, &QTimer::timeout, this, &SingleInstance::keepListening);
    // Once the event loop has ended, nothing would handle what a later start hands over.
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &SingleInstance::stopAnswering);
}

SingleInstance::~SingleInstance()
{
    closeServer(true);
}

QString SingleInstance::runtimeDirectory(QString* error, bool* inSharedFolder)
{
    std::optional<foundation::LockFileError> problem;
    bool shared = false;
    const QString folder = findRuntimeDirectory(&problem, &shared);
    if (error && problem)
        *error = problem->description();
    if (inSharedFolder)
        *inSharedFolder = shared;
    return folder;
}

void SingleInstance::setError(const QString& error, const QString& localized)
{
    m_error = error;
    m_localizedError = localized.isEmpty() ? error : localized;
}

void SingleInstance::setError(const foundation::LockFileError& error)
{
    setError(error.description(), error.localizedDescription());
}

QString SingleInstance::socketPath() const
{
    return m_directory + QLatin1Char('/') + m_name + QStringLiteral(".socket");
}

SingleInstance::Role SingleInstance::start(const QStringList& arguments, const QString& startupId,
    std::chrono::milliseconds timeout, std::chrono::milliseconds workingLimit)
{
    bool inSharedFolder = false;
    std::optional<foundation::LockFileError> folderProblem;
    m_directory = findRuntimeDirectory(&folderProblem, &inSharedFolder);
    if (m_directory.isEmpty()) {
        setError(*folderProblem);
        return inSharedFolder ? Role::Alone : Role::Failed;
    }
    m_lock = std::make_unique<Lock>(m_directory, m_name + QStringLiteral(".lock"));

    const Message message { arguments, startupId };
    Patience patience(timeout, workingLimit);
    const auto ended = [this, &patience](Role role) {
        m_waited = patience.waited();
        return role;
    };
    // Most starts are decided here: no instance runs, or the one that runs answers at once. The lock file
    // alone proves nothing while it may have been removed under the instance: the name and the socket
    // are asked too, and a start that meets a living instance there lets the lock go for it to take back.
    const auto becomeTheInstance = [this]() -> std::optional<Role> {
        m_nameHolder = 0;
        if (!takeLock()) {
            if (!m_lock->error())
                return std::nullopt;
            setError(*m_lock->error());
            return Role::Failed;
        }
        if (claimName() == Claim::Ours) {
            m_lock->unlock();
            return std::nullopt;
        }
        switch (listen()) {
        case Opened::Listening:
            m_lock->writeHolder();
            return Role::Primary;
        case Opened::AnotherListens:
            closeServer(true);
            m_lock->unlock();
            return std::nullopt;
        case Opened::Failed:
            break;
        }
        const QString error = m_error;
        const QString localized = m_localizedError;
        closeServer(true);
        m_lock->unlock();
        setError(error, localized);
        return Role::Failed;
    };
    if (const auto role = becomeTheInstance())
        return ended(*role);
    if (!QCoreApplication::instance()) {
        setError(QStringLiteral("an instance runs, and there is no event loop to wait for it in"));
        return ended(Role::Failed);
    }

    // The holder is alive. It may still be starting up and not listening yet, not yet reading what it is
    // sent, or ending: try again while it is waited for, taking the lock should it end meanwhile. The wait
    // runs in an event loop, so that a window may say what goes on meanwhile.
    QEventLoop loop;
    std::optional<Role> outcome;
    QPointer<HandOverTry> current;
    const auto finish = [&](Role role) {
        if (outcome)
            return;
        // Giving up on a hand-over still under way: it either went through just now, or never will.
        if (role == Role::NoAnswer && current && current->giveUp())
            role = Role::HandedOver;
        outcome = role;
        loop.quit();
    };
    // The instance may have answered, or ended, just as the wait ran out, neither yet heard: the
    // hand-over went through, or the name it left is taken, rather than the instance said not to answer.
    const auto giveUp = [&] {
        if (current && current->giveUp())
            return finish(Role::HandedOver);
        if (const auto role = becomeTheInstance())
            return finish(*role);
        finish(Role::NoAnswer);
    };
    QTimer again;
    again.setSingleShot(true);
    const auto attempt = [&] {
        if (const auto role = becomeTheInstance())
            return finish(*role);
        if (const qint64 holder = m_nameHolder ? m_nameHolder : m_lock->holder())
            patience.watch(holder);
        // The name first: no cleaner takes it away. The socket file for an instance that holds none.
        auto* handOver = new HandOverTry(
            { Address { nameAddress(), true }, Address { socketPath(), false } }, message,
            [&](SendResult result, const QString& error) {
                setError(error);
                if (current)
                    current->deleteLater();
                switch (result) {
                case SendResult::Delivered:
                    return finish(Role::HandedOver);
                case SendResult::NotOurs:
                    return finish(Role::NoAnswer);
                case SendResult::NotListening:
                case SendResult::HungUp:
                    if (patience.expired())
                        return giveUp();
                    again.start(std::chrono::milliseconds(50));
                    return;
                }
            },
            &loop);
        current = handOver;
        handOver->begin();
    };
    QObject::connect(&again, &QTimer::timeout, &loop, attempt);

    // The time-out: given again while the instance works, up to the working limit.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        if (const qint64 left = patience.remainingMs(); left > 0)
            return deadline.start(std::chrono::milliseconds(left));
        if (current && current->connected())
            setError(QStringLiteral("the running instance did not acknowledge"));
        else if (current)
            setError(current->errorString());
        giveUp();
    });
    deadline.start(std::chrono::milliseconds(std::max<qint64>(patience.remainingMs(), 1)));

    QTimer busyCheck;
    busyCheck.setInterval(kBusyCheckInterval);
    QObject::connect(&busyCheck, &QTimer::timeout, &loop, [&] {
        const bool working = patience.workingNow();
        if (patience.waited() < kBusyNoticeAfter || !working)
            return;
        busyCheck.stop();
        Q_EMIT waitingForBusyInstance();
    });
    busyCheck.start();

    m_stopWaiting = [&] {
        setError(QStringLiteral("the wait for the running instance was given up"));
        finish(Role::NoAnswer);
    };
    attempt();
    if (!outcome)
        loop.exec();
    m_stopWaiting = nullptr;
    // Whatever is still under way has been given up, or carries no line of this start's.
    delete current;
    return ended(*outcome);
}

void SingleInstance::stopWaiting()
{
    if (m_stopWaiting)
        m_stopWaiting();
}

void SingleInstance::release()
{
    closeServer(true);
    if (m_lock)
        m_lock->unlock();
}

void SingleInstance::closeServer(bool withTheName)
{
    m_listenCheck->stop();
    while (!m_waiting.isEmpty())
        drop(m_waiting.first().socket);
    closeListening(m_server, m_fileSocket);
    // Only the file this instance made: it may be another program's by now.
    if (m_socketInode != 0 && inodeOf(socketPath()) == m_socketInode)
        ::unlink(QFile::encodeName(socketPath()).constData());
    m_socketInode = 0;
    // The name's server stops taking connections; those that come meanwhile wait for the name's end.
    int keptName = -1;
    closeListening(m_nameServer, keptName);
    if (withTheName)
        letGoOfTheName();
}

bool SingleInstance::takeLock()
{
    return m_lock->tryLock();
}

bool SingleInstance::reacquire()
{
    if (!m_lock || m_server)
        return m_server != nullptr;
    if (!takeLock()) {
        if (m_lock->error())
            setError(*m_lock->error());
        else
            setError(QStringLiteral("another process is the instance now"));
        return false;
    }
    if (claimName() == Claim::Ours) {
        m_lock->unlock();
        setError(QStringLiteral("another process is the instance now"));
        return false;
    }
    if (listen() != Opened::Listening) {
        const QString error = m_error;
        closeServer(true);
        m_lock->unlock();
        setError(error.isEmpty() ? QStringLiteral("another process is the instance now") : error);
        return false;
    }
    m_lock->writeHolder();
    return true;
}

bool SingleInstance::sendMessage(
    const QString& socketPath, const Message& message, std::chrono::milliseconds timeout, QString* error)
{
    // No instance to watch, and one try: the time-out is all.
    QEventLoop loop;
    std::optional<SendResult> result;
    QString why = QStringLiteral("the running instance did not acknowledge");
    HandOverTry handOver(
        { Address { socketPath, false } }, message,
        [&](SendResult sent, const QString& reason) {
            result = sent;
            why = reason;
            loop.quit();
        },
        nullptr);
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    handOver.begin();
    if (!result)
        loop.exec();
    if (!result && handOver.giveUp())
        result = SendResult::Delivered;
    if (error && result != SendResult::Delivered)
        *error = why;
    return result == SendResult::Delivered;
}

QString SingleInstance::nameAddress() const
{
    return socketPath();
}

SingleInstance::Claim SingleInstance::claimName()
{
    if (m_nameSocket >= 0)
        return Claim::Held;
    const Address name { nameAddress(), true };
    m_nameSocket = socketAt(name, End::Listening);
    if (m_nameSocket >= 0) {
        m_nameServer = serve(m_nameSocket);
        return Claim::Held;
    }
    const auto unavailable = [this](const QString& why) {
        if (!std::exchange(m_saidNameUnavailable, true))
            std::fprintf(stderr, "SingleInstance: %s: %s; the lock file and the socket file decide alone\n",
                qPrintable(nameAddress()), qPrintable(why));
        return Claim::Unavailable;
    };
    if (errno != EADDRINUSE)
        return unavailable(QString::fromLocal8Bit(std::strerror(errno)));
    // A listener whose queue is full is taken for a living instance of this user's: a start never
    // becomes a second one on a guess. One that only holds the address without listening is nobody's
    // instance (every instance listens from the moment it holds it).
    const Listening holder = whoListensAt(name);
    if (!holder.someone)
        return unavailable(QStringLiteral("held by a process that does not listen"));
    if (holder.who && holder.who->uid != ::getuid())
        return unavailable(QStringLiteral("held by another user's process (pid %1)").arg(holder.who->pid));
    m_nameHolder = holder.who ? holder.who->pid : 0;
    return Claim::Ours;
}

void SingleInstance::letGoOfTheName()
{
    closeListening(m_nameServer, m_nameSocket);
}

QLocalServer* SingleInstance::serve(int descriptor)
{
    const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return nullptr;
    auto* server = new QLocalServer(this);
    connect(server, &QLocalServer::newConnection, this, &SingleInstance::connectionArrived);
    if (!server->listen(qintptr(copy))) {
        ::close(copy);
        delete server;
        return nullptr;
    }
    return server;
}

SingleInstance::Opened SingleInstance::listen()
{
    // Checked from now on even when this attempt fails: the next check tries again.
    m_listenCheck->start();
    // What stands at the socket's path is replaced only when nothing listens there: a socket a crashed
    // instance left, or something else of this user's in the program's own folder.
    if (anotherListener())
        return Opened::AnotherListens;
    // Made under a name of this process's own and then put in place in one step, so that a later start
    // finds either the old file or the new socket, never nothing. The server is given a copy of the
    // socket as it stands under that first name, which is all it removes as it closes.
    const QString path = socketPath();
    const QString made = m_directory + QStringLiteral("/.%1.%2").arg(m_name).arg(::getpid());
    const QByteArray native = QFile::encodeName(path);
    const QByteArray madeNative = QFile::encodeName(made);
    ::unlink(madeNative.constData());
    const int fd = socketAt(Address { made, false }, End::Listening);
    const auto failed = [&](const char* what) {
        setError(QStringLiteral("cannot %1 %2: %3")
                     .arg(QLatin1String(what), path, QString::fromLocal8Bit(std::strerror(errno))));
        return Opened::Failed;
    };
    if (fd < 0)
        return failed("listen on");
    if (::chmod(madeNative.constData(), 0600) != 0
        || ::rename(madeNative.constData(), native.constData()) != 0) {
        const int why = errno;
        ::unlink(madeNative.constData());
        ::close(fd);
        errno = why;
        return failed("make");
    }
    m_fileSocket = fd;
    m_socketInode = inodeOf(path);
    m_server = serve(fd);
    if (!m_server)
        return failed("listen on");
    return Opened::Listening;
}

void SingleInstance::keepListening()
{
    if (!keepTheName())
        return;
    // A name another user held, or the system refused, may be free now. One a process of this user's
    // holds belongs to a start on its way, which hands over to this one once it finds the socket.
    claimName();
    if (m_nameSocket >= 0 && (!m_nameServer || !m_nameServer->isListening())) {
        // QLocalServer closes itself for good on an error to accept (out of file descriptors): the name
        // is still held, and what came meanwhile waits for the new server.
        if (m_nameServer)
            m_nameServer->deleteLater();
        m_nameServer = serve(m_nameSocket);
    }
    const bool socketThere
        = m_fileSocket >= 0 && m_socketInode != 0 && inodeOf(socketPath()) == m_socketInode;
    if (socketThere && m_server && m_server->isListening())
        return;
    std::fprintf(stderr, "SingleInstance: %s no longer listens (%s); opening it again\n",
        qPrintable(socketPath()),
        !socketThere                                         ? "socket gone"
            : m_server && !m_server->errorString().isEmpty() ? qPrintable(m_server->errorString())
                                                             : "server closed");
    if (socketThere) {
        if (m_server)
            m_server->deleteLater();
        m_server = serve(m_fileSocket);
        if (!m_server)
            std::fprintf(stderr, "SingleInstance: cannot listen on %s yet: %s\n", qPrintable(socketPath()),
                std::strerror(errno));
        return;
    }
    // The file is gone or another's: this instance's socket can no longer be reached by its path.
    closeListening(m_server, m_fileSocket);
    m_socketInode = 0;
    switch (listen()) {
    case Opened::Listening:
        break;
    case Opened::AnotherListens:
        std::fprintf(stderr,
            "SingleInstance: another program listens on %s; it stays there, and later starts find this "
            "instance by its name\n",
            qPrintable(socketPath()));
        break;
    case Opened::Failed:
        std::fprintf(stderr, "SingleInstance: cannot listen on %s yet: %s\n", qPrintable(socketPath()),
            qPrintable(m_error));
        break;
    }
}

std::optional<qint64> SingleInstance::anotherListener() const
{
    const QString path = socketPath();
    const quint64 inode = inodeOf(path);
    if (inode == 0 || (m_fileSocket >= 0 && inode == m_socketInode))
        return std::nullopt;
    const Listening listener = whoListensAt(Address { path, false });
    if (!listener.someone)
        return std::nullopt;
    return listener.who ? qint64(listener.who->pid) : 0;
}

bool SingleInstance::keepTheName()
{
    const auto say = [this](const QString& notice) {
        if (notice != std::exchange(m_lockNotice, notice) && !notice.isEmpty())
            std::fprintf(stderr, "SingleInstance: %s\n", qPrintable(notice));
    };
    const QString path = m_directory + QLatin1Char('/') + m_name + QStringLiteral(".lock");
    switch (m_lock->keep()) {
    case Lock::Kept::Held:
        return true;
    case Lock::Kept::TakenBack:
        say(QStringLiteral("%1 was removed, replaced or let go of; this instance holds it again").arg(path));
        say({});
        return true;
    case Lock::Kept::Failed:
        // Nothing at the path can be locked, by this process or a later start (which then says why and
        // ends): this one goes on being the instance, as the one that was.
        say(QStringLiteral("cannot take %1 back: %2").arg(path, m_lock->errorString()));
        return true;
    case Lock::Kept::HeldElsewhere:
        break;
    }
    // A start holds the file for a moment as it looks for this instance, and lets it go once it has found
    // the name or the socket: this one takes it back at a later look. A program that holds the file and
    // answers on a socket file of its own is an instance that could not find this one (it knows no name,
    // or cannot see it) and became one while the files were away: two programs would have the user's data
    // open, so this one, found by no later start, ends.
    const auto listener = anotherListener();
    if (!listener)
        return true;
    const qint64 other = *listener ? *listener : m_lock->holder();
    say(QStringLiteral("%1 was replaced, and another instance (pid %2) holds it and answers on %3: this one "
                       "stops answering and ends")
            .arg(path)
            .arg(other)
            .arg(socketPath()));
    stopAnswering();
    letGoOfTheName();
    Q_EMIT anotherInstanceRuns(other);
    return false;
}

void SingleInstance::connectionArrived()
{
    // Whichever server it came to. A handler of a hand-over may give the name up (release()), which takes
    // the servers away.
    const auto next = [this]() -> QLocalSocket* {
        for (QLocalServer* server : { m_nameServer, m_server })
            if (QLocalSocket* socket = server ? server->nextPendingConnection() : nullptr)
                return socket;
        return nullptr;
    };
    while (QLocalSocket* socket = next()) {
        // Ours, not the server's: the server may be closed and opened again under it.
        socket->setParent(this);
        if (!peerIsThisUser(socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // A start that hands over sends its line at once; the room goes to the newest connection, so
        // connections that never speak cannot keep it out.
        while (m_waiting.size() >= kMaxWaitingConnections)
            drop(m_waiting.first().socket);
        m_waiting.append(Waiting { socket, {} });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] { drop(socket); });
        QTimer::singleShot(kLineTimeout, socket, [this, socket] { drop(socket); });
        if (socket->bytesAvailable() > 0)
            readFrom(socket);
    }
}

void SingleInstance::readFrom(QLocalSocket* socket)
{
    const auto waiting = std::find_if(
        m_waiting.begin(), m_waiting.end(), [socket](const Waiting& w) { return w.socket == socket; });
    if (waiting == m_waiting.end())
        return;
    waiting->received += socket->readAll();
    const qsizetype end = waiting->received.indexOf('\n');
    if (end < 0) {
        // A hand-over is one JSON line; anything longer is not ours.
        if (waiting->received.size() > kMaxMessageBytes)
            drop(socket);
        return;
    }
    const QByteArray line = waiting->received.left(end);
    m_waiting.erase(waiting);
    const auto message = decode(line);
    if (!message) {
        drop(socket);
        return;
    }
    // Nothing more is read; the line timer or the peer's close ends the connection.
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
    // Answered from the event loop's next turn, which hands it to the handlers too: should this turn be
    // the loop's last (a quit came with the line), the later start hears nothing and takes the name
    // once this process has gone, rather than end on an acknowledgement nobody acts on.
    m_taken.append(socket);
    QMetaObject::invokeMethod(
        this,
        [this, socket = QPointer<QLocalSocket>(socket), message = *message] {
            // Dropped meanwhile: the line timer, the peer's close, or the end.
            if (socket && m_taken.removeOne(socket.data()))
                handOver(socket, message);
        },
        Qt::QueuedConnection);
}

void SingleInstance::handOver(QLocalSocket* socket, const Message& message)
{
    if (!m_answering || socket->state() != QLocalSocket::ConnectedState) {
        drop(socket);
        return;
    }
    // The hand-over is taken the moment the acknowledgement lands, so it is written to the connection
    // itself rather than queued: a later start that gave up (said it was not answered, or its person
    // stopped waiting) shut the connection first, and the write fails, however little earlier that was
    // and however long ago its line came.
    const qintptr fd = socket->socketDescriptor();
    if (fd < 0
        || ::send(int(fd), kAck.constData(), size_t(kAck.size()), MSG_NOSIGNAL | MSG_DONTWAIT)
            != kAck.size()) {
        drop(socket);
        return;
    }
    const QPointer<QLocalSocket> guard(socket);
    Q_EMIT messageReceived(message);
    // A handler that runs an event loop of its own may outlast the connection.
    if (guard)
        socket->disconnectFromServer();
}

void SingleInstance::stopAnswering()
{
    m_answering = false;
    while (!m_taken.isEmpty())
        drop(m_taken.first());
    closeServer();
}

void SingleInstance::drop(QLocalSocket* socket)
{
    m_waiting.removeIf([socket](const Waiting& w) { return w.socket == socket; });
    m_taken.removeOne(socket);
    disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    socket->deleteLater();
}

} // namespace velmora::desktop
