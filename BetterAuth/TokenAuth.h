#pragma once

#include "BetterAuth/KeychainStorage.h"
#include "BetterAuth/KeyringHold.h"
#include "BetterAuth/Session.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <mutex>
#include <optional>

namespace velmora::betterauth {

// Token mode of the account client: the bearer token the account server issued at sign-in (kept in
// the keychain, service "BetterAuth"), the signed-in user and the on/off flag (kept in the settings).
//
// Every operation is synchronous and safe from any thread; operations that change the store run one
// at a time. The token is read from the keychain once, on the keyring worker: `load()` there, or
// `sharedLoaded()` on the main thread, which awaits it. Afterwards `authorizationHeader()`,
// `currentToken()` and `isEnabled()` answer from memory and never wait for the keychain, so they are
// cheap enough to call for every request. `save()` and `clear()` write the keychain: they run on the
// keyring worker too, never on the main thread.
//
// A change the keychain refuses (a broken or locked keyring) is held in memory, as the cookie jar
// holds its cookies: the sign-in serves for this run, and the change is offered to the keychain again
// by the shared hold (sharedHold()), until it is kept or the program ends. The user and the mode of
// a held sign-in reach the settings only with its token, so that the next start finds the two
// together. A held change is written only when it is the newer one: over what this store last saw in
// the item, or over a change another program held too and wrote later, as its mark says
// (HeldChangeMark); two programs that offer theirs at once take turns. A token another program (a
// second instance) stored since it was seen is newer: the held change is dropped, and the store takes
// what the item holds, so that no later step brings the dropped one back. Where that cannot be told
// (the item was never read in this run, or the keyring did not answer or waited on the user when the
// change was made), the user's own change is written, and the hold says so. A held change written
// late may itself be written over by another program's newer one (held too and written later, or made
// at once): the store looks again at the keyring's next news (an item another program wrote among
// it), and when the cookie jar finds the same (lookForNewer()). The mark of its late write goes with
// its next change.
//
// An optional sealing mode encrypts the stored token and user with AES-256-GCM under a key derived
// from a passphrase; the key lives only in memory.
class TokenAuth {
public:
    static constexpr const char* kService = "BetterAuth";
    static constexpr const char* kTokenKey = "betterauth.tokenauth.token";
    static constexpr const char* kUserKey = "betterauth.tokenauth.user";
    static constexpr const char* kEnabledKey = "betterauth.tokenauth.enabled";
    static constexpr const char* kSaltKey = "betterauth.tokenauth.salt";
    static constexpr const char* kEncEnabledKey = "betterauth.tokenauth.encEnabled";
    // Stands in for an application bundle identifier in the key derivation.
    static constexpr const char* kKeyDerivationIdentifier = "app.velmora.client";

    // The one store of the process, created on first use from the standard settings and the shared
    // keychain.
    static TokenAuth& shared();
    // Resumes on the main thread once the shared store has read its token (at once when it has): the
    // main thread awaits this before it reads the token for a request.
    static QCoro::Task<void> sharedLoaded();
    // Starts the shared store's read on the keyring worker without waiting for it.
    static void loadSharedInBackground();
    // Drops the shared store; the next shared() builds a new one from the current settings and
    // keychain. Only for tests, while no other thread uses the store.
    static void resetSharedForTesting();

    // Reads the flags and the user from the standard settings; the token waits for load().
    explicit TokenAuth(std::shared_ptr<security::Keychain> keychain = security::Keychain::shared());
    TokenAuth(const TokenAuth&) = delete;
    TokenAuth& operator=(const TokenAuth&) = delete;

    // Reads the token from the keychain, once, and moves a token that an earlier version left in the
    // settings into the keychain. Until then the token is only what the settings may still hold.
    // Waits for the keychain: a worker's call.
    void load();
    bool isLoaded() const;

    void enable();
    // Token mode off; the token and the user stay stored.
    void disable();
    bool isEnabled() const;

    // Takes the token and the user into memory and turns token mode on, before the keychain is asked:
    // the sign-in serves this run from now on (its requests carry the token, the user is shown) while
    // the keychain, which may wait on an unlock prompt, has yet to take it. save() keeps them. Never
    // waits for the keychain: any thread. Throws as save() does.
    void useForThisRun(const QString& token, const User& user);
    // Keeps the token (in memory at once, even when a later step fails) and the user, and turns token
    // mode on: the user's sign-in, so a locked keyring is asked once to unlock, with its own prompt. A
    // keychain that refuses the token (the prompt dismissed included) holds the change (notKept()); the
    // stored user and the mode flag keep their earlier values until the token is kept. Throws EncodingError
    // or security::CryptoError.
    void save(const QString& token, const User& user);
    // The stored user, or nullopt when there is none or it cannot be read.
    std::optional<User> currentUser() const;
    // The token whether or not token mode is on; nullopt when there is none.
    std::optional<QString> currentToken() const;
    // "Bearer " followed by the token when token mode is on and a token exists.
    std::optional<QString> authorizationHeader() const;
    // Forgets and removes the token, the user, the mode and the key. The salt stays. The user's
    // sign-out: a locked keyring is asked once to unlock. A keychain that refuses the removal holds it
    // (notKept()).
    void clear();

