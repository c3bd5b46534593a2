#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>

#include <optional>

namespace velmora::betterauth {

class BetterAuthClient;

// The web step of a social sign-in: opens the provider's page and stores the session cookie that
// comes back with the callback carrying `state` (see addCallbackState). Throws on every failure.
QCoro::Task<void> webSignIn(QPointer<BetterAuthClient> client, QString authURL,
    std::optional<QString> callbackURL, std::optional<QString> state);

} // namespace velmora::betterauth
