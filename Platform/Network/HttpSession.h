#pragma once

#include "Platform/Network/RequestError.h"
#include "Platform/Network/ServerTrust.h"

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velmora::network {

// The HTTP answer as the server gave it, whatever its status.
struct HttpResponse {
    int statusCode = 0;
    QUrl url; // after redirects
    QList<std::pair<QByteArray, QByteArray>> headers;

    // Header names compare case-insensitively, as HTTP says.
    std::optional<QByteArray> header(const QByteArray& name) const;
};

// The outcome of one transfer: either a response with its body, or an error.
struct HttpResult {
    QNetworkRequest request; // as it was sent
    std::optional<HttpResponse> response;
    QByteArray body;
    std::optional<RequestError> error;
};

class HttpSession;

// One running transfer. It reports exactly once and deletes itself afterwards; hold it through a
// QPointer to cancel it.
class HttpCall : public QObject {
    Q_OBJECT
public:
    // Aborts the transfer; the completion then reports a Cancelled error. No effect once reported.
    void cancel();
    bool isFinished() const { return m_finished; }

private:
    friend class HttpSession;
    HttpCall(std::shared_ptr<const ServerTrustManager> trust, qint64 maximumBodySize, QNetworkRequest request,
        std::function<void(HttpResult)> completion);
    void start(QNetworkAccessManager& manager, const QByteArray& method, const QByteArray& body);
    void failLater(RequestError error);
    void onFinished();
    void checkSize();
    void report(HttpResult result);

    std::shared_ptr<const ServerTrustManager> m_trust;
    qint64 m_maximumBodySize;
    QNetworkRequest m_request;
    std::function<void(HttpResult)> m_completion;
    QPointer<QNetworkReply> m_reply;
    std::optional<RequestError> m_abortReason;
    bool m_finished = false;
};

// An HTTP client session: one QNetworkAccessManager with its connection pool, the server-trust
// rules of its hosts and the idle time-out of its requests. Lives on the thread that made it.
// Its requests carry credentials, so they follow redirects within their origin only
// (RedirectRule.h); a request that sets its own redirect policy keeps that policy.
class HttpSession {
public:
    struct Configuration {
        // Absent: every host gets the system's certificate evaluation.
        std::shared_ptr<const ServerTrustManager> serverTrust;
        // A request that receives nothing for this long fails as timed out.
        std::chrono::milliseconds timeout = std::chrono::seconds(60);
        // An answer whose body grows past this fails, so a broken or hostile server cannot fill
        // the memory. API answers are small; a session that downloads files raises it.
        qint64 maximumBodySize = 16 * 1024 * 1024;
    };

    HttpSession();
    explicit HttpSession(Configuration configuration);
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // The session of requests that were given none; created on first use, lives for the process.
    static std::shared_ptr<HttpSession> defaultSession();

    const Configuration& configuration() const { return m_configuration; }

    // Sends the request. The completion runs once, from the event loop, never before this returns.
    QPointer<HttpCall> send(QNetworkRequest request, const QByteArray& method, const QByteArray& body,
        std::function<void(HttpResult)> completion);

private:
    Configuration m_configuration;
    std::unique_ptr<QNetworkAccessManager> m_manager;
};

} // namespace velmora::network
