#pragma once

#include "Platform/Network/HttpSession.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QString>
#include <QUrl>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace velmora::servicekit {

// The clock of the kit; tests hand in a fixed one.
class DateProviding {
public:
    virtual ~DateProviding() = default;
    virtual QDateTime now() const = 0;
};

class SystemDateProvider final : public DateProviding {
public:
    QDateTime now() const override { return QDateTime::currentDateTimeUtc(); }
};

// Seconds since 1970-01-01 00:00 UTC, the unit of every stored and compared time of the kit.
double secondsSince1970(const QDateTime& date);

// The configuration of one client of the server API. Copies share the sessions and the clock.
class ServiceConfig {
public:
    enum class DefaultMode { Effective, Exact };
    static QString rawValue(DefaultMode mode);
    static std::optional<DefaultMode> defaultModeFromRaw(const QString& raw);

    // Without a cache directory the responses are cached in "VelmoraServiceKit" under the user's
    // cache directory (the temporary directory when there is none). Nothing is created here.
    ServiceConfig(QUrl baseURL, std::shared_ptr<QNetworkAccessManager> session,
        std::optional<QString> cacheDirectory, double cacheTTL, bool enableETag, bool allowStaleOnError,
        std::shared_ptr<const DateProviding> dateProvider,
        std::shared_ptr<network::HttpSession> httpClientSession = {});

    static QString defaultCacheDirectory();

    const QUrl& baseURL() const { return m_baseURL; }
    // Kept for the builder's sake; no request of the kit goes through it.
    const std::shared_ptr<QNetworkAccessManager>& session() const { return m_session; }
    // When absent the clients use the default session of the request layer.
    const std::shared_ptr<network::HttpSession>& httpClientSession() const { return m_httpClientSession; }
    const QString& cacheDirectory() const { return m_cacheDirectory; }
    double cacheTTL() const { return m_cacheTTL; }
    bool enableETag() const { return m_enableETag; }
    bool allowStaleOnError() const { return m_allowStaleOnError; }
    const DateProviding& dateProvider() const { return *m_dateProvider; }

private:
    QUrl m_baseURL;
    std::shared_ptr<QNetworkAccessManager> m_session;
    std::shared_ptr<network::HttpSession> m_httpClientSession;
    QString m_cacheDirectory;
    double m_cacheTTL;
    bool m_enableETag;
    bool m_allowStaleOnError;
    std::shared_ptr<const DateProviding> m_dateProvider;
};

// The user-facing description of any error the kit passes on: an APIError's own text, a
// RequestError's or DecodingError's description, else what() of the exception.
QString describeError(const std::exception_ptr& error);

// The error of the server API clients.
class APIError : public std::runtime_error {
public:
    enum class Kind { HttpStatus, Decoding, Network, InvalidURL, EmptyCache };

    static APIError httpStatus(int statusCode);
    static APIError decoding(std::exception_ptr underlying);
    static APIError network(std::exception_ptr underlying);
    static APIError invalidURL();
    static APIError emptyCache();

    Kind kind() const { return m_kind; }
    int statusCode() const { return m_statusCode; }
    // The wrapped error of Decoding and Network; null otherwise.
    const std::exception_ptr& underlying() const { return m_underlying; }
    QString localizedDescription() const { return m_description; }

private:
    APIError(Kind kind, int statusCode, std::exception_ptr underlying, QString description);

    Kind m_kind;
    int m_statusCode = 0;
    std::exception_ptr m_underlying;
    QString m_description;
};

} // namespace velmora::servicekit
