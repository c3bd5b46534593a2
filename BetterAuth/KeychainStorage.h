#pragma once

#include "BetterAuth/StorageProtocol.h"
#include "Platform/Security/Keychain.h"
#include "Platform/Security/KeychainError.h"

#include <QByteArray>
#include <QLoggingCategory>

#include <memory>
#include <optional>

namespace velmora::betterauth {

Q_DECLARE_LOGGING_CATEGORY(lcKeychainStorage)

using KeychainError = security::KeychainError;

// The account client's secrets as keychain items of one service: the key of each operation is the
// item's account. Nothing is cached here; every call goes to the keychain. No call asks the user to
// unlock the keyring: one the keyring refuses as locked fails (InteractionNotAllowed), and is made
// again once the user unlocks it.
class KeychainStorage : public StorageProtocol {
public:
    explicit KeychainStorage(QString service, std::optional<QString> accessGroup = std::nullopt,
        std::shared_ptr<security::Keychain> keychain = security::Keychain::shared());
    ~KeychainStorage() override = default;

    const QString& service() const { return m_service; }
    const std::optional<QString>& accessGroup() const { return m_accessGroup; }

    // Stores the bytes, replacing any earlier item of the key in one step (a failed write keeps the
    // earlier value). Returns true; throws KeychainError (SaveError) on failure.
    virtual bool saveData(const QString& key, const QByteArray& data);
    // The item's bytes; nullopt when there is none or the keychain fails (a failure is logged).
    virtual std::optional<QByteArray> read(const QString& key);
    virtual security::KeychainQuery baseQuery(const QString& key) const;
    // Removes the item; a missing item is no error. Throws KeychainError (DeleteError) on failure.
    void remove(const QString& key) override;

    // As StorageProtocol: the item as UTF-8 text (nullopt when it is not valid UTF-8).
    std::optional<QString> get(const QString& key) override;
    // As get(), but a keychain that fails throws KeychainError (UnexpectedError, with the keychain's
    // status and words) instead of answering "nothing". Logs nothing: the caller says it.
    std::optional<QString> load(const QString& key) override;
    bool save(const QString& key, const QString& value) override;
    std::unique_ptr<security::KeychainChangeGuard> guardChanges(std::chrono::milliseconds patience) override;

private:
    QString m_service;
    std::optional<QString> m_accessGroup;
    std::shared_ptr<security::Keychain> m_keychain;
};

} // namespace velmora::betterauth
