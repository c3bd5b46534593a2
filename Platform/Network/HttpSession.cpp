/*
 * Runs HTTP transfers and turns each one into a single HttpResult. HttpSession::send creates a
 * call that owns itself; its start checks the URL and the trust rules, sends the request and
 * connects the reply's signals to the call. Whoever stops a transfer early stores the cause in
 * m_abortReason before aborting, because Qt's own code for an abort does not tell why. Both ways
 * out, onFinished and the queued failLater, meet in report, which lets only the first result
 * through and then schedules the call's deletion.
 */
#include "Platform/Network/HttpSession.h"

#include "Platform/Network/RedirectRule.h"

#include "Platform/Foundation/Localizer.h"

#include <QMetaObject>
#include <QSslError>
#include <QTimer>

namespace velmora::network {

using foundation::L;
using foundation::LF;

namespace {

// An HTTP 404 arrives as Qt's code 203 and yields false, so onFinished hands it on as a response.
// NoError yields false too.
bool isTransportFailure(QNetworkReply::NetworkError code)
{
    // 1-99 are connection-level failures and 101-199 proxy failures; the "protocol" codes 301 and
    // 399 mean the answer could not be parsed. Every other code comes with an HTTP status and is
    // the server's answer.
    return (code > 0 && code < 200) || code == QNetworkReply::ProtocolUnknownError
        || code == QNetworkReply::ProtocolFailure;
}

} // namespace

std::optional<QByteArray> HttpResponse::header(const QByteArray& name) const
{
    // With repeated names the first entry wins. A header that is present but empty gives an empty
    // value, an absent one gives nullopt.
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

HttpCall::HttpCall(std::shared_ptr<const ServerTrustManager> trust, qint64 maximumBodySize,
    QNetworkRequest request, std::function<void(HttpResult)> completion)
    : m_trust(std::move(trust))
    , m_maximumBodySize(maximumBodySize)
    , m_request(std::move(request))
    , m_completion(std::move(completion))
{
}

void HttpCall::start(QNetworkAccessManager& manager, const QByteArray& method, const QByteArray& body)
{
    const QUrl url = m_request.url();
    // QUrl keeps its scheme in lower case, so the exact comparisons are enough. Without a reply
    // there is no finished signal, hence failLater.
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
        failLater(RequestError(RequestError::Kind::InvalidRequest, QStringLiteral("Invalid request URL"),
            QNetworkReply::ProtocolUnknownError));
        return;
    }
    // Asked before sending, so a refused https host is never contacted. Plain http has no
    // certificate to judge and passes.
    if (url.scheme() == QLatin1String("https") && m_trust
        && m_trust->decide(url.host()) == ServerTrustManager::Decision::Refuse) {
        failLater(RequestError(RequestError::Kind::ServerTrust,
            LF(QStringLiteral("network_no_trust_rule_format"), { url.host() }),
            QNetworkReply::SslHandshakeFailedError));
        return;
    }

    // The session's requests carry credentials; a request that chose its own policy keeps it.
    const bool guarded = !m_request.attribute(QNetworkRequest::RedirectPolicyAttribute).isValid();
    // The flag is taken before the attribute is set and governs both steps. Asking without
    // guardRedirects would leave a redirect waiting for an answer that never comes.
    if (guarded)
        sameOriginRedirectsOnly(m_request);
    m_reply = manager.sendCustomRequest(m_request, method, body);
    QNetworkReply* reply = m_reply;
    if (guarded)
        guardRedirects(reply);
    // Errors must be ignored while this signal is being delivered; otherwise the handshake fails
    // and onFinished reports ServerTrust. The host comes from the reply's current URL, which a
    // redirect may have changed.
    connect(reply, &QNetworkReply::sslErrors, this, [this, reply](const QList<QSslError>&) {
        if (m_trust
            && m_trust->decide(reply->url().host()) == ServerTrustManager::Decision::AcceptAnyCertificate)
            reply->ignoreSslErrors();
    });
    // A redirect may lead to a host the rules refuse; the handshake is done but nothing is sent yet.
    connect(reply, &QNetworkReply::encrypted, this, [this, reply] {
        if (m_trust && m_trust->decide(reply->url().host()) == ServerTrustManager::Decision::Refuse) {
            // The reason has to be stored before abort, which emits finished synchronously and so
            // runs onFinished inside the call.
            m_abortReason = RequestError(RequestError::Kind::ServerTrust,
                LF(QStringLiteral("network_no_trust_rule_format"), { reply->url().host() }),
                QNetworkReply::SslHandshakeFailedError);
            reply->abort();
        }
    });
    // The headers allow an early check of the announced length; each arrival of data then checks
    // what has really come in.
    connect(reply, &QNetworkReply::metaDataChanged, this, &HttpCall::checkSize);
    connect(reply, &QNetworkReply::readyRead, this, &HttpCall::checkSize);
    connect(reply, &QNetworkReply::finished, this, &HttpCall::onFinished);
    // The manager deletes its replies when it goes; the call must still report.
    // Reported from the event loop: the manager may be in the middle of its destructor.
    connect(reply, &QObject::destroyed, this, [this] {
        // This sees only replies that die before the call has reported, since report disconnects
        // the reply first. m_reply is already null here.
        if (!m_finished)
            failLater(RequestError(RequestError::Kind::Cancelled, QStringLiteral("The request was cancelled"),
                QNetworkReply::OperationCanceledError));
    });
}

void HttpCall::failLater(RequestError error)
{
    // Queued so that the completion cannot run inside start, before send has returned its handle.
    // With the call as context, the event is dropped if the call is deleted first.
    QMetaObject::invokeMethod(
        this,
        [this, error = std::move(error)] {
            HttpResult result;
            result.request = m_request;
            result.error = error;
            report(std::move(result));
        },
        Qt::QueuedConnection);
}

void HttpCall::cancel()
{
    if (m_finished)
        return;
    // An earlier reason, such as an oversized answer, is kept.
    if (!m_abortReason)
        m_abortReason = RequestError(RequestError::Kind::Cancelled,
            QStringLiteral("The request was cancelled"), QNetworkReply::OperationCanceledError);
    // There is no reply when start refused the request or the manager deleted it. An error queued
    // earlier is then reported first, and report drops this one.
    if (m_reply)
        m_reply->abort(); // finished follows at once
    else
        failLater(*m_abortReason);
}

void HttpCall::checkSize()
{
    // A stored reason means an abort is under way, so signals emitted during it do not start
    // another. A limit of zero or less turns the check off.
    if (!m_reply || m_finished || m_abortReason || m_maximumBodySize <= 0)
        return;
    // The announced length refuses early; the bytes held count for answers without one.
    const QVariant announced = m_reply->header(QNetworkRequest::ContentLengthHeader);
    // Nothing is read before onFinished, so bytesAvailable covers the whole body so far. With the
    // default limit of 16777216 bytes, a body of exactly that size passes and one byte more is
    // refused.
    if ((announced.isValid() && announced.toLongLong() > m_maximumBodySize)
        || m_reply->bytesAvailable() > m_maximumBodySize) {
        m_abortReason = RequestError(RequestError::Kind::Transport,
            LF(QStringLiteral("network_answer_larger_format"),
                { m_reply->url().host(), QString::number(m_maximumBodySize) }),
            QNetworkReply::ProtocolFailure);
        m_reply->abort();
    }
}

void HttpCall::onFinished()
{
    QNetworkReply* reply = m_reply;
    if (!reply || m_finished)
        return;
    HttpResult result;
    result.request = m_request;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError code = reply->error();
    // The order matters: an abort from this class or from guardRedirects also shows up as
    // OperationCanceledError, which the switch below would report as a time-out.
    if (m_abortReason) {
        result.error = m_abortReason;
    } else if (const auto target = refusedRedirectTarget(*reply)) {
        result.error = RequestError(RequestError::Kind::Transport, refusedRedirectMessage(*target),
            QNetworkReply::InsecureRedirectError);
    } else if (!status.isValid() || isTransportFailure(code)) {
        // A connection that breaks mid-body lands here even though a status was received, and the
        // partial body is discarded.
        RequestError::Kind kind = RequestError::Kind::Transport;
        QString message = reply->errorString();
        switch (code) {
        case QNetworkReply::TimeoutError:
        case QNetworkReply::OperationCanceledError: // only the transfer time-out aborts without us
            kind = RequestError::Kind::TimedOut;
            message = L(QStringLiteral("network_request_timed_out"));
            break;
        case QNetworkReply::SslHandshakeFailedError:
            kind = RequestError::Kind::ServerTrust;
            message = LF(
                QStringLiteral("network_certificate_not_trusted_format"), { reply->url().host(), message });
            break;
        default:
            break;
        }
        if (message.isEmpty())
            message = L(QStringLiteral("network_connection_failed"));
        // A reply without a status may still say NoError; ProtocolFailure replaces it so that an
        // error never carries the code for success.
        result.error = RequestError(
            kind, message, code == QNetworkReply::NoError ? QNetworkReply::ProtocolFailure : code);
    } else {
        // HTTP error statuses come this way as well, with their body, for the caller to judge.
        HttpResponse response;
        response.statusCode = status.toInt();
        response.url = reply->url();
        for (const auto& pair : reply->rawHeaderPairs())
            response.headers.append({ pair.first, pair.second });
        result.response = std::move(response);
        result.body = reply->readAll();
    }
    report(std::move(result));
}

void HttpCall::report(HttpResult result)
{
    if (m_finished)
        return;
    // Set before anything else, so a cancel from inside the completion or a second queued error
    // has no effect.
    m_finished = true;
    if (m_reply) {
        // Disconnecting first keeps the destroyed handler from firing for the deletion requested
        // here.
        disconnect(m_reply, nullptr, this, nullptr);
        m_reply->deleteLater();
    }
    auto completion = std::move(m_completion);
    m_completion = nullptr;
    // Deferred, because this may be running inside a signal of the reply or a queued call on this
    // object.
    deleteLater();
    if (completion)
        completion(std::move(result));
}

HttpSession::HttpSession()
    : HttpSession(Configuration {})
{
}

HttpSession::HttpSession(Configuration configuration)
    : m_configuration(std::move(configuration))
    , m_manager(std::make_unique<QNetworkAccessManager>())
{
}

// Destroying the manager deletes its replies; calls still running outlive the session and report
// Cancelled through their destroyed handlers.
HttpSession::~HttpSession() = default;

// The first caller's thread becomes the thread of the shared manager.
std::shared_ptr<HttpSession> HttpSession::defaultSession()
{
    // Kept until the process ends, like the connections it pools.
    static auto* const session = new std::shared_ptr<HttpSession>(std::make_shared<HttpSession>());
    return *session;
}

QPointer<HttpCall> HttpSession::send(QNetworkRequest request, const QByteArray& method,
    const QByteArray& body, std::function<void(HttpResult)> completion)
{
    // Zero counts as "not set", so a request cannot switch the time-out off this way. The default
    // of 60 s is passed as 60000 ms.
    if (request.transferTimeout() == 0)
        request.setTransferTimeout(static_cast<int>(m_configuration.timeout.count()));
    // The call has no parent and no other owner; report schedules its deletion.
    auto* call = new HttpCall(m_configuration.serverTrust, m_configuration.maximumBodySize,
        std::move(request), std::move(completion));
    call->start(*m_manager, method, body);
    return call;
}

} // namespace velmora::network
