#pragma once

#include "Platform/Security/Keychain.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace velmora::test {

// A keyring whose collection is locked, as gnome-keyring's is until the user unlocks it at its prompt.
// A call that needs what the collection holds (a read of an item it holds, a write, a removal) and may
// ask the user, and an unlock, ask for the prompt and wait for the user's answer, one prompt after the
// other: dismissed, the call fails as the Secret Service keychain reports a locked collection (an
// unlock as dismissed); unlocked, it goes through, and so does every call after it until the keyring is
// locked again. A call that may not ask fails as locked at once. A read of an item it does not hold
// needs no unlock. Bounded, so a prompt the test forgets ends as dismissed.
class LockedKeychain final : public security::Keychain {
public:
    explicit LockedKeychain(std::shared_ptr<security::Keychain> inner)
        : m_inner(std::move(inner))
    {
    }

    // How many prompts were asked for so far, and whether one waits for the user now.
    int prompts()
    {
        std::lock_guard lock(m_mutex);
        return m_prompts;
    }
    bool prompting()
    {
        std::lock_guard lock(m_mutex);
        return m_waiting > 0;
    }
    // The user dismisses the prompt that is open (the first, when several wait).
    void dismiss()
    {
        std::lock_guard lock(m_mutex);
        if (m_waiting > m_dismissals)
            ++m_dismissals;
        m_changed.notify_all();
    }
    // The user unlocks the keyring, at its prompt or elsewhere.
    void unlock()
    {
        std::lock_guard lock(m_mutex);
        m_locked = false;
        m_changed.notify_all();
    }
    // The user locks it again (in a keyring manager, or the screen lock does).
    void lock()
    {
        std::lock_guard lock(m_mutex);
        m_locked = true;
    }

protected:
    security::KeychainReadResult readItem(const security::KeychainQuery& query) override
    {
        security::KeychainReadResult read = m_inner->read(query);
        if (read.notFound() || unlocked())
            return read;
        security::KeychainReadResult refused;
        static_cast<security::KeychainResult&>(refused)
            = security::KeychainResult::failure(security::KeychainStatus::InteractionNotAllowed,
                QStringLiteral("the item is in a locked collection"));
        return refused;
    }
    security::KeychainResult writeItem(const security::KeychainQuery& query, const QByteArray& data) override
    {
        if (!unlocked())
            return locked(QStringLiteral("Cannot create an item in a locked collection"));
        return m_inner->write(query, data);
    }
    security::KeychainResult removeItem(const security::KeychainQuery& query) override
    {
        if (!unlocked())
            return locked(QStringLiteral("Cannot delete an item in a locked collection"));
        return m_inner->remove(query);
    }
    // A call the user did not ask for asks for no prompt: the keyring refuses it as locked.
    security::KeychainReadResult readItemWithoutAsking(const security::KeychainQuery& query) override
    {
        security::KeychainReadResult read = m_inner->read(query);
        if (read.notFound() || isUnlocked())
            return read;
        security::KeychainReadResult refused;
        static_cast<security::KeychainResult&>(refused)
            = locked(QStringLiteral("the item is in a locked collection"));
        return refused;
    }
    security::KeychainResult writeItemWithoutAsking(
        const security::KeychainQuery& query, const QByteArray& data) override
    {
        if (!isUnlocked())
            return locked(QStringLiteral("the default keyring is locked"));
        return m_inner->write(query, data);
    }
    security::KeychainResult removeItemWithoutAsking(const security::KeychainQuery& query) override
    {
        if (!isUnlocked())
            return locked(QStringLiteral("the item is in a locked collection"));
        return m_inner->remove(query);
    }
    security::KeychainResult unlockForTheUser() override
    {
        if (unlocked())
            return security::KeychainResult::success();
        return security::KeychainResult::failure(security::KeychainStatus::UserCanceled,
            QStringLiteral("the keyring's unlock prompt was dismissed"));
    }
    // Another program's guard is the same: they share the keyring.
    std::unique_ptr<security::KeychainChangeGuard> guardChangesFor(
        std::chrono::milliseconds patience) override
    {
        return m_inner->guardChanges(patience);
    }

private:
    static security::KeychainResult locked(const QString& words)
    {
        return security::KeychainResult::failure(security::KeychainStatus::InteractionNotAllowed, words);
    }

    bool isUnlocked()
    {
        std::lock_guard lock(m_mutex);
        return !m_locked;
    }

    // Asks for the prompt when the keyring is locked, and waits for the user; whether it is unlocked.
    bool unlocked()
    {
        std::unique_lock lock(m_mutex);
        if (!m_locked)
            return true;
        ++m_prompts;
        ++m_waiting;
        const bool answered = m_changed.wait_for(
            lock, std::chrono::seconds(30), [this] { return !m_locked || m_dismissals > 0; });
        --m_waiting;
        if (m_locked && answered)
            --m_dismissals;
        return !m_locked;
    }

    std::shared_ptr<security::Keychain> m_inner;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_locked = true;
    int m_prompts = 0;
    int m_waiting = 0;
    // Dismissals the waiting prompts have not taken yet.
    int m_dismissals = 0;
};

} // namespace velmora::test
