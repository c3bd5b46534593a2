#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <QNetworkRequest>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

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

using HeaderFields = QList<std::pair<QByteArray, QByteArray>>;

// What the server answered: the final address (after redirects), the status and the header fields.
struct URLResponse {
    QUrl url;
    int statusCode = 0;
    HeaderFields headers;
};

// A completed data transfer, whatever its status: the callers decide what a status means.
struct URLTaskResult {
    QByteArray data;
    URLResponse response;
};

// What a download reports to its sink, in this order: `progress` once, before the transfer starts,
// with the live counter the transfer keeps updating (read it whenever you like); `finished` once,
// when the whole file lies at saveLocation. A failed download reports no `finished`.
struct DownloadingState {
    enum class Kind { progress, finished };
    Kind kind = Kind::progress;
    std::shared_ptr<DownloadProgress> progress;
    QString saveLocation;
    URLResponse response;

    static DownloadingState makeProgress(std::shared_ptr<DownloadProgress> progress)
    {
        return { Kind::progress, std::move(progress), {}, {} };
    }
    static DownloadingState makeFinished(QString saveLocation, URLResponse response)
    {
        return { Kind::finished, nullptr, std::move(saveLocation), std::move(response) };
    }
};
using DownloadingStateSink = std::function<void(const DownloadingState&)>;

struct DownloadResult {
    QString path;
    qint64 size = 0;
    QByteArray sha256;
    URLResponse response;
};

// What a transfer sends: a request as it is, or a plain GET with a 60-second time-out for a URL or
// the text of one.
class URLRequestConvertible {
public:
    URLRequestConvertible(QNetworkRequest request);
    URLRequestConvertible(const QUrl& url);
    // Throws TollwickProxyError(InvalidURL) for a text that is not an absolute URL.
    explicit URLRequestConvertible(const QString& text);
    const QNetworkRequest& urlRequest() const { return m_request; }

private:
    QNetworkRequest m_request;
};

struct TransferOptions {
    int timeoutMs = 60 * 1000; // without a byte for this long the transfer fails
    qint64 maxBytes = 16 * 1024 * 1024;
    std::shared_ptr<TransferCancel> cancel;
};

// GET through the optional proxy into memory, whatever the status. A transfer error or a body
// over maxBytes fails it.
QCoro::Task<URLTaskResult> dataTask(QNetworkAccessManager* network, URLRequestConvertible with,
    const URLRequestProxy* proxy, TransferOptions options);

// dataTask(), and a status outside 2xx fails it with HttpStatusError (status, body, address,
// header fields).
QCoro::Task<QByteArray> fetchData(QNetworkAccessManager* network, URLRequestConvertible with,
    const URLRequestProxy* proxy, TransferOptions options);

// GET through the optional proxy into a new file at `destination` (created exclusively, mode
// 0600), hashed with SHA-256 as it streams, reporting to `states` (may be empty). Fails, leaving
// the file for the caller to remove, on a transfer error, a status outside 2xx, a body longer than
// `expectedSize` (stopped at once) or shorter than it.
QCoro::Task<DownloadResult> downloadFile(QNetworkAccessManager* network, URLRequestConvertible with,
    const URLRequestProxy* proxy, QString destination, qint64 expectedSize, DownloadingStateSink states,
    TransferOptions options);

} // namespace velmora::tollwick
