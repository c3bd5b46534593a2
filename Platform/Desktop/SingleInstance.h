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

// One running instance per user and name. The first start holds a lock on a file and listens on a
// filesystem socket in a folder only the user can enter ($XDG_RUNTIME_DIR/velmora, mode 0700); a later
// start (or another program of ours) hands its arguments over that socket and exits. The lock, not
// the socket, decides between two starts at the same moment, however long either takes between
// opening the file and locking it; the lock is the system's, which ends with its holder, so what a
// crashed instance left (its lock file, its socket) is taken over. Main thread.
//
// The socket is open to every program of the user, so the instance bounds what connections may cost:
// a few at a time wait for their line, each for a few seconds and up to a size, and the server is
// opened again should it stop listening; a flood of idle connections never keeps a later start out. The
// lock file is looked after the same way: removed or replaced while the instance runs, it is taken back,
// so that a later start does not become a second instance.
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
    // How often the instance makes sure it still listens.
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

    // Stops being the instance: the socket closes and the lock is released, so a new process (our own
    // successor after an update) can become the instance. reacquire() takes both back, false when
    // another process took them meanwhile.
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

    void setError(const QString& error, const QString& localized = {});
    void setError(const foundation::LockFileError& error);
    bool listen();
    void closeServer();
    void keepListening();
    // Whether this process still holds the name, its lock on the file the lock's path names: taken back
    // when the file was removed or replaced. False while another process holds it.
    bool keepTheName();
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
    std::chrono::milliseconds m_waited { 0 };
    std::unique_ptr<Lock> m_lock;
    QLocalServer* m_server = nullptr;
    // The socket file this instance made, to notice when it is gone or replaced.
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
