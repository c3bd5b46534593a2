/*
 * Helpers that shape server URLs, turn JSON values into query items, and convert base64url text. A
 * request value passes through queryItems, which leaves out nulls and flattens the rest to text,
 * and then appendQueryItems, which escapes it into the URL.
 */
#include "BetterAuth/ClientUtilities.h"

#include "BetterAuth/APIResource.h"
#include "BetterAuth/BetterAuthError.h"

#include <QStringList>

#include <cmath>

namespace velmora::betterauth {

Q_LOGGING_CATEGORY(lcAPIResource, "com.betterauth.APIResource", QtInfoMsg)

QUrl authBaseURL(const QUrl& url)
{
    const QString path = url.path(QUrl::FullyEncoded);
    if (!path.isEmpty() && path != QLatin1String("/"))
        return url;
    QUrl result = url;
    result.setPath(QStringLiteral("/api/auth"));
    return result;
}

QUrl hostURL(const QUrl& url)
{
    if (!url.isValid())
        throw BetterAuthSwiftError(QStringLiteral("Failed to parse baseURL"));
    QUrl result = url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
    if (!result.isValid() || result.isEmpty())
        throw BetterAuthSwiftError(QStringLiteral("Failed to construct host URL"));
    return result;
}

namespace {

QString numberText(const Json& value)
{
    if (value.is_boolean())
        return value.get<bool>() ? QStringLiteral("1") : QStringLiteral("0");
    if (value.is_number_integer())
        return QString::number(value.get<qint64>());
    if (value.is_number_unsigned())
        return QString::number(value.get<quint64>());
    const double number = value.get<double>();
    // Whole numbers below the limit lose their fraction, so 3.0 is sent as "3". Others get 17
    // significant digits, enough to read the same double back.
    if (std::trunc(number) == number && std::abs(number) < 1e15)
        return QString::number(static_cast<qint64>(number));
    return QString::number(number, 'g', 17);
}

QString defaultText(const Json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_number() || value.is_boolean())
        return numberText(value);
    if (value.is_null())
        return QStringLiteral("null");
    return QString::fromUtf8(json::serialize(value));
}

} // namespace

// A null yields no item at all, but a null inside an array is written out: [1, "a", null] becomes
// "1/a/null". An empty array still gives an item, with an empty value.
std::optional<QueryItem> queryItem(const QString& name, const Json& value)
{
    if (value.is_null())
        return std::nullopt;
    if (value.is_array()) {
        QStringList parts;
        for (const Json& element : value)
            parts << defaultText(element);
        return QueryItem { name, parts.join(QLatin1Char('/')) };
    }
    return QueryItem { name, defaultText(value) };
}

QList<QueryItem> queryItems(const Json& value)
{
    QList<QueryItem> items;
    if (!value.is_object())
        return items;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (auto item = queryItem(QString::fromStdString(it.key()), it.value()))
            items << *item;
    }
    return items;
}

QUrl appendQueryItems(const QList<QueryItem>& items, const QUrl& url)
{
    if (!url.isValid())
        return url;
    // Starts from the URL's existing items; new ones are added behind them, and a repeated name
    // does not replace the earlier one.
    QUrlQuery query(url);
    for (const auto& [name, value] : items) {
        // Keys and values travel percent-encoded; "+" and "&" inside a value must not change its meaning.
        query.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(name)),
            QString::fromLatin1(QUrl::toPercentEncoding(value)));
    }
    QUrl result = url;
    result.setQuery(query);
    return result;
}

// Bare strings or numbers and text that does not parse give none, so the caller can tell there is
// nothing to lay out.
std::optional<QString> prettyJSONText(const QByteArray& bytes)
{
    try {
        const Json value = json::parse(bytes);
        if (!value.is_object() && !value.is_array())
            return std::nullopt;
        return QString::fromUtf8(json::serializePretty(value));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QString base64URLEncoded(const QByteArray& bytes)
{
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::optional<QByteArray> base64URLDecoded(const QString& text)
{
    QByteArray standard = text.toLatin1();
    standard.replace('-', '+').replace('_', '/');
    // Restores the padding that base64URLEncoded omits: "YQ" becomes "YQ==" and decodes to "a".
    // Characters outside the alphabet make the strict decoder fail, which gives none.
    while (standard.size() % 4 != 0)
        standard.append('=');
    const auto result = QByteArray::fromBase64Encoding(standard, QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return *result;
}

QString withSchemeSeparator(const QString& text)
{
    return text.endsWith(QLatin1String("://")) ? text : text + QLatin1String("://");
}

QString hostName(const QUrl& url)
{
    // The encoded form gives international names in their ASCII spelling, without the port.
    return url.host(QUrl::FullyEncoded);
}

} // namespace velmora::betterauth
