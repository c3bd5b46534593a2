#include "Platform/Network/ReplyError.h"

#include "Platform/Network/RedirectRule.h"

namespace velmora::network {

ReplyError::ReplyError(QNetworkReply::NetworkError code, QString description, bool cancelled)
    : std::runtime_error(description.toStdString())
    , m_code(code)
    , m_description(std::move(description))
    , m_cancelled(cancelled)
{
}

ReplyError ReplyError::fromReply(const QNetworkReply& reply, bool cancelled)
{
    if (const auto target = refusedRedirectTarget(reply))
        return ReplyError(QNetworkReply::InsecureRedirectError, refusedRedirectMessage(*target));
    if (cancelled)
        return ReplyError(
            QNetworkReply::OperationCanceledError, QObject::tr("The request was cancelled."), true);
    // Qt reports its own transfer time-out as a cancellation; the owner did not cancel, so say
    // what happened.
    if (reply.error() == QNetworkReply::OperationCanceledError)
        return ReplyError(QNetworkReply::TimeoutError,
            QObject::tr("The server stopped sending data; the request timed out."));
    return ReplyError(reply.error(), reply.errorString());
}

bool ReplyError::isTimeout() const
{
    return m_code == QNetworkReply::TimeoutError;
}

bool isTransportError(QNetworkReply::NetworkError code)
{
    if (code == QNetworkReply::NoError)
        return false;
    const int value = static_cast<int>(code);
    // 1-99 network layer, 101-199 proxy; protocol failures cut the answer short. 201-299
    // (content) and 401-499 (server) stand for HTTP statuses.
    return value < 200 || code == QNetworkReply::ProtocolFailure
        || code == QNetworkReply::ProtocolUnknownError;
}

} // namespace velmora::network
