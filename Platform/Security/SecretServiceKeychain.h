#pragma once

#include "Platform/Security/Keychain.h"

#include <memory>

namespace velmora::security {

// The keychain over the Secret Service (libsecret): items live in the default collection with the
// attributes "service", "account" and, when given, "access-group". Every call runs on one dedicated
// worker thread, so libsecret's objects and the prompts it may start stay on that thread and the
// callers' event loops never run inside a keychain call. There is no fallback: when no Secret
// Service answers, calls fail with NotAvailable.
class SecretServiceKeychain final : public Keychain {
public:
    SecretServiceKeychain();
    ~SecretServiceKeychain() override;

    KeychainReadResult read(const KeychainQuery& query) override;
    KeychainResult write(const KeychainQuery& query, const QByteArray& data) override;
    KeychainResult remove(const KeychainQuery& query) override;

private:
    class Worker;
    std::unique_ptr<Worker> m_worker;
};

} // namespace velmora::security
