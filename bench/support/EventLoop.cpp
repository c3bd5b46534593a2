/*
 * Waits by running a local event loop that a timer ends.
 */
#include "bench/support/EventLoop.h"

#include <QEventLoop>
#include <QTimer>

namespace velmora::bench {

void runLoopUntil(const std::function<bool()>& done, int pollMs)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(pollMs);
    // Asking once before the loop starts saves a poll interval when the condition already holds.
    if (!done())
        loop.exec();
}

void runLoopFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace velmora::bench
