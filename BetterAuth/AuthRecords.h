#pragma once

#include "BetterAuth/RecordCoding.h"
#include "BetterAuth/Session.h"

#include <QDateTime>
#include <QString>

#include <map>
#include <optional>
#include <vector>

namespace velmora::betterauth {

// The request and answer records of the account routes. Member keys are the field names; optional
// fields are left out when absent, never written as null. Records with the same members stay types
// of their own.
// --- Sign-up, sign-in and sign-out ---

struct SignUpEmailRequest {
    QString email;
    QString password;
    QString name;
    std::optional<QString> image;
    std::optional<QString> callbackURL;
    std::optional<bool> rememberMe;

    template <typename V> void visit(V& v)
    {
        v("email", email);
        v("password", password);
        v("name", name);
        v("image", image);
        v("callbackURL", callbackURL);
        v("rememberMe", rememberMe);
    }
    VELMORA_WIRE_RECORD(SignUpEmailRequest)
};

struct SignUpEmailResponse {
    User user;
    QString token;

    template <typename V> void visit(V& v)
    {
        v("user", user);
        v("token", token);
    }
    VELMORA_WIRE_RECORD(SignUpEmailResponse)
};

struct SignInEmailRequest {
    QString email;
    QString password;
    std::optional<QString> callbackURL;
    std::optional<bool> rememberMe;

    template <typename V> void visit(V& v)
    {
        v("email", email);
        v("password", password);
        v("callbackURL", callbackURL);
        v("rememberMe", rememberMe);
    }
    VELMORA_WIRE_RECORD(SignInEmailRequest)
};

struct SignInEmailResponse {
    User user;
    QString token;
    bool redirect = false;
    std::optional<QString> url;

    template <typename V> void visit(V& v)
    {
        v("user", user);
        v("token", token);
        v("redirect", redirect);
        v("url", url);
    }
    VELMORA_WIRE_RECORD(SignInEmailResponse)
};

// The provider tokens a caller already holds; its one date is the only date a request carries.
struct SignInSocialIDToken {
    QString token;
    std::optional<QString> nonce;
    std::optional<QString> accessToken;
    std::optional<QString> refreshToken;
    std::optional<QDateTime> expiresAt;

    template <typename V> void visit(V& v)
    {
        v("token", token);
        v("nonce", nonce);
        v("accessToken", accessToken);
        v("refreshToken", refreshToken);
        v("expiresAt", expiresAt);
    }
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

    template <typename V> void visit(V& v)
    {
        v("provider", provider);
        v("callbackURL", callbackURL);
        v("newUserCallbackURL", newUserCallbackURL);
        v("errorCallbackURL", errorCallbackURL);
        v("idToken", idToken);
        v("disableRedirect", disableRedirect);
        v("scopes", scopes);
        v("requestSignUp", requestSignUp);
        v("loginHint", loginHint);
    }
    VELMORA_WIRE_RECORD(SignInSocialRequest)
};

struct SignInSocialResponse {
    bool redirect = false;
    std::optional<QString> token;
    std::optional<QString> url;

    template <typename V> void visit(V& v)
    {
        v("redirect", redirect);
        v("token", token);
        v("url", url);
    }
    VELMORA_WIRE_RECORD(SignInSocialResponse)
};

struct SignOutResponse {
    bool success = false;

    template <typename V> void visit(V& v) { v("success", success); }
    VELMORA_WIRE_RECORD(SignOutResponse)
};

// --- Password and e-mail ---

struct ForgetPasswordRequest {
    QString email;
    std::optional<QString> redirectTo;

    template <typename V> void visit(V& v)
    {
        v("email", email);
        v("redirectTo", redirectTo);
    }
    VELMORA_WIRE_RECORD(ForgetPasswordRequest)
};

struct ForgetPasswordResponse {
    bool status = false;
    QString message;

    template <typename V> void visit(V& v)
    {
        v("status", status);
        v("message", message);
    }
    VELMORA_WIRE_RECORD(ForgetPasswordResponse)
};

struct ResetPasswordRequest {
    std::optional<QString> token;
    QString newPassword;

    template <typename V> void visit(V& v)
    {
        v("token", token);
        v("newPassword", newPassword);
    }
    VELMORA_WIRE_RECORD(ResetPasswordRequest)
};

struct ResetPasswordResponse {
    bool status = false;

