#include "Platform/Network/ReplyError.h"

#include "Platform/Network/RedirectRule.h"

#include "Platform/Foundation/Localizer.h"

namespace velmora::network {

using foundation::L;
using foundation::LF;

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
        return L(QStringLiteral("network_answer_not_unpacked"));
    const QString code = QString::number(int(reply.error()));
    if (text.isEmpty())
        return LF(QStringLiteral("network_transfer_failed_code_format"), { code });
    if (text.endsWith(QLatin1Char(':')))
        return LF(QStringLiteral("network_error_code_format"), { text.chopped(1), code });
    return reply.errorString();
}
} // namespace

ReplyError ReplyError::fromReply(const QNetworkReply& reply, bool cancelled)
{
    if (const auto target = refusedRedirectTarget(reply))
        return ReplyError(QNetworkReply::InsecureRedirectError, refusedRedirectMessage(*target));
    if (cancelled)
        return ReplyError(
            QNetworkReply::OperationCanceledError, L(QStringLiteral("network_request_cancelled")), true);
    // Qt reports its own transfer time-out as a cancellation; the owner did not cancel, so say
    // what happened.
    if (reply.error() == QNetworkReply::OperationCanceledError)
        return ReplyError(QNetworkReply::TimeoutError, L(QStringLiteral("network_stopped_sending")));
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
