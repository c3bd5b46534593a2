#pragma once

#include "tests/fakes/FakeHttpServer.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSslConfiguration>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace velmora::test {

// An account server on 127.0.0.1 speaking the account client's wire contract: the routes under
// "/api/auth" with users and sessions in memory. Sign-up and sign-in set the session cookie
// (HttpOnly, Path=/, no Domain; Secure on the TLS variant); a request is signed in by that cookie or
// by "Authorization: Bearer <session token>". Errors are JSON {"code","message"}. Dates carry
// milliseconds unless whole seconds are asked for. Faults can be put on any route.
class FakeAccountServer : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kSessionCookieName = "better-auth.session_token";

    explicit FakeAccountServer(QObject* parent = nullptr);
    explicit FakeAccountServer(const QSslConfiguration& tls, QObject* parent = nullptr);

    // Scheme, host and port: the account client adds "/api/auth".
    QUrl baseURL() const;
    FakeHttpServer& http() { return *m_http; }

    // Every request received, in order; with a route path ("/get-session"), only those of that route.
    QList<FakeHttpServer::Request> requests(const QByteArray& route = {}) const;
    void clearRequests() { m_http->clearRequests(); }

    void setWholeSecondDates(bool whole) { m_wholeSeconds = whole; }

    enum class FaultKind { Stall, Drop, Status };
    struct Fault {
        FaultKind kind = FaultKind::Status;
        int status = 500;
        QByteArray body;
        QByteArray contentType = "application/json";

        static Fault stall() { return { FaultKind::Stall, 0, {}, {} }; }
        static Fault drop() { return { FaultKind::Drop, 0, {}, {} }; }
        static Fault withStatus(int code, QByteArray body, QByteArray type = "application/json")
        {
            return { FaultKind::Status, code, std::move(body), std::move(type) };
        }
    };
    // The next requests of the route (path below "/api/auth") meet the fault until it is cleared.
    void setFault(const QByteArray& route, Fault fault);
    void clearFault(const QByteArray& route) { m_faults.erase(route); }

    // A handler of the route in place of the built-in one (for the browser sign-in routes and tests).
    using RouteHandler
        = std::function<void(const FakeHttpServer::Request&, std::shared_ptr<FakeHttpServer::Responder>)>;
    void addRoute(const QByteArray& method, const QByteArray& route, RouteHandler handler);

    struct Account {
        QString id;
        QString email;
        QString name;
        QString password;
        QDateTime createdAt;
    };
    struct SessionRecord {
        QString id;
        QString token;
        QString userId;
        QDateTime expiresAt;
        QDateTime createdAt;
    };
    // The browser sign-in routes ("/app-ott/start-sign-in", the page, "/app-ott/exchange") and the
    // social sign-in page sign in this user in the "browser".
    enum class StartAnswer { Page, NoRedirect, NoURL, InsecureURL };
    void setStartAnswer(StartAnswer answer) { m_startAnswer = answer; }
    // The page sends the browser back with an error in place of a one-time token.
    void setPageError(std::optional<QString> error) { m_pageError = std::move(error); }
    // The exchange sets the new session's cookie too, as a server does that opens a cookie session
    // beside the bearer token.
    void setExchangeSetsCookie(bool sets) { m_exchangeSetsCookie = sets; }
    QString browserUserEmail() const { return QStringLiteral("bea@example.com"); }

    // Adds a user directly; returns its id.
    QString addUser(const QString& email, const QString& name, const QString& password);
    // Opens a session for the user (as a sign-in would); returns its token.
    QString openSession(const QString& userId);
    bool hasSession(const QString& token) const { return m_sessions.count(token) > 0; }
    int sessionCount() const { return static_cast<int>(m_sessions.size()); }
    std::optional<Account> userByEmail(const QString& email) const;
    std::optional<Account> userById(const QString& id) const;

    // The user's JSON record and the date text as this server writes them.
    QByteArray userJson(const Account& account) const;
    QString dateText(const QDateTime& date) const;
    // The session token a request carries (cookie or bearer), if it names a live session.
    std::optional<SessionRecord> sessionOf(const FakeHttpServer::Request& request) const;
    // What get-session answers to the request now: the session, or null.
    QByteArray getSessionBody(const FakeHttpServer::Request& request) const;
    // The Set-Cookie value of a new session.
    QByteArray sessionCookieHeader(const QString& token) const;

    static void replyJson(const std::shared_ptr<FakeHttpServer::Responder>& responder, int status,
        const QByteArray& body, const QList<std::pair<QByteArray, QByteArray>>& extraHeaders = {});
    static void replyError(const std::shared_ptr<FakeHttpServer::Responder>& responder, int status,
        const QByteArray& code, const QByteArray& message);

private:
    void install();
    void handle(const QByteArray& route, const FakeHttpServer::Request& request,
        std::shared_ptr<FakeHttpServer::Responder> responder);
    bool applyFault(const QByteArray& route, const std::shared_ptr<FakeHttpServer::Responder>& responder);
    QByteArray sessionJson(const SessionRecord& session) const;

    void handleBrowser(const QByteArray& route, const FakeHttpServer::Request& request,
        const std::shared_ptr<FakeHttpServer::Responder>& responder);
    QString browserUser();

    StartAnswer m_startAnswer = StartAnswer::Page;
    std::optional<QString> m_pageError;
    std::map<QString, std::optional<QString>> m_pages; // page id -> state of its sign-in
    std::map<QString, QString> m_otts; // one-time token -> user id
    std::optional<QString> m_socialCallback;
    std::unique_ptr<FakeHttpServer> m_http;
    bool m_tls = false;
    bool m_wholeSeconds = false;
    bool m_exchangeSetsCookie = false;
    std::map<QByteArray, Fault> m_faults;
    std::map<QByteArray, RouteHandler> m_customRoutes;
    std::map<QString, Account> m_users; // by id
    std::map<QString, SessionRecord> m_sessions; // by token
    int m_nextId = 1;
};

} // namespace velmora::test
