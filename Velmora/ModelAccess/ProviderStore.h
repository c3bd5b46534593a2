#pragma once

#include "Platform/Security/Keychain.h"
#include "Platform/Security/KeychainError.h"
#include "Velmora/ModelAccess/CustomModelInstance.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QVariant>

#include <chrono>
#include <memory>
#include <optional>

#include <QCoroTask>

namespace velmora::modelaccess {

// What is known of an instance's token without waiting for the keychain.
struct TokenLookup {
    enum class Status {
        Pending, // the keychain is being asked
        Found,
        Missing, // the keychain answered: no token stored
        KeyringLocked, // locked, and the unlock was refused or could not be asked
        NoKeyring, // no Secret Service on the session bus
        KeyringNoAnswer, // a Secret Service holds the name but let the call's time-out pass
        KeyringFailed, // the Secret Service answered with an error
        SessionBusSilent, // the session bus does not answer, so the keychain was not asked
    };
    Status status = Status::Pending;
    std::optional<QString> token;
    // Why the keyring gave no token, as the user reads it (keyringFailureText); empty unless it failed.
    QString keyringReason;

    bool keyringFailed() const
    {
        return status == Status::KeyringLocked || status == Status::NoKeyring
            || status == Status::KeyringNoAnswer || status == Status::KeyringFailed
            || status == Status::SessionBusSilent;
    }
    // The keyring cannot give the token and says so at once: there is none, it answered with an error,
    // or the session bus that leads to it does not answer. Unlike a locked one (whose prompt a send raises)
    // or a silent one, nothing the user does in the chat gets the token from it.
    bool keyringRefuses() const
    {
        return status == Status::NoKeyring || status == Status::KeyringFailed
            || status == Status::SessionBusSilent;
    }
    bool operator==(const TokenLookup&) const = default;
};

// The state of the keyring a failed keychain call shows: locked (the unlock was refused or could not
// be asked), no keyring service, a service that did not answer, or one that answered with an error.
TokenLookup::Status keyringFailure(std::int32_t keychainStatus);
// Why a keychain call failed, as the user reads it, one wording per state wherever it is said (the
// chat, the settings, the account): "the keyring is locked", "no keyring service is running", "the
// keyring did not answer", or "the keyring answered with an error" with the keyring's own words.
QString keyringFailureText(std::int32_t keychainStatus, const QString& keyringWords);
QString keyringFailureText(const security::KeychainResult& result);
QString keyringFailureText(const security::KeychainError& error);
// What the user can do about that state, as a sentence of its own.
QString keyringFailureAdvice(TokenLookup::Status status);

// The user's custom model instances for the whole program. The list lives in the settings under
// "custom.providers" and is written back after every change; each instance's token is a keychain
// item of service "custom.providers.token." with the instance id as account.
//
// Main thread only. The list is read once, when the store is created: the launch migrations must
// run before anything asks for `shared()`.
class ProviderStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<velmora::modelaccess::CustomModelInstance> providers READ providers WRITE setProviders
            NOTIFY providersChanged)
