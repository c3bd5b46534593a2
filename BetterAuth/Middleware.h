#pragma once

#include "BetterAuth/AnyCodable.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace velmora::betterauth {

class BetterAuthClient;

// What a request is for, so that a plugin can recognise the requests it cares about.
struct MiddlewareAction {
    QString name;

    MiddlewareAction() = default;
    MiddlewareAction(QString actionName)
        : name(std::move(actionName))
    {
    }
    MiddlewareAction(const char* actionName)
        : name(QString::fromUtf8(actionName))
    {
    }
    bool operator==(const MiddlewareAction&) const = default;

    static MiddlewareAction signInEmail() { return MiddlewareAction("signIn.email"); }
    static MiddlewareAction signInUsername() { return MiddlewareAction("signIn.username"); }
};

// By name, as equality: actions key the sets and tables that plugins keep.
inline size_t qHash(const MiddlewareAction& action, size_t seed = 0)
{
    return qHash(action.name, seed);
}

// One outgoing request; every field may be changed by a request hook.
struct HTTPRequestContext {
    QString path;
    QString method;
    std::map<QString, QString> headers;
    std::optional<AnyEncodable> body;
    std::optional<AnyEncodable> query;
};

// The HTTP part of an answer: status, header fields and the URL it came from.
struct HTTPURLResponse {
    int statusCode = 0;
    QUrl url;
    QList<std::pair<QByteArray, QByteArray>> headers;

    std::optional<QByteArray> header(const QByteArray& name) const;
};

// One successful answer before it is read; every field may be changed by a response hook.
struct HTTPResponseContext {
    HTTPURLResponse urlResponse;
    QByteArray bodyData;
    std::map<QString, AnyCodable> meta;
};

// Sees every request that carries an action before it is sent, and its answer (status 200 to 399)
// before it is read. A hook that throws fails the request.
class Middleware {
public:
    virtual ~Middleware() = default;
    virtual QCoro::Task<void> willSend(MiddlewareAction action, HTTPRequestContext& context) = 0;
    virtual QCoro::Task<void> didReceive(MiddlewareAction action, HTTPResponseContext& context) = 0;
};

// A plugin of the account client. Plugins that refer back to their client hold it weakly.
class Pluggable : public Middleware { };

// Makes the plugin registered under `id` for a client.
struct PluginFactory {
    QString id;
    std::function<std::shared_ptr<Pluggable>(BetterAuthClient& client)> create;
};

} // namespace velmora::betterauth

template <> struct std::hash<velmora::betterauth::MiddlewareAction> {
    size_t operator()(const velmora::betterauth::MiddlewareAction& action) const noexcept
    {
        return qHash(action.name);
    }
};
