#pragma once

#include "Platform/Security/Keychain.h"

#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace velmora::betterauth {

// Text values under text keys: where the account client keeps small persisted values.
class StorageProtocol {
public:
    virtual ~StorageProtocol() = default;

    // The value stored under the key, or nullopt. Never fails.
    virtual std::optional<QString> get(const QString& key) = 0;
    // As get(), but a store that cannot be read says so: it throws its own error rather than answer
    // "nothing stored", so that a caller never writes over a value it could not see. A store that
    // cannot fail answers as get() does.
    virtual std::optional<QString> load(const QString& key) { return get(key); }
    // Stores the value, replacing an earlier one. Returns true; a failure is thrown as the store's
    // own error, never returned as false.
    virtual bool save(const QString& key, const QString& value) = 0;
    // Removes the value; a missing value is no error. A failure is thrown as the store's own error.
    virtual void remove(const QString& key) = 0;
    // Held while a change is judged against the store and made, so that another program that shares the
    // store never interleaves its own (security::Keychain::guardChanges). A store no other program
    // shares guards nothing.
    virtual std::unique_ptr<security::KeychainChangeGuard> guardChanges(std::chrono::milliseconds)
    {
        return std::make_unique<security::KeychainChangeGuard>();
    }
};

} // namespace velmora::betterauth
