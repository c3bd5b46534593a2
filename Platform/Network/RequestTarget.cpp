/*
 * Turns a target into a request: first the URL with its query, then the checked headers, then
 * defaults for those the target left out, and last the body. The first problem ends the build with
 * a failure text and no request, so callers test the request before using the rest.
 */
#include "Platform/Network/RequestTarget.h"

#include "velmora/BuildSettings.h"

#include <algorithm>

namespace velmora::network {

namespace {

bool hasControlCharacters(const QByteArray& bytes)
{
    return std::any_of(bytes.begin(), bytes.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters without this cast. Tabs are refused too.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

} // namespace

QByteArray methodName(HttpMethod method)
{
    switch (method) {
    case HttpMethod::Get:
        return QByteArrayLiteral("GET");
    case HttpMethod::Post:
        return QByteArrayLiteral("POST");
    case HttpMethod::Put:
        return QByteArrayLiteral("PUT");
    case HttpMethod::Patch:
        return QByteArrayLiteral("PATCH");
    case HttpMethod::Delete:
        return QByteArrayLiteral("DELETE");
    }
    // Reached only by a value outside the enumerators.
    return QByteArrayLiteral("GET");
}

QUrl appendingPathComponent(const QUrl& base, const QString& path)
{
    QUrl url = base;
    // The encoded form keeps an escaped slash (%2F) from turning into a path separator.
    QString basePath = base.path(QUrl::FullyEncoded);
    while (basePath.endsWith(QLatin1Char('/')))
        basePath.chop(1);
    QString component = path;
    while (component.startsWith(QLatin1Char('/')))
        component.remove(0, 1);
    // "/v1/" and "/users" give "/v1/users"; an empty path gives "/v1/".
    url.setPath(basePath + QLatin1Char('/') + component, QUrl::TolerantMode);
    return url;
}

QString encodeQuery(QList<std::pair<QString, QString>> parameters)
{
    std::stable_sort(
        parameters.begin(), parameters.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QStringList items;
    for (const auto& [name, value] : parameters) {
        // Encoding each side keeps separators inside a value apart from the real ones: "a&b"
        // becomes "a%26b".
        items.append(QString::fromLatin1(QUrl::toPercentEncoding(name)) + QLatin1Char('=')
            + QString::fromLatin1(QUrl::toPercentEncoding(value)));
    }
    return items.join(QLatin1Char('&'));
}

QUrl targetURL(const Target& target)
{
    QUrl url = appendingPathComponent(target.baseURL, target.path);
    // Parameters replace a query in the base URL; without parameters that query stays.
    if (target.task.kind == RequestTask::Kind::QueryParameters && !target.task.parameters.isEmpty())
        url.setQuery(encodeQuery(target.task.parameters), QUrl::StrictMode);
    return url;
}

BuiltRequest buildRequest(const Target& target)
{
    BuiltRequest built;
    const QUrl url = targetURL(target);
    // A relative URL can be valid for QUrl, so the host is checked as well.
    if (!target.baseURL.isValid() || !url.isValid() || url.host().isEmpty()) {
        built.failure = QStringLiteral("Invalid request URL");
        return built;
    }
    QNetworkRequest request(url);
    bool hasContentType = false;
    for (const auto& [name, value] : target.headers) {
        // A line break in a header would let the value write headers of its own.
        if (name.isEmpty() || hasControlCharacters(name) || hasControlCharacters(value)) {
            built.failure = QStringLiteral("Invalid header %1").arg(QString::fromLatin1(name.left(64)));
            return built;
        }
        if (name.compare("Content-Type", Qt::CaseInsensitive) == 0)
            hasContentType = true;
        // A repeated name replaces the earlier value, so the last one is sent.
        request.setRawHeader(name, value);
    }
    // Runs after the loop so that the target's own User-Agent wins.
    if (!request.hasRawHeader("User-Agent"))
        request.setRawHeader("User-Agent", QByteArray("Velmora/") + build::kVersion);
    if (target.task.kind == RequestTask::Kind::JsonBody) {
        if (!hasContentType)
            request.setRawHeader("Content-Type", "application/json");
        built.body = target.task.jsonBody;
    }
    // Set last, so the early returns above leave it empty.
    built.request = std::move(request);
    return built;
}

} // namespace velmora::network
