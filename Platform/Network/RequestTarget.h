#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <optional>
#include <utility>

namespace velmora::network {

enum class HttpMethod { Get, Post, Put, Patch, Delete };
QByteArray methodName(HttpMethod method);

// What a request carries besides its address and headers.
struct RequestTask {
    enum class Kind { Plain, QueryParameters, JsonBody };
    Kind kind = Kind::Plain;
    // QueryParameters: URL-encoded into the query, written in ascending order of their names.
    QList<std::pair<QString, QString>> parameters;
    // JsonBody: the encoded JSON document.
    QByteArray jsonBody;

    static RequestTask plain() { return {}; }
    static RequestTask query(QList<std::pair<QString, QString>> parameters)
    {
        return { Kind::QueryParameters, std::move(parameters), {} };
    }
    static RequestTask json(QByteArray body) { return { Kind::JsonBody, {}, std::move(body) }; }
};

// The description of one endpoint request. Every HTTP status reaches the caller as a response:
// judging the status is the caller's business.
struct Target {
    QUrl baseURL;
    QString path; // appended to the base URL as a path component
    HttpMethod method = HttpMethod::Get;
    RequestTask task;
    QList<std::pair<QByteArray, QByteArray>> headers;
};

// base + "/" + path, with exactly one slash between them, as a path component is appended.
QUrl appendingPathComponent(const QUrl& base, const QString& path);

// "name=value&..." with both sides percent-encoded (everything but letters, digits and "-._~"), in
// ascending order of the names; parameters of equal names keep their order.
QString encodeQuery(QList<std::pair<QString, QString>> parameters);

// The URL a target is sent to: base URL, path and (for query parameters) the encoded query.
QUrl targetURL(const Target& target);

// The request a target is sent as, or the reason why it cannot be built.
struct BuiltRequest {
    std::optional<QNetworkRequest> request;
    QByteArray body;
    QString failure;
};
BuiltRequest buildRequest(const Target& target);

} // namespace velmora::network
