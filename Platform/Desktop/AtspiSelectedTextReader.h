#pragma once

#include "Platform/Desktop/FrontmostApp.h"
#include "Platform/Desktop/Scheduler.h"
#include "Platform/Desktop/SelectedTextReader.h"

#include <QObject>

#include <memory>

class QThread;

namespace velmora::desktop {

// The selection through AT-SPI 2 (libatspi). Every AT-SPI call is a D-Bus round trip into the other
// application, which may be slow or hung, so they all run on a thread of their own, and the answer
// counts only if it comes within the caller's time-out. That thread iterates the default GLib context,
// so the program's main thread must not (QT_NO_GLIB set before the QApplication); otherwise the reader
// answers none.
class AtspiSelectedTextReader final : public QObject, public SelectedTextReader {
    Q_OBJECT
public:
    // `frontmost` tells which application to look into (by its process); `scheduler` times the waits.
    AtspiSelectedTextReader(FrontmostApp& frontmost, Scheduler& scheduler);
    ~AtspiSelectedTextReader() override;

    bool isTrusted(bool prompt) override;
    void readSelectedText(std::chrono::milliseconds timeout, QObject* context,
        std::function<void(std::optional<QString>)> done) override;
    void lookUp(std::chrono::milliseconds timeout, QObject* context, LookupJob job,
        std::function<void(std::optional<QVariant>)> done) override;

private:
    class Worker;
    // Runs `work` on the AT-SPI thread; `done` gets its answer on the main thread, or none at `timeout`.
    template <typename T>
    void runOnWorker(std::chrono::milliseconds timeout, QObject* context,
        std::function<std::optional<T>(Worker&, std::optional<qint64> pid, int timeoutMs)> work,
        std::function<void(std::optional<T>)> done);
    FrontmostApp& m_frontmost;
    Scheduler& m_scheduler;
    QThread* m_thread = nullptr;
    Worker* m_worker = nullptr;
    quint64 m_nextRequest = 1;
    bool m_promptedOnce = false;
};

} // namespace velmora::desktop
