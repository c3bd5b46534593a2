/*
 * Holds the plain data that passes between callers of the account routes and the transport: a
 * caller fills a request record, the client has it encoded and sent, and the answer comes back as
 * the route's response record. Each record pairs its members with a compile-time tuple of key
 * names and member pointers, and that tuple decides what travels. Adding a field therefore takes
 * two edits, the member and its entry in the tuple. Shapes used by several routes are templates
 * whose tag parameter is never used inside them, and the aliases further down turn them into one
 * type per route. The tags are only declared, never defined, which is enough because no template
 * here needs a complete Route.
 */
#pragma once

#include "BetterAuth/RecordCoding.h"
#include "BetterAuth/Session.h"

#include <QDateTime>
#include <QString>

#include <map>
#include <optional>
#include <tuple>
#include <vector>

namespace velmora::betterauth {

// The request and answer records of the account routes, each described by its table of wire fields
// (RecordCoding.h reads and writes them): keys in the order they are written, optional fields left
// out when absent, never written as null.

// Shapes that several routes answer or ask with. Each route names its own instance (the tag is the
// route), so records with the same members stay types of their own and one route's record never
// passes for another's.

// An answer that says only whether the route did it.
template <typename Route> struct StatusResponse {
    // Starts as false so that a record nobody has filled yet reads as "not done" and not as an
    // indeterminate value.
    bool status = false;

    // The initializer is compiled while the class is still incomplete, so the members it points to
    // have to be declared above it; moving the table to the top of a record breaks the build. The
    // tuple's element types are deduced, so changing a member's type needs no change here as long
    // as required or optional still fits it.
    static constexpr std::tuple wireFields {
        wire::required("status", &StatusResponse::status),
    };
    VELMORA_WIRE_RECORD(StatusResponse)
};

// An answer that says whether the route did it, and a message for the user.
template <typename Route> struct StatusMessageResponse {
    bool status = false;
    // Required next to status, so the table expects a text with a refusal as well as with a
    // success.
    QString message;

    static constexpr std::tuple wireFields {
        wire::required("status", &StatusMessageResponse::status),
        wire::required("message", &StatusMessageResponse::message),
    };
    VELMORA_WIRE_RECORD(StatusMessageResponse)
};

// Where to send the password-reset mail, and where its link leads.
template <typename Route> struct PasswordResetMailRequest {
    QString email;
    // Test this with has_value(), not with isEmpty(): an engaged but empty string is still a
    // present value to std::optional, while nullopt leaves the key out.
    std::optional<QString> redirectTo;

    static constexpr std::tuple wireFields {
        wire::required("email", &PasswordResetMailRequest::email),
        wire::optional("redirectTo", &PasswordResetMailRequest::redirectTo),
    };
    VELMORA_WIRE_RECORD(PasswordResetMailRequest)
};

// The linked account of a provider whose tokens a route works with.
template <typename Route> struct ProviderAccountRequest {
    QString providerId;
    // The two ids are independent of each other. A record with only providerId set writes one key,
    // and setting accountId as well makes it two; the table asks for no particular combination.
    std::optional<QString> accountId;
    std::optional<QString> userId;

    static constexpr std::tuple wireFields {
        wire::required("providerId", &ProviderAccountRequest::providerId),
        wire::optional("accountId", &ProviderAccountRequest::accountId),
        wire::optional("userId", &ProviderAccountRequest::userId),
    };
    VELMORA_WIRE_RECORD(ProviderAccountRequest)
};

// A provider's tokens and when they expire.
template <typename Route> struct ProviderTokensResponse {
    QString tokenType;
    QString idToken;
    QString accessToken;
    QString refreshToken;
    // Both dates are plain QDateTime members and required in the table, so there is no optional to
    // test. In a record that has not been filled they are invalid dates, for which isValid()
    // returns false.
    QDateTime accessTokenExpiresAt;
    QDateTime refreshTokenExpiresAt;

    static constexpr std::tuple wireFields {
        wire::required("tokenType", &ProviderTokensResponse::tokenType),
        wire::required("idToken", &ProviderTokensResponse::idToken),
        wire::required("accessToken", &ProviderTokensResponse::accessToken),
        wire::required("refreshToken", &ProviderTokensResponse::refreshToken),
        wire::required("accessTokenExpiresAt", &ProviderTokensResponse::accessTokenExpiresAt),
        wire::required("refreshTokenExpiresAt", &ProviderTokensResponse::refreshTokenExpiresAt),
    };
    VELMORA_WIRE_RECORD(ProviderTokensResponse)
};

// --- Sign-up, sign-in and sign-out ---

struct SignUpEmailRequest {
    // The three plain strings here are the required keys and the three optionals below may be
    // missing, so the member types and the required or optional entries in the table have to
    // change together.
    QString email;
    QString password;
    QString name;
    std::optional<QString> image;
    std::optional<QString> callbackURL;
    // Has three states: true and false are both sent, and nullopt sends no key, which leaves the
    // choice to the server. Testing the optional itself asks whether a choice was made, not which
    // one.
    std::optional<bool> rememberMe;