public:
    static constexpr const char* kKey = "custom.providers";
    static constexpr const char* kTokenService = "custom.providers.token.";
    // Clear-text tokens of earlier versions: this prefix followed by the instance id.
    static constexpr const char* kLegacyTokenPrefix = "custom.providers.token.";

    static ProviderStore& shared();
    // Drops the shared store; the next shared() loads again from the current settings and keychain.
    static void resetSharedForTesting();

    explicit ProviderStore(std::shared_ptr<security::Keychain> keychain = security::Keychain::shared(),
        QObject* parent = nullptr);

    QString key() const { return QString::fromLatin1(kKey); }

    const QList<CustomModelInstance>& providers() const { return m_providers; }
    // Publishes the new list, then saves it at once.
    void setProviders(const QList<CustomModelInstance>& providers);
    // Writes the list to the settings.
    void save();
    // Replaces the first instance with the same id in place, or appends it. A replaced instance keeps
    // what the store knows of its token (tokenStored): the caller's copy may predate a token stored
    // or removed since.
    void upsert(const CustomModelInstance& instance);
    // Removes every instance with the id; its token stays stored.
    void remove(const QString& id);

    // Never waits, and never asks the user to unlock the keyring: what asks for the token only shows
    // something (a chat opening, a picker's row, a settings page, a sheet), and the keyring's unlock
    // prompt is a window that takes the keyboard from whatever the user is typing. The token when it is
    // known, else Pending while a read on the keyring worker runs (this call starts one), or the reason
    // the keychain last failed: KeyringLocked while the keyring is locked. Tokens are remembered after
    // the first read, so views may ask while they paint without reaching the keychain again. A failed
    // read is asked again a few seconds later at the earliest, or at once when the keyring announces a
    // change (the user unlocked it, here or in their desktop's own tool), another program takes the
    // Secret Service's name or the silent session bus answers again (tokenLoaded() then tells the views
    // that failed to ask again).
    // tokenLoaded(id) follows every read. An instance whose record says it has no token is Missing
    // without asking the keychain.
    TokenLookup cachedToken(const QString& id);
    // The token read on the keyring worker; resumes on the main thread. Never Pending. A "no such
    // item" remembered for an instance whose record says its token is stored is asked again.
    // With Unlocking::Never it reads as cachedToken() does. Only a send the user made passes
    // AsksTheUser: when the token is not known, this call then reads it once with the keyring's unlock
    // prompt allowed, whatever a read that only showed found before (a send that finds such a read
    // running waits for it, one that finds another send's read waits for that one: one prompt for
    // both). A cancelled prompt is the answer of that call alone: it comes back KeyringLocked, and the
    // next send may ask again.
    QCoro::Task<TokenLookup> loadToken(
        QString id, security::Keychain::Unlocking unlocking = security::Keychain::Unlocking::Never);
    // Stores the token (an empty one included) on the keyring worker, resuming on the main thread.
    // Returns the keychain's error when it could not be stored; the earlier token then stays as it
    // was. The write waits behind the reads already asked for, on the same worker, so an older read
    // never overwrites what it stored.
    // `unlocking`: the user's own save may ask to unlock the keyring; moving an earlier version's
    // clear-text token there, which a read that only shows sets off, never does.
    QCoro::Task<std::optional<security::KeychainError>> storeToken(QString token, QString id,
        security::Keychain::Unlocking unlocking = security::Keychain::Unlocking::AsksTheUser);

    // Removes the instance's token from the keychain, off the main thread like storeToken(). A token
    // that is not there counts as removed, and so does one with no keyring service to hold it; an
    // instance whose record says it has no token does not ask the keychain. The keychain's error means
    // a stored token stays: the keyring is locked and its unlock was cancelled, or it failed.
    // Storing and removing note in the instance's record whether it has a token.
    QCoro::Task<std::optional<security::KeychainError>> removeToken(QString id);

    static security::KeychainQuery tokenQuery(const QString& id);

Q_SIGNALS:
    void providersChanged();
    // What cachedToken(id) tells may have changed: a keychain read of the instance's token ended, or
    // the token was stored or removed.
    void tokenLoaded(const QString& id);

private:
    void load();
    // Applies a keychain answer: remembers the token or the failure, moves a legacy token over.
    void noteKeychainAnswer(const QString& id, const security::KeychainReadResult& item);
    std::optional<QString> takeRead(const QString& id, const security::KeychainReadResult& item);
    void noteTokenStored(const QString& id, const QString& token);
    // Returns the read's serial.
    quint64 startRead(const QString& id, security::Keychain::Unlocking unlocking);
    // Found or Missing when the token is known without the keychain, else Pending.
    TokenLookup knownToken(const QString& id) const;
    // The instance's record says it has no token.
    bool knownWithoutToken(const QString& id) const;
    // The instance's record says its token is stored.
    bool recordedAsStored(const QString& id) const;
    void noteTokenRemoved(const QString& id);
    // Writes whether the instance has a token into its record, when it is in the list.
    void setTokenStored(const QString& id, bool stored);
    void finishRead(const QString& id, quint64 serial, const security::KeychainReadResult& item);
    TokenLookup failureLookup(const QString& id, const security::KeychainResult& failure) const;
    // The keyring announced a change of its collections (an unlock), its service changed hands, or the
    // session bus that leads to it answers again: what it failed to give a moment ago may come now.
    void keyringNews();

    std::shared_ptr<security::Keychain> m_keychain;
    QList<CustomModelInstance> m_providers;
    // What was stored under the key when it could not be read; kept aside before the first save.
    std::optional<QVariant> m_unreadableStored;
    QHash<QString, std::optional<QString>> m_tokens;
    // After a failed keychain read, reads wait this long before asking the keychain again.
    static constexpr std::chrono::seconds kKeychainRetryPause { 10 };
    QDeadlineTimer m_keychainPause { 0 };
    security::KeychainResult m_lastKeychainFailure;
    // Reads running on the keyring worker, by the serial of each; a write or removal of the token
    // drops its entry, so an older answer arriving later is ignored, and so does a send's read that
    // takes over from a read that may not ask.
    struct Read {
        quint64 serial = 0;
        security::Keychain::Unlocking unlocking = security::Keychain::Unlocking::Never;
    };
    QHash<QString, Read> m_reads;
    // The answer of the last read of each instance that the store has applied, by its serial: a send
    // takes its own read's answer, not what a later read that only shows found.
    QHash<QString, std::pair<quint64, TokenLookup>> m_answers;
    quint64 m_readSerial = 0;
};

} // namespace velmora::modelaccess
