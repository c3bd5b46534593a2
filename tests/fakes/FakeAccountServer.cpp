/*
 * Imitates an account server's HTTP interface for tests, with users, sessions, sign-in pages and
 * one-time tokens held in memory. install() binds the known routes to handle(), which tries a
 * fault set by the test, then the test's own handler, then the built-in answer. Sessions are
 * stored by token, and sessionOf() finds them again from a bearer header or a cookie. The steps
 * that involve a browser go to handleBrowser(), where start-sign-in leads to a page, the page
 * redirects with a one-time token, and exchange turns that token into a session.
 */
#include "tests/fakes/FakeAccountServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTimeZone>
#include <QUrlQuery>

namespace velmora::test {

namespace {

// Put before a route only when it is registered or compared with a request's path; faults, custom
// handlers and handle() use the short form, such as "/get-session".
const QByteArray kBase = "/api/auth";

struct RouteEntry {
    const char* method;
    const char* path;
};

// The account server's routes below "/api/auth".
const RouteEntry kRoutes[] = {
    { "POST", "/sign-up/email" },
    { "POST", "/sign-in/email" },
    { "POST", "/sign-in/social" },
    { "POST", "/sign-out" },
    { "GET", "/get-session" },
    { "POST", "/forget-password" },
    { "POST", "/reset-password" },
    { "GET", "/verify-email" },
    { "POST", "/send-verification-email" },
    { "POST", "/change-email" },
    { "POST", "/change-password" },
    { "POST", "/update-user" },
    { "POST", "/delete-user" },
    { "POST", "/request-password-reset" },
    { "GET", "/list-sessions" },
    { "POST", "/revoke-session" },
    { "POST", "/revoke-sessions" },
    { "POST", "/revoke-other-sessions" },
    { "POST", "/link-social" },
    { "GET", "/list-accounts" },
    { "POST", "/unlink-account" },
    { "POST", "/refresh-token" },
    { "POST", "/get-access-token" },
    { "POST", "/account-info" },
    { "POST", "/app-ott/start-sign-in" },
    { "GET", "/app-ott/page" },
    { "POST", "/app-ott/exchange" },
    { "GET", "/social-page" },
};

// A body that is not a JSON object gives an empty object, so missing and malformed input both
// reach the routes as absent fields.
QJsonObject bodyObject(const FakeHttpServer::Request& request)
{
    return QJsonDocument::fromJson(request.body).object();
}

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// 24 random bytes become 32 Base64 characters. The URL-safe alphabet lets a token stand in a
// cookie or a query without escaping.
QString randomToken()
{
    QByteArray bytes(24, Qt::Uninitialized);
    for (char& c : bytes)
        c = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace

FakeAccountServer::FakeAccountServer(QObject* parent)
    : QObject(parent)
    , m_http(std::make_unique<FakeHttpServer>())
{
    install();
}

FakeAccountServer::FakeAccountServer(const QSslConfiguration& tls, QObject* parent)
    : QObject(parent)
    , m_http(std::make_unique<FakeHttpServer>(tls))
    , m_tls(true)
{
    install();
}

QUrl FakeAccountServer::baseURL() const
{
    // Without "/api/auth": the links built in the answers add that part themselves.
    return m_http->url(QString());
}

void FakeAccountServer::install()
{
    for (const RouteEntry& entry : kRoutes) {
        const QByteArray route = entry.path;
        // The route is copied into the handler, as the loop's variable is gone by the time a
        // request arrives.
        m_http->route(entry.method, kBase + route,
            [this, route](const FakeHttpServer::Request& request,
                std::shared_ptr<FakeHttpServer::Responder> responder) {
                handle(route, request, std::move(responder));
            });
    }
}

// Sets or replaces a test's handler for a route. The HTTP server is told only about a route it
// does not have yet; for the others handle() finds the new handler in the map. The method
// therefore counts only at the first registration of a route outside kRoutes.
void FakeAccountServer::addRoute(const QByteArray& method, const QByteArray& route, RouteHandler handler)
{
    // Has to be read before the assignment below, which inserts the route and would make every one
    // look known.
    const bool known = m_customRoutes.count(route) > 0;
    m_customRoutes[route] = std::move(handler);
    for (const RouteEntry& entry : kRoutes) {
        if (route == entry.path)
            return;
    }
    if (known)
        return;
    m_http->route(method, kBase + route,
        [this, route](
            const FakeHttpServer::Request& request, std::shared_ptr<FakeHttpServer::Responder> responder) {
            handle(route, request, std::move(responder));
        });
}

// An empty route returns all requests; any other is compared with the whole path, so
// "/revoke-session" does not also match "/revoke-sessions".
QList<FakeHttpServer::Request> FakeAccountServer::requests(const QByteArray& route) const
{
    QList<FakeHttpServer::Request> all = m_http->requests();
    if (route.isEmpty())
        return all;
    QList<FakeHttpServer::Request> matching;
    for (const auto& request : all) {
        if (request.path == kBase + route)
            matching << request;
    }
    return matching;
}

// The fault stays in force for every later request to the route, since applyFault() does not
// remove it; a second call replaces it.
void FakeAccountServer::setFault(const QByteArray& route, Fault fault)
{
    m_faults[route] = std::move(fault);
}

// Returns true when the fault has dealt with the request, and the caller must then leave the
// responder alone.
bool FakeAccountServer::applyFault(
    const QByteArray& route, const std::shared_ptr<FakeHttpServer::Responder>& responder)
{
    const auto found = m_faults.find(route);
    if (found == m_faults.end())
        return false;
    const Fault& fault = found->second;
    switch (fault.kind) {
    case FaultKind::Stall:
        responder->stall();
        break;
    case FaultKind::Drop:
        responder->drop();
        break;
    case FaultKind::Status: {
        QList<std::pair<QByteArray, QByteArray>> headers;
        // With no content type given, none is passed on, so a test can also produce an answer
        // without that header.
        if (!fault.contentType.isEmpty())
            headers.append({ "Content-Type", fault.contentType });
        FakeHttpServer::reply(responder, fault.status, fault.body, headers);
        break;
    }
    }
    return true;
}

QString FakeAccountServer::dateText(const QDateTime& date) const
{
    // Converted to UTC, so the text ends in "Z": 2024-01-02T03:04:05.678Z, or 2024-01-02T03:04:05Z
    // with whole seconds. Clients have to read both forms.
    return date.toUTC().toString(m_wholeSeconds ? Qt::ISODate : Qt::ISODateWithMs);
}

// Adds the account without looking for a duplicate address; sign-up and browserUser() check that
// before they call it.
QString FakeAccountServer::addUser(const QString& email, const QString& name, const QString& password)
{
    Account account;
    // Users, sessions and sign-in pages draw from one counter: if it stands at 4, the user is
    // user-4 and a session opened next is session-5. Numbers are unique but not consecutive within
    // a kind.
    account.id = QStringLiteral("user-%1").arg(m_nextId++);
    account.email = email;
    account.name = name;
    account.password = password;
    account.createdAt = QDateTime::currentDateTimeUtc();
    m_users[account.id] = account;
    return account.id;
}

// Opens a further session and leaves the user's others alone, so one user can be signed in several
// times. The user has to exist already, because sessionJson() relies on it.
QString FakeAccountServer::openSession(const QString& userId)
{
    SessionRecord session;
    session.id = QStringLiteral("session-%1").arg(m_nextId++);
    session.token = randomToken();
    session.userId = userId;
    session.createdAt = QDateTime::currentDateTimeUtc();
    session.expiresAt = session.createdAt.addDays(7);
    // The token is the key; the session's id only appears in answers.
    m_sessions[session.token] = session;
    return session.token;
}

// Ignores case, so an address differing only in capitals counts as the same account. Returns a
// copy: changing it does not change the stored user.
std::optional<FakeAccountServer::Account> FakeAccountServer::userByEmail(const QString& email) const
{
    for (const auto& [id, account] : m_users) {
        if (account.email.compare(email, Qt::CaseInsensitive) == 0)
            return account;
    }
    return std::nullopt;
}

std::optional<FakeAccountServer::Account> FakeAccountServer::userById(const QString& id) const
{
    const auto found = m_users.find(id);
    if (found == m_users.end())
        return std::nullopt;
    return found->second;
}

// The stored password is left out. "updatedAt" repeats the creation time, as no time of change is
// recorded.
QByteArray FakeAccountServer::userJson(const Account& account) const
{
    QJsonObject user { { "id", account.id }, { "email", account.email }, { "name", account.name },
        { "image", QJsonValue::Null }, { "emailVerified", false },
        { "createdAt", dateText(account.createdAt) }, { "updatedAt", dateText(account.createdAt) } };
    return compact(user);
}

QByteArray FakeAccountServer::sessionJson(const SessionRecord& session) const
{
    // The user must be in m_users, because the result is dereferenced below without a check. No
    // route here erases a user, /delete-user included, so a session opened for a known user keeps
    // its owner.
    const auto account = userById(session.userId);
    QJsonObject data { { "id", session.id }, { "userId", session.userId }, { "token", session.token },
        { "ipAddress", QStringLiteral("127.0.0.1") }, { "userAgent", QStringLiteral("velmora-test") },
        { "expiresAt", dateText(session.expiresAt) }, { "createdAt", dateText(session.createdAt) },
        { "updatedAt", dateText(session.createdAt) } };
    // userJson() returns bytes, so they are parsed again to nest the user as an object and not as
    // a string.
    QJsonObject object { { "session", data },
        { "user", QJsonDocument::fromJson(userJson(*account)).object() } };
    return compact(object);
}

// Finds the request's session, trying the bearer token first and the cookie second. A bearer token
// that matches no session does not end the search: with an outdated one and a valid cookie, the
// cookie's session is returned.
std::optional<FakeAccountServer::SessionRecord> FakeAccountServer::sessionOf(
    const FakeHttpServer::Request& request) const
{
    QString token;
    const QByteArray authorization = request.header("authorization");
    if (authorization.startsWith("Bearer "))
        token = QString::fromUtf8(authorization.mid(7));
    if (token.isEmpty() || !m_sessions.count(token)) {
        // The unknown bearer token is dropped, so without a matching cookie the lookup below runs
        // with an empty token and finds nothing.
        token.clear();
        for (const QByteArray& part : request.header("cookie").split(';')) {
            const QByteArray trimmed = part.trimmed();
            // The equals sign is part of the prefix, so a cookie whose name merely starts the same
            // way is not taken. If the name occurs twice, the last one wins.
            const QByteArray prefix = QByteArray(kSessionCookieName) + '=';
            if (trimmed.startsWith(prefix))
                token = QString::fromUtf8(trimmed.mid(prefix.size()));
        }
    }
    const auto found = m_sessions.find(token);
    if (found == m_sessions.end())
        return std::nullopt;
    return found->second;
}

QByteArray FakeAccountServer::getSessionBody(const FakeHttpServer::Request& request) const
{
    const auto session = sessionOf(request);
    // No session is not an error here: the body is the JSON literal null, which /get-session sends
    // with status 200.
    return session ? sessionJson(*session) : QByteArray("null");
}

QByteArray FakeAccountServer::sessionCookieHeader(const QString& token) const
{
    QByteArray cookie
        = QByteArray(kSessionCookieName) + '=' + token.toUtf8() + "; Path=/; HttpOnly; SameSite=Lax";
    // Only over TLS, since a client would not send a Secure cookie back over plain HTTP and the
    // session would seem lost.
    if (m_tls)
        cookie += "; Secure";
    return cookie;
}

void FakeAccountServer::replyJson(const std::shared_ptr<FakeHttpServer::Responder>& responder, int status,
    const QByteArray& body, const QList<std::pair<QByteArray, QByteArray>>& extraHeaders)
{
    // The content type is always added here, so extra headers should not carry another.
    QList<std::pair<QByteArray, QByteArray>> headers { { "Content-Type", "application/json" } };
    headers << extraHeaders;
    FakeHttpServer::reply(responder, status, body, headers);
}

// The one shape of the built-in errors: an object with a code for programs and a message for
// people.
void FakeAccountServer::replyError(const std::shared_ptr<FakeHttpServer::Responder>& responder, int status,
    const QByteArray& code, const QByteArray& message)
{
    replyJson(responder, status,
        compact(
            QJsonObject { { "code", QString::fromUtf8(code) }, { "message", QString::fromUtf8(message) } }));
}

void FakeAccountServer::handle(const QByteArray& route, const FakeHttpServer::Request& request,
    std::shared_ptr<FakeHttpServer::Responder> responder)
{
    // Comes first, so a fault also beats a custom handler, and a failed request changes no users
    // or sessions.
    if (applyFault(route, responder))
        return;
    // A custom handler takes over the whole answer, including any check for a session.
    if (const auto custom = m_customRoutes.find(route); custom != m_customRoutes.end()) {
        custom->second(request, responder);
        return;
    }
    if (route.startsWith("/app-ott/") || route == "/social-page")
        return handleBrowser(route, request, responder);
    const QJsonObject body = bodyObject(request);
    // Looked up once for all routes but not yet enforced: the routes down to
    // /send-verification-email can be reached without a session.
    const auto session = sessionOf(request);
    const auto sessionUser = session ? userById(session->userId) : std::nullopt;
    auto unauthorized = [&] { replyError(responder, 401, "UNAUTHORIZED", "Unauthorized"); };
    auto status = [&](bool value) {
        replyJson(responder, 200, compact(QJsonObject { { "status", value } }));
    };
    auto userObject
        = [&](const Account& account) { return QJsonDocument::fromJson(userJson(account)).object(); };

    if (route == "/sign-up/email") {
        const QString email = body.value("email").toString();
        const QString password = body.value("password").toString();
        // A field that is absent or not a string reads as empty and is refused. The name must be a
        // string but may be empty.
        if (email.isEmpty() || password.isEmpty() || !body.value("name").isString())
            return replyError(responder, 400, "VALIDATION_ERROR", "email, password and name are required");
        if (userByEmail(email))
            return replyError(responder, 422, "USER_ALREADY_EXISTS", "User already exists");
        const QString id = addUser(email, body.value("name").toString(), password);
        const QString token = openSession(id);
        QJsonObject answer { { "token", token }, { "user", userObject(*userById(id)) } };
        return replyJson(responder, 200, compact(answer), { { "Set-Cookie", sessionCookieHeader(token) } });
    }
    if (route == "/sign-in/email") {
        const auto account = userByEmail(body.value("email").toString());
        // An unknown address and a wrong password get the same answer, so a client cannot tell
        // them apart.
        if (!account || account->password != body.value("password").toString())
            return replyError(responder, 401, "INVALID_EMAIL_OR_PASSWORD", "Invalid email or password");
        const QString token = openSession(account->id);
        QJsonObject answer { { "redirect", false }, { "token", token }, { "url", QJsonValue::Null },
            { "user", userObject(*account) } };
        return replyJson(responder, 200, compact(answer), { { "Set-Cookie", sessionCookieHeader(token) } });
    }
    if (route == "/sign-in/social") {
        if (!body.value("provider").isString())
            return replyError(responder, 400, "VALIDATION_ERROR", "provider is required");
        // Kept for /social-page, the next step. Each start overwrites the last one, and a start
        // without a callback clears it, so only the latest social sign-in can finish.
        m_socialCallback = body.contains("callbackURL") ? std::optional(body.value("callbackURL").toString())
                                                        : std::nullopt;
        QJsonObject answer { { "redirect", true },
            { "url",
                baseURL().toString()
                    + QStringLiteral("/api/auth/social-page?provider=%1")
                          .arg(body.value("provider").toString()) } };
        return replyJson(responder, 200, compact(answer));
    }
    if (route == "/sign-out") {
        // Signing out without a session succeeds too; there is just nothing to erase.
        if (session)
            m_sessions.erase(session->token);
        // An empty value with Max-Age=0 tells the client to delete its cookie. Path has to match
        // the one the cookie was set with, or the client would keep the old one.
        const QByteArray expired = QByteArray(kSessionCookieName) + "=; Path=/; HttpOnly; Max-Age=0";
        return replyJson(
            responder, 200, compact(QJsonObject { { "success", true } }), { { "Set-Cookie", expired } });
    }
    if (route == "/get-session") {
        return replyJson(responder, 200, getSessionBody(request));
    }
    // The address is not looked up, so the answer is the same whether or not the account exists.
    if (route == "/forget-password" || route == "/request-password-reset")
        return replyJson(responder, 200,
            compact(QJsonObject { { "status", true },
                { "message", QStringLiteral("If the account exists, an e-mail was sent") } }));
    if (route == "/reset-password") {
        if (!body.value("newPassword").isString())
            return replyError(responder, 400, "VALIDATION_ERROR", "newPassword is required");
        return status(true);
    }
    if (route == "/verify-email") {
        if (request.query.queryItemValue(QStringLiteral("token")).isEmpty())
            return replyError(responder, 400, "INVALID_TOKEN", "Invalid token");
        // This route stands above the general session check, so it makes its own, after the token:
        // a request lacking both gets 400, not 401.
        if (!sessionUser)
            return unauthorized();
        return replyJson(responder, 200,
            compact(QJsonObject { { "user", userObject(*sessionUser) }, { "status", true } }));
    }
    if (route == "/send-verification-email")
        return status(true);
    // Everything below needs a signed-in user and dereferences sessionUser, and session with it,
    // unchecked. A new route that has to work without a session belongs above this line.
    if (!sessionUser)
        return unauthorized();
    if (route == "/change-email")
        return replyJson(responder, 200,
            compact(QJsonObject {
                { "status", true }, { "message", QStringLiteral("Verification e-mail sent") } }));
    if (route == "/change-password") {
        if (body.value("currentPassword").toString() != sessionUser->password)
            return replyError(responder, 400, "INVALID_PASSWORD", "Invalid password");
        // Written through m_users, because sessionUser is a copy. The answer can still use that
        // copy, as userJson() does not show the password.
        m_users[sessionUser->id].password = body.value("newPassword").toString();
        return replyJson(responder, 200,
            compact(QJsonObject { { "token", QJsonValue::Null }, { "user", userObject(*sessionUser) } }));
    }
    if (route == "/update-user") {
        // A request without a name leaves the old one in place; the other fields are ignored.
        if (body.contains("name"))
            m_users[sessionUser->id].name = body.value("name").toString();
        return status(true);
    }
    if (route == "/delete-user")
        return replyJson(responder, 200,
            compact(QJsonObject { { "success", true }, { "message", QStringLiteral("User deleted") } }));
    if (route == "/list-sessions") {
        QJsonArray sessions;
        for (const auto& [token, record] : m_sessions) {
            // The map holds the sessions of all users. sessionJson() wraps each record together
            // with its user, and the list takes only the "session" part.
            if (record.userId == sessionUser->id)
                sessions.append(QJsonDocument::fromJson(sessionJson(record)).object().value("session"));
        }
        return replyJson(responder, 200, QJsonDocument(sessions).toJson(QJsonDocument::Compact));
    }
    if (route == "/revoke-session") {
        // A token that matches no session erases nothing, and the answer is the same.
        m_sessions.erase(body.value("token").toString());
        return status(true);
    }
    if (route == "/revoke-sessions" || route == "/revoke-other-sessions") {
        // For /revoke-sessions the kept token is empty and equals no stored one, so the caller's
        // own session goes too. With sessions A and B and a request made with A,
        // /revoke-other-sessions erases only B.
        const QString keep = route == "/revoke-other-sessions" ? session->token : QString();
        const QString userId = sessionUser->id;
        std::erase_if(m_sessions,
            [&](const auto& entry) { return entry.second.userId == userId && entry.first != keep; });
        return status(true);
    }
    if (route == "/link-social")
        return replyJson(responder, 200,
            compact(QJsonObject {
                { "url", baseURL().toString() + QStringLiteral("/social/link") }, { "redirect", true } }));
    if (route == "/list-accounts") {
        // One entry made up from the user, since linked accounts are not stored: user-4 gets
        // account-user-4, with the user's creation time for both dates.
        QJsonArray accounts { QJsonObject { { "id", QStringLiteral("account-") + sessionUser->id },
            { "provider", QStringLiteral("credential") }, { "createdAt", dateText(sessionUser->createdAt) },
            { "updatedAt", dateText(sessionUser->createdAt) } } };
        return replyJson(responder, 200, QJsonDocument(accounts).toJson(QJsonDocument::Compact));
    }
    if (route == "/unlink-account")
        return status(true);
    if (route == "/refresh-token" || route == "/get-access-token") {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // Fixed token texts that a test can compare. Only the expiry times move: one hour from now
        // for access, thirty days for refresh.
        return replyJson(responder, 200,
            compact(QJsonObject { { "tokenType", QStringLiteral("Bearer") },
                { "idToken", QStringLiteral("provider-id") },
                { "accessToken", QStringLiteral("provider-access") },
                { "refreshToken", QStringLiteral("provider-refresh") },
                { "accessTokenExpiresAt", dateText(now.addSecs(3600)) },
                { "refreshTokenExpiresAt", dateText(now.addDays(30)) } }));
    }
    if (route == "/account-info")
        return replyJson(responder, 200,
            compact(QJsonObject { { "id", sessionUser->id }, { "email", sessionUser->email },
                { "name", sessionUser->name }, { "image", QString() }, { "emailVerified", false },
                { "data", QJsonObject {} } }));
    // Each route in kRoutes has a branch, so this meets a route added to the table without one. It
    // lies behind the session check, so such a request gets 401 first if nobody is signed in.
    replyError(responder, 404, "NOT_FOUND", "Not found");
}

// Finds the browser's user or creates it on first use, so repeated browser sign-ins lead to one
// account.
QString FakeAccountServer::browserUser()
{
    if (const auto existing = userByEmail(browserUserEmail()))
        return existing->id;
    return addUser(browserUserEmail(), QStringLiteral("Bea"), QStringLiteral("browser-only"));
}

void FakeAccountServer::handleBrowser(const QByteArray& route, const FakeHttpServer::Request& request,
    const std::shared_ptr<FakeHttpServer::Responder>& responder)
{
    const QJsonObject body = bodyObject(request);
    if (route == "/app-ott/start-sign-in") {
        const QString page = QString::number(m_nextId++);
        // Optional, so that a missing state and an empty one stay apart: an empty one is returned
        // to the client, a missing one is left out.
        const std::optional<QString> state
            = body.value("state").isString() ? std::optional(body.value("state").toString()) : std::nullopt;
        m_pages[page] = state;
        // Each variant spoils one thing. NoRedirect says false but still carries a URL,
        // InsecureURL gives a plain http address on another host, and NoURL promises a redirect
        // without saying where.
        QJsonObject answer { { "redirect", m_startAnswer != StartAnswer::NoRedirect } };
        if (m_startAnswer == StartAnswer::InsecureURL)
            answer.insert("url", QStringLiteral("http://sign-in.example.org/app-ott/page?page=%1").arg(page));
        else if (m_startAnswer != StartAnswer::NoURL)
            answer.insert(
                "url", baseURL().toString() + QStringLiteral("/api/auth/app-ott/page?page=%1").arg(page));
        if (state)
            answer.insert("state", *state);
        return replyJson(responder, 200, compact(answer));
    }
    if (route == "/app-ott/page") {
        // The page stays in the map, so opening it again works and gives a new one-time token each
        // time.
        const auto found = m_pages.find(request.query.queryItemValue(QStringLiteral("page")));
        if (found == m_pages.end())
            return replyError(responder, 404, "NOT_FOUND", "No such sign-in");
        QUrlQuery query;
        // The error takes the place of the token, while the state is still added below, so a
        // client can match a failed sign-in to its start.
        if (m_pageError) {
            query.addQueryItem(QStringLiteral("error"), *m_pageError);
        } else {
            const QString ott = randomToken();
            m_otts[ott] = browserUser();
            query.addQueryItem(QStringLiteral("ott"), ott);
        }
        // Encoded beforehand because QUrlQuery leaves a plus sign as it is, and many readers take
        // that for a space: a state of a+b has to travel as a%2Bb.
        if (found->second)
            query.addQueryItem(
                QStringLiteral("state"), QString::fromLatin1(QUrl::toPercentEncoding(*found->second)));
        QUrl location(QStringLiteral("velmora://ott"));
        location.setQuery(query);
        return FakeHttpServer::reply(responder, 302, {}, { { "Location", location.toEncoded() } });
    }
    if (route == "/app-ott/exchange") {
        const auto found = m_otts.find(body.value("ott").toString());
        if (found == m_otts.end())
            return replyError(responder, 400, "INVALID_OTT", "Invalid or used one-time token");
        const QString userId = found->second;
        // Erased on first use, so a second exchange of the same token gets 400. The user's id is
        // copied before this, since erasing invalidates the iterator.
        m_otts.erase(found);
        const QString token = openSession(userId);
        QJsonObject answer { { "token", token },
            { "user", QJsonDocument::fromJson(userJson(*userById(userId))).object() } };
        // The token is in the body either way; the setting only decides whether the client gets a
        // cookie as well.
        if (m_exchangeSetsCookie)
            return replyJson(
                responder, 200, compact(answer), { { "Set-Cookie", sessionCookieHeader(token) } });
        return replyJson(responder, 200, compact(answer));
    }
    if (route == "/social-page") {
        if (!m_socialCallback)
            return replyError(responder, 400, "NO_CALLBACK", "No social sign-in is running");
        QUrl location(*m_socialCallback);
        // Starts from the callback's own query, so parameters the client put there survive and the
        // cookie is added after them.
        QUrlQuery query(location);
        // The value is a whole Set-Cookie text with its attributes, for a session opened at this
        // moment. It is percent-encoded because of its separators: "; Path=/" becomes
        // "%3B%20Path%3D%2F".
        query.addQueryItem(QStringLiteral("cookie"),
            QString::fromLatin1(
                QUrl::toPercentEncoding(QString::fromUtf8(sessionCookieHeader(openSession(browserUser()))))));
        location.setQuery(query);
        return FakeHttpServer::reply(responder, 302, {}, { { "Location", location.toEncoded() } });
    }
    replyError(responder, 404, "NOT_FOUND", "Not found");
}

} // namespace velmora::test
