/*
 * Delivers each signal in two steps: a filter per subscription runs when the signal is sent, and a
 * match queues the handler as a separate call on the bus. The subscription and its queued calls
 * share one flag, which release clears. Handlers therefore need a running event loop on the bus's
 * thread.
 */
#include "BetterAuth/Events.h"

#include <QCoreApplication>

#include <algorithm>

namespace velmora::betterauth {

SignalSubscription::SignalSubscription(QMetaObject::Connection connection, std::shared_ptr<bool> alive)
    : m_connection(std::move(connection))
    , m_alive(std::move(alive))
{
}

// Disconnecting does not take back calls already queued; the cleared flag makes those skip the
// handler.
SignalSubscription::~SignalSubscription()
{
    *m_alive = false;
    QObject::disconnect(m_connection);
}

SignalBus& SignalBus::shared()
{
    static SignalBus* bus = [] {
        qRegisterMetaType<velmora::betterauth::Signal>();
        // Never deleted, so no queued call outlives it. Created before the application object, it
        // stays on the creating thread.
        auto* created = new SignalBus;
        // Handlers run on the main thread, whichever thread first reached the bus.
        if (auto* app = QCoreApplication::instance())
            created->moveToThread(app->thread());
        return created;
    }();
    return *bus;
}

void SignalBus::emitSignal(Signal signal)
{
    Q_EMIT signalSent(signal);
}

Subscription SignalBus::listen(
    const std::vector<Signal>& signals_, std::function<void(Signal)> handler, std::vector<Subscription>* set)
{
    auto alive = std::make_shared<bool>(true);
    auto connection = connect(this, &SignalBus::signalSent, this,
        [wanted = signals_, handler = std::move(handler), alive](Signal signal) {
            if (std::find(wanted.begin(), wanted.end(), signal) == wanted.end())
                return;
            // A handler of its own per signal, after the sender has returned; a subscription
            // released in between receives nothing.
            QMetaObject::invokeMethod(
                &SignalBus::shared(),
                [handler, alive, signal] {
                    if (*alive)
                        handler(signal);
                },
                Qt::QueuedConnection);
        });
    auto subscription = std::make_shared<SignalSubscription>(connection, alive);
    // The set becomes a second holder. Without one, discarding the returned pointer ends the
    // subscription at once.
    if (set)
        set->push_back(subscription);
    return subscription;
}

} // namespace velmora::betterauth
