#pragma once

#include "BetterAuth/JSONCoding.h"

#include <QString>

#include <exception>
#include <optional>
#include <stdexcept>

namespace velmora::betterauth {

// A failure found on the client's side: no usable HTTP response, an error body that cannot be read,
// a missing value in a sign-in callback.
class BetterAuthSwiftError : public std::runtime_error {
public:
    explicit BetterAuthSwiftError(std::optional<QString> message = std::nullopt);

    const std::optional<QString>& message() const { return m_message; }
    // "BetterAuthSwiftError: " and the message, or "Unknown error" without one.
    QString errorDescription() const;
    QString localizedDescription() const { return errorDescription(); }

    static BetterAuthSwiftError fromJson(const Json& json, const std::string& path = {});
    Json toJson() const;

    bool operator==(const BetterAuthSwiftError& other) const { return m_message == other.m_message; }

private:
    std::optional<QString> m_message;
};

// The error body of an account server answer.
struct CoreError {
    std::optional<QString> code;
    std::optional<QString> message;

    static CoreError fromJson(const Json& json, const std::string& path = {});
    Json toJson() const;
};

// A browser sign-in that ended before the account was signed in, with the reason a screen can put in
// words for the user. The message is the one of the plain error it stands for.
class BrowserSignInError : public BetterAuthSwiftError {
public:
    enum class Reason {
        BrowserNotOpened, // the sign-in page could not be opened in a browser
        Refused, // the sign-in page or its return refused or broke off the sign-in
        TimedOut, // the browser did not come back in time
        Replaced, // a newer sign-in took over the wait
    };
    BrowserSignInError(Reason reason, QString message);
    Reason reason() const { return m_reason; }

private:
    Reason m_reason;
};

// A refusal by the account server: its code and message, the HTTP status and its reason phrase.
class BetterAuthApiError : public std::runtime_error {
public:
    BetterAuthApiError(std::optional<QString> code, std::optional<QString> message, std::optional<int> status,
        std::optional<QString> statusText);
    // Status and reason phrase from the status code.
    static BetterAuthApiError fromStatus(
        std::optional<QString> code, std::optional<QString> message, int status);

    const std::optional<QString>& code() const { return m_code; }
    const std::optional<QString>& message() const { return m_message; }
    const std::optional<int>& status() const { return m_status; }
    const std::optional<QString>& statusText() const { return m_statusText; }

    // The first present of message, code and status text.
    std::optional<QString> errorDescription() const;
    QString localizedDescription() const;

    static BetterAuthApiError fromJson(const Json& json, const std::string& path = {});
    Json toJson() const;

    bool operator==(const BetterAuthApiError& other) const
    {
        return m_code == other.m_code && m_message == other.m_message && m_status == other.m_status
            && m_statusText == other.m_statusText;
    }

private:
    std::optional<QString> m_code;
    std::optional<QString> m_message;
    std::optional<int> m_status;
    std::optional<QString> m_statusText;
};

// The standard reason phrase of an HTTP status ("Unauthorized"); "Unknown" for a code without one.
QString httpStatusText(int status);

// The last failure of a session refresh, sorted by kind for display.
class BetterAuthError {
public:
    enum class Kind { LibError, ApiError, UnknownError };

    static BetterAuthError libError(BetterAuthSwiftError error);
    static BetterAuthError apiError(BetterAuthApiError error);
    static BetterAuthError unknownError(std::exception_ptr error);
    // Sorts any failure: the server's refusal, the client's own failure, or anything else.
    static BetterAuthError from(std::exception_ptr error);

    Kind kind() const { return m_kind; }
    const std::optional<BetterAuthSwiftError>& swiftError() const { return m_swift; }
    const std::optional<BetterAuthApiError>& apiErrorValue() const { return m_api; }
    std::exception_ptr unknown() const { return m_unknown; }
    // The carried error's own description.
    QString localizedDescription() const;

    bool operator==(const BetterAuthError& other) const;

private:
    BetterAuthError() = default;
    Kind m_kind = Kind::UnknownError;
    std::optional<BetterAuthSwiftError> m_swift;
    std::optional<BetterAuthApiError> m_api;
    std::exception_ptr m_unknown;
};

// The description of any failure an account operation throws, for messages and logs.
QString describeError(std::exception_ptr error);

} // namespace velmora::betterauth