    template <typename V> void visit(V& v) { v("status", status); }
    VELMORA_WIRE_RECORD(ResetPasswordResponse)
};

struct VerifyEmailRequest {
    QString token;
    std::optional<QString> callbackURL;

    template <typename V> void visit(V& v)
    {
        v("token", token);
        v("callbackURL", callbackURL);
    }
    VELMORA_WIRE_RECORD(VerifyEmailRequest)
};

struct VerifyEmailResponse {
    User user;
    bool status = false;

    template <typename V> void visit(V& v)
    {
        v("user", user);
        v("status", status);
    }
    VELMORA_WIRE_RECORD(VerifyEmailResponse)
};

struct SendVerificationEmailRequest {
    QString email;
    std::optional<QString> callbackURL;

    template <typename V> void visit(V& v)
    {
        v("email", email);
        v("callbackURL", callbackURL);
    }
    VELMORA_WIRE_RECORD(SendVerificationEmailRequest)
};

struct SendVerificationEmailResponse {
    bool status = false;

    template <typename V> void visit(V& v) { v("status", status); }
    VELMORA_WIRE_RECORD(SendVerificationEmailResponse)
};

struct ChangeEmailRequest {
    QString newEmail;
    std::optional<QString> callbackURL;

    template <typename V> void visit(V& v)
    {
        v("newEmail", newEmail);
        v("callbackURL", callbackURL);
    }
    VELMORA_WIRE_RECORD(ChangeEmailRequest)
};

struct ChangeEmailResponse {
    bool status = false;
    QString message;

    template <typename V> void visit(V& v)
    {
        v("status", status);
        v("message", message);
    }
    VELMORA_WIRE_RECORD(ChangeEmailResponse)
};

struct ChangePasswordRequest {
    QString currentPassword;
    QString newPassword;
    std::optional<bool> revokeOtherSessions;

    template <typename V> void visit(V& v)
    {
        v("currentPassword", currentPassword);
        v("newPassword", newPassword);
        v("revokeOtherSessions", revokeOtherSessions);
    }
    VELMORA_WIRE_RECORD(ChangePasswordRequest)
};

struct ChangePasswordResponse {
    std::optional<QString> token;
    User user;

    template <typename V> void visit(V& v)
    {
        v("token", token);
        v("user", user);
    }
    VELMORA_WIRE_RECORD(ChangePasswordResponse)
};

struct RequestPasswordResetRequest {
    QString email;
    std::optional<QString> redirectTo;

    template <typename V> void visit(V& v)
    {
        v("email", email);
        v("redirectTo", redirectTo);
    }
    VELMORA_WIRE_RECORD(RequestPasswordResetRequest)
};

struct RequestPasswordResetResponse {
    bool status = false;
    QString message;

    template <typename V> void visit(V& v)
    {
        v("status", status);
        v("message", message);
    }
    VELMORA_WIRE_RECORD(RequestPasswordResetResponse)
};

// --- User, session and linked accounts ---

struct UpdateUserRequest {
    std::optional<QString> image;
    std::optional<QString> name;

    template <typename V> void visit(V& v)
    {
        v("image", image);
        v("name", name);
    }
    VELMORA_WIRE_RECORD(UpdateUserRequest)
};

struct UpdateUserResponse {
    bool status = false;

    template <typename V> void visit(V& v) { v("status", status); }
    VELMORA_WIRE_RECORD(UpdateUserResponse)
};

struct DeleteUserRequest {
    std::optional<QString> token;
    std::optional<QString> password;
    std::optional<QString> callbackURL;

    template <typename V> void visit(V& v)
    {
        v("token", token);
        v("password", password);
        v("callbackURL", callbackURL);
    }
    VELMORA_WIRE_RECORD(DeleteUserRequest)
};

struct DeleteUserResponse {
    bool success = false;
    QString message;

    template <typename V> void visit(V& v)
    {
        v("success", success);
        v("message", message);
    }
    VELMORA_WIRE_RECORD(DeleteUserResponse)
};

struct RevokeSessionRequest {
    QString token;

    template <typename V> void visit(V& v) { v("token", token); }
    VELMORA_WIRE_RECORD(RevokeSessionRequest)
};

struct RevokeSessionResponse {
    bool status = false;

    template <typename V> void visit(V& v) { v("status", status); }
    VELMORA_WIRE_RECORD(RevokeSessionResponse)
};

struct RevokeSessionsResponse {
    bool status = false;

