#pragma once

#include "Platform/Security/Keychain.h"

#include <map>
#include <mutex>
#include <tuple>

namespace velmora::security {

// A keychain held in memory, for tests: the same matching rules as the Secret Service keychain (a
// query without access group matches every group), and failures that a test can switch on.
class InMemoryKeychain final : public Keychain {
public:
    // Every later call fails with `status` (as a store that does not answer); nullopt heals it.
    void setFailure(std::optional<std::int32_t> status);
    // Only writes fail with `status`; reads and removals keep working.
    void setWriteFailure(std::optional<std::int32_t> status);

    // What is stored, keyed exactly (service, account, access group or empty).
    std::optional<QByteArray> storedValue(const KeychainQuery& query) const;
    // Puts the item in place, or takes it away (nullopt), as the user's keyring held it before the
    // program started: from any thread, not counted as a call and never failing.
    void setStoredValue(const KeychainQuery& query, const std::optional<QByteArray>& data);
    int itemCount() const;
    // How many calls reached the store, failed ones included.
    int callCount() const;

protected:
    KeychainReadResult readItem(const KeychainQuery& query) override;
    KeychainResult writeItem(const KeychainQuery& query, const QByteArray& data) override;
    KeychainResult removeItem(const KeychainQuery& query) override;

private:
    using Key = std::tuple<QString, QString, QString, bool>;
    static Key keyOf(const KeychainQuery& query);
    static bool matches(const Key& key, const KeychainQuery& query);

    mutable std::mutex m_mutex;
    std::map<Key, QByteArray> m_items;
    std::optional<std::int32_t> m_failure;
    std::optional<std::int32_t> m_writeFailure;
    int m_calls = 0;
};

} // namespace velmora::security
