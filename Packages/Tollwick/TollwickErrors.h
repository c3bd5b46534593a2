#pragma once

#include <QString>

#include <exception>
#include <stdexcept>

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

// General failures of the asynchronous steps and of outside input.
class TollwickError : public std::runtime_error {
public:
    enum class Kind { invalidCallingConvention, badInput, cancelled };
    explicit TollwickError(Kind kind);
    Kind kind() const { return m_kind; }
    QString description() const { return QString::fromUtf8(what()); }

private:
    Kind m_kind;
};

// A transfer that failed: network error, time-out, a short or oversized body.
class TransferError : public std::runtime_error {
public:
    explicit TransferError(const QString& message);
    QString description() const { return QString::fromUtf8(what()); }
};

// A status outside 2xx from the release source.
class HttpStatusError : public std::runtime_error {
public:
    HttpStatusError(int status, QByteArray body, QString url);
    int status() const { return m_status; }
    QByteArray body() const { return m_body; }
    // "Unauthorized (<url>)" for 401, else "Invalid HTTP response (<status>) for <url>."
    QString errorDescription() const;
    // The body as UTF-8, or a null string when it is not valid UTF-8.
    QString failureReason() const;

private:
    int m_status;
    QByteArray m_body;
    QString m_url;
};

// The text a view or a log line shows for any error the updater reports.
QString describeError(const std::exception_ptr& error);
// Whether the error means that the work was cancelled.
bool isCancelled(const std::exception_ptr& error);

} // namespace velmora::tollwick
