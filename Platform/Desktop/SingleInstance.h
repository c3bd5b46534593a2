#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace velmora::desktop {

// One running instance per user and name. The first start holds a lock file and listens on a
// filesystem socket in a folder only the user can enter ($XDG_RUNTIME_DIR/velmora, mode 0700); a later
// start (or another program of ours) hands its arguments over that socket and exits. The lock, not
// the socket, decides between two starts at the same moment; a socket left behind by a crashed
// instance is taken over, since the lock of a dead process counts as stale. Main thread.
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    // The longest a later start waits for the running instance to acknowledge its arguments.
    static constexpr std::chrono::milliseconds kHandOverTimeout { 3000 };

    enum class Role {
        Primary, // this process is the instance: it listens for hand-overs
        HandedOver, // the running instance took the arguments: exit 0
        NoAnswer, // an instance holds the lock but did not answer in time: exit 1, never start another
        Failed, // the runtime folder or the socket cannot be used safely (see errorString)
    };

    struct Message {
        QStringList arguments;
        QString startupId; // the launcher's DESKTOP_STARTUP_ID, for focus-stealing prevention
    };

    // `name` names the lock and the socket ("velmora"); letters, digits, '-', '_' and '.'.
    explicit SingleInstance(const QString& name, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Becomes the instance, or hands `arguments` and `startupId` to the one running. Call once.
    Role start(const QStringList& arguments, const QString& startupId,
        std::chrono::milliseconds timeout = kHandOverTimeout);

    // Stops being the instance: the socket closes and the lock is released, so a new process (our own
    // successor after an update) can become the instance. reacquire() takes both back, false when
    // another process took them meanwhile.
    void release();
    bool reacquire();

    QString errorString() const { return m_error; }
    QString socketPath() const;

    // The folder of the sockets: $XDG_RUNTIME_DIR/velmora, or a per-user folder in the temporary
    // folder when the session has no runtime folder. Created 0700; refused when someone else owns it
    // or others may enter it.
    static QString runtimeDirectory(QString* error = nullptr);

    // Sends a message to a running instance and waits for its acknowledgement: the hand-over alone,
    // for programs that never become the instance themselves.
    static bool sendMessage(const QString& socketPath, const Message& message,
        std::chrono::milliseconds timeout, QString* error = nullptr);

Q_SIGNALS:
    // A later start handed over its arguments. The acknowledgement goes out after the handlers ran.
    void messageReceived(const velmora::desktop::SingleInstance::Message& message);

private:
    bool listen();
    void connectionArrived();
    void readFrom(QLocalSocket* socket);

    QString m_name;
    QString m_directory;
    QString m_error;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer* m_server = nullptr;
};

} // namespace velmora::desktop

Q_DECLARE_METATYPE(velmora::desktop::SingleInstance::Message)
