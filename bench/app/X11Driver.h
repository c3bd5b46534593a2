#pragma once

// The benchmark's hands and ears on the X server: finding the program's window, pressing keys and
// clicking as a user does (XTEST), and pinging the window the way a window manager asks whether a
// program still answers (_NET_WM_PING). Xlib stays inside the .cpp: its macros clash with Qt's names.

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

struct _XDisplay; // Xlib's Display

namespace velmora::bench {

long long monotonicMs();

struct WindowGeometry {
    int x = 0; // on the root window
    int y = 0;
    int width = 0;
    int height = 0;
};

// A connection of the benchmark's own, for finding windows and for the user's keys and clicks.
class X11User {
public:
    X11User();
    ~X11User();
    X11User(const X11User&) = delete;
    X11User& operator=(const X11User&) = delete;

    bool isOpen() const;

    // The largest top-level window the window manager lists for the process, once it is mapped.
    std::optional<unsigned long> findWindow(qint64 pid) const;
    // A mapped top-level window of the process whose title begins with `prefix` (a dialog, another window).
    std::optional<unsigned long> findWindowTitled(qint64 pid, const QString& prefix) const;
    std::optional<WindowGeometry> geometry(unsigned long window) const;
    QString title(unsigned long window) const;
    // True once the server's keyboard focus is on the window or inside it.
    bool hasInputFocus(unsigned long window) const;

    // Lower-case letters, digits and spaces.
    void type(const QString& text);
    void tapKey(const char* keysym, bool control = false, bool shift = false);
    // With the left button, or another (3: the right one).
    void click(int x, int y, unsigned int button = 1);

private:
    void key(unsigned long keysym, bool down);

    _XDisplay* m_display = nullptr;
};

// Pings a window every `intervalMs` on a thread of its own and keeps, for the span between begin()
// and end(), the longest time a ping went unanswered: the longest the window did not answer.
class WindowPinger {
public:
    WindowPinger();
    ~WindowPinger();
    WindowPinger(const WindowPinger&) = delete;
    WindowPinger& operator=(const WindowPinger&) = delete;

    bool start(unsigned long window, int intervalMs = 4);
    void stop();

    void begin();
    // The longest wait for an answer since begin(), an unanswered ping counted up to now.
    long long end();
    // Waits until the window answered a ping sent after this call: the program has handled what
    // reached it before (keys, clicks). False when no answer came within `timeoutMs`.
    bool catchUp(int timeoutMs);
    long long answered() const { return m_answered.load(); }

private:
    void run();
    void note(std::uint32_t serial, long long now);

    _XDisplay* m_display = nullptr;
    unsigned long m_window = 0;
    int m_intervalMs = 4;
    std::thread m_thread;
    std::atomic<bool> m_stopping { false };
    mutable std::mutex m_mutex;
    std::uint32_t m_nextSerial = 1;
    std::uint32_t m_lastAnswered = 0;
    // Sent and not yet answered: the serial and the time of the oldest one.
    std::uint32_t m_oldestOpenSerial = 0;
    long long m_oldestOpenSentAt = -1;
    long long m_spanLongest = 0;
    std::atomic<long long> m_answered { 0 };
    // Send times of the pings in flight, by serial modulo the ring's size.
    static constexpr std::uint32_t kRing = 1u << 16;
    std::unique_ptr<long long[]> m_sentAt;
};

} // namespace velmora::bench