    // The change the keychain has not taken, held in memory only: the sign-in (a save) or the
    // sign-out (a clear), and why; nullopt while every change is kept.
    std::optional<NotKept> notKept() const;
    // Why the token an earlier run stored could not be read (the keyring is locked, and the start's
    // unlock prompt was dismissed; or the keyring did not answer), until it is read or a sign-in or
    // sign-out of the user's takes its place; nullopt otherwise. The sign-in is still there, and the
    // account cannot be used until it is read.
    std::optional<security::KeychainResult> notRead() const;
    // Reads the token the start could not read, never asking the user to unlock the keyring. Whether
    // it was read now (found, or no longer stored). Waits for the keychain: a worker's call.
    bool readAgain();
    // How the last held change ended when the keychain did not simply take it (replaced by another
    // program's newer change, or kept without knowing whether it was the newer); nullopt otherwise, and
    // again after the next save or clear.
    std::optional<HeldOutcome> heldOutcome() const;
    // Offers the held change to the keychain once more, unless the item holds a newer change another
    // program stored: then the held change is dropped, and the store takes that one. Never asks the
    // user to unlock the keyring: a locked one refuses it as such.
    // Waits for the keychain: a worker's call.
    void keepHeld();
    // After a held change was written late, until the next save or clear: when the item now holds
    // another program's change written since, the store takes that one, and heldOutcome() says this
    // one was replaced; one that is itself a held change is taken only when its mark dates it after
    // this one. Waits for the keychain: a worker's call.
    void lookForNewer();

    // Removes the mark of the held change written late, once it has served (KeyringHold::markDue()):
    // when the item still holds that change and the mark is still its own. Waits for the keychain: a
    // worker's call.
    void dropLateMark();

    // The shared store's held change, said and tried again on the main thread. Main thread.
    static KeyringHold& sharedHold();
    // Brings the shared hold in line with the shared store at once (it follows on its own a turn of
    // the event loop later): the program's end, whose loop does not turn again. Main thread.
    static void followSharedHold();
    // lookForNewer() of the shared store on the keyring worker, and the shared hold follows. Main thread.
    static void lookForNewerShared();
    // readAgain() of the shared store on the keyring worker: once read, the shared hold announces it
    // (KeyringHold::readAtLast()). Main thread.
    static void readAgainShared();

    // Turns sealing on with a key derived from the passphrase; values already stored are sealed at
    // the next save. Throws security::CryptoError when no random salt can be made.
    void enableEncryption(const QString& passphrase);
    // Turns sealing off and forgets the key; sealed values read as nothing until saved again.
    void disableEncryption();

private:
    // A change of the token item the keychain did not take.
    struct HeldItem {
        // The bytes to store, or nullopt for the removal.
        std::optional<QByteArray> item;
        // The user to store in the settings with a stored token.
        QByteArray userData;
        security::KeychainResult why;
        // When the change was made, in milliseconds since the epoch.
        qint64 madeAt = 0;
        // The keyring answered when the change was made (it refused it, but was there to be asked).
        bool answeredWhenHeld = false;
        // The user was asked to unlock the keyring for this change.
        bool askedTheUser = false;
    };

    // The token's and the user's bytes as stored: their UTF-8 and JSON, sealed when sealing is on.
    struct Stored {
        QByteArray token;
        QByteArray user;
    };
    Stored storedForm(const QString& token, const User& user) const;
    std::optional<QString> currentTokenLocked() const;
    // `madeAt`: when the user made the change, before the keychain was asked (it may have waited long).
    // `askedTheUser`: the change raised the keyring's unlock prompt.
    void hold(std::optional<QByteArray> item, QByteArray userData, const security::KeychainResult& why,
        qint64 madeAt, bool askedTheUser);
    static void writeSignInSettings(const QByteArray& userData);
    // The held change this store wrote late (when it was made, and what it wrote), and what the item
    // holds now, read without asking; nullopt when none was, a change is held, or the keychain cannot be
    // read now.
    struct LateWrite {
        qint64 madeAt = 0;
        std::optional<QByteArray> written;
        std::optional<QByteArray> stored;
    };
    std::optional<LateWrite> lateWriteNow();
    // What the item holds is another program's newer change: this store holds it from now on.
    void takeStored(const std::optional<QByteArray>& stored);
    // `newChange`: a save or a clear, after which what was said of an earlier change goes.
    // `unlockAnswer`: the user's answer to the unlock prompt the change raised, when it raised one.
    static void tellSharedHold(
        bool newChange, std::optional<security::KeychainResult> unlockAnswer = std::nullopt);
    static std::shared_ptr<TokenAuth> sharedIfAny();
    void loadLocked();
    static std::shared_ptr<TokenAuth> sharedPointer();

    KeychainStorage m_keychain;
    std::shared_ptr<security::Keychain> m_keychainAccess;

    // Serialises the operations that change the store (they wait for the keychain).
    std::mutex m_operationMutex;
    // Guards the fields below; held only for memory reads and writes, never across a keychain call.
    mutable std::mutex m_stateMutex;
    std::optional<QString> m_token;
    std::optional<QByteArray> m_userData;
    bool m_enabled = false;
    bool m_encryptionEnabled = false;
    std::optional<QByteArray> m_symmetricKey;
    // What the keychain item holds, as far as this store knows: read once at creation, then kept in
    // step with every save and removal, so reads never go to the keychain.
    std::optional<QByteArray> m_itemData;
    // m_itemData is what the item held when last read or written (a read may have failed).
    bool m_itemSeen = false;
    std::optional<HeldItem> m_held;
    // Why the token stored before this run could not be read, until it is, or a change replaces it.
    std::optional<security::KeychainResult> m_notRead;
    std::optional<HeldOutcome> m_outcome;
    // When the held change this store wrote late was made, until the next save or clear, or its mark
    // goes.
    std::optional<qint64> m_lateWrite;
    // A held change was written late since the shared hold last heard of it.
    bool m_newLateWrite = false;
    // The keychain has been asked (or a save or clear has made what it holds known).
    bool m_loaded = false;
    // The token taken for this run ahead of its save, and when.
    struct Taken {
        QString token;
        qint64 madeAt = 0;
    };
    std::optional<Taken> m_taken;
};

} // namespace velmora::betterauth
