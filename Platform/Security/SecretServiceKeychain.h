#pragma once

#include "Platform/Security/Keychain.h"

#include <memory>

namespace velmora::security {

// The keychain over the Secret Service (libsecret): items live in the default collection with the
// attributes "service", "account" and, when given, "access-group". Every call runs on the keyring
// worker, so libsecret's objects and the prompts it may start stay on that one thread and the callers'
// event loops never run inside a keychain call. There is no fallback: when no Secret Service is on the
// session bus, calls fail with NotAvailable; a service that is there but fails (a time-out, a broken
// reply) fails with Internal and its own words.
class SecretServiceKeychain final : public Keychain {
public:
    SecretServiceKeychain();
    ~SecretServiceKeychain() override;

protected:
    KeychainReadResult readItem(const KeychainQuery& query) override;
    KeychainResult writeItem(const KeychainQuery& query, const QByteArray& data) override;
    KeychainResult removeItem(const KeychainQuery& query) override;
};

} // namespace velmora::security
