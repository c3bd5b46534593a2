/*
 * Settles a client's configuration, filling in the cache folder and the clock when the caller
 * gives none, and builds the errors of the API clients. Each APIError factory makes its
 * user-facing text at once and stores it, so reading the description later needs neither the
 * localizer nor the cause. Those that wrap a cause put describeError()'s text into their own.
 */
#include "VelmoraServiceKit/ServiceConfig.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Paths.h"
#include "VelmoraServiceKit/JsonCoding.h"

#include <QDir>

namespace velmora::servicekit {

using foundation::L;
using foundation::LF;

double secondsSince1970(const QDateTime& date)
{
    // The division is done in double, so milliseconds survive as a fraction: 1500 ms gives 1.5.
    return static_cast<double>(date.toMSecsSinceEpoch()) / 1000.0;
}

QString ServiceConfig::rawValue(DefaultMode mode)
{
    return mode == DefaultMode::Exact ? QStringLiteral("exact") : QStringLiteral("effective");
}

std::optional<ServiceConfig::DefaultMode> ServiceConfig::defaultModeFromRaw(const QString& raw)
{
    // The match is exact and case-sensitive: "Exact" or an empty string gives nullopt, and the
    // fallback is left to the caller.
    if (raw == QLatin1String("effective"))
        return DefaultMode::Effective;
    if (raw == QLatin1String("exact"))
        return DefaultMode::Exact;
    return std::nullopt;
}

// Only an absent cacheDirectory takes the default; an empty string is kept as it is. A null
// dateProvider becomes the system clock, because dateProvider() dereferences the pointer without a
// check.
ServiceConfig::ServiceConfig(QUrl baseURL, std::shared_ptr<QNetworkAccessManager> session,
    std::optional<QString> cacheDirectory, double cacheTTL, bool enableETag, bool allowStaleOnError,
    std::shared_ptr<const DateProviding> dateProvider,
    std::shared_ptr<network::HttpSession> httpClientSession)
    : m_baseURL(std::move(baseURL))
    , m_session(std::move(session))
    , m_httpClientSession(std::move(httpClientSession))
    , m_cacheDirectory(cacheDirectory ? *cacheDirectory : defaultCacheDirectory())
    , m_cacheTTL(cacheTTL)
    , m_enableETag(enableETag)
    , m_allowStaleOnError(allowStaleOnError)
    , m_dateProvider(dateProvider ? std::move(dateProvider) : std::make_shared<SystemDateProvider>())
{
}

QString ServiceConfig::defaultCacheDirectory()
{
    QString base = foundation::Paths::cacheDir();
    if (base.isEmpty())
        base = QDir::tempPath();
    return base + QStringLiteral("/VelmoraServiceKit");
}

QString describeError(const std::exception_ptr& error)
{
    if (!error)
        return {};
    // The type inside an exception_ptr is reached by rethrowing it. The first handler that matches
    // wins, so std::exception, a base of APIError, has to come after it.
    try {
        std::rethrow_exception(error);
    } catch (const APIError& e) {
        return e.localizedDescription();
    } catch (const network::RequestError& e) {
        return e.localizedDescription();
    } catch (const DecodingError& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

APIError::APIError(Kind kind, int statusCode, std::exception_ptr underlying, QString description)
    : std::runtime_error(description.toStdString())
    , m_kind(kind)
    , m_statusCode(statusCode)
    , m_underlying(std::move(underlying))
    , m_description(std::move(description))
{
}

APIError APIError::httpStatus(int statusCode)
{
    return APIError(Kind::HttpStatus, statusCode, nullptr,
        LF(QStringLiteral("service_error_http_format"), { QString::number(statusCode) }));
}

APIError APIError::decoding(std::exception_ptr underlying)
{
    // Built before the call below: within one argument list the move could run first, and
    // describeError() would then see a null pointer and return an empty text.
    const QString text = LF(QStringLiteral("service_error_decoding_format"), { describeError(underlying) });
    return APIError(Kind::Decoding, 0, std::move(underlying), text);
}

APIError APIError::network(std::exception_ptr underlying)
{
    const QString text = LF(QStringLiteral("service_error_network_format"), { describeError(underlying) });
    return APIError(Kind::Network, 0, std::move(underlying), text);
}

APIError APIError::invalidURL()
{
    return APIError(Kind::InvalidURL, 0, nullptr, L(QStringLiteral("service_error_invalid_url")));
}

APIError APIError::emptyCache()
{
    return APIError(Kind::EmptyCache, 0, nullptr, L(QStringLiteral("service_error_empty_cache")));
}

} // namespace velmora::servicekit
