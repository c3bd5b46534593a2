#pragma once

#include <QNetworkReply>
#include <QString>

#include <stdexcept>

namespace velmora::network {

// A request that got no usable answer from the server: it could not be built, was refused by the
// trust rules, cancelled, timed out, or the connection failed or broke off. An answer with any
// HTTP status is not an error at this level.
class RequestError : public std::runtime_error {
public:
    enum class Kind {
        InvalidRequest, // the request could not be built (bad URL, header with control characters)
        ServerTrust, // the server's certificate or host is not trusted
        TimedOut,
        Cancelled,
        Transport, // no connection, host not found, connection closed mid-answer ...
    };

    RequestError(
        Kind kind, QString message, QNetworkReply::NetworkError code = QNetworkReply::UnknownNetworkError);

    Kind kind() const { return m_kind; }
    QNetworkReply::NetworkError code() const { return m_code; }
    QString localizedDescription() const { return m_message; }

private:
    Kind m_kind;
    QString m_message;
    QNetworkReply::NetworkError m_code;
};

} // namespace velmora::network
