#pragma once

#include <QString>
#include <QThread>

#include <atomic>
#include <memory>

namespace velmora::test {

class SessionBus;

// Owns the Secret Service's name on a test's session bus and never answers a call made to it, as a
// keyring daemon whose loop hangs: every call waits out its caller's time-out. It runs on a thread of
// its own, so it holds the calls whatever the test's main thread does, and counts them.
class SilentSecretService {
public:
    explicit SilentSecretService(SessionBus& bus);
    ~SilentSecretService();
    SilentSecretService(const SilentSecretService&) = delete;
    SilentSecretService& operator=(const SilentSecretService&) = delete;

    // The name is owned and calls are being taken.
    bool isRunning() const { return m_running; }
    // Calls that reached it so far.
    int calls() const { return m_calls; }

private:
    class Swallower;
    QThread m_thread;
    QString m_connectionName;
    std::unique_ptr<Swallower> m_swallower;
    std::atomic<int> m_calls { 0 };
    bool m_running = false;
};

} // namespace velmora::test
