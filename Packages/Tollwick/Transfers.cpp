#include "Packages/Tollwick/Transfers.h"

#include "Packages/Tollwick/TollwickErrors.h"
#include "Packages/Tollwick/URLRequestProxy.h"
#include "Packages/Tollwick/UpdaterLog.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Security/Crypto.h"

#include <QFile>
#include <QNetworkReply>
#include <QTimer>

#include <coroutine>

#include <fcntl.h>
#include <unistd.h>

namespace velmora::tollwick {

using foundation::L;
using foundation::LF;

void TransferCancel::cancel()
{
    m_cancelled = true;
    const auto replies = std::exchange(m_replies, {});
    for (const auto& reply : replies)
        if (reply)
            reply->abort();
}

void TransferCancel::attach(QNetworkReply* reply)
{
    m_replies.removeAll(nullptr);
    m_replies.append(reply);
}

URLRequestConvertible::URLRequestConvertible(QNetworkRequest request)
    : m_request(std::move(request))
{
}

URLRequestConvertible::URLRequestConvertible(const QUrl& url)
    : m_request(url)
{
    m_request.setTransferTimeout(60 * 1000);
}

URLRequestConvertible::URLRequestConvertible(const QString& text)
    : URLRequestConvertible(QUrl(text, QUrl::StrictMode))
{
    if (!m_request.url().isValid() || m_request.url().isRelative())
        throw TollwickProxyError(TollwickProxyError::Kind::InvalidURL);
}

namespace {
// The proxy's request when it maps the address, else the request as given (a proxy failure sends
// the request unchanged).
QNetworkRequest prepare(const URLRequestConvertible& with, const URLRequestProxy* proxy, int timeoutMs)
{
    QNetworkRequest request = proxiedOrUnchanged(with.urlRequest(), proxy);
    request.setTransferTimeout(timeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(10);
    return request;
}

// What the reply handlers saw, kept apart from the reply so it outlives it.
struct Transfer {
    int status = 0;
    bool statusOk = false;
    bool statusKnown = false;
    QByteArray errorBody;
    QByteArray body;
    QString failure; // set when our own rule stopped the transfer
    qint64 received = 0;
    bool acceptAnyStatus = false; // a data task hands every status to its caller
};

void readStatus(QNetworkReply* reply, Transfer& transfer)
{
    if (transfer.statusKnown)
        return;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    transfer.status = status.toInt();
    // A redirect's own body is not the answer; wait for the final response.
    if (transfer.status >= 300 && transfer.status < 400)
        return;
    transfer.statusKnown = true;
    transfer.statusOk = transfer.status >= 200 && transfer.status < 300;
}

// Resumes the transfer inside the reply's finished signal rather than from a queued call: an abort
// then ends the transfer before the abort returns. The updater aborts its transfers as it goes, and
// the network manager deletes the replies right after; a queued resume would be dropped with them
// and the waiting coroutines would never end.
class ReplyFinished {
public:
    explicit ReplyFinished(QNetworkReply* reply)
        : m_reply(reply)
    {
    }
    ReplyFinished(const ReplyFinished&) = delete;
    ReplyFinished& operator=(const ReplyFinished&) = delete;
    ~ReplyFinished() { QObject::disconnect(m_connection); }

    bool await_ready() const noexcept { return m_reply->isFinished(); }
    void await_suspend(std::coroutine_handle<> waiting)
    {
        m_connection = QObject::connect(m_reply, &QNetworkReply::finished, [this, waiting] {
            QObject::disconnect(m_connection);
            waiting.resume();
        });
    }
    void await_resume() const noexcept { }

private:
    QNetworkReply* m_reply;
    QMetaObject::Connection m_connection;
};

void throwFailure(
    QNetworkReply* reply, const Transfer& transfer, const std::shared_ptr<TransferCancel>& cancel)
{
    if (cancel && cancel->isCancelled())
        throw TollwickError(TollwickError::Kind::cancelled);
    if (!transfer.failure.isEmpty())
        throw TransferError(transfer.failure);
    if (transfer.statusKnown && !transfer.statusOk && !transfer.acceptAnyStatus)
        throw HttpStatusError(
            transfer.status, transfer.errorBody, reply->url().toString(), reply->rawHeaderPairs());
    // The network layer reports a status outside 2xx as an error of its own (content and server
    // errors); a data task hands that status over. A transport failure fails it whatever the status.
    const bool statusOnly = transfer.acceptAnyStatus && transfer.statusKnown && !transfer.statusOk
        && reply->error() >= QNetworkReply::ContentAccessDenied;
    // Our own cancel was handled above, and our own rules set a failure; an abort the network layer
    // reports as cancelled is then its transfer time-out, which is a failure, not a cancellation.
    const QNetworkReply::NetworkError code = reply->error() == QNetworkReply::OperationCanceledError
        ? QNetworkReply::TimeoutError
        : reply->error();
    if (code != QNetworkReply::NoError && !statusOnly)
        throw TransferError(
            LF(QStringLiteral("updater.transfer_failed_format"), { reply->errorString() }), code);
    if (!transfer.statusKnown)
        throw TollwickError(TollwickError::Kind::invalidCallingConvention);
}

URLResponse responseOf(QNetworkReply* reply, const Transfer& transfer)
{
    return { reply->url(), transfer.status, reply->rawHeaderPairs() };
}
} // namespace

QCoro::Task<URLTaskResult> dataTask(QNetworkAccessManager* network, URLRequestConvertible with,
    const URLRequestProxy* proxy, TransferOptions options)
{
    const QNetworkRequest request = prepare(with, proxy, options.timeoutMs);
    TollwickLog::log({ QStringLiteral("dataTask"), foundation::urlForLog(with.urlRequest().url()),
                         foundation::urlForLog(request.url()) },
        "NSURLSession+Coroutine", "dataTask(with:proxy:)");
    if (options.cancel && options.cancel->isCancelled())
        throw TollwickError(TollwickError::Kind::cancelled);
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        network->get(request), [](QNetworkReply* r) { r->deleteLater(); });
    if (options.cancel)
        options.cancel->attach(reply.get());
    auto transfer = std::make_shared<Transfer>();
    transfer->acceptAnyStatus = true;
    QNetworkReply* raw = reply.get();
    const qint64 maxBytes = options.maxBytes;
    QObject::connect(raw, &QNetworkReply::readyRead, raw, [raw, transfer, maxBytes] {
        readStatus(raw, *transfer);
        const QByteArray piece = raw->readAll();
        QByteArray& sink = transfer->statusOk ? transfer->body : transfer->errorBody;
        if (sink.size() + piece.size() > maxBytes) {
            transfer->failure
                = LF(QStringLiteral("updater.answer_too_large_format"), { QString::number(maxBytes) });
            raw->abort();
            return;
        }
        sink += piece;
    });
    ReplyFinished finished(raw);
    co_await finished;
    readStatus(raw, *transfer);
    if (transfer->failure.isEmpty() && raw->isOpen()) {
        const QByteArray rest = raw->readAll();
        (transfer->statusOk ? transfer->body : transfer->errorBody) += rest;
    }
    throwFailure(raw, *transfer, options.cancel);
    co_return URLTaskResult { transfer->statusOk ? transfer->body : transfer->errorBody,
        responseOf(raw, *transfer) };
}

QCoro::Task<QByteArray> fetchData(QNetworkAccessManager* network, URLRequestConvertible with,
    const URLRequestProxy* proxy, TransferOptions options)
{
    auto transfer = dataTask(network, std::move(with), proxy, std::move(options));
    const URLTaskResult result = co_await std::move(transfer);
    const int status = result.response.statusCode;
    if (status < 200 || status > 299)
        throw HttpStatusError(status, result.data, result.response.url.toString(), result.response.headers);
    co_return result.data;
}

QCoro::Task<DownloadResult> downloadFile(QNetworkAccessManager* network, URLRequestConvertible with,
    const URLRequestProxy* proxy, QString destination, qint64 expectedSize, DownloadingStateSink states,
    TransferOptions options)
{
    const QNetworkRequest request = prepare(with, proxy, options.timeoutMs);
    TollwickLog::log({ QStringLiteral("downloadTask"), foundation::urlForLog(with.urlRequest().url()),
                         foundation::urlForLog(request.url()) },
        "NSURLSession+Coroutine", "downloadTask(with:to:proxy:)");
    if (options.cancel && options.cancel->isCancelled())
        throw TollwickError(TollwickError::Kind::cancelled);

    const int fd = ::open(QFile::encodeName(destination).constData(),
        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw TransferError(LF(QStringLiteral("updater.download_not_created_format"),
            { QString::fromLocal8Bit(strerror(errno)) }));
    auto file = std::make_shared<QFile>();
    if (!file->open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw TransferError(L(QStringLiteral("updater.download_not_opened")));
    }
    auto hasher = std::make_shared<security::Sha256Hasher>();
    auto progress = std::make_shared<DownloadProgress>();
    progress->total = expectedSize;
    if (states)
        states(DownloadingState::makeProgress(progress));

    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        network->get(request), [](QNetworkReply* r) { r->deleteLater(); });
    QNetworkReply* raw = reply.get();
    // Keep Qt from gathering more than this in memory when the disk is slower than the network.
    raw->setReadBufferSize(1024 * 1024);
    if (options.cancel)
        options.cancel->attach(raw);
    auto transfer = std::make_shared<Transfer>();
    auto drain = [raw, transfer, file, hasher, progress, expectedSize] {
        readStatus(raw, *transfer);
        if (!transfer->failure.isEmpty() || !raw->isOpen())
            return;
        if (!transfer->statusKnown) {
            raw->readAll(); // the body of a redirect
            return;
        }
        if (!transfer->statusOk) {
            transfer->errorBody += raw->read(64 * 1024 - transfer->errorBody.size());
            raw->readAll();
            return;
        }
        char buffer[64 * 1024];
        for (;;) {
            const qint64 n = raw->read(buffer, sizeof buffer);
            if (n <= 0)
                break;
            if (transfer->received + n > expectedSize) {
                transfer->failure = LF(
                    QStringLiteral("updater.download_too_long_format"), { QString::number(expectedSize) });
                raw->abort();
                return;
            }
            if (file->write(buffer, n) != n) {
                transfer->failure
                    = LF(QStringLiteral("updater.download_not_written_format"), { file->errorString() });
                raw->abort();
                return;
            }
            hasher->add(buffer, n);
            transfer->received += n;
            progress->received = transfer->received;
        }
    };
    QObject::connect(raw, &QNetworkReply::readyRead, raw, drain);
    ReplyFinished finished(raw);
    co_await finished;
    drain();
    file->close();
    throwFailure(raw, *transfer, options.cancel);
    if (transfer->received != expectedSize)
        throw TransferError(LF(QStringLiteral("updater.download_cut_short_format"),
            { QString::number(transfer->received), QString::number(expectedSize) }));
    const URLResponse response = responseOf(raw, *transfer);
    if (states)
        states(DownloadingState::makeFinished(destination, response));
    co_return DownloadResult { destination, transfer->received, hasher->finish(), response };
}

} // namespace velmora::tollwick
