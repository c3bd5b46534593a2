/*
 * Turns failures of account calls into exceptions, JSON and text for display. Client-side failures
 * and server refusals are sibling exception types; both fix their what() text at construction and
 * keep the separate parts for JSON and comparison. BetterAuthError::from rethrows a caught
 * exception to sort it into one of three kinds, and the carried error is asked for its text only
 * when that is wanted. A failure of neither type is worded by describeError, which also knows the
 * network and keychain errors.
 */
#include "BetterAuth/BetterAuthError.h"

#include "Platform/Network/RequestError.h"
#include "Platform/Security/KeychainError.h"

namespace velmora::betterauth {

namespace {

std::optional<QString> readText(const Json& json, const char* key, const std::string& path)
{
    return json::optionalString(json, key, path);
}

// Feeds both what() and errorDescription, so the two agree. No message gives
// "BetterAuthSwiftError: Unknown error", while a present but empty message leaves nothing after
// the colon.
std::string swiftWhat(const std::optional<QString>& message)
{
    return QStringLiteral("BetterAuthSwiftError: %1")
        .arg(message ? *message : QStringLiteral("Unknown error"))
        .toStdString();
}

// Chooses in the same order as errorDescription and ends with the same sentence as
// localizedDescription, so what() and the displayed text match; change them together. With no
// message, code "LIMIT" and status text "Too Many Requests", the result is "LIMIT". A present but
// empty string still wins over the later ones.
std::string apiWhat(const std::optional<QString>& code, const std::optional<QString>& message,
    const std::optional<QString>& statusText)
{
    if (message)
        return message->toStdString();
    if (code)
        return code->toStdString();
    if (statusText)
        return statusText->toStdString();
    return "The account server refused the request";
}

} // namespace

// The base class is initialised before the member, so swiftWhat reads the message before it is
// moved from.
BetterAuthSwiftError::BetterAuthSwiftError(std::optional<QString> message)
    : std::runtime_error(swiftWhat(message))
    , m_message(std::move(message))
{
}

// A plain QString becomes a present message, even when empty. The reason lives only here: the
// inherited JSON form and comparison do not include it.
BrowserSignInError::BrowserSignInError(Reason reason, QString message)
    : BetterAuthSwiftError(std::move(message))
    , m_reason(reason)
{
}

QString BetterAuthSwiftError::errorDescription() const
{
    return QString::fromStdString(swiftWhat(m_message));
}

BetterAuthSwiftError BetterAuthSwiftError::fromJson(const Json& json, const std::string& path)
{
    json::requireObject(json, path);
    return BetterAuthSwiftError(readText(json, "message", path));
}

// Writes the bare message without the class prefix, so reading it back does not put the prefix in
// twice. A missing message leaves the key out instead of writing null.
Json BetterAuthSwiftError::toJson() const
{
    Json json = Json::object();
    if (m_message)
        json["message"] = json::text(*m_message);
    return json;
}

CoreError CoreError::fromJson(const Json& json, const std::string& path)
{
    json::requireObject(json, path);
    return CoreError { readText(json, "code", path), readText(json, "message", path) };
}

Json CoreError::toJson() const
{
    Json json = Json::object();
    if (code)
        json["code"] = json::text(*code);
    if (message)
        json["message"] = json::text(*message);
    return json;
}

BetterAuthApiError::BetterAuthApiError(std::optional<QString> code, std::optional<QString> message,
    std::optional<int> status, std::optional<QString> statusText)
    : std::runtime_error(apiWhat(code, message, statusText))
    , m_code(std::move(code))
    , m_message(std::move(message))
    , m_status(status)
    , m_statusText(std::move(statusText))
{
}

// The reason phrase comes from httpStatusText, which has an answer for every number, so errors
// made this way have both a status and a status text.
BetterAuthApiError BetterAuthApiError::fromStatus(
    std::optional<QString> code, std::optional<QString> message, int status)
{
    return BetterAuthApiError(std::move(code), std::move(message), status, httpStatusText(status));
}

std::optional<QString> BetterAuthApiError::errorDescription() const
{
    if (m_message)
        return m_message;
    if (m_code)
        return m_code;
    return m_statusText;
}

QString BetterAuthApiError::localizedDescription() const
{
    return errorDescription().value_or(QStringLiteral("The account server refused the request"));
}

BetterAuthApiError BetterAuthApiError::fromJson(const Json& json, const std::string& path)
{
    json::requireObject(json, path);
    auto code = readText(json, "code", path);
    auto message = readText(json, "message", path);
    std::optional<int> status;
    // A missing or null status leaves the field empty. Any other value must be a JSON integer: 404
    // is taken, while "404" or 404.0 throws a DecodingError that names the member's path.
    if (const auto it = json.find("status"); it != json.end() && !it->is_null()) {
        if (!it->is_number_integer() && !it->is_number_unsigned())
            throw DecodingError(
                DecodingError::Kind::TypeMismatch, json::memberPath(path, "status"), "expected an integer");
        status = it->get<int>();
    }
    auto statusText = readText(json, "statusText", path);
    return BetterAuthApiError(std::move(code), std::move(message), status, std::move(statusText));
}

Json BetterAuthApiError::toJson() const
{
    Json json = Json::object();
    if (m_code)
        json["code"] = json::text(*m_code);
    if (m_message)
        json["message"] = json::text(*m_message);
    if (m_status)
        json["status"] = *m_status;
    if (m_statusText)
        json["statusText"] = json::text(*m_statusText);
    return json;
}

QString httpStatusText(int status)
{
    switch (status) {
    case 100:
        return QStringLiteral("Continue");
    case 101:
        return QStringLiteral("Switching Protocols");
    case 200:
        return QStringLiteral("OK");
    case 201:
        return QStringLiteral("Created");
    case 202:
        return QStringLiteral("Accepted");
    case 204:
        return QStringLiteral("No Content");
    case 301:
        return QStringLiteral("Moved Permanently");
    case 302:
        return QStringLiteral("Found");
    case 303:
        return QStringLiteral("See Other");
    case 304:
        return QStringLiteral("Not Modified");
    case 307:
        return QStringLiteral("Temporary Redirect");
    case 308:
        return QStringLiteral("Permanent Redirect");
    case 400:
        return QStringLiteral("Bad Request");
    case 401:
        return QStringLiteral("Unauthorized");
    case 402:
        return QStringLiteral("Payment Required");
    case 403:
        return QStringLiteral("Forbidden");
    case 404:
        return QStringLiteral("Not Found");
    case 405:
        return QStringLiteral("Method Not Allowed");
    case 408:
        return QStringLiteral("Request Timeout");
    case 409:
        return QStringLiteral("Conflict");
    case 410:
        return QStringLiteral("Gone");
    case 413:
        return QStringLiteral("Payload Too Large");
    case 415:
        return QStringLiteral("Unsupported Media Type");
    case 422:
        return QStringLiteral("Unprocessable Entity");
    case 429:
        return QStringLiteral("Too Many Requests");
    case 500:
        return QStringLiteral("Internal Server Error");
    case 501:
        return QStringLiteral("Not Implemented");
    case 502:
        return QStringLiteral("Bad Gateway");
    case 503:
        return QStringLiteral("Service Unavailable");
    case 504:
        return QStringLiteral("Gateway Timeout");
    default:
        break;
    }
    // Codes not listed above fall back to the name of their class: 418 gives "Client Error" and
    // 599 "Server Error". Numbers outside 100 to 599, such as 0 or 600, give "Unknown".
    if (status >= 100 && status < 200)
        return QStringLiteral("Informational");
    if (status >= 200 && status < 300)
        return QStringLiteral("Success");
    if (status >= 300 && status < 400)
        return QStringLiteral("Redirection");
    if (status >= 400 && status < 500)
        return QStringLiteral("Client Error");
    if (status >= 500 && status < 600)
        return QStringLiteral("Server Error");
    return QStringLiteral("Unknown");
}

// The kind and the filled member must be set together, since localizedDescription and the
// comparison dereference the member that belongs to the kind without checking it. The private
// constructor leaves these three factories as the way to build a fresh value.
BetterAuthError BetterAuthError::libError(BetterAuthSwiftError error)
{
    BetterAuthError value;
    value.m_kind = Kind::LibError;
    value.m_swift = std::move(error);
    return value;
}

BetterAuthError BetterAuthError::apiError(BetterAuthApiError error)
{
    BetterAuthError value;
    value.m_kind = Kind::ApiError;
    value.m_api = std::move(error);
    return value;
}

BetterAuthError BetterAuthError::unknownError(std::exception_ptr error)
{
    BetterAuthError value;
    value.m_kind = Kind::UnknownError;
    value.m_unknown = std::move(error);
    return value;
}

// Rethrowing is how the type inside an exception_ptr is found, so the pointer must not be null. A
// BrowserSignInError is caught as its base and copied as such: its message survives, its reason
// does not. Code that needs the reason has to look at the exception before it comes here.
BetterAuthError BetterAuthError::from(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const BetterAuthApiError& api) {
        return apiError(api);
    } catch (const BetterAuthSwiftError& swift) {
        return libError(swift);
    } catch (...) {
        // Keeps the original pointer, so the exact exception can still be rethrown or described
        // later.
        return unknownError(error);
    }
}

