#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;
class QTimer;

namespace velmora::foundation {
struct LockFileError;
}

namespace velmora::desktop {

// One running instance per user and name. The instance holds a name in the system's abstract socket
// namespace (the path of its socket, with nothing on the disk), a lock on a file, and a filesystem socket,
// the last two in a folder only the user can enter ($XDG_RUNTIME_DIR/velmora, mode 0700); a later start
// (or another program of ours) hands its arguments over the name or the socket and exits.
//
// The name decides: the system gives an address in that namespace to one socket at a time and lets go
// of it with its holder however it ends, and nothing that cleans folders (a cleaner of the runtime
// folder, the end of the user's last session, a second session's tool) can take it away, so a start
// never becomes a second instance while the first lives, whatever was removed meanwhile. The lock file
// decides first between two starts at the same moment, however long either takes between opening the file
// and locking it, and keeps out programs that know no such name (an older version of the program); the
// socket file is how those reach the instance, and how the instance reaches them. A start that finds the
// lock free becomes the instance only once nobody of this user's holds the name and nothing answers on
// the socket file; what a crashed instance left (its lock file, its socket file) is taken over. Other
// users may connect to the name or take it first: their connections are dropped, a later start never
// hands over to them, and a name another user took leaves the lock file and the socket file to decide, as
// they did alone. Main thread.
//
// The name and the socket are open to every program of the user, so the instance bounds what connections
// may cost: a few at a time wait for their line, each for a few seconds and up to a size, and each server
// is opened again should it stop listening; a flood of idle connections never keeps a later start out.
// The lock file and the socket file are looked after the same way: removed or replaced while the
// instance runs, they are made again, never over another program's living socket.
//
// A hand-over is acknowledged only from a turn of the event loop that goes on to hand it to the
// handlers, never from the loop's last turn: a later start that meets the instance's end is left
// unanswered, and takes the name once the instance has gone. It is handled only once the
// acknowledgement has reached the later start: one that gave up (it said the instance did not answer,
// or its person stopped waiting) shut its connection first, and is never handled afterwards.
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    // The longest a later start waits for the running instance to acknowledge its arguments while the
    // instance does nothing (stopped, hung, or gone with its lock still seen as held).
    static constexpr std::chrono::milliseconds kHandOverTimeout { 3000 };
    // An instance that keeps working (its threads use the processor, or its main thread runs or waits
    // for the disk: still starting on a busy machine) gets the time-out
    // again and again, up to this long in all: its event loop takes the hand-over once it runs.
    static constexpr std::chrono::milliseconds kWorkingInstanceLimit { 60000 };
    // A later start that has waited this long for an instance that works says so
    // (waitingForBusyInstance), so that whoever started it hears why nothing happens yet; it looks at
    // the instance again every kBusyCheckInterval.
    static constexpr std::chrono::milliseconds kBusyNoticeAfter { 1000 };
    static constexpr std::chrono::milliseconds kBusyCheckInterval { 500 };
    // Connections that have not sent their whole line: at most this many are kept, the oldest
    // dropped for a newer one; each is dropped when its line has not ended this long after it came,
    // or runs longer than a hand-over can be.
    static constexpr int kMaxWaitingConnections = 32;
    static constexpr std::chrono::milliseconds kLineTimeout { 5000 };
    static constexpr qsizetype kMaxMessageBytes = 256 * 1024;
    // How often the instance makes sure it still listens and holds its lock file.
    static constexpr std::chrono::milliseconds kListenCheckInterval { 2000 };

    enum class Role {
        Primary, // this process is the instance: it listens for hand-overs
        HandedOver, // the running instance took the arguments: exit 0
        NoAnswer, // an instance holds the lock but did not answer in time: exit 1, never start another
        // The shared temporary folder holds, where this user's folder belongs, something another user
        // put there (a folder of theirs, a link): with no session runtime folder to go to, this
        // process runs on its own, without the lock and the hand-over (see errorString). Anyone on
        // the machine could otherwise keep the program from starting.
        Alone,
        Failed, // the runtime folder or the socket cannot be used safely (see errorString)
    };

    struct Message {
        QStringList arguments;
        QString startupId; // the launcher's DESKTOP_STARTUP_ID, for focus-stealing prevention
    };

