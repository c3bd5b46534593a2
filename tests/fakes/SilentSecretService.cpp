#include "tests/fakes/SilentSecretService.h"

#include "tests/fakes/SessionBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>

namespace velmora::test {

// Takes every call to any path and answers none.
class SilentSecretService::Swallower : public QDBusVirtualObject {
public:
    explicit Swallower(std::atomic<int>& calls)
        : m_calls(calls)
    {
    }
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        if (message.type() == QDBusMessage::MethodCallMessage)
            ++m_calls;
        return true;
    }

private:
    std::atomic<int>& m_calls;
};

SilentSecretService::SilentSecretService(SessionBus& bus)
{
    if (!bus.isRunning())
        return;
    m_swallower = std::make_unique<Swallower>(m_calls);
    QDBusConnection owner = bus.connect(QStringLiteral("silent-secret-service"));
    m_connectionName = owner.name();
    // Registered here, where the object is made (the registration gives it a child), then moved: the
    // calls reach it on its own thread, the connection's thread only hands them over.
    m_running = owner.isConnected()
        && owner.registerVirtualObject(QStringLiteral("/"), m_swallower.get(), QDBusConnection::SubPath);
    m_thread.setObjectName(QStringLiteral("silent-secret-service"));
    m_thread.start();
    m_swallower->moveToThread(&m_thread);
    m_running = m_running && owner.registerService(QStringLiteral("org.freedesktop.secrets"));
}

SilentSecretService::~SilentSecretService()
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
