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
// out when absent, never written as null. Records with the same members stay types of their own.
// --- Sign-up, sign-in and sign-out ---

struct SignUpEmailRequest {
    QString email;
    QString password;
    QString name;
    std::optional<QString> image;
    std::optional<QString> callbackURL;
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
    User user;
    QString token;

    static constexpr std::tuple wireFields {
        wire::required("user", &SignUpEmailResponse::user),
        wire::required("token", &SignUpEmailResponse::token),
    };
    VELMORA_WIRE_RECORD(SignUpEmailResponse)
};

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
    QString token;
    std::optional<QString> nonce;
    std::optional<QString> accessToken;
    std::optional<QString> refreshToken;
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
    std::optional<QString> callbackURL;
    std::optional<QString> newUserCallbackURL;
    std::optional<QString> errorCallbackURL;
    std::optional<SignInSocialIDToken> idToken;
    std::optional<bool> disableRedirect;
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

struct SignOutResponse {
    bool success = false;

    static constexpr std::tuple wireFields {
        wire::required("success", &SignOutResponse::success),
    };
    VELMORA_WIRE_RECORD(SignOutResponse)
};

// --- Password and e-mail ---

struct ForgetPasswordRequest {
    QString email;
    std::optional<QString> redirectTo;

    static constexpr std::tuple wireFields {
        wire::required("email", &ForgetPasswordRequest::email),
        wire::optional("redirectTo", &ForgetPasswordRequest::redirectTo),
    };
    VELMORA_WIRE_RECORD(ForgetPasswordRequest)
};

struct ForgetPasswordResponse {
    bool status = false;
    QString message;

    static constexpr std::tuple wireFields {
        wire::required("status", &ForgetPasswordResponse::status),
        wire::required("message", &ForgetPasswordResponse::message),
    };
    VELMORA_WIRE_RECORD(ForgetPasswordResponse)
};

struct ResetPasswordRequest {
    std::optional<QString> token;
    QString newPassword;

    static constexpr std::tuple wireFields {
        wire::optional("token", &ResetPasswordRequest::token),
        wire::required("newPassword", &ResetPasswordRequest::newPassword),
    };
    VELMORA_WIRE_RECORD(ResetPasswordRequest)
};

struct ResetPasswordResponse {
    bool status = false;

    static constexpr std::tuple wireFields {
        wire::required("status", &ResetPasswordResponse::status),
    };
    VELMORA_WIRE_RECORD(ResetPasswordResponse)
};

struct VerifyEmailRequest {
    QString token;
    std::optional<QString> callbackURL;

    static constexpr std::tuple wireFields {
        wire::required("token", &VerifyEmailRequest::token),
        wire::optional("callbackURL", &VerifyEmailRequest::callbackURL),
    };
    VELMORA_WIRE_RECORD(VerifyEmailRequest)
};

struct VerifyEmailResponse {
    User user;
    bool status = false;

    static constexpr std::tuple wireFields {
        wire::required("user", &VerifyEmailResponse::user),
        wire::required("status", &VerifyEmailResponse::status),
    };
    VELMORA_WIRE_RECORD(VerifyEmailResponse)
};

struct SendVerificationEmailRequest {
    QString email;
    std::optional<QString> callbackURL;

    static constexpr std::tuple wireFields {
        wire::required("email", &SendVerificationEmailRequest::email),
        wire::optional("callbackURL", &SendVerificationEmailRequest::callbackURL),
    };
    VELMORA_WIRE_RECORD(SendVerificationEmailRequest)
};

struct SendVerificationEmailResponse {
    bool status = false;

    static constexpr std::tuple wireFields {
        wire::required("status", &SendVerificationEmailResponse::status),
    };
    VELMORA_WIRE_RECORD(SendVerificationEmailResponse)
};

struct ChangeEmailRequest {
    QString newEmail;
    std::optional<QString> callbackURL;

    static constexpr std::tuple wireFields {
        wire::required("newEmail", &ChangeEmailRequest::newEmail),
        wire::optional("callbackURL", &ChangeEmailRequest::callbackURL),
    };
    VELMORA_WIRE_RECORD(ChangeEmailRequest)
};

struct ChangeEmailResponse {
    bool status = false;
    QString message;

    static constexpr std::tuple wireFields {
        wire::required("status", &ChangeEmailResponse::status),
        wire::required("message", &ChangeEmailResponse::message),
    };
    VELMORA_WIRE_RECORD(ChangeEmailResponse)
};

struct ChangePasswordRequest {
    QString currentPassword;
    QString newPassword;
    std::optional<bool> revokeOtherSessions;

    static constexpr std::tuple wireFields {
        wire::required("currentPassword", &ChangePasswordRequest::currentPassword),
        wire::required("newPassword", &ChangePasswordRequest::newPassword),
        wire::optional("revokeOtherSessions", &ChangePasswordRequest::revokeOtherSessions),
    };
    VELMORA_WIRE_RECORD(ChangePasswordRequest)
};

struct ChangePasswordResponse {
    std::optional<QString> token;
    User user;

    static constexpr std::tuple wireFields {
        wire::optional("token", &ChangePasswordResponse::token),
        wire::required("user", &ChangePasswordResponse::user),
    };
    VELMORA_WIRE_RECORD(ChangePasswordResponse)
};

struct RequestPasswordResetRequest {
    QString email;
    std::optional<QString> redirectTo;

    static constexpr std::tuple wireFields {
        wire::required("email", &RequestPasswordResetRequest::email),
        wire::optional("redirectTo", &RequestPasswordResetRequest::redirectTo),
    };
    VELMORA_WIRE_RECORD(RequestPasswordResetRequest)
};

struct RequestPasswordResetResponse {
    bool status = false;
    QString message;

