#pragma once

#include <QString>
#include <QUuid>

namespace velmora::chat {

// The resolved model configuration of a bot, as the chat client was built from it.
struct APISendConfig {
    QString provider;
    QString model;
    // The custom instance's base URL; empty for the account gateway.
    QString baseURL;
    // The key with all but its last six characters starred (a key of six or fewer: all starred);
    // empty when there is no key. Never printed: the send's log says only whether a key is set.
    QString keyMasked;
    bool withContext = false;
    qsizetype systemPromptLen = 0;
    QUuid convId;
    bool isAccount = false;
    // The "instance" bot names an instance that no longer exists (its id): the client refuses to send.
    QString missingInstanceId;
    // The custom instance the client sends to: the bot's own, or the default model's for a bot that
    // follows the default. Empty for the gateway.
    QString instanceId;
    // The bot follows a default instance that no longer exists: no default model is chosen, and the
    // client refuses to send.
    bool defaultInstanceMissing = false;
    // Why the instance's key is not known, in the user's words ("the keyring is locked" ...); empty
    // when the key is known, absent, or still being read.
    QString keyringReason;
    // What the user can do about that, as a sentence of its own; empty with the reason.
    QString keyringAdvice;
    // The keychain is still being asked for the instance's key.
    bool keyPending = false;
    // The key is in a locked keyring: a send asks the user to unlock it.
    bool keyringLocked = false;

    bool operator==(const APISendConfig&) const = default;
};

// Masks a key for display: "*" for every character but the last six; fully starred when six or
// fewer; empty stays empty.
QString maskKey(const QString& key);

} // namespace velmora::chat