    static constexpr std::tuple wireFields {
        wire::required("email", &SignUpEmailRequest::email),
        wire::required("password", &SignUpEmailRequest::password),
        wire::required("name", &SignUpEmailRequest::name),
        wire::optional("image", &SignUpEmailRequest::image),
        wire::optional("callbackURL", &SignUpEmailRequest::callbackURL),
        wire::optional("rememberMe", &SignUpEmailRequest::rememberMe),
    };
    VELMORA_WIRE_RECORD(SignUpEmailRequest)
};

struct SignUpEmailResponse {
    // Held by value, so User has to be a complete type here, and its own encoding is nested under
    // the "user" key.
    User user;
    QString token;

    static constexpr std::tuple wireFields {
        wire::required("user", &SignUpEmailResponse::user),
        wire::required("token", &SignUpEmailResponse::token),
    };
    VELMORA_WIRE_RECORD(SignUpEmailResponse)
};

// Shares four of its keys with the sign-up request but is a type of its own, so passing a sign-up
// record to the sign-in call does not compile.
struct SignInEmailRequest {
    QString email;
    QString password;
    std::optional<QString> callbackURL;
    std::optional<bool> rememberMe;

    static constexpr std::tuple wireFields {
        wire::required("email", &SignInEmailRequest::email),
        wire::required("password", &SignInEmailRequest::password),
        wire::optional("callbackURL", &SignInEmailRequest::callbackURL),
        wire::optional("rememberMe", &SignInEmailRequest::rememberMe),
    };
    VELMORA_WIRE_RECORD(SignInEmailRequest)
};

struct SignInEmailResponse {
    User user;
    QString token;
    // This flag and url are separate keys, and only the flag is required. Code that wants to
    // follow the redirect must check that url is engaged too, since true with no url fits this
    // table. The client's e-mail sign-in does not follow it and returns both to the caller.
    bool redirect = false;
    std::optional<QString> url;

    static constexpr std::tuple wireFields {
        wire::required("user", &SignInEmailResponse::user),
        wire::required("token", &SignInEmailResponse::token),
        wire::required("redirect", &SignInEmailResponse::redirect),
        wire::optional("url", &SignInEmailResponse::url),
    };
    VELMORA_WIRE_RECORD(SignInEmailResponse)
};

// The provider tokens a caller already holds; its one date is the only date a request carries.
struct SignInSocialIDToken {
    // The only required key of this nested record; the others may all be missing, so {token} alone
    // is a complete value.
    QString token;
    std::optional<QString> nonce;
    std::optional<QString> accessToken;
    std::optional<QString> refreshToken;
    // An optional QDateTime has two ways of being empty: nullopt, which leaves the key out, and an
    // engaged but invalid date. Use nullopt when the expiry is not known.
    std::optional<QDateTime> expiresAt;

    static constexpr std::tuple wireFields {
        wire::required("token", &SignInSocialIDToken::token),
        wire::optional("nonce", &SignInSocialIDToken::nonce),
        wire::optional("accessToken", &SignInSocialIDToken::accessToken),
        wire::optional("refreshToken", &SignInSocialIDToken::refreshToken),
        wire::optional("expiresAt", &SignInSocialIDToken::expiresAt),
    };
    VELMORA_WIRE_RECORD(SignInSocialIDToken)
};

struct SignInSocialRequest {
    using IDToken = SignInSocialIDToken;

