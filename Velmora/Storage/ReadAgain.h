#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

namespace velmora::storage {

// Reads a list of the store again after a fetch that failed: another program may hold the data file for
// a moment (a backup, the sqlite3 shell, a second start rebuilding the log's index). Meanwhile the list
// already shown stays as it is, rather than go empty as though the store held nothing. Tries again
// soon, then less and less often, until a read succeeds. Main thread.
class ReadAgain {
public:
    ReadAgain(QObject* owner, std::function<void()> read);

    // The read failed: it runs again later (once, however often this is called meanwhile).
    void failed();
    // The read succeeded: the next failure is tried again soon.
    void succeeded();
    bool isPending() const { return m_timer.isActive(); }

private:
    static constexpr std::chrono::milliseconds kFirst { 100 };
    static constexpr std::chrono::milliseconds kLast { 5000 };

    QTimer m_timer;
    std::chrono::milliseconds m_delay { 0 };
};

} // namespace velmora::storage
