#pragma once

#include "Platform/Security/Keychain.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora::test {

// The keychain behind an unlock prompt: every call waits at a gate until the test opens it (as the
// user answering the prompt); reads then fail when the prompt was dismissed. Bounded, so a forgotten
// gate ends, and a call made on the test's own thread comes back.
class PromptingKeychain final : public security::Keychain {
public:
    explicit PromptingKeychain(std::shared_ptr<security::Keychain> inner)
        : m_inner(std::move(inner))
    {
    }

    void setOpen(bool open)
    {
        std::lock_guard lock(m_mutex);
        m_open = open;
        m_changed.notify_all();
    }
    // Reads end with `status` (and the store's `words`) once through the gate; writes and removals
    // keep working.
    void setReadFailure(std::optional<std::int32_t> status, const QString& words = {})
    {
        std::lock_guard lock(m_mutex);
        m_readFailure = status;
        m_readFailureWords = words;
    }
    // A call is waiting at the gate.
    bool waiting()
    {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }

protected:
    security::KeychainReadResult readItem(const security::KeychainQuery& query) override
    {
        std::unique_lock lock(m_mutex);
        passGate(lock);
        if (m_readFailure) {
            security::KeychainReadResult refused;
            refused.status = *m_readFailure;
            refused.message = m_readFailureWords;
            return refused;
        }
        lock.unlock();
        return m_inner->read(query);
    }
    security::KeychainResult writeItem(const security::KeychainQuery& query, const QByteArray& data) override
    {
        std::unique_lock lock(m_mutex);
        passGate(lock);
        lock.unlock();
        return m_inner->write(query, data);
    }
    security::KeychainResult removeItem(const security::KeychainQuery& query) override
    {
        std::unique_lock lock(m_mutex);
        passGate(lock);
        lock.unlock();
        return m_inner->remove(query);
    }
    // Another program's guard is the same: they share the keyring.
    std::unique_ptr<security::KeychainChangeGuard> guardChangesFor(
        std::chrono::milliseconds patience) override
    {
        return m_inner->guardChanges(patience);
    }

private:
    void passGate(std::unique_lock<std::mutex>& lock)
    {
        m_waiting = true;
        m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_open; });
        m_waiting = false;
    }

    std::shared_ptr<security::Keychain> m_inner;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_waiting = false;
    bool m_open = true;
    std::optional<std::int32_t> m_readFailure;
    QString m_readFailureWords;
};

} // namespace velmora::test
