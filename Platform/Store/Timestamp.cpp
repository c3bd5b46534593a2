/*
 * Converts a microsecond count since the epoch from the system clock, to and from QDateTime, and
 * to UTC text. A trip through QDateTime keeps whole milliseconds only.
 */
#include "Platform/Store/Timestamp.h"

#include <QTimeZone>

#include <chrono>

namespace velmora::store {

Timestamp Timestamp::now()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return Timestamp(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

Timestamp Timestamp::fromDateTime(const QDateTime& dateTime)
{
    return Timestamp(dateTime.toMSecsSinceEpoch() * 1000);
}

QDateTime Timestamp::toDateTime() const
{
    // Floor division, so that instants before 1970 do not round towards zero.
    qint64 ms = m_usec / 1000;
    // For -1500 the division gives -1 with remainder -500, so the result becomes -2.
    if (m_usec % 1000 < 0)
        --ms;
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

QString Timestamp::toString() const
{
    // For -1 the rest becomes 999999 and the second -1, giving 1969-12-31T23:59:59.999999Z.
    qint64 rest = m_usec % 1000000;
    if (rest < 0)
        rest += 1000000;
    const QDateTime seconds = QDateTime::fromSecsSinceEpoch((m_usec - rest) / 1000000, Qt::UTC);
    return seconds.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"))
        + QStringLiteral(".%1Z").arg(rest, 6, 10, QLatin1Char('0'));
}

} // namespace velmora::store
