#pragma once

#include <QString>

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
};

} // namespace velmora::betterauth
