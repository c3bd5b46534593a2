#pragma once

#include "BetterAuth/JSONCoding.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <optional>
#include <utility>

namespace velmora::betterauth {

using QueryItem = std::pair<QString, QString>;

// The account routes' base: "/api/auth" added to a URL whose path is empty or "/"; any other URL
// as it is.
QUrl authBaseURL(const QUrl& url);
// Scheme, user, host and port only. Throws BetterAuthSwiftError ("Failed to parse baseURL",
// "Failed to construct host URL").
QUrl hostURL(const QUrl& url);
// One query item of a member: none for null; a text as it is; numbers (true and false as 1 and 0)
// in decimal; an array's elements joined by "/"; anything else as its JSON text.
std::optional<QueryItem> queryItem(const QString& name, const Json& value);
// One item per member of a JSON object; none for any other value.
QList<QueryItem> queryItems(const Json& value);
// The URL with the items after the query items it already has.
QUrl appendQueryItems(const QList<QueryItem>& items, const QUrl& url);
// Pretty-printed JSON text of the bytes, nullopt when they are not a JSON object or array.
std::optional<QString> prettyJSONText(const QByteArray& bytes);
// Pretty-printed JSON text of a record, nullopt when it cannot be written.
template <typename R> std::optional<QString> jsonText(const R& record)
{
    try {
        return prettyJSONText(json::serialize(record.toJson()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
QString base64URLEncoded(const QByteArray& bytes);
std::optional<QByteArray> base64URLDecoded(const QString& text);
QString withSchemeSeparator(const QString& text);
QString hostName(const QUrl& url);

} // namespace velmora::betterauth
