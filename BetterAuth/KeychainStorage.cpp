/*
 * Maps string keys to keychain items of one service and turns keychain results into values,
 * nullopt or KeychainError. Text goes through the byte operations on writing, and on reading there
 * are two routes: one logs a failure and answers nothing, the other throws it.
 */
#include "BetterAuth/KeychainStorage.h"

namespace velmora::betterauth {

Q_LOGGING_CATEGORY(lcKeychainStorage, "com.betterauth.KeychainStorage", QtInfoMsg)

namespace {
// The account's items are never unlocked by a call of their own: the user's sign-in or sign-out, or
// the account tab, unlocks the keyring (security::Keychain::unlock()).
constexpr auto kWithoutAsking = security::Keychain::Unlocking::Never;
} // namespace

// `keychain` must not be null, since the operations use it unchecked.
KeychainStorage::KeychainStorage(
    QString service, std::optional<QString> accessGroup, std::shared_ptr<security::Keychain> keychain)
    : m_service(std::move(service))
    , m_accessGroup(std::move(accessGroup))
    , m_keychain(std::move(keychain))
{
}

// Reads, writes and removals all address their item through this query, so an override redirects
// them together.
security::KeychainQuery KeychainStorage::baseQuery(const QString& key) const
{
    return { m_service, key, m_accessGroup };
}

bool KeychainStorage::saveData(const QString& key, const QByteArray& data)
{
    const security::KeychainResult result = m_keychain->write(baseQuery(key), data, kWithoutAsking);
    if (!result.ok())
        throw KeychainError::fromResult(KeychainError::Kind::SaveError, result);
    return true;
}

std::optional<QByteArray> KeychainStorage::read(const QString& key)
{
    security::KeychainReadResult result = m_keychain->read(baseQuery(key), kWithoutAsking);
    // Tested before ok(), so that an item that is merely absent is not logged as an error.
    if (result.notFound())
        return std::nullopt;
    if (!result.ok()) {
        // The log line gives the status and its message, not the key or the value.
        qCCritical(lcKeychainStorage, "Keychain read error: %d (%s)", static_cast<int>(result.status),
            qPrintable(security::keychainStatusMessage(result.status)));
        return std::nullopt;
    }
    return std::move(result.data);
}

void KeychainStorage::remove(const QString& key)
{
    const security::KeychainResult result = m_keychain->remove(baseQuery(key), kWithoutAsking);
    if (!result.ok() && !result.notFound())
        throw KeychainError::fromResult(KeychainError::Kind::DeleteError, result);
}

// A missing item, a failed read and invalid UTF-8 all come back as nullopt; use load() where a
// failure must be told apart from absence.
std::optional<QString> KeychainStorage::get(const QString& key)
{
    const std::optional<QByteArray> data = read(key);
    if (!data)
        return std::nullopt;
    return security::decodeUtf8(*data);
}

std::optional<QString> KeychainStorage::load(const QString& key)
{
    // Asks the keychain directly instead of calling read(), which would swallow the failure that
    // has to be thrown here.
    const security::KeychainReadResult result = m_keychain->read(baseQuery(key), kWithoutAsking);
    if (result.notFound())
        return std::nullopt;
    if (!result.ok())
        throw KeychainError::fromResult(KeychainError::Kind::UnexpectedError, result);
    return security::decodeUtf8(result.data);
}

bool KeychainStorage::save(const QString& key, const QString& value)
{
    return saveData(key, value.toUtf8());
}

// The caller owns the guard. The other operations here neither take one nor check for one, so a
// caller that needs its read and write kept together must hold it across both.
std::unique_ptr<security::KeychainChangeGuard> KeychainStorage::guardChanges(
    std::chrono::milliseconds patience)
{
    return m_keychain->guardChanges(patience);
}

} // namespace velmora::betterauth
