#pragma once

#include "Platform/Network/ReplyError.h"

#include <QByteArray>
#include <QString>

#include <exception>
#include <optional>
#include <string>

namespace velmora::modelaccess {

// What a send of the chat-completions client reports for the failures it detects itself.
class ChatAPIError : public std::exception {
public:
    enum class Kind {
        ServerError,
        Network,
        NotLoggedIn,
        Unauthorized,
        Forbidden,
        TooManyRequests,
        InvalidResponse
    };

    static ChatAPIError serverError(qint64 code, const QString& message);
    static ChatAPIError network(const network::ReplyError& error);
    static ChatAPIError notLoggedIn() { return ChatAPIError(Kind::NotLoggedIn); }
    // `message`: the server's own words, when it sent them inside a stream; shown with the case's text.
    static ChatAPIError unauthorized(const QString& message = {});
    static ChatAPIError forbidden(const QString& message = {});
    static ChatAPIError tooManyRequests(const QString& message = {});
    static ChatAPIError invalidResponse() { return ChatAPIError(Kind::InvalidResponse); }
    // An answer of a kind the client does not read; `what` says what arrived instead (the user's words).
    static ChatAPIError invalidResponse(const QString& what);

    Kind kind() const { return m_kind; }
    // serverError: the HTTP status, or 200 for an error inside a successful stream.
    qint64 code() const { return m_code; }
    // serverError: the server's message. unauthorized, forbidden, tooManyRequests: the server's message
    // of an error event inside a stream, empty otherwise. At most kMessageLimit characters: the start of
    // a longer one, and then `messageCut`.
    QString message() const { return m_message; }
    bool messageCut() const { return m_messageCut; }
    // Servers have sent messages of megabytes (a whole page, a dump); the user reads the start, and the
    // chat shows and stores a few kilobytes without holding the window.
    static constexpr qsizetype kMessageLimit = 4000;
    // network: the transfer error it wraps.
    const std::optional<network::ReplyError>& networkError() const { return m_networkError; }

    // The server's message as the user reads it: said to be cut when it was.
    QString shownMessage() const;

    // The user-facing text, from the string tables.
    QString errorDescription() const;
    QString localizedDescription() const { return errorDescription(); }

    // The case name only: server messages may echo user content.
    const char* what() const noexcept override;

    bool operator==(const ChatAPIError& other) const;

private:
    explicit ChatAPIError(Kind kind)
        : m_kind(kind)
    {
    }
    static ChatAPIError withMessage(Kind kind, const QString& message);

    Kind m_kind;
    void setMessage(const QString& message);

    qint64 m_code = 0;
    QString m_message;
    bool m_messageCut = false;
    std::optional<network::ReplyError> m_networkError;
};

// A request that cannot be sent as configured: its URL does not form a usable address, or a
// header value holds a control character that would split or end the header, or the bot names a
// custom model instance that no longer exists, or it follows a default model that is no longer there
// (sending its chat to the account gateway instead would hand the account's token and the chat to a
// service the user never chose). Raised before anything goes out.
class ChatRequestError : public std::exception {
public:
    // KeychainUnavailable: the instance's key could not be read; the detail is why, in the user's words
    // (modelaccess::keyringFailureText), and `advice` what the user can do about it; `keyringLocked`
    // when it is the keyring's being locked (its unlock dismissed included).
    // NoDefaultModel: the default model was a custom instance that no longer exists, so no default is
    // chosen; the detail is the id the settings still name.
    enum class Kind { InvalidURL, InvalidHeaderValue, MissingInstance, KeychainUnavailable, NoDefaultModel };

    ChatRequestError(Kind kind, QString detail, QString advice = {}, bool keyringLocked = false);

    Kind kind() const { return m_kind; }
    // KeychainUnavailable: unlocking the keyring is all the send needs.
    bool keyringLocked() const { return m_keyringLocked; }
    // The header's name, the missing instance's id, or nothing for a URL (the URL itself may carry
    // a key). For the log only: the user's text never shows an instance's id.
    QString detail() const { return m_detail; }
    QString localizedDescription() const;
    const char* what() const noexcept override;

private:
    Kind m_kind;
    QString m_detail;
    QString m_advice;
    bool m_keyringLocked = false;
    std::string m_what;
};

// How an error answer of an endpoint maps to ChatAPIError.
namespace errormapping {

// A response whose status is outside 200-299. The plain send passes the body as received and
// the response headers (`errorCodeHeader` is the value of the gateway's error-code header,
// matched by name without regard to case); the streaming sends pass the joined, trimmed body
// text and no header.
enum class Form { Plain, Streaming };
ChatAPIError failedResponse(Form form, const QByteArray& body, int status,
    const std::optional<QString>& errorCodeHeader = std::nullopt);

// An error body at the start of a successful stream, or the data line after an error event.
ChatAPIError streamPayload(const QByteArray& payload);

// A data event of a successful stream that carries an "error" member instead of a chunk, as
// OpenAI-compatible services send a request they refuse once the stream has begun: the case its code or
// type names (as the same status would give), with the server's message; nothing for any other event.
std::optional<ChatAPIError> streamErrorEvent(const QByteArray& payload);

} // namespace errormapping

} // namespace velmora::modelaccess
