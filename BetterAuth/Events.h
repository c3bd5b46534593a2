#pragma once

#include <QCoroTask>
#include <QObject>

#include <functional>
#include <memory>
#include <vector>

namespace velmora::betterauth {

// Changes of the signed-in state that the account client announces inside itself.
enum class Signal {
    signout,
    updateUser,
    signIn,
    signUp,
    deleteUser,
    verifyEmail,
    twoFactor,
    phoneNumberVerify,
    magicLinkVerify,
    passkeyVerifyRegistration,
    passkeyDeletePasskey,
    passkeyUpdatePasskey,
    passkeyVerifyAuthentication,
    emailOtpVerifyEmail,
};

// Ends delivery when the last holder releases it.
class SignalSubscription {
public:
    explicit SignalSubscription(QMetaObject::Connection connection, std::shared_ptr<bool> alive);
    ~SignalSubscription();
    SignalSubscription(const SignalSubscription&) = delete;
    SignalSubscription& operator=(const SignalSubscription&) = delete;

private:
    QMetaObject::Connection m_connection;
    std::shared_ptr<bool> m_alive;
};
using Subscription = std::shared_ptr<SignalSubscription>;

// The process-wide bus. Signals are sent on the main thread; each listener's handler runs as a
// separate queued call on the main thread, so the sender never waits for a handler.
class SignalBus : public QObject {
    Q_OBJECT
public:
    static SignalBus& shared();

    // Sends a signal to every current listener (only those subscribed before).
    void emitSignal(Signal signal);
    // Subscribes `handler` to the listed signals; the subscription is also put into `set`.
    Subscription listen(const std::vector<Signal>& signals_, std::function<void(Signal)> handler,
        std::vector<Subscription>* set = nullptr);

    // Runs the operation; when it succeeds, sends the signal and returns its result. A failure
    // sends nothing and is rethrown unchanged.
    template <typename T> static QCoro::Task<T> perform(QCoro::Task<T> operation, Signal signal)
    {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
            shared().emitSignal(signal);
        } else {
            T result = co_await std::move(operation);
            shared().emitSignal(signal);
            co_return result;
        }
    }

Q_SIGNALS:
    // Every signal sent, for callers that compose the stream themselves.
    void signalSent(velmora::betterauth::Signal signal);

private:
    SignalBus() = default;
};

} // namespace velmora::betterauth

Q_DECLARE_METATYPE(velmora::betterauth::Signal)