    QString provider;
    // The client's social sign-in passes this member to addCallbackState before encoding the
    // record, unless idToken is set. It then keeps its own copy for the browser step, because the
    // record is moved into the transport.
    std::optional<QString> callbackURL;
    std::optional<QString> newUserCallbackURL;
    std::optional<QString> errorCallbackURL;
    // Whether this is engaged picks the course of the social sign-in. With a token the client adds
    // no callback state and opens no browser; without one it prepares the state and may follow the
    // url in the answer.
    std::optional<SignInSocialIDToken> idToken;
    std::optional<bool> disableRedirect;
    // An absent list and an empty list are different requests: nullopt writes no "scopes" key,
    // while an engaged vector with no elements is a present value.
    std::optional<std::vector<QString>> scopes;
    std::optional<bool> requestSignUp;
    std::optional<QString> loginHint;

    static constexpr std::tuple wireFields {
        wire::required("provider", &SignInSocialRequest::provider),
        wire::optional("callbackURL", &SignInSocialRequest::callbackURL),
        wire::optional("newUserCallbackURL", &SignInSocialRequest::newUserCallbackURL),
        wire::optional("errorCallbackURL", &SignInSocialRequest::errorCallbackURL),
        wire::optional("idToken", &SignInSocialRequest::idToken),
        wire::optional("disableRedirect", &SignInSocialRequest::disableRedirect),
        wire::optional("scopes", &SignInSocialRequest::scopes),
        wire::optional("requestSignUp", &SignInSocialRequest::requestSignUp),
        wire::optional("loginHint", &SignInSocialRequest::loginHint),
    };
    VELMORA_WIRE_RECORD(SignInSocialRequest)
};

// For a request without an idToken, the client starts the browser step only if redirect is true
// and url is engaged. With redirect true and no url, or redirect false and a url, it goes straight
// on to return the answer.
struct SignInSocialResponse {
    bool redirect = false;
    std::optional<QString> token;
    std::optional<QString> url;

    static constexpr std::tuple wireFields {
        wire::required("redirect", &SignInSocialResponse::redirect),
        wire::optional("token", &SignInSocialResponse::token),
        wire::optional("url", &SignInSocialResponse::url),
    };
    VELMORA_WIRE_RECORD(SignInSocialResponse)
};

// The key is "success", not "status", so the shared StatusResponse template cannot stand in for
// this record.
struct SignOutResponse {
    bool success = false;

    static constexpr std::tuple wireFields {
        wire::required("success", &SignOutResponse::success),
    };
    VELMORA_WIRE_RECORD(SignOutResponse)
};

// --- Password and e-mail ---

using ForgetPasswordRequest = PasswordResetMailRequest<struct ForgetPasswordRoute>;
using ForgetPasswordResponse = StatusMessageResponse<struct ForgetPasswordRoute>;

struct ResetPasswordRequest {
    // Optional although newPassword is required, so a record without a token can be encoded. A
    // caller who has the token must set it here, as nothing in this record fills it in.
    std::optional<QString> token;
    QString newPassword;

    static constexpr std::tuple wireFields {
        wire::optional("token", &ResetPasswordRequest::token),
        wire::required("newPassword", &ResetPasswordRequest::newPassword),
    };
    VELMORA_WIRE_RECORD(ResetPasswordRequest)
};

using ResetPasswordResponse = StatusResponse<struct ResetPasswordRoute>;

struct VerifyEmailRequest {
    // Travels in the query, not in a body: the client sends this record through requestQuery,
    // unlike the other requests of this group, which go out as bodies.
    QString token;
    std::optional<QString> callbackURL;

    static constexpr std::tuple wireFields {
        wire::required("token", &VerifyEmailRequest::token),
        wire::optional("callbackURL", &VerifyEmailRequest::callbackURL),
    };
    VELMORA_WIRE_RECORD(VerifyEmailRequest)
};

// Carries the user beside the status, so it cannot use the shared StatusResponse. Both keys are
// required, which means the table has no form for an answer with a status but no user.
struct VerifyEmailResponse {
    User user;
    bool status = false;

    static constexpr std::tuple wireFields {
        wire::required("user", &VerifyEmailResponse::user),
        wire::required("status", &VerifyEmailResponse::status),
    };
    VELMORA_WIRE_RECORD(VerifyEmailResponse)
};

// Has the members of a mail request but names its link target "callbackURL", where
// PasswordResetMailRequest uses "redirectTo". The differing key is why the template cannot be
// reused.
struct SendVerificationEmailRequest {
    QString email;
    std::optional<QString> callbackURL;

