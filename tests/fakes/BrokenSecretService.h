#pragma once

#include <QString>
#include <QThread>

#include <atomic>
#include <memory>

namespace velmora::test {

class SessionBus;

// Owns the Secret Service's name on a test's session bus without being one. Silent: it never answers
// a call, as a keyring daemon whose loop hangs, so every call waits out its caller's time-out.
// Refusing: it answers every call with the error a service without such a method gives, in libdbus's
// words (which end with a line break). It runs on a thread of its own, so it takes the calls whatever
// the test's main thread does, and counts them.
//
// A newer one takes the name from an older one in one step, as a keyring daemon started with
// --replace does; destroying one gives the name up, as a daemon that ends.
class BrokenSecretService {
public:
    enum class Answer { Never, WithAnError };

    BrokenSecretService(SessionBus& bus, Answer answer);
    ~BrokenSecretService();
    BrokenSecretService(const BrokenSecretService&) = delete;
    BrokenSecretService& operator=(const BrokenSecretService&) = delete;

    // The name is owned and calls are being taken.
    bool isRunning() const { return m_running; }
    // Calls that reached it so far.
    int calls() const { return m_calls; }
    Answer answer() const { return m_answer; }

private:
    class Impostor;
    QThread m_thread;
    QString m_connectionName;
    std::unique_ptr<Impostor> m_impostor;
    std::atomic<int> m_calls { 0 };
    Answer m_answer;
    bool m_running = false;
};

} // namespace velmora::test
