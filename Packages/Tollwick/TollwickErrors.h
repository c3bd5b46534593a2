#pragma once

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QString>

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace velmora::tollwick {

// The updater's own failures on the way from check to installation. Its text starts with the
// case name; the checks of a downloaded release add what exactly was refused.
class UpdaterError : public std::runtime_error {
public:
    enum class Kind {
        bundleExecutableURL,
        codeSigningIdentity,
        invalidDownloadedBundle,
        noValidUpdate,
        unzipFailed,
        downloadFailed,
        // The signed manifest does not describe the offered asset (version, architecture, name,
        // size, identifier).
        manifestMismatch,
        // The downloaded bytes are not the ones the signed manifest names.
        checksumMismatch,
        // The installation is a development build, read-only or marked not updatable.
        managedElsewhere,
    };
    explicit UpdaterError(Kind kind, const QString& detail = {});

    Kind kind() const { return m_kind; }
    QString detail() const { return m_detail; }
    static QString caseName(Kind kind);
    QString description() const;
    bool operator==(const UpdaterError& other) const { return m_kind == other.m_kind; }

private:
    Kind m_kind;
    QString m_detail;
};

// General failures of the asynchronous steps and of outside input. The value transformations
// (flatMap, compactMap) carry the name of the type they failed to make and the value they were
// given, as text.
class TollwickError : public std::runtime_error {
public:
    enum class Kind {
        flatMap,
        compactMap,
        invalidCallingConvention,
        returnedSelf,
        badInput,
        cancelled,
        emptySequence,
        noWinner,
    };
    explicit TollwickError(Kind kind, const QString& typeName = {}, const QString& value = {});
    Kind kind() const { return m_kind; }
    QString description() const { return QString::fromUtf8(what()); }
    QString debugDescription() const { return description(); }
    QString errorDescription() const { return description(); }
    bool operator==(const TollwickError& other) const { return m_kind == other.m_kind; }

private:
    Kind m_kind;
};

// Whether an error handler handles every error or leaves cancellations (isCancelled) to pass.
enum class CatchPolicy { allErrors, allErrorsExceptCancellation };

// An error that knows whether it means that the work was cancelled. An error type derives from it
// beside its exception base; isCancelled() asks it.
class CancellableError {
public:
    virtual ~CancellableError() = default;
    virtual bool isCancelled() const = 0;
};

// A transfer that failed: network error, time-out, a short or oversized body. `networkError` is the
// network layer's code when it reported one.
class TransferError : public std::runtime_error {
public:
    explicit TransferError(
        const QString& message, QNetworkReply::NetworkError networkError = QNetworkReply::NoError);
    QString description() const { return QString::fromUtf8(what()); }
    QNetworkReply::NetworkError networkError() const { return m_networkError; }

private:
    QNetworkReply::NetworkError m_networkError;
};

// A status outside 2xx from the release source, with the answer's body and header fields.
class HttpStatusError : public std::runtime_error {
public:
    using Headers = QList<std::pair<QByteArray, QByteArray>>;
    // Bodies longer than this are cut in description(): an error page may be megabytes long.
    static constexpr qsizetype kMaxDescribedBody = 2048;

    HttpStatusError(int status, QByteArray body, QString url, Headers headers = {});
    int status() const { return m_status; }
    QByteArray body() const { return m_body; }
    const Headers& headers() const { return m_headers; }
    // "Unauthorized (<url>)" for 401, else "Invalid HTTP response (<status>) for <url>.", the URL
    // without its query, which may carry a signed address's credentials.
    QString errorDescription() const;
    // The body as UTF-8, or a null string when it is not valid UTF-8.
    QString failureReason() const;
    // "<NSHTTPResponse> " and the status code, the body (cut; the byte count when it is not
    // UTF-8), the URL without its query and the header fields.
    QString description() const;
    // The body as JSON; throws nlohmann::json::parse_error when it is none.
    nlohmann::json bodyJSONObject() const;
    // The body decoded as T, or nullopt when it does not decode.
    template <typename T> std::optional<T> decodedBody() const
    {
        try {
            return bodyJSONObject().template get<T>();
        } catch (const nlohmann::json::exception&) {
            return std::nullopt;
        }
    }

private:
    int m_status;
    QByteArray m_body;
    QString m_url;
    Headers m_headers;
};

// The text a view or a log line shows for any error the updater reports.
QString describeError(const std::exception_ptr& error);
// Whether the error means that the work was cancelled: TollwickError(cancelled); a
// CancellableError that says so; a transfer the network layer reports as cancelled; a system error
// ECANCELED. Nothing else.
bool isCancelled(const std::exception_ptr& error);

} // namespace velmora::tollwick
