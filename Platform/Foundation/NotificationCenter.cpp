/*
 * Delivers notifications through one signal that carries the name; each observer's lambda filters
 * for its own.
 */
#include "Platform/Foundation/NotificationCenter.h"

#include <QCoreApplication>
#include <QThread>

namespace velmora::foundation {

NotificationCenter& NotificationCenter::defaultCenter()
{
    static NotificationCenter* center = [] {
        auto* c = new NotificationCenter;
        // The first caller may be a worker thread, whose event loop would otherwise have to
        // deliver queued posts.
        if (auto* app = QCoreApplication::instance())
            c->moveToThread(app->thread());
        return c;
    }();
    return *center;
}

void NotificationCenter::post(const QString& name, const QVariantMap& userInfo)
{
    if (QThread::currentThread() == thread()) {
        Q_EMIT posted(name, userInfo);
        return;
    }
    // The lambda copies name and map, since the caller's may be gone when it runs.
    QMetaObject::invokeMethod(
        this, [this, name, userInfo] { Q_EMIT posted(name, userInfo); }, Qt::QueuedConnection);
}

QMetaObject::Connection NotificationCenter::addObserver(
    const QString& name, QObject* context, Handler handler)
{
    return connect(this, &NotificationCenter::posted, context,
        [name, handler = std::move(handler)](const QString& postedName, const QVariantMap& userInfo) {
            // Every post reaches every observer's lambda, so names must match exactly.
            if (postedName == name)
                handler(userInfo);
        });
}

} // namespace velmora::foundation
