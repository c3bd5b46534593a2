#include "tests/fakes/BrokenSecretService.h"

#include "tests/fakes/SessionBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>

namespace velmora::test {

// Takes every call to any path, and answers none or refuses each.
class BrokenSecretService::Impostor : public QDBusVirtualObject {
public:
    Impostor(std::atomic<int>& calls, Answer answer)
        : m_calls(calls)
        , m_answer(answer)
    {
    }
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.type() != QDBusMessage::MethodCallMessage)
            return true;
        ++m_calls;
        if (m_answer == Answer::WithAnError)
            connection.send(
                message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                    QStringLiteral("Method \"%1\" with signature \"%2\" on interface \"%3\" doesn't exist\n")
                        .arg(message.member(), message.signature(), message.interface())));
        return true;
    }

private:
    std::atomic<int>& m_calls;
    const Answer m_answer;
};

BrokenSecretService::BrokenSecretService(SessionBus& bus, Answer answer)
    : m_answer(answer)
{
    if (!bus.isRunning())
        return;
    m_impostor = std::make_unique<Impostor>(m_calls, answer);
    // A connection of its own, as another process would have: a newer impostor is another owner.
    static std::atomic<int> made { 0 };
    QDBusConnection owner = bus.connect(QStringLiteral("broken-secret-service-%1").arg(++made));
    m_connectionName = owner.name();
    // Registered here, where the object is made (the registration gives it a child), then moved: the
    // calls reach it on its own thread, the connection's thread only hands them over.
    m_running = owner.isConnected()
        && owner.registerVirtualObject(QStringLiteral("/"), m_impostor.get(), QDBusConnection::SubPath);
    m_thread.setObjectName(QStringLiteral("broken-secret-service"));
    m_thread.start();
    m_impostor->moveToThread(&m_thread);
    QDBusConnectionInterface* names = owner.interface();
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> taken = names
        ? names->registerService(QStringLiteral("org.freedesktop.secrets"),
            QDBusConnectionInterface::ReplaceExistingService, QDBusConnectionInterface::AllowReplacement)
        : QDBusReply<QDBusConnectionInterface::RegisterServiceReply>();
    m_running = m_running && taken.isValid() && taken.value() == QDBusConnectionInterface::ServiceRegistered;
}

BrokenSecretService::~BrokenSecretService()
{
    if (!m_connectionName.isEmpty()) {
        QDBusConnection owner(m_connectionName);
        owner.unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
        owner.unregisterService(QStringLiteral("org.freedesktop.secrets"));
    }
    m_thread.quit();
    m_thread.wait();
}

} // namespace velmora::test
