#include "Platform/Desktop/ApplicationService.h"

#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariantMap>

#include <utility>

#include <unistd.h>

namespace velmora::desktop {

namespace {

// The startup notification id (X11) or the activation token (Wayland) that lets the program's window
// come to the front; a desktop may give both, and on X11 they are the same.
QString startupIdIn(const QVariantMap& platformData)
{
    for (const char* key : { "desktop-startup-id", "activation-token" }) {
        QVariant value = platformData.value(QLatin1String(key));
        if (value.metaType() == QMetaType::fromType<QDBusVariant>())
            value = value.value<QDBusVariant>().variant();
        if (value.metaType() == QMetaType::fromType<QString>() && !value.toString().isEmpty())
            return value.toString();
    }
    return {};
}

bool isIdElementCharacter(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
        || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_') || c == QLatin1Char('-');
}

} // namespace

// The object on the bus. Every call is checked to come from this user: the session bus lets only the
// user in, but a bus set up to listen on TCP or to accept anonymous clients would let others call.
class ApplicationInterface final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
public:
    explicit ApplicationInterface(ApplicationService& service)
        : m_service(service)
    {
    }

public Q_SLOTS:
    void Activate(const QVariantMap& platform_data)
    {
        if (callerIsThisUser())
            m_service.activationArrived(startupIdIn(platform_data));
    }

    void Open(const QStringList& uris, const QVariantMap& platform_data)
    {
        if (callerIsThisUser())
            Q_EMIT m_service.openRequested(uris, startupIdIn(platform_data));
    }

    void ActivateAction(
        const QString& action_name, const QVariantList& parameter, const QVariantMap& platform_data)
    {
        if (!callerIsThisUser())
            return;
        // The launcher entry names no actions.
        sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("no action named \"%1\"").arg(action_name));
    }

private:
    bool callerIsThisUser()
    {
        const QDBusConnectionInterface* bus = connection().interface();
        const QDBusReply<uint> uid = bus ? bus->serviceUid(message().service()) : QDBusReply<uint>();
        if (uid.isValid() && uid.value() == ::getuid())
            return true;
        sendErrorReply(QDBusError::AccessDenied, QStringLiteral("only this user may call"));
        return false;
    }

    ApplicationService& m_service;
};

ApplicationService::ApplicationService(const QString& desktopFileId, QObject* parent)
    : QObject(parent)
    , m_id(desktopFileId)
    , m_bus(QString())
{
}

ApplicationService::~ApplicationService()
{
    // Gone with the program, or with the part that made it: the name is let go of without waiting for
    // the bus, which may have stopped answering since (a frozen daemon keeps a blocking call for Qt's
    // whole reply time-out). Should the request never reach it, the bus frees the name all the same
    // once the connection closes.
    if (m_registered) {
        QDBusMessage release = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
            QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"),
            QStringLiteral("ReleaseName"));
        release << m_id;
        m_bus.send(release);
        m_registered = false;
    }
    if (m_exported)
        m_bus.unregisterObject(objectPath(m_id));
}

void ApplicationService::activationArrived(const QString& startupId)
{
    if (m_activating) {
        m_waitingActivation = startupId;
        return;
    }
    deliverActivation(startupId);
}

void ApplicationService::deliverActivation(const QString& startupId)
{
    m_activating = true;
    Q_EMIT activateRequested(startupId);
    // Behind the calls already queued: they, and any that come before this runs, make one more.
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_activating = false;
            if (auto waiting = std::exchange(m_waitingActivation, std::nullopt))
                deliverActivation(*waiting);
        },
        Qt::QueuedConnection);
}

bool ApplicationService::isValidId(const QString& desktopFileId)
{
    if (desktopFileId.isEmpty() || desktopFileId.size() > 255)
        return false;
    const QStringList elements = desktopFileId.split(QLatin1Char('.'));
    if (elements.size() < 2)
        return false;
    for (const QString& element : elements) {
        if (element.isEmpty() || element.front().isDigit())
            return false;
        for (const QChar c : element) {
            if (!isIdElementCharacter(c))
                return false;
        }
    }
    return true;
}

QString ApplicationService::objectPath(const QString& desktopFileId)
{
    QString path = QLatin1Char('/') + desktopFileId;
    path.replace(QLatin1Char('.'), QLatin1Char('/'));
    path.replace(QLatin1Char('-'), QLatin1Char('_'));
    return path;
}

bool ApplicationService::registerOn(const QDBusConnection& bus, QString* error)
{
    const auto fail = [error](const QString& reason) {
        if (error)
            *error = reason;
        return false;
    };
    unregister();
    if (!isValidId(m_id))
        return fail(QStringLiteral("\"%1\" is not a bus name").arg(m_id));
    if (!bus.isConnected()) {
        const QString reason = bus.lastError().message();
        return fail(reason.isEmpty() ? QStringLiteral("no session bus") : reason);
    }
    QDBusConnectionInterface* names = bus.interface();
    if (!names)
        return fail(QStringLiteral("not a message bus"));
    auto exported = std::make_unique<ApplicationInterface>(*this);
    m_bus = bus;
    if (!m_bus.registerObject(objectPath(m_id), exported.get(), QDBusConnection::ExportAllSlots))
        return fail(QStringLiteral("the object path %1 is taken").arg(objectPath(m_id)));
    m_exported = std::move(exported);
    // Never queued and never handed to another: a second process of ours that cannot have the name
    // must not receive the calls later, behind the running instance's back.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = names->registerService(
        m_id, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        m_bus.unregisterObject(objectPath(m_id));
        m_exported.reset();
        return fail(reply.isValid() ? QStringLiteral("the name %1 belongs to another process").arg(m_id)
                                    : reply.error().message());
    }
    m_registered = true;
    return true;
}

void ApplicationService::unregister()
{
    if (m_registered) {
        m_bus.unregisterService(m_id);
        m_registered = false;
    }
    if (m_exported) {
        m_bus.unregisterObject(objectPath(m_id));
        m_exported.reset();
    }
}

} // namespace velmora::desktop

#include "ApplicationService.moc"
