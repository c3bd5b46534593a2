/*
 * Turns failed chat requests into typed errors and gives each its user-facing text and its log
 * name. The errormapping functions read an error body, a stream payload or a stream event, try the
 * gateway's own codes first, and then fall back on the HTTP status or the words the service used.
 * What they find becomes a ChatAPIError, whose message is shortened when it is stored and marked
 * as cut when it is shown. ChatRequestError covers requests that could not be sent as configured
 * and builds its log text once, in the constructor.
 */
#include "Velmora/ModelAccess/ChatAPIError.h"

#include "Platform/Foundation/Localizer.h"
#include "Velmora/ModelAccess/ChatWireRecords.h"

namespace velmora::modelaccess {

using foundation::L;
using foundation::LF;

ChatAPIError ChatAPIError::serverError(qint64 code, const QString& message)
{
    ChatAPIError e(Kind::ServerError);
    e.m_code = code;
    e.setMessage(message);
    return e;
}

// Sets the text and the cut mark together, so that shownMessage() can rely on them agreeing. The
// limit counts UTF-16 units: of 4001 units, 4000 are kept, or 3999 when the unit at index 3999 is
// the first half of a surrogate pair.
void ChatAPIError::setMessage(const QString& message)
{
    m_messageCut = message.size() > kMessageLimit;
    qsizetype kept = std::min(message.size(), kMessageLimit);
    // Never half of a surrogate pair.
    if (kept < message.size() && kept > 0 && message.at(kept - 1).isHighSurrogate())
        --kept;
    m_message = message.left(kept);
}

QString ChatAPIError::shownMessage() const
{
    return m_messageCut ? LF(QStringLiteral("server_message_cut_format"), { m_message }) : m_message;
}

ChatAPIError ChatAPIError::network(const network::ReplyError& error)
{
    ChatAPIError e(Kind::Network);
    e.m_networkError = error;
    return e;
}

// The shared path of the factories that take a message; it goes through setMessage(), so the
// length limit holds for them too.
ChatAPIError ChatAPIError::withMessage(Kind kind, const QString& message)
{
    ChatAPIError e(kind);
    e.setMessage(message);
    return e;
}

ChatAPIError ChatAPIError::unauthorized(const QString& message)
{
    return withMessage(Kind::Unauthorized, message);
}

ChatAPIError ChatAPIError::forbidden(const QString& message)
{
    return withMessage(Kind::Forbidden, message);
}

ChatAPIError ChatAPIError::tooManyRequests(const QString& message)
{
    return withMessage(Kind::TooManyRequests, message);
}

ChatAPIError ChatAPIError::invalidResponse(const QString& what)
{
    return withMessage(Kind::InvalidResponse, what);
}

// An empty message selects the plain text of a case, so that no format string is filled with
// nothing. The text is looked up at each call rather than stored in the error.
QString ChatAPIError::errorDescription() const
{
    switch (m_kind) {
    case Kind::ServerError:
        // 200 is the status of the stream that carried the error, not one the server gave the error:
        // its own words stand alone.
        if (m_code == 200)
            return m_message.isEmpty()
                ? L(QStringLiteral("server_error_in_stream"))
                : LF(QStringLiteral("server_error_in_stream_format"), { shownMessage() });
        return LF(QStringLiteral("server_error_format"), { QString::number(m_code), shownMessage() });
    case Kind::Network:
        // The empty text covers an error of this kind that holds no transfer error; network()
        // always sets one.
        return m_networkError ? m_networkError->localizedDescription() : QString();
    case Kind::NotLoggedIn:
        return L(QStringLiteral("error_not_logged_in_go_to_settings"));
    case Kind::Unauthorized:
        return m_message.isEmpty()
            ? L(QStringLiteral("error_unauthorized"))
            : LF(QStringLiteral("error_unauthorized_message_format"), { shownMessage() });
    case Kind::Forbidden:
        return m_message.isEmpty() ? L(QStringLiteral("error_forbidden"))
                                   : LF(QStringLiteral("error_forbidden_message_format"), { shownMessage() });
    case Kind::TooManyRequests:
        return m_message.isEmpty()
            ? L(QStringLiteral("error_too_many_requests"))
            : LF(QStringLiteral("error_too_many_requests_message_format"), { shownMessage() });
    case Kind::InvalidResponse:
        return m_message.isEmpty() ? L(QStringLiteral("error_invalid_response")) : shownMessage();
    }
    return QString();
}

// Returns string literals, so nothing is allocated and the pointer outlives the error.
const char* ChatAPIError::what() const noexcept
{
    switch (m_kind) {
    case Kind::ServerError:
        return "ChatAPIError.serverError";
    case Kind::Network:
        return "ChatAPIError.network";
    case Kind::NotLoggedIn:
        return "ChatAPIError.notLoggedIn";
    case Kind::Unauthorized:
        return "ChatAPIError.unauthorized";
    case Kind::Forbidden:
        return "ChatAPIError.forbidden";
    case Kind::TooManyRequests:
        return "ChatAPIError.tooManyRequests";
    case Kind::InvalidResponse:
        return "ChatAPIError.invalidResponse";
    }
    return "ChatAPIError";
}

// Two long messages that differ only after the limit compare equal, because only the kept start is
// stored; a cut message and an uncut one with the same kept text do not.
bool ChatAPIError::operator==(const ChatAPIError& other) const
{
    if (m_kind != other.m_kind || m_code != other.m_code || m_message != other.m_message
        || m_messageCut != other.m_messageCut)
        return false;
    if (m_networkError.has_value() != other.m_networkError.has_value())
        return false;
    // Transfer errors are compared by code alone, so a different description does not make them
    // unequal.
    return !m_networkError || m_networkError->code() == other.m_networkError->code();
}

// The log text is built here because what() is noexcept and must return a pointer to storage that
// lives as long as the error. The switch reads m_detail, since the parameter `detail` has already
// been moved from.
ChatRequestError::ChatRequestError(Kind kind, QString detail, QString advice, bool keyringLocked)
    : m_kind(kind)
    , m_detail(std::move(detail))
    , m_advice(std::move(advice))
    , m_keyringLocked(keyringLocked)
{
    switch (m_kind) {
    case Kind::InvalidURL:
        // The detail is left out on purpose of the log text here: a URL may carry a key.
        m_what = "chat request: invalid URL";
        break;
    case Kind::InvalidHeaderValue:
        m_what = "chat request: control character in header " + m_detail.toStdString();
        break;
    case Kind::MissingInstance:
        m_what = "chat request: model instance " + m_detail.toStdString() + " no longer exists";
        break;
    case Kind::KeychainUnavailable:
        m_what = "chat request: the instance's key cannot be read from the keychain ("
            + m_detail.toStdString() + ")";
        break;
    case Kind::NoDefaultModel:
        m_what = "chat request: no default model (the default instance " + m_detail.toStdString()
            + " no longer exists)";
        break;
    }
}

QString ChatRequestError::localizedDescription() const
{
    if (m_kind == Kind::InvalidURL)
        return L(QStringLiteral("error_invalid_request_url"));
    if (m_kind == Kind::MissingInstance)
        return L(QStringLiteral("error_model_instance_missing"));
    if (m_kind == Kind::NoDefaultModel)
        return L(QStringLiteral("error_no_default_model"));
    if (m_kind == Kind::KeychainUnavailable)
        return LF(QStringLiteral("error_instance_token_unreadable_format"), { m_detail, m_advice });
    // InvalidHeaderValue is the one kind left at this point; a new kind needs its own test above,
    // or it would be shown as a bad header.
    return LF(QStringLiteral("error_invalid_header_value_format"), { m_detail });
}

const char* ChatRequestError::what() const noexcept
{
    return m_what.c_str();
}

namespace errormapping {

namespace {

// Matches the code exactly, case included. Nullopt means the code is absent or unknown, and the
// caller goes on to its next source.
std::optional<ChatAPIError> fromCode(const std::optional<QString>& code)
{
    if (!code)
        return std::nullopt;
    if (*code == QLatin1String("auth.not_logged_in"))
        return ChatAPIError::notLoggedIn();
    if (*code == QLatin1String("auth.unauthorized"))
        return ChatAPIError::unauthorized();
    if (*code == QLatin1String("rate.limited"))
        return ChatAPIError::tooManyRequests();
    return std::nullopt;
}

} // namespace

// A known code outranks the status: a 403 whose body has the code "rate.limited" becomes
// tooManyRequests. Without one, 401, 403 and 429 give their cases without the server's words, and
// only serverError carries the message.
ChatAPIError failedResponse(
    Form form, const QByteArray& body, int status, const std::optional<QString>& errorCodeHeader)
{
    std::optional<QString> code;
    QString message;
    try {
        const auto root = decodeRecord<ErrorRootResponse>(body);
        // Assigned only after the whole record has decoded, so a body of another shape leaves both
        // empty for the attempts below.
        code = root.error.code;
        message = root.error.message;
    } catch (const DecodingError&) {
        try {
            message = decodeRecord<ErrorStringRootResponse>(body).error;
        } catch (const DecodingError&) {
            // A body in neither shape is still shown for a streaming send, but dropped for a plain
            // one, whose message stays empty.
            message = form == Form::Streaming ? QString::fromUtf8(body) : QString();
        }
    }
    // The header is only a fallback: a code in the body wins over it.
    if (form == Form::Plain && !code && errorCodeHeader)
        code = errorCodeHeader;
    if (auto mapped = fromCode(code))
        return *mapped;
    switch (status) {
    case 429:
        return ChatAPIError::tooManyRequests();
    case 403:
        return ChatAPIError::forbidden();
    case 401:
        return ChatAPIError::unauthorized();
    default:
        return ChatAPIError::serverError(status, message);
    }
}

// Tries the object form of the error, then the string form. A payload in neither form still yields
// an error, because the caller already knows that this is one.
ChatAPIError streamPayload(const QByteArray& payload)
{
    try {
        const auto root = decodeRecord<ErrorRootResponse>(payload);
        if (auto mapped = fromCode(root.error.code))
            return *mapped;
        return ChatAPIError::serverError(200, root.error.message);
    } catch (const DecodingError&) {
    }
    try {
        return ChatAPIError::serverError(200, decodeRecord<ErrorStringRootResponse>(payload).error);
    } catch (const DecodingError&) {
    }
    return ChatAPIError::invalidResponse();
}

std::optional<ChatAPIError> streamErrorEvent(const QByteArray& payload)
{
    // A chunk never names an "error" member; only such a payload is parsed a second time.
    if (!payload.startsWith('{') || !payload.contains("\"error\""))
        return std::nullopt;
    const auto root = parseJson(payload);
    if (!root.is_object())
        return std::nullopt;
    // A null "error" counts as no error, so the event is left to be read as an ordinary one.
    const auto found = root.find("error");
    if (found == root.end() || found->is_null())
        return std::nullopt;
    const nlohmann::json& error = *found;
    if (error.is_string())
        return ChatAPIError::serverError(200, jsonText(error));
    // A number, a boolean or an array names no reason, but the event is still reported as a
    // failure rather than passed over.
    if (!error.is_object())
        return ChatAPIError::invalidResponse();

    // A missing member and one that is not a string both give an empty text, so the tests below
    // need no separate check for absence.
    auto text = [&error](const char* key) {
        const auto it = error.find(key);
        return it != error.end() && it->is_string() ? jsonText(*it) : QString();
    };
    const QString message = text("message");
    // Services write the code as a word ("invalid_api_key") or as the HTTP status it stands for.
    QString code = text("code");
    // Set only by a JSON integer: 429 sets the status and leaves `code` empty, while the string
    // "429" sets `code` and leaves the status unset.
    std::optional<qint64> status;
    if (const auto it = error.find("code"); it != error.end() && it->is_number_integer())
        status = it->get<qint64>();
    const QString type = text("type");

    // fromCode() makes its errors without a message, so the two cases that can show one are made
    // again with the server's words.
    if (auto mapped = fromCode(code.isEmpty() ? std::nullopt : std::optional<QString>(code))) {
        switch (mapped->kind()) {
        case ChatAPIError::Kind::Unauthorized:
            return ChatAPIError::unauthorized(message);
        case ChatAPIError::Kind::TooManyRequests:
            return ChatAPIError::tooManyRequests(message);
        default:
            return mapped;
        }
    }
    // Matches either the code or the type, without regard to case. An error {"message": "Slow
    // down", "type": "tokens"} has no code, yet its type makes it tooManyRequests with "Slow
    // down".
    auto names = [&](std::initializer_list<const char*> words) {
        for (const char* word : words) {
            if (code.compare(QLatin1String(word), Qt::CaseInsensitive) == 0
                || type.compare(QLatin1String(word), Qt::CaseInsensitive) == 0)
                return true;
        }
        return false;
    };
    // An unset status equals no number, so these comparisons are simply false without one. The
    // order decides mixed answers: code 401 with type "rate_limit_error" is unauthorized.
    if (status == 401
        || names({ "invalid_api_key", "authentication_error", "invalid_authentication", "unauthorized" }))
        return ChatAPIError::unauthorized(message);
    if (status == 403 || names({ "permission_error", "permission_denied", "forbidden" }))
        return ChatAPIError::forbidden(message);
    // OpenAI's 429 answers: a rate limit ("requests", "tokens" per minute) or a spent quota.
    if (status == 429
        || names({ "rate_limit_exceeded", "rate_limit_error", "rate_limited", "too_many_requests", "requests",
            "tokens", "insufficient_quota" }))
        return ChatAPIError::tooManyRequests(message);
    // Without a message the code or type is all the server said.
    const QString said = !message.isEmpty() ? message : !code.isEmpty() ? code : type;
    // Only a 5xx number is kept as the status: code 503 with type "overloaded" and no message
    // gives serverError(503, "overloaded"), while code 400 goes on to the line below and is
    // reported under 200.
    if (status && *status >= 500 && *status <= 599)
        return ChatAPIError::serverError(*status, said);
    // A type such as "server_error" names no status: the stream's own 200 stands, and the words are the
    // server's.
    return ChatAPIError::serverError(200, said);
}

} // namespace errormapping

} // namespace velmora::modelaccess
