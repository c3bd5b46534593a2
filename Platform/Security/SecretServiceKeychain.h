#pragma once

#include "Platform/Security/Keychain.h"

#include <chrono>
#include <memory>
#include <optional>

namespace velmora::security {

// The keychain over the Secret Service (libsecret): items live in the default collection with the
// attributes "service", "account" and, when given, "access-group". Every call runs on the keyring
// worker, so libsecret's objects and the prompts it may start stay on that one thread and the callers'
// event loops never run inside a keychain call. There is no fallback: when no Secret Service is on the
// session bus, calls fail with NotAvailable; a service that is there but fails (a time-out, a broken
// reply) fails with Internal and its own words. While the session bus itself does not answer, calls
// fail at once with SessionBusSilent.
//
// A service that holds the name but never answers would cost every call the D-Bus time-out, twice for
// libsecret's first call (its service object, then its session), and calls wait on one worker in a
// row. So each call first asks the service something its own loop must answer, within the time-out,
// and a call left unanswered makes the calls after it fail at once with the same reason for a while,
// after which the service is asked again.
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

private:
    // Runs `call` on the keyring worker unless the service left a call unanswered a moment ago, and
    // remembers a call it leaves unanswered.
    template <typename Result, typename Call> Result answered(Call call);

    const Patience m_patience;
    // The failure of the last call the service left unanswered, until when it stands for every call.
    // Only the keyring worker touches them.
    std::optional<KeychainResult> m_unanswered;
    std::chrono::steady_clock::time_point m_unansweredUntil;
};

} // namespace velmora::security
