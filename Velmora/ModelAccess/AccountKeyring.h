#pragma once

#include "Platform/Security/Keychain.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace velmora::modelaccess {

// What the keyring's being locked means for the account and the instances' keys, said alike wherever
// the program shows them (the account tab, the chat), and the unlock the user asks for there.

// The keyring refused as locked, or the user dismissed its unlock prompt: unlocking it is all it takes.
bool waitsForUnlock(const security::KeychainResult& why);

// Why a locked keyring stays locked, in words: "the keyring is locked", or, once the user dismissed its
// unlock prompt (this one or an earlier one of the account), "you cancelled the keyring's unlock".
QString keyringLockedWords(const security::KeychainResult& why);

// The sign-in an earlier run stored is in the keyring, but the locked keyring keeps it from being read
// (the start could not read it, and nothing has read it since): why, in the words above. Nullopt when it
// was read, when there is none, and when the keyring fails otherwise. Reads what the account's token
// store knows, never the keyring: any time, main thread.
std::optional<QString> accountSignInLockedAway();

// The user asked to unlock the keyring (a button of theirs): the keyring's own prompt, on the keyring
// worker, since it waits for the user for as long as they leave it open. Whatever holds a change of the
// account hears the answer (an unlocked keyring takes it, a dismissed prompt leaves it waiting for the
// user). `then` gets the answer on the main thread, unless `guard` is gone by then.
void unlockKeyringForTheUser(
    QObject* guard, std::function<void(const security::KeychainResult& answer)> then);

} // namespace velmora::modelaccess
