#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

namespace velmora::foundation {

// Named notifications with a user-info map, for windows and subsystems that do not know each
// other. Posting works from any thread; observers always run on the main thread.
class NotificationCenter : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const QVariantMap& userInfo)>;

    static NotificationCenter& defaultCenter();

    void post(const QString& name, const QVariantMap& userInfo = {});

    // Calls handler for every notification of that name until context is destroyed or the
    // returned connection is disconnected.
    QMetaObject::Connection addObserver(const QString& name, QObject* context, Handler handler);

Q_SIGNALS:
    void posted(const QString& name, const QVariantMap& userInfo);

private:
    using QObject::QObject;
};

} // namespace velmora::foundation
