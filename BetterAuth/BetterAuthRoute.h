#pragma once

#include <QString>

#include <array>

namespace velmora::betterauth {

// Any route of the account server: a path below the account base URL (beginning with "/", no
// query) and an upper-case method. Plugins bring their routes as values of this kind.
struct AuthRoutable {
    QString path;
    QString method;

    bool operator==(const AuthRoutable&) const = default;
};

// The core routes of the account server.
enum class BetterAuthRoute {
    signUpEmail,
    signInEmail,
    signInSocial,
    signOut,
    getSession,
    forgetPassword,
    resetPassword,
    verifyEmail,
    sendVerificationEmail,
    changeEmail,
    changePassword,
    updateUser,
    deleteUser,
    requestPasswordReset,
    listSessions,
    revokeSession,
    revokeSessions,
    revokeOtherSessions,
    linkSocial,
    listAccounts,
    unlinkAccount,
    refreshToken,
    getAccessToken,
    accountInfo,
};

inline constexpr int kBetterAuthRouteCount = 24;

QString routePath(BetterAuthRoute route);
// "GET" for getSession, verifyEmail, listSessions and listAccounts; "POST" for every other route.
QString routeMethod(BetterAuthRoute route);
AuthRoutable routable(BetterAuthRoute route);
const std::array<BetterAuthRoute, kBetterAuthRouteCount>& allBetterAuthRoutes();

} // namespace velmora::betterauth
