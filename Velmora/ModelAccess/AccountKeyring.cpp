#include "Velmora/ModelAccess/AccountKeyring.h"

#include "BetterAuth/KeyringHold.h"
#include "BetterAuth/TokenAuth.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Worker.h"

#include <QPointer>

namespace velmora::modelaccess {

bool waitsForUnlock(const security::KeychainResult& why)
{
    return why.status == security::KeychainStatus::InteractionNotAllowed
        || why.status == security::KeychainStatus::UserCanceled;
}

QString keyringLockedWords(const security::KeychainResult& why)
{
    // A dismissed prompt is the user's answer, and is said as theirs.
    const bool declined
        = why.status == security::KeychainStatus::UserCanceled || betterauth::KeyringHold::unlockDeclined();
    return foundation::L(
        declined ? QStringLiteral("account_keyring_unlock_declined") : QStringLiteral("keyring_locked"));
}

std::optional<QString> accountSignInLockedAway()
{
    // Only a locked keyring: one that fails otherwise is said as its failure, where it is used.
    const std::optional<security::KeychainResult> why = betterauth::TokenAuth::shared().notRead();
    if (!why || !waitsForUnlock(*why))
        return std::nullopt;
    return keyringLockedWords(*why);
}

void unlockKeyringForTheUser(QObject* guard, std::function<void(const security::KeychainResult& answer)> then)
{
    // The answer is noted even when whoever asked is gone: the account's holds wait for it.
    foundation::runOnWorker(
        foundation::Worker::Keyring, nullptr, [] { return security::Keychain::shared()->unlock(); },
        [guard = QPointer<QObject>(guard), then = std::move(then)](
            foundation::Outcome<security::KeychainResult> outcome) {
            const security::KeychainResult answer = outcome
                ? outcome.value()
                : security::KeychainResult::failure(security::KeychainStatus::Internal, outcome.reason());
            betterauth::KeyringHold::noteUnlockAnswer(answer);
            if (guard && then)
                then(answer);
        });
}

} // namespace velmora::modelaccess