QString BetterAuthError::localizedDescription() const
{
    switch (m_kind) {
    case Kind::LibError:
        return m_swift->errorDescription();
    case Kind::ApiError:
        return m_api->localizedDescription();
    case Kind::UnknownError:
        return describeError(m_unknown);
    }
    return {};
}

bool BetterAuthError::operator==(const BetterAuthError& other) const
{
    if (m_kind != other.m_kind)
        return false;
    switch (m_kind) {
    case Kind::LibError:
        return *m_swift == *other.m_swift;
    case Kind::ApiError:
        return *m_api == *other.m_api;
    // Exception pointers have no comparison by content, so two unknown failures count as equal
    // when their descriptions read the same, even if their types differ.
    case Kind::UnknownError:
        return localizedDescription() == other.localizedDescription();
    }
    return false;
}

// Unlike BetterAuthError::from, this accepts a null pointer and gives an empty string for it. The
// account errors derive from std::exception, so their handlers must stand before the general one,
// or their own descriptions would be bypassed for what(). Anything that is not a std::exception
// and has no handler of its own ends as "Unknown error".
QString describeError(std::exception_ptr error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const BetterAuthSwiftError& e) {
        return e.errorDescription();
    } catch (const BetterAuthApiError& e) {
        return e.localizedDescription();
    } catch (const network::RequestError& e) {
        return e.localizedDescription();
    } catch (const security::KeychainError& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

} // namespace velmora::betterauth
