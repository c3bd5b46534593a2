#pragma once

#include <QNetworkReply>
#include <QString>

#include <stdexcept>

namespace velmora::network {

// A transfer that failed below HTTP: no connection, a cut connection, a time-out, a cancelled
// request. Carries Qt's error code and its description; never the URL's query or any header.
class ReplyError : public std::runtime_error {
public:
    ReplyError(QNetworkReply::NetworkError code, QString description, bool cancelled = false);

    // The state of a finished reply as an error. An abort that its owner did not ask for is Qt's
    // transfer time-out and becomes TimeoutError.
    static ReplyError fromReply(const QNetworkReply& reply, bool cancelled = false);

    QNetworkReply::NetworkError code() const { return m_code; }
    bool isCancellation() const { return m_cancelled; }
    bool isTimeout() const;
    QString localizedDescription() const { return m_description; }

private:
    QNetworkReply::NetworkError m_code;
    QString m_description;
    bool m_cancelled;
};

// Errors of the transfer itself, as opposed to the HTTP error statuses that Qt also reports as
// reply errors (those still carry a readable answer).
bool isTransportError(QNetworkReply::NetworkError code);

} // namespace velmora::network
