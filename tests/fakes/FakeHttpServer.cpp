/*
 * Serves HTTP/1.1 on the loopback address, one request per connection, with replies decided by
 * registered handlers. A connection's bytes gather in a per-socket buffer until head and body are
 * complete; the request is then recorded, announced by requestReceived and handed to the first
 * matching route, else the fallback, else a 404. The handler answers through a Responder, at once
 * or on timers, which is kept at least until its socket is destroyed.
 */
#include "tests/fakes/FakeHttpServer.h"

#include <QSslServer>
#include <QTimer>

namespace velmora::test {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

} // namespace

void FakeHttpServer::Responder::head(int status, const QList<std::pair<QByteArray, QByteArray>>& headers)
{
    if (!m_socket || m_headSent)
        return;
    m_headSent = true;
    QByteArray text = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const auto& [name, value] : headers) {
        text += name + ": " + value + "\r\n";
        // Noted for end(), which closes the connection itself only when no length was given.
        m_lengthSent = m_lengthSent || name.compare("Content-Length", Qt::CaseInsensitive) == 0;
    }
    text += "Connection: close\r\n\r\n";
    m_socket->write(text);
}

void FakeHttpServer::Responder::write(const QByteArray& bytes)
{
    if (!m_socket)
        return;
    // A body without a head gets a bare 200 with no length, so end() marks its end by closing.
    if (!m_headSent)
        head(200);
    m_socket->write(bytes);
    m_socket->flush();
}

void FakeHttpServer::Responder::writeLater(int ms, const QByteArray& bytes)
{
    // Delays accumulate: calls with 10, 10 and 5 in a row are due at 10, 20 and 25 ms. The socket
    // is the timer's context, so its destruction cancels the pieces still waiting.
    m_pendingMs += ms;
    // Precise: Qt lets coarse timers (its default from two seconds on) fire 5% early or late, which
    // would swap pieces scheduled 50 ms apart in a long stream.
    QTimer::singleShot(m_pendingMs, Qt::PreciseTimer, m_socket, [this, bytes] { write(bytes); });
}

void FakeHttpServer::Responder::end()
{
    if (!m_socket)
        return;
    // The zero length tells the client that the empty answer is complete without a close.
    if (!m_headSent)
        head(200, { { "Content-Length", "0" } });
    m_socket->flush();
    // Qt's client shares this thread. Had the server closed first, the client could see the end of
    // the connection before it noted its request as written, and then it sends the request again:
    // a body whose length the head gave ends without the close, which the client makes.
    if (!m_lengthSent)
        m_socket->disconnectFromHost();
}

void FakeHttpServer::Responder::endLater(int ms)
{
    m_pendingMs += ms;
    QTimer::singleShot(m_pendingMs, Qt::PreciseTimer, m_socket, [this] { end(); });
}

void FakeHttpServer::Responder::drop()
{
    // abort() discards bytes not yet sent, unlike the orderly close in end().
    if (m_socket)
        m_socket->abort();
}

FakeHttpServer::FakeHttpServer(QObject* parent)
    : QObject(parent)
    , m_server(std::make_unique<QTcpServer>())
{
    listen();
}

FakeHttpServer::FakeHttpServer(const QSslConfiguration& tls, QObject* parent)
    : QObject(parent)
    , m_tls(true)
{
    auto server = std::make_unique<QSslServer>();
    server->setSslConfiguration(tls);
    m_server = std::move(server);
    listen();
}

void FakeHttpServer::listen()
{
    // QSslServer hands out a connection only once its handshake is done, so the same signal serves
    // both kinds.
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, &FakeHttpServer::onNewConnection);
    // Port 0 lets the system pick a free port, so several fakes can run side by side.
    if (!m_server->listen(QHostAddress::LocalHost, 0))
        qFatal("FakeHttpServer: cannot listen on 127.0.0.1: %s", qPrintable(m_server->errorString()));
}

bool FakeHttpServer::listenOnPort(quint16 port)
{
    // A listening QTcpServer refuses a second listen, so the port taken at construction is given
    // up first. If the new port fails, the server listens nowhere; URLs built earlier go stale
    // either way.
    m_server->close();
    return m_server->listen(QHostAddress::LocalHost, port);
}

FakeHttpServer::~FakeHttpServer() = default;

QUrl FakeHttpServer::url(const QString& path) const
{
    return url(path, QStringLiteral("127.0.0.1"));
}

QUrl FakeHttpServer::url(const QString& path, const QString& host) const
{
    return QUrl(QStringLiteral("%1://%2:%3%4")
                    .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"), host)
                    .arg(port())
                    .arg(path));
}

void FakeHttpServer::route(const QByteArray& method, const QByteArray& path, Handler handler)
{
    // Matching goes in order of registration, so a second handler for the same method and path is
    // never reached.
    m_routes.append({ { method, path }, std::move(handler) });
}

void FakeHttpServer::reply(const std::shared_ptr<Responder>& responder, int status, const QByteArray& body,
    const QList<std::pair<QByteArray, QByteArray>>& headers)
{
    auto all = headers;
    all.append({ "Content-Length", QByteArray::number(body.size()) });
    responder->head(status, all);
    responder->write(body);
    responder->end();
}

void FakeHttpServer::onNewConnection()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        // Taken over from the listening server, whose child it was, so that deleting that server
        // does not delete the socket.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // Buffers are keyed by address, so a leftover entry could be taken up by a later
            // socket at the same address.
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void FakeHttpServer::onReadyRead(QTcpSocket* socket)
{
    // readyRead may bring any part of a request, so parsing starts over from the gathered bytes
    // each time. A handler that drops the connection removes this entry, so the reference must not
    // be used once handlers have run.
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;

    Request request;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    const qsizetype length = request.header("content-length").toLongLong();
    // With the blank line found at 100 and a length of 20, the request is whole at 124 bytes.
    if (buffer.size() < headerEnd + 4 + length)
        return; // wait for the rest of the body
    request.body = buffer.mid(headerEnd + 4, length);
    buffer.clear();
    // Further bytes on this connection are not parsed, in keeping with the "Connection: close"
    // that head() sends.
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);

    const qsizetype question = request.target.indexOf('?');
    request.path = question < 0 ? request.target : request.target.left(question);
    if (question >= 0)
        request.query = QUrlQuery(QString::fromUtf8(request.target.mid(question + 1)));
    // Recorded before the signal, so a slot can read this request as the last of the recorded
    // ones.
    m_requests.append(request);
    Q_EMIT requestReceived(request.method, request.path);

    auto responder = std::make_shared<Responder>();
    responder->m_socket = socket;
    // The responder lives as long as its connection, so delayed writes can refer to it.
    connect(socket, &QObject::destroyed, this, [keep = responder]() mutable { keep.reset(); });
    for (const auto& [key, handler] : m_routes) {
        if (key.first == request.method && key.second == request.path) {
            handler(request, responder);
            return;
        }
    }
    if (m_fallback) {
        m_fallback(request, responder);
        return;
    }
    reply(responder, 404, "not found\n", { { "Content-Type", "text/plain" } });
}

} // namespace velmora::test
