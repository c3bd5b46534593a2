#pragma once

#include "BetterAuth/APIResource.h"
#include "BetterAuth/BetterAuthRoute.h"
#include "BetterAuth/CookieStorage.h"
#include "BetterAuth/Middleware.h"
#include "BetterAuth/PluginRegistry.h"

#include <QCoroTask>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSet>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

namespace velmora::betterauth {

// Wraps a record (anything with `toJson()`) as a body or query value.
template <typename R> AnyEncodable encodable(R record)
{
    return AnyEncodable(
        AnyValue::encodable([record = std::move(record)] { return Coder<R>::encode(record); }));
}

// The account transport. Its core sends one request context and answers the successful response
// after the response hooks, or throws: a hook's error, network::RequestError for a transfer that
// failed, BetterAuthApiError or BetterAuthSwiftError for an error status, DecodingError or
// EncodingError for JSON that cannot be read or written. The typed requests below are built on that
// core, so another transport replaces only the core.
class HTTPClientProtocol {
public:
    virtual ~HTTPClientProtocol() = default;

    virtual CookieStorageProtocol* cookieStorage() const = 0;
    virtual QCoro::Task<HTTPResponseContext> send(
        HTTPRequestContext context, std::optional<MiddlewareAction> action)
        = 0;

    // The full request: the payload read from the whole body, the body's other members and the
    // response hooks' meta (which wins) in the context.
    template <typename T, typename Context = EmptyContext>
    QCoro::Task<APIResource<T, Context>> request(AuthRoutable route, std::optional<AnyEncodable> body,
        std::optional<AnyEncodable> query, std::optional<MiddlewareAction> action)
    {
        HTTPRequestContext context { route.path, route.method, {}, std::move(body), std::move(query) };
        auto sending = send(std::move(context), std::move(action));
        HTTPResponseContext response = co_await std::move(sending);
        APIResource<T, Context> resource = APIResource<T, Context>::fromJson(json::parse(response.bodyData));
        Meta merged = std::move(resource.context.meta);
        for (auto& [key, value] : response.meta)
            merged.insert_or_assign(key, value);
        co_return APIResource<T, Context>(std::move(resource.data), std::move(merged));
    }
    template <typename T, typename Context = EmptyContext>
    QCoro::Task<APIResource<T, Context>> request(AuthRoutable route)
    {
        return request<T, Context>(std::move(route), std::nullopt, std::nullopt, std::nullopt);
    }
    template <typename T, typename Context = EmptyContext>
    QCoro::Task<APIResource<T, Context>> request(AuthRoutable route, std::optional<MiddlewareAction> action)
    {
        return request<T, Context>(std::move(route), std::nullopt, std::nullopt, std::move(action));
    }
    template <typename T, typename Context = EmptyContext>
    QCoro::Task<APIResource<T, Context>> requestBody(AuthRoutable route, AnyEncodable body)
    {
        return request<T, Context>(std::move(route), std::move(body), std::nullopt, std::nullopt);
    }
    template <typename T, typename Context = EmptyContext>
    QCoro::Task<APIResource<T, Context>> requestQuery(AuthRoutable route, AnyEncodable query)
    {
        return request<T, Context>(std::move(route), std::nullopt, std::move(query), std::nullopt);
    }
};

// The account client's HTTP client on the main thread, with a network access manager of its own:
// the account's cookies and bearer token never travel with the user's own model requests. Requests
// may overlap. Every request carries "Content-Type: application/json", the jar's cookies and, in
// token mode, "Authorization: Bearer ..."; it times out after 60 s without data, is never cached and
// follows redirects only within its origin.
class HTTPClient : public HTTPClientProtocol {
public:
    // Without a cookie storage a new CookieStorage over the keychain is made.
    HTTPClient(
        QUrl baseURL, std::shared_ptr<PluginRegistry> pluginRegistry, CookieStorage* cookieStorage = nullptr);
    ~HTTPClient() override;
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    const QUrl& baseURL() const { return m_baseURL; }
    CookieStorageProtocol* cookieStorage() const override { return m_cookieStorage; }
    CookieStorage* cookieJar() const { return m_cookieStorage; }
    QCoro::Task<HTTPResponseContext> send(
        HTTPRequestContext context, std::optional<MiddlewareAction> action) override;

    // The request as it would go out (URL, method, headers, body); throws as send() would before sending.
    struct BuiltRequest {
        QNetworkRequest request;
        QByteArray method;
        QByteArray body;
    };
    BuiltRequest makeURLRequest(const HTTPRequestContext& context) const;

    QCoro::Task<void> runRequestMiddleware(
        std::optional<MiddlewareAction> action, HTTPRequestContext& context);
    QCoro::Task<void> runResponseMiddleware(
        std::optional<MiddlewareAction> action, HTTPResponseContext& context);

    // Aborts every request in flight; each fails with a cancellation error.
    void cancelAll();

    // Shortens the 60 s idle time-out in tests.
    void setTimeoutForTesting(std::chrono::milliseconds timeout) { m_timeout = timeout; }

private:
    QUrl m_baseURL;
    std::shared_ptr<PluginRegistry> m_pluginRegistry;
    std::unique_ptr<QNetworkAccessManager> m_session;
    CookieStorage* m_cookieStorage = nullptr; // owned by m_session
    std::chrono::milliseconds m_timeout = std::chrono::seconds(60);
    QSet<QNetworkReply*> m_running;
};

} // namespace velmora::betterauth
