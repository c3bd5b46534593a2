/*
 * Puts one checked front before every secret store. Each public call first asserts that it is not
 * on the main thread, then goes to the virtual method that an implementation supplies, in its
 * asking or non-asking form. The default change guard is a timed mutex inside the keychain object,
 * and the process-wide instance sits in a slot behind a mutex of its own. Status texts and strict
 * UTF-8 decoding for callers are here too.
 */
#include "Platform/Security/Keychain.h"

#include "Platform/Foundation/Worker.h"
#include "Platform/Security/SecretServiceKeychain.h"

#include <QStringDecoder>

#include <mutex>

namespace velmora::security {

QString keychainStatusMessage(std::int32_t status)
{
    switch (status) {
    case KeychainStatus::Success:
        return QStringLiteral("No error.");
    case KeychainStatus::ItemNotFound:
        return QStringLiteral("The specified item could not be found in the keychain.");
    case KeychainStatus::NotAvailable:
        return QStringLiteral("No keychain is available. A Secret Service (such as GNOME Keyring or "
                              "KWallet) must be running in the session.");
    case KeychainStatus::InteractionNotAllowed:
        return QStringLiteral("The keychain is locked and could not be unlocked.");
    case KeychainStatus::UserCanceled:
        return QStringLiteral("The operation was canceled.");
    case KeychainStatus::Param:
        return QStringLiteral("One or more parameters passed to the keychain were not valid.");
    case KeychainStatus::NoAnswer:
        return QStringLiteral("The keychain did not answer in time.");
    case KeychainStatus::Internal:
        return QStringLiteral("An internal error occurred in the keychain.");
    case KeychainStatus::SessionBusSilent:
        return QStringLiteral("The session bus does not answer, so the keychain cannot be reached.");
    // A status outside the table still shows its number in describe(), which puts it before this
    // text.
    default:
        return QStringLiteral("Unknown error");
    }
}

KeychainResult KeychainResult::failure(std::int32_t status, QString message)
{
    KeychainResult result;
    result.status = status;
    result.message = std::move(message);
    return result;
}

QString KeychainResult::describe() const
{
    // A missing item without a message gives "-25300 (The specified item could not be found in the
    // keychain.)"; the colon and the store's text follow only when there is a message.
    QString text
        = QString::number(status) + QStringLiteral(" (") + keychainStatusMessage(status) + QLatin1Char(')');
    if (!message.isEmpty())
        text += QStringLiteral(": ") + message;
    return text;
}

KeychainReadResult Keychain::read(const KeychainQuery& query, Unlocking unlocking)
{
    foundation::assertNotOnMainThread("A keychain read");
    return unlocking == Unlocking::AsksTheUser ? readItem(query) : readItemWithoutAsking(query);
}

KeychainResult Keychain::write(const KeychainQuery& query, const QByteArray& data, Unlocking unlocking)
{
    foundation::assertNotOnMainThread("A keychain write");
    return unlocking == Unlocking::AsksTheUser ? writeItem(query, data) : writeItemWithoutAsking(query, data);
}

KeychainResult Keychain::remove(const KeychainQuery& query, Unlocking unlocking)
{
    foundation::assertNotOnMainThread("A keychain removal");
    return unlocking == Unlocking::AsksTheUser ? removeItem(query) : removeItemWithoutAsking(query);
}

KeychainResult Keychain::unlock()
{
    foundation::assertNotOnMainThread("An unlock of the keychain");
    return unlockForTheUser();
}

std::unique_ptr<KeychainChangeGuard> Keychain::guardChanges(std::chrono::milliseconds patience)
{
    foundation::assertNotOnMainThread("A guard of keychain changes");
    return guardChangesFor(patience);
}

namespace {
// Owns the lock for as long as the guard lives. The mutex is a member of the keychain, so the
// guard must go before the keychain does, and on the thread that took it, since a std::timed_mutex
// is unlocked by its owner.
class HeldMutex final : public KeychainChangeGuard {
public:
    explicit HeldMutex(std::unique_lock<std::timed_mutex> lock)
        : m_lock(std::move(lock))
    {
    }

private:
    std::unique_lock<std::timed_mutex> m_lock;
};
} // namespace

std::unique_ptr<KeychainChangeGuard> Keychain::guardChangesFor(std::chrono::milliseconds patience)
{
    // Waits up to `patience`, and with zero only tries. A thread that already holds a guard of
    // this object must not ask for a second one, as the mutex is not recursive.
    std::unique_lock lock(m_changes, patience);
    if (!lock.owns_lock())
        return nullptr;
    return std::make_unique<HeldMutex>(std::move(lock));
}

std::optional<QString> decodeUtf8(const QByteArray& bytes)
{
    // Stateless and keeping a leading byte-order mark: the text is exactly what the bytes say.
    QStringDecoder decoder(
        QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // The decoding happens in the conversion to QString, so hasError() means something only after
    // this line. Being stateless, the decoder counts a sequence cut off at the end as an error
    // instead of waiting for more bytes. Empty input gives an empty text, not nullopt.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

namespace {
std::mutex sharedMutex;
std::shared_ptr<Keychain>& sharedSlot()
{
    // Never destroyed: a keychain call still waiting on a prompt must not hold up the exit.
    static auto* slot = new std::shared_ptr<Keychain>;
    return *slot;
}
} // namespace

std::shared_ptr<Keychain> Keychain::shared()
{
    std::lock_guard lock(sharedMutex);
    auto& slot = sharedSlot();
    // Made under the lock, so two first callers get the same object. A slot emptied by
    // setSharedForTesting() is filled again here at the next call.
    if (!slot)
        slot = std::make_shared<SecretServiceKeychain>();
    return slot;
}

void Keychain::setSharedForTesting(std::shared_ptr<Keychain> keychain)
{
    std::lock_guard lock(sharedMutex);
    // The earlier keychain is released under the lock; if this was its last holder, its destructor
    // runs here and must not call shared().
    sharedSlot() = std::move(keychain);
}

} // namespace velmora::security