    static constexpr std::tuple wireFields {
        wire::required("email", &SendVerificationEmailRequest::email),
        wire::optional("callbackURL", &SendVerificationEmailRequest::callbackURL),
    };
    VELMORA_WIRE_RECORD(SendVerificationEmailRequest)
};

using SendVerificationEmailResponse = StatusResponse<struct SendVerificationEmailRoute>;

struct ChangeEmailRequest {
    // The key says "newEmail", not "email" as in the other mail requests, so the table entry must
    // keep that spelling.
    QString newEmail;
    std::optional<QString> callbackURL;

    static constexpr std::tuple wireFields {
        wire::required("newEmail", &ChangeEmailRequest::newEmail),
        wire::optional("callbackURL", &ChangeEmailRequest::callbackURL),
    };
    VELMORA_WIRE_RECORD(ChangeEmailRequest)
};

using ChangeEmailResponse = StatusMessageResponse<struct ChangeEmailRoute>;

struct ChangePasswordRequest {
    QString currentPassword;
    QString newPassword;
    // Unset is not the same as false on the wire: nullopt sends no key at all, while an engaged
    // false is sent as an explicit answer.
    std::optional<bool> revokeOtherSessions;

    static constexpr std::tuple wireFields {
        wire::required("currentPassword", &ChangePasswordRequest::currentPassword),
        wire::required("newPassword", &ChangePasswordRequest::newPassword),
        wire::optional("revokeOtherSessions", &ChangePasswordRequest::revokeOtherSessions),
    };
    VELMORA_WIRE_RECORD(ChangePasswordRequest)
};

struct ChangePasswordResponse {
    // Check this before reading it, because an answer without a token is valid by the table. The
    // user next to it is required and can be read directly.
    std::optional<QString> token;
    User user;

    static constexpr std::tuple wireFields {
        wire::optional("token", &ChangePasswordResponse::token),
        wire::required("user", &ChangePasswordResponse::user),
    };
    VELMORA_WIRE_RECORD(ChangePasswordResponse)
};

using RequestPasswordResetRequest = PasswordResetMailRequest<struct RequestPasswordResetRoute>;
using RequestPasswordResetResponse = StatusMessageResponse<struct RequestPasswordResetRoute>;

// --- User, session and linked accounts ---

struct UpdateUserRequest {
    std::optional<QString> image;
    std::optional<QString> name;

    static constexpr std::tuple wireFields {
        wire::optional("image", &UpdateUserRequest::image),
        wire::optional("name", &UpdateUserRequest::name),
    };
    VELMORA_WIRE_RECORD(UpdateUserRequest)
};

using UpdateUserResponse = StatusResponse<struct UpdateUserRoute>;

// All three keys are optional, so a default-constructed record is already encodable and writes
// none of them. The type does not enforce that a token or a password is given; the caller decides
// which one to supply.
struct DeleteUserRequest {
    std::optional<QString> token;
    std::optional<QString> password;
    std::optional<QString> callbackURL;

    static constexpr std::tuple wireFields {
        wire::optional("token", &DeleteUserRequest::token),
        wire::optional("password", &DeleteUserRequest::password),
        wire::optional("callbackURL", &DeleteUserRequest::callbackURL),
    };
    VELMORA_WIRE_RECORD(DeleteUserRequest)
};

// Has the members of StatusMessageResponse, but its flag travels as "success", so the two cannot
// be merged without changing the wire key.
struct DeleteUserResponse {
    bool success = false;
    QString message;

    static constexpr std::tuple wireFields {
        wire::required("success", &DeleteUserResponse::success),
        wire::required("message", &DeleteUserResponse::message),
    };
    VELMORA_WIRE_RECORD(DeleteUserResponse)
};

// Names one session by its token. The routes that revoke several sessions at once have no request
// record, because the client calls them without a body.
struct RevokeSessionRequest {
    QString token;

    static constexpr std::tuple wireFields {
        wire::required("token", &RevokeSessionRequest::token),
    };
    VELMORA_WIRE_RECORD(RevokeSessionRequest)
};

using RevokeSessionResponse = StatusResponse<struct RevokeSessionRoute>;
using RevokeSessionsResponse = StatusResponse<struct RevokeSessionsRoute>;
using RevokeOtherSessionsResponse = StatusResponse<struct RevokeOtherSessionsRoute>;

// Resembles SignInSocialRequest but is not interchangeable with it: there is no newUserCallbackURL
// or loginHint, and the table lists its keys in another order. The client posts it as it stands,
// without adding callback state.
struct LinkSocialRequest {
    QString provider;
    std::optional<QString> callbackURL;
    std::optional<bool> disableRedirect;
    std::optional<QString> errorCallbackURL;
    // A bare string here, whereas the social sign-in sends a nested record under the same
    // "idToken" key. Code that handles both requests has to build the two forms separately.
    std::optional<QString> idToken;
    std::optional<bool> requestSignUp;
    std::optional<std::vector<QString>> scopes;

