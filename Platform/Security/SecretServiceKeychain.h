#pragma once

#include "Platform/Security/Keychain.h"

#include <QObject>
#include <QStringList>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora::security {

// The keychain over the Secret Service (libsecret): items live in the default collection (where no
// collection has that alias: the one the program's items are in, else the login keyring) with the
// attributes "service", "account" and, when given, "access-group". Every call runs on the keyring
// worker, so libsecret's objects and the prompts it may start stay on that one thread and the callers'
// event loops never run inside a keychain call. There is no fallback: when no Secret Service is on the
// session bus, calls fail with NotAvailable; a service that is there but fails (a time-out, a broken
// reply) fails with NoAnswer, one that answers with an error with Internal and its own words. While
// the session bus itself does not answer, calls fail at once with SessionBusSilent.
//
// A service that holds the name but never answers would cost every call the D-Bus time-out, twice for
// libsecret's first call (its service object, then its session), and calls wait on one worker in a
// row. So each call first asks the service something its own loop must answer, within the time-out,
// and a call left unanswered makes the calls after it fail at once with the same reason for a while,
// after which the service is asked again. The pause ends early when the name changes hands, or when
// the service announces a change of a collection, which only a service whose loop runs can: a user who
// restarts or starts the keyring daemon, or unlocks the keyring, is answered at once.
class SecretServiceKeychain final : public Keychain {
public:
    struct Patience {
        // How long the service may take to answer the question before a call; negative: D-Bus's
        // default time-out (25 s).
        int answerTimeoutMs = -1;
        // How long calls fail at once after one was left unanswered.
        std::chrono::milliseconds silentPause = std::chrono::minutes(1);
    };

    SecretServiceKeychain();
    explicit SecretServiceKeychain(Patience patience);
    ~SecretServiceKeychain() override;

protected:
    KeychainReadResult readItem(const KeychainQuery& query) override;
    KeychainResult writeItem(const KeychainQuery& query, const QByteArray& data) override;
    KeychainResult removeItem(const KeychainQuery& query) override;
    // Never ask: a read leaves a locked item alone, a write or removal is made only where the keyring
    // is unlocked, and each fails with InteractionNotAllowed otherwise.
    KeychainReadResult readItemWithoutAsking(const KeychainQuery& query) override;
    KeychainResult writeItemWithoutAsking(const KeychainQuery& query, const QByteArray& data) override;
    KeychainResult removeItemWithoutAsking(const KeychainQuery& query) override;
    // Unlocks the collection this program writes to with the keyring's own prompt: the one with the
    // "default" alias, else the one its stored items are in, else the login keyring; makes one only
    // when there is none.
    KeychainResult unlockForTheUser() override;
    // Locks on a file in a folder of this program's in the user's data folder, beside the keyring's own
    // files, and on one in the runtime folder: every program of the user's on that keyring takes the
    // first (whatever its session), every program of the session the second (whatever its data
    // folder).
    std::unique_ptr<KeychainChangeGuard> guardChangesFor(std::chrono::milliseconds patience) override;

private:
    // A write, asking the user or not.
    KeychainResult storeInto(const KeychainQuery& query, const QByteArray& data, Unlocking unlocking);
    // This program's items are those of the services it was asked about: where no collection has the
    // "default" alias, the one they are in is the one it writes to.
    void noteService(const QString& service);
    QStringList services() const;

    // Runs `call` on the keyring worker unless the service left a call unanswered a moment ago, and
    // remembers a call it leaves unanswered.
    template <typename Result, typename Call> Result answered(Call call);

    const Patience m_patience;
    // The failure of the last call the service left unanswered, until when it stands for every call,
    // and how much news of the service (its name changing hands, its own announcements) had come
    // before that call. Only the keyring worker touches them.
    std::optional<KeychainResult> m_unanswered;
    std::chrono::steady_clock::time_point m_unansweredUntil;
    quint64 m_unansweredNews = 0;
    mutable std::mutex m_servicesMutex;
    QStringList m_services;
};

// Says on the main thread what the session bus and the Secret Service announce of the keyring: what
// it could not do a moment ago is worth asking for again. Heard from the first keychain call on.
class SecretServiceOwner : public QObject {
    Q_OBJECT
public:
    // Main thread.
    static SecretServiceOwner& shared();

Q_SIGNALS:
    // Another program took or gave up the Secret Service's name (a keyring daemon started, restarted
    // or ended).
    void changed();
    // The Secret Service announced a change of one of its collections: gnome-keyring does when the
    // user unlocks or locks the keyring, or renames a collection; not for a change of an item.
    void collectionChanged();
    // The Secret Service announced that an item was created, changed or deleted in one of its
    // collections: by this program, or by another (a second Velmora writing the account's sign-in).
    void itemsChanged();

private:
    SecretServiceOwner() = default;
};

} // namespace velmora::security
