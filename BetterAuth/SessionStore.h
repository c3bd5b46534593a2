#pragma once

#include "BetterAuth/BetterAuthError.h"
#include "BetterAuth/Events.h"
#include "BetterAuth/HTTPClient.h"
#include "BetterAuth/Session.h"

#include <QCoroTask>
#include <QLoggingCategory>
#include <QObject>

#include <memory>
#include <optional>
#include <vector>

namespace velmora::betterauth {

Q_DECLARE_LOGGING_CATEGORY(lcSession)

using OptionalSession = std::optional<Session>;
using OptionalBetterAuthError = std::optional<BetterAuthError>;

// The signed-in session as the account server last confirmed it, whether a refresh is running, and
// the error of the last failed refresh. Refreshes itself on the account signals that change the
// session. Main thread only.
class SessionStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(velmora::betterauth::OptionalSession data READ data NOTIFY dataChanged)
    Q_PROPERTY(bool isPending READ isPending NOTIFY isPendingChanged)
    Q_PROPERTY(velmora::betterauth::OptionalBetterAuthError error READ error NOTIFY errorChanged)
public:
    static const std::vector<Signal>& listenedSignals();

    explicit SessionStore(std::shared_ptr<HTTPClientProtocol> httpClient, QObject* parent = nullptr);

    const OptionalSession& data() const { return m_data; }
    bool isPending() const { return m_isPending; }
    const OptionalBetterAuthError& error() const { return m_error; }

    void setSession(OptionalSession session);
    // Fetches the session; never fails (a failure leaves no session and sets `error`). When
    // refreshes overlap, only the newest one's answer counts and `isPending` stays on until it ends.
    QCoro::Task<void> refreshSession();

Q_SIGNALS:
    void dataChanged();
    void isPendingChanged();
    void errorChanged();

private:
    void setPending(bool pending);

    std::shared_ptr<HTTPClientProtocol> m_httpClient;
    OptionalSession m_data;
    bool m_isPending = false;
    OptionalBetterAuthError m_error;
    std::vector<Subscription> m_cancellables;
    quint64 m_latestRefresh = 0;
};

} // namespace velmora::betterauth

Q_DECLARE_METATYPE(velmora::betterauth::OptionalSession)
Q_DECLARE_METATYPE(velmora::betterauth::OptionalBetterAuthError)
