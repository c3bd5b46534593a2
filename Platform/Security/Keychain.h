#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora::security {

// Status codes of keychain operations. The values follow the numbering of the generic-password
// keychain the callers were written against, so messages and logs stay comparable across platforms.
namespace KeychainStatus {
inline constexpr std::int32_t Success = 0;
inline constexpr std::int32_t ItemNotFound = -25300;
// No secret store answers: no session bus, no Secret Service, or no default collection to write to.
inline constexpr std::int32_t NotAvailable = -25291;
// The store is locked and could not be unlocked (prompt dismissed or impossible).
inline constexpr std::int32_t InteractionNotAllowed = -25308;
inline constexpr std::int32_t UserCanceled = -128;
inline constexpr std::int32_t Param = -50;
// The store holds its name on the bus but let the call's time-out pass (a keyring daemon whose loop
// hangs). The platform's keychain has no such state: a number of our own, outside its ranges.
inline constexpr std::int32_t NoAnswer = -26999;
// Any other failure of the store, which answered with an error; the message carries its own text.
inline constexpr std::int32_t Internal = -26276;
// The session bus, through which the store is reached, does not answer (its daemon is stopped or
// frozen): nothing was asked, and the store may well hold the item. No counterpart in the numbering
// above.
inline constexpr std::int32_t SessionBusSilent = -26277;
} // namespace KeychainStatus

// The text the platform gives for a status, "Unknown error" when it has none.
QString keychainStatusMessage(std::int32_t status);

// One generic-password item: the pair (service, account), narrowed to an access group when one is
// given. A query without access group matches items of every group.
struct KeychainQuery {
    QString service;
    QString account;
    std::optional<QString> accessGroup;

    bool operator==(const KeychainQuery&) const = default;
};

// The outcome of one keychain call. `message` is the store's own explanation of a failure (never
// holds secret data); it is empty on success and for a missing item.
struct KeychainResult {
    std::int32_t status = KeychainStatus::Success;
    QString message;

    bool ok() const { return status == KeychainStatus::Success; }
    bool notFound() const { return status == KeychainStatus::ItemNotFound; }
    // Human-readable text for logs and error dialogs: the status, then the store's message.
    QString describe() const;

    static KeychainResult success() { return {}; }
    static KeychainResult failure(std::int32_t status, QString message = {});
    bool operator==(const KeychainResult&) const = default;
};

struct KeychainReadResult : KeychainResult {
    QByteArray data; // the item's bytes when status is Success
};

// Held while a change is judged against what the keychain holds and made (the reads, the judgment and
// the writes it leads to); let go of when destroyed.
class KeychainChangeGuard {
public:
    virtual ~KeychainChangeGuard() = default;
};

// Synchronous access to the secret store. A call may block until the store answers, an unlock prompt
// included, for as long as the user leaves it open: calls are made on the keyring worker (or another
// worker), never on the main thread, which a debug build stops loudly. Implementations are safe to
// call from any other thread.
class Keychain {
public:
    virtual ~Keychain() = default;

    // Whether a call may ask the user to unlock the keyring (the keyring's own prompt, a system window
    // that takes the keyboard) when what it needs is locked. A call the user did not ask for never
    // does: it fails with InteractionNotAllowed instead, and is made again once the keyring is
    // unlocked (by unlock(), or by the user anywhere else).
    enum class Unlocking { AsksTheUser, Never };

    KeychainReadResult read(const KeychainQuery& query, Unlocking unlocking = Unlocking::AsksTheUser);
    // Stores `data` as the item's secret. An existing item is replaced in one step: when the write
    // fails, the earlier value stays.
    KeychainResult write(
        const KeychainQuery& query, const QByteArray& data, Unlocking unlocking = Unlocking::AsksTheUser);
    // Removes every item the query matches; ItemNotFound when there was none.
    KeychainResult remove(const KeychainQuery& query, Unlocking unlocking = Unlocking::AsksTheUser);
    // The user asked for it (a sign-in, a button): asks the user to unlock the keyring this program
    // writes to, with the keyring's own prompt, when it is locked. Success once it is unlocked (at once
    // when it was), UserCanceled when the user dismissed the prompt. The call waits for the user's
    // answer.
    KeychainResult unlock();
    // The keychain holds no transactions, and another program of the user's (a second Velmora) may
    // judge a change of the same item against it at the same moment: each would read, then write over
    // what the other wrote meanwhile. While the guard lives, the others' guards wait, so each judges
    // what the other wrote. Waits up to `patience` for theirs to be let go of; nullptr when one is
    // still held then (its program may hang, or wait on a prompt for as long as the user leaves it).
    std::unique_ptr<KeychainChangeGuard> guardChanges(std::chrono::milliseconds patience);

    // The process-wide keychain: the Secret Service one unless a test installed another. Holders keep
    // the pointer they got, so a replacement only reaches objects created after it.
    static std::shared_ptr<Keychain> shared();
    // Installs `keychain` as the shared one (nullptr goes back to the Secret Service keychain).
    static void setSharedForTesting(std::shared_ptr<Keychain> keychain);

protected:
    virtual KeychainReadResult readItem(const KeychainQuery& query) = 0;
    virtual KeychainResult writeItem(const KeychainQuery& query, const QByteArray& data) = 0;
    virtual KeychainResult removeItem(const KeychainQuery& query) = 0;
    // The same calls, never asking the user: a store that has no unlock prompt makes them as above.
    virtual KeychainReadResult readItemWithoutAsking(const KeychainQuery& query) { return readItem(query); }
    virtual KeychainResult writeItemWithoutAsking(const KeychainQuery& query, const QByteArray& data)
    {
        return writeItem(query, data);
    }
    virtual KeychainResult removeItemWithoutAsking(const KeychainQuery& query) { return removeItem(query); }
    // A store that is never locked has nothing to unlock.
    virtual KeychainResult unlockForTheUser() { return KeychainResult::success(); }
    // Guards the changes of every program that shares this keychain object (those of tests); a keychain
    // that other processes reach too guards theirs.
    virtual std::unique_ptr<KeychainChangeGuard> guardChangesFor(std::chrono::milliseconds patience);

private:
    std::timed_mutex m_changes;
};

// The item's bytes as text when they are valid UTF-8 (keychain items of this program hold UTF-8 text);
// nullopt otherwise.
std::optional<QString> decodeUtf8(const QByteArray& bytes);

} // namespace velmora::security
