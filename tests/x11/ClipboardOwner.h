#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

#include <atomic>
#include <memory>
#include <thread>

namespace velmora::test {

// Another application's clipboard, served from a thread of its own on an X connection of its own. It is
// as strict as real toolkits are: a request stamped before it took the clipboard is refused (CurrentTime
// is accepted), and it can be told to refuse everything, as a hung or broken owner does.
class ClipboardOwner {
public:
    // Target names (UTF8_STRING, text/html ...) and their content.
    using Formats = QList<QPair<QByteArray, QByteArray>>;

    ClipboardOwner();
    ~ClipboardOwner();
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;

    // Takes the clipboard at the server's current time, later than `after` (a server time), so that a
    // reader that saw no later event is behind it. False when the display cannot be reached or another
    // client kept the clipboard.
    bool take(const Formats& formats, unsigned long after = 0);
    // The server's current time, read as an owner reads it (a zero-length property change).
    static unsigned long serverTime();

    void setAnswering(bool answering) { m_answering = answering; }
    unsigned long window() const;
    // Still the owner: nobody took the clipboard since.
    bool owns() const { return m_owns; }
    int refused() const { return m_refused; }
    int answered() const { return m_answered; }

private:
    void serve();

    struct X;
    std::unique_ptr<X> m_x;
    std::thread m_thread;
    std::atomic<bool> m_stop { false };
    std::atomic<bool> m_answering { true };
    std::atomic<bool> m_owns { false };
    std::atomic<int> m_refused { 0 };
    std::atomic<int> m_answered { 0 };
};

} // namespace velmora::test
