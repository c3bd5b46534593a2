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

namespace {
// Qt builds some texts as "<what failed>: <reason>" and leaves the reason empty where its source
// gave none (a body that claims gzip but is not, a zlib stream cut short): say what it means.
QString describe(const QNetworkReply& reply)
{
    const QString text = reply.errorString().trimmed();
    if (text.startsWith(QLatin1String("Decompression failed"), Qt::CaseInsensitive))
        return QObject::tr("The server's compressed answer could not be unpacked: it is damaged or "
                           "uses a compression this program does not read.");
    if (text.isEmpty() || text.endsWith(QLatin1Char(':'))) {
        const QString what = text.isEmpty() ? QObject::tr("The transfer failed") : text.chopped(1);
        return QObject::tr("%1 (network error %2).").arg(what).arg(int(reply.error()));
    }
    return reply.errorString();
}
} // namespace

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
    return ReplyError(reply.error(), describe(reply));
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
