#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <atomic>
#include <memory>

namespace velmora::tollwick {

class URLRequestProxy;

// Bytes received so far of a running download, polled by the progress timer.
struct DownloadProgress {
    std::atomic<qint64> received { 0 };
    std::atomic<qint64> total { -1 };
    double fraction() const
    {
        const qint64 all = total.load();
        return all > 0 ? std::min(1.0, double(received.load()) / double(all)) : 0.0;
    }
};

// Aborts the transfer it was handed to; a transfer started after cancel() fails at once.
class TransferCancel {
public:
    void cancel();
    bool isCancelled() const { return m_cancelled; }
    void attach(QNetworkReply* reply);

private:
    bool m_cancelled = false;
    QList<QPointer<QNetworkReply>> m_replies;
};

struct DownloadResult {
    QString path;
    qint64 size = 0;
    QByteArray sha256;
};

struct TransferOptions {
    int timeoutMs = 60 * 1000; // without a byte for this long the transfer fails
    qint64 maxBytes = 16 * 1024 * 1024;
    std::shared_ptr<TransferCancel> cancel;
};

// GET through the optional proxy into memory. A transfer error, a status outside 2xx
// (HttpStatusError) or a body over maxBytes fails it.
QCoro::Task<QByteArray> fetchData(
    QNetworkAccessManager* network, QUrl url, const URLRequestProxy* proxy, TransferOptions options);

// GET through the optional proxy into a new file at `destination` (created exclusively, mode
// 0600), hashed with SHA-256 as it streams. Fails, leaving the file for the caller to remove, on a
// transfer error, a status outside 2xx, a body longer than `expectedSize` (stopped at once) or
// shorter than it.
QCoro::Task<DownloadResult> downloadFile(QNetworkAccessManager* network, QUrl url,
    const URLRequestProxy* proxy, QString destination, qint64 expectedSize,
    std::shared_ptr<DownloadProgress> progress, TransferOptions options);

} // namespace velmora::tollwick