    static constexpr std::tuple wireFields {
        wire::required("status", &RequestPasswordResetResponse::status),
        wire::required("message", &RequestPasswordResetResponse::message),
    };
    VELMORA_WIRE_RECORD(RequestPasswordResetResponse)
};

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

struct UpdateUserResponse {
    bool status = false;

    static constexpr std::tuple wireFields {
        wire::required("status", &UpdateUserResponse::status),
    };
    VELMORA_WIRE_RECORD(UpdateUserResponse)
};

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

struct DeleteUserResponse {
    bool success = false;
    QString message;

    static constexpr std::tuple wireFields {
        wire::required("success", &DeleteUserResponse::success),
        wire::required("message", &DeleteUserResponse::message),
    };
    VELMORA_WIRE_RECORD(DeleteUserResponse)
};

struct RevokeSessionRequest {
    QString token;

    static constexpr std::tuple wireFields {
        wire::required("token", &RevokeSessionRequest::token),
    };
    VELMORA_WIRE_RECORD(RevokeSessionRequest)
};

struct RevokeSessionResponse {
    bool status = false;

    static constexpr std::tuple wireFields {
        wire::required("status", &RevokeSessionResponse::status),
    };
    VELMORA_WIRE_RECORD(RevokeSessionResponse)
};

struct RevokeSessionsResponse {
    bool status = false;

    static constexpr std::tuple wireFields {
        wire::required("status", &RevokeSessionsResponse::status),
    };
    VELMORA_WIRE_RECORD(RevokeSessionsResponse)
};

struct RevokeOtherSessionsResponse {
    bool status = false;

    static constexpr std::tuple wireFields {
        wire::required("status", &RevokeOtherSessionsResponse::status),
    };
    VELMORA_WIRE_RECORD(RevokeOtherSessionsResponse)
};

struct LinkSocialRequest {
    QString provider;
    std::optional<QString> callbackURL;
    std::optional<bool> disableRedirect;
    std::optional<QString> errorCallbackURL;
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

struct LinkSocialResponse {
    std::optional<QString> url;
    bool redirect = false;
    std::optional<bool> status;

    static constexpr std::tuple wireFields {
        wire::optional("url", &LinkSocialResponse::url),
        wire::required("redirect", &LinkSocialResponse::redirect),
        wire::optional("status", &LinkSocialResponse::status),
    };
    VELMORA_WIRE_RECORD(LinkSocialResponse)
};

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
    std::optional<QString> accountId;

    static constexpr std::tuple wireFields {
        wire::required("providerId", &UnlinkAccountRequest::providerId),
        wire::optional("accountId", &UnlinkAccountRequest::accountId),
    };
    VELMORA_WIRE_RECORD(UnlinkAccountRequest)
};

struct UnlinkAccountResponse {
    bool status = false;

    static constexpr std::tuple wireFields {
        wire::required("status", &UnlinkAccountResponse::status),
    };
    VELMORA_WIRE_RECORD(UnlinkAccountResponse)
};

struct RefreshTokenRequest {
    QString providerId;
    std::optional<QString> accountId;
    std::optional<QString> userId;

    static constexpr std::tuple wireFields {
        wire::required("providerId", &RefreshTokenRequest::providerId),
        wire::optional("accountId", &RefreshTokenRequest::accountId),
        wire::optional("userId", &RefreshTokenRequest::userId),
    };
    VELMORA_WIRE_RECORD(RefreshTokenRequest)
};

struct GetAccessTokenRequest {
    QString providerId;
    std::optional<QString> accountId;
    std::optional<QString> userId;

    static constexpr std::tuple wireFields {
        wire::required("providerId", &GetAccessTokenRequest::providerId),
        wire::optional("accountId", &GetAccessTokenRequest::accountId),
        wire::optional("userId", &GetAccessTokenRequest::userId),
    };
    VELMORA_WIRE_RECORD(GetAccessTokenRequest)
};

struct RefreshTokenResponse {
    QString tokenType;
    QString idToken;
    QString accessToken;
    QString refreshToken;
    QDateTime accessTokenExpiresAt;
    QDateTime refreshTokenExpiresAt;

    static constexpr std::tuple wireFields {
        wire::required("tokenType", &RefreshTokenResponse::tokenType),
        wire::required("idToken", &RefreshTokenResponse::idToken),
        wire::required("accessToken", &RefreshTokenResponse::accessToken),
        wire::required("refreshToken", &RefreshTokenResponse::refreshToken),
        wire::required("accessTokenExpiresAt", &RefreshTokenResponse::accessTokenExpiresAt),
        wire::required("refreshTokenExpiresAt", &RefreshTokenResponse::refreshTokenExpiresAt),
    };
    VELMORA_WIRE_RECORD(RefreshTokenResponse)
};

struct GetAccessTokenResponse {
    QString tokenType;
    QString idToken;
    QString accessToken;
    QString refreshToken;
    QDateTime accessTokenExpiresAt;
    QDateTime refreshTokenExpiresAt;

    static constexpr std::tuple wireFields {
        wire::required("tokenType", &GetAccessTokenResponse::tokenType),
        wire::required("idToken", &GetAccessTokenResponse::idToken),
        wire::required("accessToken", &GetAccessTokenResponse::accessToken),
        wire::required("refreshToken", &GetAccessTokenResponse::refreshToken),
        wire::required("accessTokenExpiresAt", &GetAccessTokenResponse::accessTokenExpiresAt),
        wire::required("refreshTokenExpiresAt", &GetAccessTokenResponse::refreshTokenExpiresAt),
    };
    VELMORA_WIRE_RECORD(GetAccessTokenResponse)
};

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
    QString image;
    bool emailVerified = false;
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
