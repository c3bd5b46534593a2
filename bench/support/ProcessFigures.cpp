/*
 * Reads memory figures from the proc file system and processor time from the thread's clock.
 */
#include "bench/support/ProcessFigures.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <ctime>

namespace velmora::bench {

double memoryMb(const char* field, const QString& pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // The colon makes the whole field name match, not just its beginning.
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        // The kernel gives the value in kB, so "2048 kB" becomes 2.0.
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').front().toDouble() / 1024.0;
    }
    return 0;
}

double threadCpuMs()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

} // namespace velmora::bench
