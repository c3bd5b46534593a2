#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace velmora::desktop {

// The program's side of the freedesktop application interface (org.freedesktop.Application) on the
// user's session bus. A desktop whose launcher entry says DBusActivatable=true starts the program and
// hands it URLs by calling this interface, not by putting them on a command line, which every local
// user may read in /proc while the program runs; the session bus itself belongs to the user. The bus
// name is the launcher entry's desktop file id, the object path is derived from it. Main thread.
class ApplicationService final : public QObject {
    Q_OBJECT
public:
    // `desktopFileId` is the launcher entry's file name without ".desktop" and must be a valid bus
    // name ("app.velmora.Velmora").
    explicit ApplicationService(const QString& desktopFileId, QObject* parent = nullptr);
    // Asks the bus to let the name go and returns at once: the program's end never waits on the bus.
    ~ApplicationService() override;

    // Whether a desktop file id can name a bus-activatable entry: two or more elements of letters,
    // digits, '_' and '-' joined by '.', none starting with a digit, 255 characters at most.
    static bool isValidId(const QString& desktopFileId);
    // "/app/velmora/Velmora" for "app.velmora.Velmora": '.' becomes '/', '-' becomes '_'.
    static QString objectPath(const QString& desktopFileId);

    // Exports the interface on `bus` and takes the bus name. False with the reason when the bus is not
    // connected, the id is not a bus name or another process owns the name.
    bool registerOn(const QDBusConnection& bus, QString* error = nullptr);
    // Gives the name and the object up, so that another process (our successor after an update) can
    // take them: the bus has let the name go when it returns. Safe to call when not registered.
    void unregister();
    bool isRegistered() const { return m_registered; }

    QString id() const { return m_id; }

Q_SIGNALS:
    // The desktop asks for the program (its launcher entry was chosen). `startupId` is the startup
    // notification id or activation token that came with the call, empty when none did. Calls that
    // come while one is being handled (or are queued behind it) are answered together, by one more
    // at most, with the newest one's id: a burst of them never keeps the window busy for long.
    void activateRequested(const QString& startupId);
    // The desktop opens these URLs with the program, as they came.
    void openRequested(const QStringList& uris, const QString& startupId);

private:
    friend class ApplicationInterface;
    void activationArrived(const QString& startupId);
    void deliverActivation(const QString& startupId);

    QString m_id;
    QDBusConnection m_bus;
    bool m_registered = false;
    std::unique_ptr<QObject> m_exported;
    // An activation is being handled, until the event loop has gone through what was queued behind
    // it; the newest that came meanwhile.
    bool m_activating = false;
    std::optional<QString> m_waitingActivation;
};

} // namespace velmora::desktop