    // `name` names the lock and the socket ("velmora"); letters, digits, '-', '_' and '.'.
    explicit SingleInstance(const QString& name, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Becomes the instance, or hands `arguments` and `startupId` to the one running. Call once, with
    // the application object made: while it waits for the running instance it runs an event loop, so
    // that a window can say so (waitingForBusyInstance) and be answered (stopWaiting).
    // `timeout` is how long an instance that does not work is waited for; waited() says how long it was.
    Role start(const QStringList& arguments, const QString& startupId,
        std::chrono::milliseconds timeout = kHandOverTimeout,
        std::chrono::milliseconds workingLimit = kWorkingInstanceLimit);
    std::chrono::milliseconds waited() const { return m_waited; }

    // While start() waits: it gives up now and returns NoAnswer (the person who started it stopped
    // waiting), or HandedOver should the instance's acknowledgement have come at that moment. Nothing
    // otherwise.
    void stopWaiting();

    // The program's end has begun: hand-overs are no longer acknowledged, and the socket closes, so that
    // later starts wait for the name rather than hand over to a program that will not handle them. The
    // name itself stays held until release() or the process's end. Runs by itself once the
    // application's event loop has ended (aboutToQuit).
    void stopAnswering();

    // Stops being the instance: the socket closes and the name and the lock are let go of, so a new
    // process (our own successor after an update) can become the instance. reacquire() takes them back,
    // false when another process took them meanwhile.
    void release();
    bool reacquire();

    QString errorString() const { return m_error; }
    // The same in the user's language, where it comes from the program (what stands in the way of the lock
    // file or its folder); the system's or the toolkit's own words otherwise.
    QString localizedErrorString() const { return m_localizedError; }
    QString socketPath() const;

    // The folder of the sockets: $XDG_RUNTIME_DIR/velmora, or a per-user folder in the temporary
    // folder when the session has no runtime folder. Created 0700; refused when someone else owns it
    // or others may enter it. `inSharedFolder`, when given, tells whether the refused folder lies in
    // the shared temporary folder, where other users may have put it.
    static QString runtimeDirectory(QString* error = nullptr, bool* inSharedFolder = nullptr);

    // Sends a message to a running instance and waits for its acknowledgement, in an event loop: the
    // hand-over alone, for programs that never become the instance themselves. False: the instance will
    // not handle it.
    static bool sendMessage(const QString& socketPath, const Message& message,
        std::chrono::milliseconds timeout, QString* error = nullptr);

Q_SIGNALS:
    // A later start handed over its arguments. Emitted from the event loop, once the acknowledgement has
    // reached the later start, which may have ended already, and a handler may wait in an event loop of its
    // own without the later start taking the instance for one that does not answer.
    void messageReceived(const velmora::desktop::SingleInstance::Message& message);

    // Another program of ours runs as the instance beside this one: it holds the lock file and answers on
    // the socket file, which it made while both were away, not knowing this one's name (an older version
    // of the program, or one that could not see the name). This one has stopped answering; the program
    // ends, so that one program alone has the user's data open. At most once.
    void anotherInstanceRuns(qint64 pid);

    // In start(): the running instance has not answered for kBusyNoticeAfter and is working (still
    // starting, or busy), so it is waited for, up to the working limit. At most once a start.
    void waitingForBusyInstance();

private:
    class Lock;
    // Takes the lock that makes this process the instance, should no living process hold it.
    bool takeLock();
    struct Waiting {
        QLocalSocket* socket;
        QByteArray received;
    };
    enum class Claim {
        Held, // this process holds it now
        Ours, // a living process of this user's holds it (m_nameHolder, 0 when unknown)
        // Nothing of this user's can be sure to hold it: another user's process took it first, or the
        // system refused it. The lock file and the socket file decide alone.
        Unavailable,
    };
    enum class Opened {
        Listening,
        AnotherListens, // another program answers on the socket file, which stays its own
        Failed, // m_error says why
    };

    void setError(const QString& error, const QString& localized = {});
    void setError(const foundation::LockFileError& error);
    // The name in the abstract namespace: the socket's path, with nothing on the disk.
    QString nameAddress() const;
    Claim claimName();
    void letGoOfTheName();
    Opened listen();
    // A server of the event loop's on a copy of `descriptor`, a socket this object listens on and keeps:
    // should the server close itself, the socket still holds its address and keeps what comes meanwhile.
    QLocalServer* serve(int descriptor);
    // Closes the servers and the socket file (removed when it is still this instance's own); the name
    // stays held unless `withTheName`.
    void closeServer(bool withTheName = false);
    void keepListening();
    // Whether this process is still the one instance: false once another program runs as the instance
    // beside it (anotherInstanceRuns). Takes the lock file back when it was removed or replaced.
    bool keepTheName();
    // The process that listens on the socket file, when that is another program's living socket.
    std::optional<qint64> anotherListener() const;
    void connectionArrived();
    void readFrom(QLocalSocket* socket);
    // From the event loop, for a connection whose line was read: the acknowledgement, then the handlers.
    void handOver(QLocalSocket* socket, const Message& message);
    // Closes a connection, answered or not, and forgets it.
    void drop(QLocalSocket* socket);

    QString m_name;
    QString m_directory;
    QString m_error;
    QString m_localizedError;
    // What keepListening() last said of the lock file, so that it is said once.
    QString m_lockNotice;
    bool m_saidNameUnavailable = false;
    std::chrono::milliseconds m_waited { 0 };
    std::unique_ptr<Lock> m_lock;
    // The socket that holds the name, and its server; -1 while another process holds it.
    int m_nameSocket = -1;
    QLocalServer* m_nameServer = nullptr;
    // Who held the name when this start found it taken.
    qint64 m_nameHolder = 0;
    // The socket at the socket file, its server, and the file this instance made, to notice when it is
    // gone or replaced.
    int m_fileSocket = -1;
    QLocalServer* m_server = nullptr;
    quint64 m_socketInode = 0;
    QTimer* m_listenCheck = nullptr;
    QList<Waiting> m_waiting; // oldest first
    // Connections whose line was read, waiting for the event loop's next turn to be answered.
    QList<QLocalSocket*> m_taken;
    bool m_answering = true;
    // Set while start() waits: ends the wait.
    std::function<void()> m_stopWaiting;
};

} // namespace velmora::desktop

Q_DECLARE_METATYPE(velmora::desktop::SingleInstance::Message)
