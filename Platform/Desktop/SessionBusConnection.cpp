#include "Platform/Desktop/SessionBusConnection.h"

#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Worker.h"

#include <QDBusError>
#include <QPointer>

#include <utility>
#include <vector>

namespace velmora::desktop {

namespace {

using foundation::SessionBusState;

// Qt makes its shared session connection under this name, and takes one already made under it as it is.
const QString kToolkitConnection = QStringLiteral("qt_default_session_bus");
const QString kOwnConnection = QStringLiteral("velmora-session-bus");

enum class Link {
    Toolkit, // Qt's shared connection, as Qt makes it
    Connecting, // Qt's shared connection, being made on a worker while the start goes on
    Waiting, // the bus was silent at start: none until it answers
    Own, // the program's own, made once the bus answered again
};

struct Waiter {
    QPointer<QObject> guard;
    std::function<void(const QDBusConnection&)> use;
};

struct Shared {
    Link link = Link::Toolkit;
    bool connecting = false;
    std::vector<Waiter> waiting;
};

Shared& shared()
{
    static auto* state = new Shared;
    return *state;
}

// The connection is up: what waited for it runs now, in the order it came.
void connected(Link link)
{
    Shared& state = shared();
    state.link = link;
    const QDBusConnection bus = sessionBus();
    for (Waiter& waiter : std::exchange(state.waiting, {})) {
        if (waiter.guard)
            waiter.use(bus);
    }
}

void connectOwn()
{
    Shared& state = shared();
    if (state.link != Link::Waiting || state.connecting)
        return;
    state.connecting = true;
    // A connection is made on Qt's bus thread, which the caller waits for: not the window's.
    foundation::runOnWorker(
        foundation::Worker::General, nullptr,
        [address = foundation::sessionBusAddress()]() -> foundation::Outcome<void> {
            const QDBusConnection bus = QDBusConnection::connectToBus(address, kOwnConnection);
            if (bus.isConnected())
                return foundation::Outcome<void>::success();
            const QString reason = bus.lastError().message();
            // Qt keeps a failed connection under its name: the next try needs the name free.
            QDBusConnection::disconnectFromBus(kOwnConnection);
            return foundation::Outcome<void>::failure(
                reason.isEmpty() ? QStringLiteral("not connected") : reason);
        },
        [](foundation::Outcome<void> made) {
            Shared& state = shared();
            state.connecting = false;
            if (!made) {
                foundation::diag(QStringLiteral("the session bus answered, but no connection to it came up: ")
                    + made.reason());
                return;
            }
            connected(Link::Own);
        },
        foundation::AtProgramEnd::Drop);
}

} // namespace

void useSessionBusAsFound(SessionBusState state)
{
    if (state != SessionBusState::Silent) {
        // Connecting takes a few round trips: they run beside the rest of the start. Qt's users of the
        // connection that come meanwhile (the first widget's accessibility bridge) wait for the rest.
        shared().link = Link::Connecting;
        foundation::runOnWorker(
            foundation::Worker::General, nullptr, [] { (void)QDBusConnection::sessionBus(); },
            [](const foundation::Outcome<void>&) { connected(Link::Toolkit); },
            foundation::AtProgramEnd::Drop);
        return;
    }
    shared().link = Link::Waiting;
    // An address of no known kind: the connection fails at once, without looking for any socket.
    (void)QDBusConnection::connectToBus(QStringLiteral("velmora-no-answer:"), kToolkitConnection);
    QObject::connect(&foundation::SessionBusWatch::shared(), &foundation::SessionBusWatch::answersAgain,
        &foundation::SessionBusWatch::shared(), connectOwn);
}

QDBusConnection sessionBus()
{
    switch (shared().link) {
    case Link::Toolkit:
    case Link::Connecting:
        break;
    case Link::Waiting:
        return QDBusConnection(QString());
    case Link::Own:
        return QDBusConnection(kOwnConnection);
    }
    return QDBusConnection::sessionBus();
}

void whenSessionBusConnected(QObject* guard, std::function<void(const QDBusConnection&)> use)
{
    const Link link = shared().link;
    if (link == Link::Toolkit || link == Link::Own) {
        use(sessionBus());
        return;
    }
    shared().waiting.push_back(Waiter { guard, std::move(use) });
}

} // namespace velmora::desktop
