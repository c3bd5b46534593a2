#pragma once

#include "Platform/Security/Keychain.h"

#include <memory>
#include <mutex>
#include <optional>

namespace velmora::test {

// One program's way into a keyring that several programs share (two instances of the application on
// one keyring): it refuses this program's changes on demand while the others' go through. Reads always
// pass.
class RefusingKeychain final : public security::Keychain {
public:
    explicit RefusingKeychain(std::shared_ptr<security::Keychain> shared)
        : m_shared(std::move(shared))
    {
    }

    // Writes and removals end with `status` (nullopt: they pass), those of every item or, given an
    // account, only those of that item.
    void refuseChanges(std::optional<std::int32_t> status, std::optional<QString> onlyAccount = std::nullopt)
    {
        std::lock_guard lock(m_mutex);
        m_status = status;
        m_onlyAccount = std::move(onlyAccount);
    }

protected:
    security::KeychainReadResult readItem(const security::KeychainQuery& query) override
    {
        return m_shared->read(query);
    }
    security::KeychainResult writeItem(const security::KeychainQuery& query, const QByteArray& data) override
    {
        if (const std::optional<security::KeychainResult> refused = refusal(query))
            return *refused;
        return m_shared->write(query, data);
    }
    security::KeychainResult removeItem(const security::KeychainQuery& query) override
    {
        if (const std::optional<security::KeychainResult> refused = refusal(query))
            return *refused;
        return m_shared->remove(query);
    }
    // Another program's guard is the same: they share the keyring.
    std::unique_ptr<security::KeychainChangeGuard> guardChangesFor(
        std::chrono::milliseconds patience) override
    {
        return m_shared->guardChanges(patience);
    }

private:
    std::optional<security::KeychainResult> refusal(const security::KeychainQuery& query)
    {
        std::lock_guard lock(m_mutex);
        if (!m_status || (m_onlyAccount && *m_onlyAccount != query.account))
            return std::nullopt;
        return security::KeychainResult::failure(*m_status, QStringLiteral("refused change"));
    }

    std::shared_ptr<security::Keychain> m_shared;
    std::mutex m_mutex;
    std::optional<std::int32_t> m_status;
    std::optional<QString> m_onlyAccount;
};

} // namespace velmora::test
