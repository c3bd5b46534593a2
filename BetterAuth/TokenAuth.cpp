#include "BetterAuth/TokenAuth.h"

#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/Worker.h"
#include "Platform/Security/Crypto.h"

#include <QLoggingCategory>

namespace velmora::betterauth {

namespace {

Q_LOGGING_CATEGORY(lcTokenAuth, "com.betterauth.TokenAuth", QtInfoMsg)

using foundation::UserDefaults;

QString key(const char* name)
{
    return QString::fromLatin1(name);
}

std::mutex sharedMutex;
std::shared_ptr<TokenAuth>& sharedSlot()
{
    static auto* slot = new std::shared_ptr<TokenAuth>;
    return *slot;
}

// A token an earlier version kept in the settings: a text, or raw bytes.
std::optional<QByteArray> legacyTokenBytes(const UserDefaults& defaults)
{
    if (!defaults.hasStoredValue(key(TokenAuth::kTokenKey)))
        return std::nullopt;
    const QVariant value = defaults.object(key(TokenAuth::kTokenKey));
    if (value.typeId() == QMetaType::QByteArray)
        return value.toByteArray();
    if (value.typeId() == QMetaType::QString)
        return value.toString().toUtf8();
    return std::nullopt;
}

// Only a text counts when the legacy value serves as the token itself.
std::optional<QString> legacyTokenText(const UserDefaults& defaults)
{
    if (!defaults.hasStoredValue(key(TokenAuth::kTokenKey)))
        return std::nullopt;
    const QVariant value = defaults.object(key(TokenAuth::kTokenKey));
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

} // namespace

std::shared_ptr<TokenAuth> TokenAuth::sharedPointer()
{
    std::lock_guard lock(sharedMutex);
    auto& slot = sharedSlot();
    if (!slot)
        slot = std::make_shared<TokenAuth>();
    return slot;
}

TokenAuth& TokenAuth::shared()
{
    return *sharedPointer();
}

QCoro::Task<void> TokenAuth::sharedLoaded()
{
    std::shared_ptr<TokenAuth> auth = sharedPointer();
    if (auth->isLoaded())
        co_return;
    // The job holds the store, so a reset (in tests) while it waits for the keychain frees nothing
    // under it.
    auto loading = foundation::onKeyring(nullptr, [auth] { auth->load(); });
    co_await std::move(loading);
}

void TokenAuth::loadSharedInBackground()
{
    std::shared_ptr<TokenAuth> auth = sharedPointer();
    if (auth->isLoaded())
        return;
    foundation::runOnWorker(
        foundation::Worker::Keyring, nullptr, [auth] { auth->load(); }, [](foundation::Outcome<void>) {});
}

void TokenAuth::resetSharedForTesting()
{
    std::lock_guard lock(sharedMutex);
    sharedSlot().reset();
}

TokenAuth::TokenAuth(std::shared_ptr<security::Keychain> keychain)
    : m_keychain(key(kService), std::nullopt, keychain)
    , m_keychainAccess(keychain)
{
    UserDefaults& defaults = UserDefaults::standard();
    m_enabled = defaults.boolean(key(kEnabledKey));
    m_encryptionEnabled = defaults.boolean(key(kEncEnabledKey));
    if (defaults.hasStoredValue(key(kUserKey)))
        m_userData = defaults.data(key(kUserKey));
}

bool TokenAuth::isLoaded() const
{
    std::lock_guard lock(m_stateMutex);
    return m_loaded;
}

void TokenAuth::load()
{
    std::lock_guard operation(m_operationMutex);
    loadLocked();
}

void TokenAuth::loadLocked()
{
    if (isLoaded())
        return;
    UserDefaults& defaults = UserDefaults::standard();
    // Ask the keychain directly: only a missing item may be replaced by a token from the settings;
    // an unreachable keychain may still hold the real one.
    security::KeychainReadResult item = m_keychainAccess->read(m_keychain.baseQuery(key(kTokenKey)));
    std::optional<QByteArray> itemData;
    if (item.ok()) {
        itemData = item.data;
        // The keychain's token is the one in use (moved before, or a newer sign-in): a clear-text
        // copy an earlier version left in the settings is stale and must not stay readable there.
        if (defaults.hasStoredValue(key(kTokenKey)))
            defaults.remove(key(kTokenKey));
    } else if (!item.notFound()) {
        qCWarning(
            lcTokenAuth, "Cannot read the account token from the keychain: %s", qPrintable(item.describe()));
    } else if (const std::optional<QByteArray> legacy = legacyTokenBytes(defaults)) {
        try {
            m_keychain.saveData(key(kTokenKey), *legacy);
            defaults.remove(key(kTokenKey));
            itemData = *legacy;
        } catch (const KeychainError& error) {
            qCWarning(lcTokenAuth,
                "Cannot move the account token into the keychain; it stays in the settings: %s",
                qPrintable(error.localizedDescription()));
        }
    }

    std::lock_guard lock(m_stateMutex);
    m_itemData = itemData;
    if (!m_encryptionEnabled) {
        if (m_itemData)
            m_token = security::decodeUtf8(*m_itemData);
        else
            m_token = legacyTokenText(defaults);
    }
    m_loaded = true;
}

void TokenAuth::enable()
{
    std::lock_guard operation(m_operationMutex);
    {
        std::lock_guard lock(m_stateMutex);
        m_enabled = true;
    }
    UserDefaults::standard().set(key(kEnabledKey), true);
}

void TokenAuth::disable()
{
    std::lock_guard operation(m_operationMutex);
    {
        std::lock_guard lock(m_stateMutex);
        m_enabled = false;
    }
    UserDefaults::standard().set(key(kEnabledKey), false);
}

bool TokenAuth::isEnabled() const
{
    std::lock_guard lock(m_stateMutex);
    return m_enabled;
}

void TokenAuth::save(const QString& token, const User& user)
{
    std::lock_guard operation(m_operationMutex);
    std::optional<QByteArray> sealingKey;
    {
        std::lock_guard lock(m_stateMutex);
        m_token = token;
        // The new token serves from now on, even when writing it fails: a read still to come must not
        // bring back the one before.
        m_loaded = true;
        if (m_encryptionEnabled)
            sealingKey = m_symmetricKey;
    }

    const QByteArray userJson = json::serialize(user.toJson(DateCoding::SecondsSinceReferenceDate));
    QByteArray tokenBytes = token.toUtf8();
    QByteArray userBytes = userJson;
    if (sealingKey) {
        tokenBytes = security::aesgcm::seal(*sealingKey, tokenBytes);
        userBytes = security::aesgcm::seal(*sealingKey, userJson);
    }

    m_keychain.saveData(key(kTokenKey), tokenBytes);
    {
        std::lock_guard lock(m_stateMutex);
        m_itemData = tokenBytes;
    }

    UserDefaults& defaults = UserDefaults::standard();
    defaults.set(key(kUserKey), userBytes);
    {
        std::lock_guard lock(m_stateMutex);
        m_userData = userBytes;
    }
    defaults.remove(key(kTokenKey));

    {
        std::lock_guard lock(m_stateMutex);
        m_enabled = true;
    }
    defaults.set(key(kEnabledKey), true);
}

std::optional<User> TokenAuth::currentUser() const
{
    std::optional<QByteArray> data;
    std::optional<QByteArray> sealingKey;
    {
        std::lock_guard lock(m_stateMutex);
        data = m_userData;
        if (m_encryptionEnabled)
            sealingKey = m_symmetricKey;
    }
    if (!data) {
        const UserDefaults& defaults = UserDefaults::standard();
        if (!defaults.hasStoredValue(key(kUserKey)))
            return std::nullopt;
        data = defaults.data(key(kUserKey));
    }
    QByteArray userJson = *data;
    if (sealingKey) {
        // Bytes that do not open were stored before sealing was turned on: take them as they are.
        if (std::optional<QByteArray> opened = security::aesgcm::open(*sealingKey, *data))
            userJson = std::move(*opened);
    }
    try {
        return User::fromJson(json::parse(userJson), DateCoding::SecondsSinceReferenceDate);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<QString> TokenAuth::currentTokenLocked() const
{
    if (m_token)
        return m_token;
    if (m_itemData && m_encryptionEnabled && m_symmetricKey) {
        if (std::optional<QByteArray> opened = security::aesgcm::open(*m_symmetricKey, *m_itemData))
            return security::decodeUtf8(*opened);
    }
    if (m_itemData) {
        if (std::optional<QString> text = security::decodeUtf8(*m_itemData))
            return text;
    }
    // Still in the settings only when moving it into the keychain failed.
    return legacyTokenText(UserDefaults::standard());
}

std::optional<QString> TokenAuth::currentToken() const
{
    std::lock_guard lock(m_stateMutex);
    return currentTokenLocked();
}

std::optional<QString> TokenAuth::authorizationHeader() const
{
    std::lock_guard lock(m_stateMutex);
    if (!m_enabled)
        return std::nullopt;
    const std::optional<QString> token = currentTokenLocked();
    if (!token)
        return std::nullopt;
    return QStringLiteral("Bearer ") + *token;
}

void TokenAuth::clear()
{
    std::lock_guard operation(m_operationMutex);
    {
        std::lock_guard lock(m_stateMutex);
        m_token.reset();
        m_userData.reset();
        m_enabled = false;
        m_loaded = true;
        m_symmetricKey.reset();
        m_encryptionEnabled = false;
    }
    try {
        m_keychain.remove(key(kTokenKey));
        std::lock_guard lock(m_stateMutex);
        m_itemData.reset();
    } catch (const KeychainError& error) {
        // The mode is off all the same, so no header goes out; the next save replaces the item.
        qCWarning(lcTokenAuth, "Cannot remove the account token from the keychain: %s",
            qPrintable(error.localizedDescription()));
    }
    UserDefaults& defaults = UserDefaults::standard();
    defaults.remove(key(kTokenKey));
    defaults.remove(key(kUserKey));
    defaults.set(key(kEnabledKey), false);
    defaults.set(key(kEncEnabledKey), false);
}

void TokenAuth::enableEncryption(const QString& passphrase)
{
    std::lock_guard operation(m_operationMutex);
    UserDefaults& defaults = UserDefaults::standard();
    QByteArray salt = defaults.data(key(kSaltKey));
    if (!defaults.hasStoredValue(key(kSaltKey))) {
        salt = security::secureRandomBytes(16);
        defaults.set(key(kSaltKey), salt);
    }
    const QByteArray symmetricKey
        = security::sha256(salt + QByteArray(kKeyDerivationIdentifier) + passphrase.toUtf8());
    {
        std::lock_guard lock(m_stateMutex);
        m_symmetricKey = symmetricKey;
        m_encryptionEnabled = true;
    }
    defaults.set(key(kEncEnabledKey), true);
}

void TokenAuth::disableEncryption()
{
    std::lock_guard operation(m_operationMutex);
    {
        std::lock_guard lock(m_stateMutex);
        m_symmetricKey.reset();
        m_encryptionEnabled = false;
    }
    UserDefaults::standard().set(key(kEncEnabledKey), false);
}

} // namespace velmora::betterauth