    template <typename V> void visit(V& v) { v("status", status); }
    VELMORA_WIRE_RECORD(RevokeSessionsResponse)
};

struct RevokeOtherSessionsResponse {
    bool status = false;

    template <typename V> void visit(V& v) { v("status", status); }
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

    template <typename V> void visit(V& v)
    {
        v("provider", provider);
        v("callbackURL", callbackURL);
        v("disableRedirect", disableRedirect);
        v("errorCallbackURL", errorCallbackURL);
        v("idToken", idToken);
        v("requestSignUp", requestSignUp);
        v("scopes", scopes);
    }
    VELMORA_WIRE_RECORD(LinkSocialRequest)
};

struct LinkSocialResponse {
    std::optional<QString> url;
    bool redirect = false;
    std::optional<bool> status;

    template <typename V> void visit(V& v)
    {
        v("url", url);
        v("redirect", redirect);
        v("status", status);
    }
    VELMORA_WIRE_RECORD(LinkSocialResponse)
};

struct Account {
    QString id;
    QString provider;
    QDateTime createdAt;
    QDateTime updatedAt;

    template <typename V> void visit(V& v)
    {
        v("id", id);
        v("provider", provider);
        v("createdAt", createdAt);
        v("updatedAt", updatedAt);
    }
    VELMORA_WIRE_RECORD(Account)
};

struct UnlinkAccountRequest {
    QString providerId;
    std::optional<QString> accountId;

    template <typename V> void visit(V& v)
    {
        v("providerId", providerId);
        v("accountId", accountId);
    }
    VELMORA_WIRE_RECORD(UnlinkAccountRequest)
};

struct UnlinkAccountResponse {
    bool status = false;

    template <typename V> void visit(V& v) { v("status", status); }
    VELMORA_WIRE_RECORD(UnlinkAccountResponse)
};

struct RefreshTokenRequest {
    QString providerId;
    std::optional<QString> accountId;
    std::optional<QString> userId;

    template <typename V> void visit(V& v)
    {
        v("providerId", providerId);
        v("accountId", accountId);
        v("userId", userId);
    }
    VELMORA_WIRE_RECORD(RefreshTokenRequest)
};

struct GetAccessTokenRequest {
    QString providerId;
    std::optional<QString> accountId;
    std::optional<QString> userId;

    template <typename V> void visit(V& v)
    {
        v("providerId", providerId);
        v("accountId", accountId);
        v("userId", userId);
    }
    VELMORA_WIRE_RECORD(GetAccessTokenRequest)
};

struct RefreshTokenResponse {
    QString tokenType;
    QString idToken;
    QString accessToken;
    QString refreshToken;
    QDateTime accessTokenExpiresAt;
    QDateTime refreshTokenExpiresAt;

    template <typename V> void visit(V& v)
    {
        v("tokenType", tokenType);
        v("idToken", idToken);
        v("accessToken", accessToken);
        v("refreshToken", refreshToken);
        v("accessTokenExpiresAt", accessTokenExpiresAt);
        v("refreshTokenExpiresAt", refreshTokenExpiresAt);
    }
    VELMORA_WIRE_RECORD(RefreshTokenResponse)
};

struct GetAccessTokenResponse {
    QString tokenType;
    QString idToken;
    QString accessToken;
    QString refreshToken;
    QDateTime accessTokenExpiresAt;
    QDateTime refreshTokenExpiresAt;

    template <typename V> void visit(V& v)
    {
        v("tokenType", tokenType);
        v("idToken", idToken);
        v("accessToken", accessToken);
        v("refreshToken", refreshToken);
        v("accessTokenExpiresAt", accessTokenExpiresAt);
        v("refreshTokenExpiresAt", refreshTokenExpiresAt);
    }
    VELMORA_WIRE_RECORD(GetAccessTokenResponse)
};

struct AccountInfoRequest {
    QString accountId;

    template <typename V> void visit(V& v) { v("accountId", accountId); }
    VELMORA_WIRE_RECORD(AccountInfoRequest)
};

struct AccountInfoResponse {
    QString id;
    QString email;
    QString name;
    QString image;
    bool emailVerified = false;
    std::map<QString, QString> data;

    template <typename V> void visit(V& v)
    {
        v("id", id);
        v("email", email);
        v("name", name);
        v("image", image);
        v("emailVerified", emailVerified);
        v("data", data);
    }
    VELMORA_WIRE_RECORD(AccountInfoResponse)
};

} // namespace velmora::betterauth
