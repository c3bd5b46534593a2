#include "BetterAuth/SocialSignIn.h"

#include "BetterAuth/BetterAuthError.h"

namespace velmora::betterauth {

QCoro::Task<void> webSignIn(QPointer<BetterAuthClient>, QString, std::optional<QString>)
{
    throw BetterAuthSwiftError(QStringLiteral("Web sign-in is not available"));
    co_return;
}

} // namespace velmora::betterauth
