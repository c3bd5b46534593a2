/*
 * Maps each core route to its path and HTTP method and joins the two into the AuthRoutable form
 * that plugin routes also use. The path and method tables are separate switches over the same
 * enum, so a new route has to be considered in both. The list of all routes is built from the
 * enum's numbering and kBetterAuthRouteCount, not from these tables.
 */
#include "BetterAuth/BetterAuthRoute.h"

namespace velmora::betterauth {

// There is no default case, so compilers that check enum switches can warn when a new route lacks
// a path. A value outside the enum gives an empty string.
QString routePath(BetterAuthRoute route)
{
    switch (route) {
    case BetterAuthRoute::signUpEmail:
        return QStringLiteral("/sign-up/email");
    case BetterAuthRoute::signInEmail:
        return QStringLiteral("/sign-in/email");
    case BetterAuthRoute::signInSocial:
        return QStringLiteral("/sign-in/social");
    case BetterAuthRoute::signOut:
        return QStringLiteral("/sign-out");
    case BetterAuthRoute::getSession:
        return QStringLiteral("/get-session");
    case BetterAuthRoute::forgetPassword:
        return QStringLiteral("/forget-password");
    case BetterAuthRoute::resetPassword:
        return QStringLiteral("/reset-password");
    case BetterAuthRoute::verifyEmail:
        return QStringLiteral("/verify-email");
    case BetterAuthRoute::sendVerificationEmail:
        return QStringLiteral("/send-verification-email");
    case BetterAuthRoute::changeEmail:
        return QStringLiteral("/change-email");
    case BetterAuthRoute::changePassword:
        return QStringLiteral("/change-password");
    case BetterAuthRoute::updateUser:
        return QStringLiteral("/update-user");
    case BetterAuthRoute::deleteUser:
        return QStringLiteral("/delete-user");
    case BetterAuthRoute::requestPasswordReset:
        return QStringLiteral("/request-password-reset");
    case BetterAuthRoute::listSessions:
        return QStringLiteral("/list-sessions");
    case BetterAuthRoute::revokeSession:
        return QStringLiteral("/revoke-session");
    case BetterAuthRoute::revokeSessions:
        return QStringLiteral("/revoke-sessions");
    case BetterAuthRoute::revokeOtherSessions:
        return QStringLiteral("/revoke-other-sessions");
    case BetterAuthRoute::linkSocial:
        return QStringLiteral("/link-social");
    case BetterAuthRoute::listAccounts:
        return QStringLiteral("/list-accounts");
    case BetterAuthRoute::unlinkAccount:
        return QStringLiteral("/unlink-account");
    case BetterAuthRoute::refreshToken:
        return QStringLiteral("/refresh-token");
    case BetterAuthRoute::getAccessToken:
        return QStringLiteral("/get-access-token");
    case BetterAuthRoute::accountInfo:
        return QStringLiteral("/account-info");
    }
    return {};
}

// Routes not named here are sent as POST, so a new GET route must be added to the list; nothing
// warns if it is forgotten.
QString routeMethod(BetterAuthRoute route)
{
    switch (route) {
    case BetterAuthRoute::getSession:
    case BetterAuthRoute::verifyEmail:
    case BetterAuthRoute::listSessions:
    case BetterAuthRoute::listAccounts:
        return QStringLiteral("GET");
    default:
        return QStringLiteral("POST");
    }
}

AuthRoutable routable(BetterAuthRoute route)
{
    return AuthRoutable { routePath(route), routeMethod(route) };
}

// Relies on the enumerators running from 0 without gaps and on the count matching them: 0 becomes
// signUpEmail and 23 accountInfo. Too small a count would drop the last routes, too large a one
// would add values with an empty path. The array is built at the first call and shared afterwards.
const std::array<BetterAuthRoute, kBetterAuthRouteCount>& allBetterAuthRoutes()
{
    static const std::array<BetterAuthRoute, kBetterAuthRouteCount> routes = [] {
        std::array<BetterAuthRoute, kBetterAuthRouteCount> all {};
        for (int i = 0; i < kBetterAuthRouteCount; ++i)
            all[static_cast<std::size_t>(i)] = static_cast<BetterAuthRoute>(i);
        return all;
    }();
    return routes;
}

} // namespace velmora::betterauth
