#include "Packages/Tollwick/Transfers.h"

#include "Packages/Tollwick/TollwickErrors.h"
#include "Packages/Tollwick/UpdaterLog.h"
#include "Packages/Tollwick/URLRequestProxy.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Security/Crypto.h"

#include <QFile>
#include <QNetworkReply>
#include <QTimer>

#include <coroutine>

#include <fcntl.h>
#include <unistd.h>

namespace velmora::tollwick {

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

namespace {
// The proxy's request when it maps the address, else the plain request (a proxy failure sends
// the request unchanged).
QNetworkRequest prepare(const QUrl& url, const URLRequestProxy* proxy, int timeoutMs)
{
    QNetworkRequest request(url);
    if (proxy) {
        try {
            request = proxy->apply(request);
        } catch (const std::exception&) {
        }
    }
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
    if (transfer.statusKnown && !transfer.statusOk)
        throw HttpStatusError(transfer.status, transfer.errorBody, reply->url().toString(), reply->rawHeaderPairs());
    if (reply->error() != QNetworkReply::NoError)
        throw TransferError(QStringLiteral("The transfer failed: %1").arg(reply->errorString()), reply->error());
    if (!transfer.statusKnown)
        throw TollwickError(TollwickError::Kind::invalidCallingConvention);
}
} // namespace

QCoro::Task<QByteArray> fetchData(
    QNetworkAccessManager* network, QUrl url, const URLRequestProxy* proxy, TransferOptions options)
{
    const QNetworkRequest request = prepare(url, proxy, options.timeoutMs);
    TollwickLog::log(
        { QStringLiteral("dataTask"), foundation::urlForLog(url), foundation::urlForLog(request.url()) },
        "NSURLSession+Coroutine", "dataTask(with:proxy:)");
    if (options.cancel && options.cancel->isCancelled())
        throw TollwickError(TollwickError::Kind::cancelled);
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        network->get(request), [](QNetworkReply* r) { r->deleteLater(); });
    if (options.cancel)
        options.cancel->attach(reply.get());
    auto transfer = std::make_shared<Transfer>();
    QNetworkReply* raw = reply.get();
    const qint64 maxBytes = options.maxBytes;
    QObject::connect(raw, &QNetworkReply::readyRead, raw, [raw, transfer, maxBytes] {
        readStatus(raw, *transfer);
        const QByteArray piece = raw->readAll();
        QByteArray& sink = transfer->statusOk ? transfer->body : transfer->errorBody;
        if (sink.size() + piece.size() > maxBytes) {
            transfer->failure = QStringLiteral("The answer is larger than %1 bytes").arg(maxBytes);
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
    co_return transfer->body;
}

QCoro::Task<DownloadResult> downloadFile(QNetworkAccessManager* network, QUrl url,
    const URLRequestProxy* proxy, QString destination, qint64 expectedSize,
    std::shared_ptr<DownloadProgress> progress, TransferOptions options)
{
    const QNetworkRequest request = prepare(url, proxy, options.timeoutMs);
    TollwickLog::log(
        { QStringLiteral("downloadTask"), foundation::urlForLog(url), foundation::urlForLog(request.url()) },
        "NSURLSession+Coroutine", "downloadTask(with:to:proxy:)");
    if (options.cancel && options.cancel->isCancelled())
        throw TollwickError(TollwickError::Kind::cancelled);

    const int fd = ::open(QFile::encodeName(destination).constData(),
        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw TransferError(QStringLiteral("Cannot create the download file: %1")
                                .arg(QString::fromLocal8Bit(strerror(errno))));
    auto file = std::make_shared<QFile>();
    if (!file->open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw TransferError(QStringLiteral("Cannot open the download file"));
    }
    auto hasher = std::make_shared<security::Sha256Hasher>();
    if (progress)
        progress->total = expectedSize;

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
                transfer->failure = QStringLiteral("The download is longer than the %1 bytes it should have")
                                        .arg(expectedSize);
                raw->abort();
                return;
            }
            if (file->write(buffer, n) != n) {
                transfer->failure = QStringLiteral("Cannot write the download: %1").arg(file->errorString());
                raw->abort();
                return;
            }
            hasher->add(buffer, n);
            transfer->received += n;
            if (progress)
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
        throw TransferError(QStringLiteral("The download ended after %1 of %2 bytes")
                                .arg(transfer->received)
                                .arg(expectedSize));
    co_return DownloadResult { destination, transfer->received, hasher->finish() };
}

} // namespace velmora::tollwick
