/*
 * Keeps one session in step with the account server. The listened signals start refreshSession(),
 * which asks the get-session route and passes the answer to setSession(); observers learn of it
 * through the change signals. Overlapping refreshes share m_latestRefresh, which decides whose
 * answer is applied.
 */
#include "BetterAuth/SessionStore.h"

#include <QPointer>

namespace velmora::betterauth {

// The session line carries e-mail, IP address and user agent: printed only when switched on.
Q_LOGGING_CATEGORY(lcSession, "com.betterauth.session", QtInfoMsg)

const std::vector<Signal>& SessionStore::listenedSignals()
{
    static const std::vector<Signal> signals_ = { Signal::signout, Signal::passkeyVerifyAuthentication,
        Signal::signIn, Signal::signUp, Signal::deleteUser, Signal::updateUser, Signal::verifyEmail,
        Signal::phoneNumberVerify, Signal::magicLinkVerify, Signal::twoFactor, Signal::emailOtpVerifyEmail };
    return signals_;
}

SessionStore::SessionStore(std::shared_ptr<HTTPClientProtocol> httpClient, QObject* parent)
    : QObject(parent)
    , m_httpClient(std::move(httpClient))
{
    QPointer<SessionStore> self(this);
    SignalBus::shared().listen(
        listenedSignals(),
        [self](Signal) {
            // The returned task is dropped on purpose: a QCoro task starts at once and runs on
            // without being awaited.
            if (self)
                self->refreshSession();
        },
        &m_cancellables);
}

void SessionStore::setSession(OptionalSession session)
{
    m_data = std::move(session);
    Q_EMIT dataChanged();
    if (!m_data)
        qCDebug(lcSession, "Session updated: nil");
    else
        qCDebug(lcSession, "Session updated: %s", qUtf8Printable(m_data->description()));
}

void SessionStore::setPending(bool pending)
{
    if (m_isPending == pending)
        return;
    m_isPending = pending;
    Q_EMIT isPendingChanged();
}

QCoro::Task<void> SessionStore::refreshSession()
{
    QPointer<SessionStore> self(this);
    // If refresh 1 is still waiting when refresh 2 starts, the counter is 2; answer 1 then finds 1
    // != 2 and leaves the data, error and pending flag to refresh 2.
    const quint64 refresh = ++m_latestRefresh;
    setPending(true);
    // This copy keeps the client alive through the await, even if the store is destroyed
    // meanwhile.
    std::shared_ptr<HTTPClientProtocol> client = m_httpClient;
    std::exception_ptr failure;
    OptionalSession session;
    try {
        auto request = client->request<std::optional<Session>>(routable(BetterAuthRoute::getSession));
        session = (co_await std::move(request)).data;
    } catch (...) {
        failure = std::current_exception();
    }
    // A refresh that a newer one overtook says nothing about the session any more.
    if (!self || refresh != m_latestRefresh)
        co_return;
    if (failure) {
        setSession(std::nullopt);
        m_error = BetterAuthError::from(failure);
        Q_EMIT errorChanged();
    } else {
        setSession(std::move(session));
    }
    setPending(false);
}

} // namespace velmora::betterauth