    static constexpr std::tuple wireFields {
        wire::required("provider", &LinkSocialRequest::provider),
        wire::optional("callbackURL", &LinkSocialRequest::callbackURL),
        wire::optional("disableRedirect", &LinkSocialRequest::disableRedirect),
        wire::optional("errorCallbackURL", &LinkSocialRequest::errorCallbackURL),
        wire::optional("idToken", &LinkSocialRequest::idToken),
        wire::optional("requestSignUp", &LinkSocialRequest::requestSignUp),
        wire::optional("scopes", &LinkSocialRequest::scopes),
    };
    VELMORA_WIRE_RECORD(LinkSocialRequest)
};

// The client returns this without opening a browser, so following url is left to the caller, who
// should check both redirect and url first.
struct LinkSocialResponse {
    std::optional<QString> url;
    bool redirect = false;
    // Take care with a plain truth test: an engaged false still makes the optional itself true.
    // Use has_value() for "was it sent" and value_or(false) or a dereference for the answer.
    std::optional<bool> status;

    static constexpr std::tuple wireFields {
        wire::optional("url", &LinkSocialResponse::url),
        wire::required("redirect", &LinkSocialResponse::redirect),
        wire::optional("status", &LinkSocialResponse::status),
    };
    VELMORA_WIRE_RECORD(LinkSocialResponse)
};

// One element of the list that listAccounts returns. Its dates are required, unlike the optional
// date of a social sign-in token.
struct Account {
    QString id;
    QString provider;
    QDateTime createdAt;
    QDateTime updatedAt;

    static constexpr std::tuple wireFields {
        wire::required("id", &Account::id),
        wire::required("provider", &Account::provider),
        wire::required("createdAt", &Account::createdAt),
        wire::required("updatedAt", &Account::updatedAt),
    };
    VELMORA_WIRE_RECORD(Account)
};

struct UnlinkAccountRequest {
    QString providerId;
    // May be left out, in which case only the provider is named in the request. AccountInfoRequest
    // is stricter and requires its accountId.
    std::optional<QString> accountId;

    static constexpr std::tuple wireFields {
        wire::required("providerId", &UnlinkAccountRequest::providerId),
        wire::optional("accountId", &UnlinkAccountRequest::accountId),
    };
    VELMORA_WIRE_RECORD(UnlinkAccountRequest)
};

using UnlinkAccountResponse = StatusResponse<struct UnlinkAccountRoute>;
using RefreshTokenRequest = ProviderAccountRequest<struct RefreshTokenRoute>;
using GetAccessTokenRequest = ProviderAccountRequest<struct GetAccessTokenRoute>;
using RefreshTokenResponse = ProviderTokensResponse<struct RefreshTokenRoute>;
using GetAccessTokenResponse = ProviderTokensResponse<struct GetAccessTokenRoute>;

// Identifies the account by accountId alone, with no provider beside it, so it does not fit
// ProviderAccountRequest, where providerId is the required key.
struct AccountInfoRequest {
    QString accountId;

    static constexpr std::tuple wireFields {
        wire::required("accountId", &AccountInfoRequest::accountId),
    };
    VELMORA_WIRE_RECORD(AccountInfoRequest)
};

struct AccountInfoResponse {
    QString id;
    QString email;
    QString name;
    // Required and a plain string here, while the sign-up and update requests hold image as an
    // optional; copying it into one of those always yields an engaged value, even when the string
    // is empty.
    QString image;
    bool emailVerified = false;
    // Values are strings only, and std::map keeps one entry per key in QString's order, not in the
    // order of the answer. That order is case-sensitive by code unit, so "Zip" comes before "age".
    std::map<QString, QString> data;

    static constexpr std::tuple wireFields {
        wire::required("id", &AccountInfoResponse::id),
        wire::required("email", &AccountInfoResponse::email),
        wire::required("name", &AccountInfoResponse::name),
        wire::required("image", &AccountInfoResponse::image),
        wire::required("emailVerified", &AccountInfoResponse::emailVerified),
        wire::required("data", &AccountInfoResponse::data),
    };
    VELMORA_WIRE_RECORD(AccountInfoResponse)
};

} // namespace velmora::betterauth
