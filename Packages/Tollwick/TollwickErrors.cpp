#include "Packages/Tollwick/TollwickErrors.h"

#include "Packages/Tollwick/URLRequestProxy.h"

#include <QStringDecoder>

namespace velmora::tollwick {

namespace {
const char* tollwickMessage(TollwickError::Kind kind)
{
    switch (kind) {
    case TollwickError::Kind::invalidCallingConvention:
        return "A closure was called with an invalid calling convention, probably (nil, nil)";
    case TollwickError::Kind::badInput:
        return "Bad input was provided to the operation";
    case TollwickError::Kind::cancelled:
        return "The asynchronous sequence was cancelled";
    }
    return "";
}
} // namespace

UpdaterError::UpdaterError(Kind kind, const QString& detail)
    : std::runtime_error(
        (detail.isEmpty() ? caseName(kind) : caseName(kind) + QStringLiteral(": ") + detail).toStdString())
    , m_kind(kind)
    , m_detail(detail)
{
}

QString UpdaterError::caseName(Kind kind)
{
    switch (kind) {
    case Kind::bundleExecutableURL:
        return QStringLiteral("bundleExecutableURL");
    case Kind::codeSigningIdentity:
        return QStringLiteral("codeSigningIdentity");
    case Kind::invalidDownloadedBundle:
        return QStringLiteral("invalidDownloadedBundle");
    case Kind::noValidUpdate:
        return QStringLiteral("noValidUpdate");
    case Kind::unzipFailed:
        return QStringLiteral("unzipFailed");
    case Kind::downloadFailed:
        return QStringLiteral("downloadFailed");
    case Kind::manifestMismatch:
        return QStringLiteral("manifestMismatch");
    case Kind::checksumMismatch:
        return QStringLiteral("checksumMismatch");
    case Kind::managedElsewhere:
        return QStringLiteral("managedElsewhere");
    }
    return {};
}

QString UpdaterError::description() const
{
    return QString::fromUtf8(what());
}

TollwickError::TollwickError(Kind kind)
    : std::runtime_error(tollwickMessage(kind))
    , m_kind(kind)
{
}

TransferError::TransferError(const QString& message)
    : std::runtime_error(message.toStdString())
{
}

HttpStatusError::HttpStatusError(int status, QByteArray body, QString url)
    : std::runtime_error(QStringLiteral("HTTP status %1").arg(status).toStdString())
    , m_status(status)
    , m_body(std::move(body))
    , m_url(std::move(url))
{
}

QString HttpStatusError::errorDescription() const
{
    const QString url = m_url.isEmpty() ? QStringLiteral("nil") : m_url;
    if (m_status == 401)
        return QStringLiteral("Unauthorized (%1)").arg(url);
    return QStringLiteral("Invalid HTTP response (%1) for %2.").arg(m_status).arg(url);
}

QString HttpStatusError::failureReason() const
{
    auto decoder = QStringDecoder(QStringDecoder::Utf8);
    QString text = decoder(m_body);
    if (decoder.hasError())
        return {};
    return text.isNull() ? QStringLiteral("") : text;
}

QString describeError(const std::exception_ptr& error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const UpdaterError& e) {
        return e.description();
    } catch (const TollwickError& e) {
        return e.description();
    } catch (const HttpStatusError& e) {
        return e.errorDescription();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

bool isCancelled(const std::exception_ptr& error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const TollwickError& e) {
        return e.kind() == TollwickError::Kind::cancelled;
    } catch (...) {
        return false;
    }
}

} // namespace velmora::tollwick
