/*
 * Sends one JSON request and turns its outcome into a response or an exception. A send waits for
 * the stored cookies and the bearer token, lets the plugins change the context, builds the request
 * from it and waits for the reply. Statuses 200 to 399 then pass through the plugins' response
 * hooks; others throw. The cookie jar belongs to the network access manager, which adds and stores
 * cookies itself. Replies in flight sit in a set, so that cancelling can abort them.
 */
#include "BetterAuth/HTTPClient.h"

#include "BetterAuth/BetterAuthError.h"
#include "BetterAuth/ClientUtilities.h"
#include "BetterAuth/TokenAuth.h"
#include "Platform/Network/RequestError.h"
#include "Platform/Network/RequestProvider.h"

namespace velmora::betterauth {

namespace {

// Line breaks count among these: inside a header they would end its line and begin another. A tab
// (0x09) is refused too, while a space (0x20) passes.
bool hasControlCharacter(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

// 1-99 are connection-level failures and 101-199 proxy failures; the "protocol" codes mean the
// answer could not be parsed. Every other code comes with an HTTP status: the server's answer.
bool isTransportFailure(QNetworkReply::NetworkError code)
{
    // A cancelled transfer (code 5) is a transport failure; a 404 answer (code 203) is not, and
    // neither is 0, which means no error.
    return (code > 0 && code < 200) || code == QNetworkReply::ProtocolUnknownError
        || code == QNetworkReply::ProtocolFailure;
}

network::RequestError transportError(QNetworkReply* reply)
{
    using Kind = network::RequestError::Kind;
    const auto code = reply->error();
    switch (code) {
    case QNetworkReply::TimeoutError:
        return network::RequestError(Kind::TimedOut, QStringLiteral("The request timed out"), code);
    case QNetworkReply::OperationCanceledError:
        // The idle time-out aborts a transfer with this code as well.
        return network::RequestError(
            Kind::Cancelled, QStringLiteral("The request was cancelled or timed out"), code);
    case QNetworkReply::SslHandshakeFailedError:
        return network::RequestError(
            Kind::ServerTrust, QStringLiteral("The server's certificate is not trusted"), code);
    case QNetworkReply::InsecureRedirectError:
    case QNetworkReply::TooManyRedirectsError:
        return network::RequestError(
            Kind::Transport, QStringLiteral("The server redirected outside its origin"), code);
    default:
        // Qt's text names the host and the reason; it carries no header or body.
        return network::RequestError(Kind::Transport, reply->errorString(), code);
    }
}

} // namespace

HTTPClient::HTTPClient(
    QUrl baseURL, std::shared_ptr<PluginRegistry> pluginRegistry, CookieStorage* cookieStorage)
    : m_baseURL(std::move(baseURL))
    , m_pluginRegistry(pluginRegistry ? std::move(pluginRegistry) : std::make_shared<PluginRegistry>())
    , m_session(std::make_unique<QNetworkAccessManager>())
    , m_cookieStorage(cookieStorage ? cookieStorage : new CookieStorage)
{
    // The manager becomes the jar's parent when both live on the same thread, so a jar passed in
    // must be on the heap and must not be used once this client is gone.
    m_session->setCookieJar(m_cookieStorage);
    m_session->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
    m_session->setCache(nullptr);
    // A send still reads the reply after it has finished, and schedules the deletion itself.
    m_session->setAutoDeleteReplies(false);
}

HTTPClient::~HTTPClient()
{
    cancelAll();
}

void HTTPClient::cancelAll()
{
    // Iterates over a copy: abort() emits finished, which can resume a waiting send that removes
    // its reply from m_running during the loop.
    const auto running = m_running;
    for (QNetworkReply* reply : running)
        reply->abort();
}

HTTPClient::BuiltRequest HTTPClient::makeURLRequest(const HTTPRequestContext& context) const
{
    QUrl url = m_baseURL;
    // Joins the two paths with exactly one slash: base "/api/auth/" and path "sign-in" give
    // "/api/auth/sign-in". An empty path leaves the base without its trailing slash.
    QString basePath = url.path();
    while (basePath.endsWith(QLatin1Char('/')))
        basePath.chop(1);
    QString path = context.path;
    if (!path.isEmpty() && !path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));
    // setPath takes decoded text, so a percent sign in the path is literal: "a%20b" is sent as
    // "a%2520b".
    url.setPath(basePath + path);

