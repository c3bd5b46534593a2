#pragma once

#include <QFile>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::test {

// A named pipe put where the program keeps a file, as someone who wants it stuck would. Opening it
// to read waits until a writer comes; should the code under test do that, the pipe lets it go on
// after a generous limit (as a writer would), so that the test fails on unblockedAReader() instead
// of hanging until the test runner kills it.
class PlantedPipe {
public:
    explicit PlantedPipe(QString path, std::chrono::seconds limit = std::chrono::seconds(30))
        : m_path(std::move(path))
    {
        m_made = ::mkfifo(QFile::encodeName(m_path).constData(), 0600) == 0;
        m_watch = std::thread([this, limit] {
            std::unique_lock lock(m_mutex);
            if (m_wake.wait_for(lock, limit, [this] { return m_done; }))
                return;
            // A reader is stuck in open(): a writer that comes and goes lets it through.
            while (!m_done) {
                const int fd
                    = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    m_unblocked = true;
                    ::close(fd);
                }
                m_wake.wait_for(lock, std::chrono::milliseconds(50), [this] { return m_done; });
            }
        });
    }
    ~PlantedPipe()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        m_watch.join();
    }
    PlantedPipe(const PlantedPipe&) = delete;
    PlantedPipe& operator=(const PlantedPipe&) = delete;

    bool isMade() const { return m_made; }
    const QString& path() const { return m_path; }
    // Whether something opened the pipe to read and waited for a writer.
    bool unblockedAReader() const { return m_unblocked; }
    // Whether the pipe is still a pipe (not replaced by a file).
    bool isStillAPipe() const
    {
        struct stat status { };
        return ::lstat(QFile::encodeName(m_path).constData(), &status) == 0 && S_ISFIFO(status.st_mode);
    }

private:
    QString m_path;
    bool m_made = false;
    std::atomic<bool> m_unblocked { false };
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_watch;
};

} // namespace velmora::test
