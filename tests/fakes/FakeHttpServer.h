#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

#include <functional>
#include <memory>

namespace velmora::test {

// A small HTTP/1.1 server on 127.0.0.1 with a free port, driven by the test's event loop. Handlers
// answer whole bodies, stream them piece by piece with delays, cut the connection or stall, so
// clients can be tested against the faults of real servers. Every connection serves one request
// and is closed after the answer ("Connection: close").
class FakeHttpServer : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QByteArray path; // without the query
        QByteArray target; // as sent: path and query
        QUrlQuery query;
        QHash<QByteArray, QByteArray> headers; // names lower-cased
        QByteArray body;

        QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
    };

    class Responder {
    public:
        // Sends the status line and headers. Without a Content-Length header the body runs until
        // end() closes the connection, so it can be streamed; with one, end() leaves the closing to
        // the client, which the "Connection: close" of every head asks to close.
        void head(int status, const QList<std::pair<QByteArray, QByteArray>>& headers = {});
        void write(const QByteArray& bytes);
        void writeLater(int ms, const QByteArray& bytes);
        void end();
        void endLater(int ms);
        // Closes the connection at once, in the middle of whatever was sent.
        void drop();
        // Keeps the connection open and silent until the server is destroyed.
        void stall() { }
        bool connected() const { return m_socket && m_socket->state() == QAbstractSocket::ConnectedState; }

    private:
        friend class FakeHttpServer;
        QPointer<QTcpSocket> m_socket;
        bool m_headSent = false;
        bool m_lengthSent = false; // the head carried a Content-Length
        int m_pendingMs = 0; // writeLater/endLater delays add up, so pieces keep their order
    };
    using Handler = std::function<void(const Request&, std::shared_ptr<Responder>)>;

    explicit FakeHttpServer(QObject* parent = nullptr);
    // An HTTPS server with the given certificate and key (see TestCertificate.h).
    explicit FakeHttpServer(const QSslConfiguration& tls, QObject* parent = nullptr);
    ~FakeHttpServer() override;

    quint16 port() const { return m_server->serverPort(); }
    // Moves the server to a given port (0: a free one); false when that port cannot be had.
    bool listenOnPort(quint16 port);
    // http://127.0.0.1:<port><path>, or https:// for a TLS server; `host` replaces 127.0.0.1
    // (e.g. "localhost", which resolves to the same address).
    QUrl url(const QString& path = QStringLiteral("/")) const;
    QUrl url(const QString& path, const QString& host) const;

    void route(const QByteArray& method, const QByteArray& path, Handler handler);
    // Unrouted requests go to the fallback, or get 404 without one.
    void setFallback(Handler handler) { m_fallback = std::move(handler); }

    QList<Request> requests() const { return m_requests; }
    void clearRequests() { m_requests.clear(); }

    // A whole answer with Content-Length.
    static void reply(const std::shared_ptr<Responder>& responder, int status, const QByteArray& body,
        const QList<std::pair<QByteArray, QByteArray>>& headers = {});

Q_SIGNALS:
    void requestReceived(const QByteArray& method, const QByteArray& path);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);

    void listen();

    std::unique_ptr<QTcpServer> m_server;
    bool m_tls = false;
    QList<std::pair<std::pair<QByteArray, QByteArray>, Handler>> m_routes;
    Handler m_fallback;
    QList<Request> m_requests;
    QHash<QTcpSocket*, QByteArray> m_buffers;
};

} // namespace velmora::test