    BuiltRequest built;
    if (context.query) {
        const Json value = json::parse(json::serialize(context.query->toJson()));
        url = appendQueryItems(queryItems(value), url);
    }
    QNetworkRequest request(url);
    // Counts milliseconds without progress, not the whole duration, so a slow transfer that keeps
    // moving is not aborted.
    request.setTransferTimeout(static_cast<int>(m_timeout.count()));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setRawHeader("Content-Type", "application/json");
    // Applied after the default above, so a Content-Type in the context replaces it.
    for (const auto& [name, value] : context.headers) {
        // The message leaves the value out, since it may be the bearer token, and does not repeat
        // a name that holds control characters.
        if (hasControlCharacter(name) || hasControlCharacter(value) || name.isEmpty())
            throw network::RequestError(network::RequestError::Kind::InvalidRequest,
                QStringLiteral("The header %1 holds characters that cannot be sent")
                    .arg(hasControlCharacter(name) ? QStringLiteral("name") : name));
        request.setRawHeader(name.toUtf8(), value.toUtf8());
    }
    if (context.body)
        built.body = json::serialize(context.body->toJson());
    built.request = request;
    built.method = context.method.toUtf8();
    return built;
}

// Hooks run one at a time in the registry's order, so a later plugin sees what an earlier one
// changed in the context. Without an action none run.
QCoro::Task<void> HTTPClient::runRequestMiddleware(
    std::optional<MiddlewareAction> action, HTTPRequestContext& context)
{
    if (!action)
        co_return;
    const auto plugins = m_pluginRegistry->allPlugins();
    for (const auto& plugin : plugins) {
        auto hook = plugin->willSend(*action, context);
        co_await std::move(hook);
    }
}

// Uses the same plugin order as the request, not the reverse. A hook that throws makes the whole
// send fail, although the server has already answered.
QCoro::Task<void> HTTPClient::runResponseMiddleware(
    std::optional<MiddlewareAction> action, HTTPResponseContext& context)
{
    if (!action)
        co_return;
    const auto plugins = m_pluginRegistry->allPlugins();
    for (const auto& plugin : plugins) {
        auto hook = plugin->didReceive(*action, context);
        co_await std::move(hook);
    }
}

QCoro::Task<HTTPResponseContext> HTTPClient::send(
    HTTPRequestContext context, std::optional<MiddlewareAction> action)
{
    // The stored cookies and the bearer token are read from the keyring on its worker: a request made
    // before they are back waits for them rather than going out without them.
    auto cookiesRead = m_cookieStorage->whenLoaded();
    co_await std::move(cookiesRead);
    auto tokenRead = TokenAuth::sharedLoaded();
    co_await std::move(tokenRead);
    // Replaces an Authorization header given by the caller. It is set before the hooks run, so a
    // plugin can still change or remove it.
    if (const std::optional<QString> authorization = TokenAuth::shared().authorizationHeader())
        context.headers[QStringLiteral("Authorization")] = *authorization;
    auto requestHooks = runRequestMiddleware(action, context);
    co_await std::move(requestHooks);

    const BuiltRequest built = makeURLRequest(context);
    const QUrl url = built.request.url();
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        throw network::RequestError(network::RequestError::Kind::InvalidRequest,
            QStringLiteral("Invalid request URL"), QNetworkReply::ProtocolUnknownError);

    QNetworkReply* reply = m_session->sendCustomRequest(built.request, built.method, built.body);
    m_running.insert(reply);
    network::detail::ResumeOnce<bool> finished;
    auto resume = finished.resumer();
    // Connected before control returns to the event loop, so the signal cannot be missed.
    QObject::connect(reply, &QNetworkReply::finished, reply, [resume] { resume(true); });
    co_await finished;
    m_running.remove(reply);
    // The deletion waits for the event loop, so the reply stays readable up to the next co_await.
    // Whatever the response hooks need must be copied out of it before they are awaited.
    reply->deleteLater();

    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A 404 sets an error but has a status, so it goes on to the status check below, where the
    // server's own message can be used. A transfer cut off in mid-body throws here even though its
    // status had arrived.
    if (reply->error() != QNetworkReply::NoError
        && (isTransportFailure(reply->error()) || !statusAttribute.isValid()))
        throw transportError(reply);
    if (!statusAttribute.isValid())
        throw BetterAuthSwiftError(QStringLiteral("Invalid response"));
    const int status = statusAttribute.toInt();
    const QByteArray body = reply->readAll();

    // A 304 counts as success here; 400 is the first status above the range to throw.
    if (status < 200 || status > 399) {
        std::optional<CoreError> coreError;
        // A body that is not the expected JSON, such as a proxy's HTML page with status 502,
        // leaves coreError empty, and the general error with the status number is thrown instead.
        try {
            coreError = CoreError::fromJson(json::parse(body));
        } catch (const std::exception&) {
        }
        if (coreError)
            throw BetterAuthApiError::fromStatus(coreError->code, coreError->message, status);
        throw BetterAuthSwiftError(QStringLiteral("HTTP request failed with status code %1").arg(status));
    }

    HTTPResponseContext response;
    response.urlResponse.statusCode = status;
    response.urlResponse.url = reply->url();
    for (const auto& pair : reply->rawHeaderPairs())
        response.urlResponse.headers << pair;
    response.bodyData = body;
    auto responseHooks = runResponseMiddleware(action, response);
    co_await std::move(responseHooks);
    co_return response;
}

} // namespace velmora::betterauth
