#pragma once

#include <QDateTime>
#include <QString>

#include <compare>

namespace velmora::store {

// A point in time with microsecond resolution, as the store keeps dates. QDateTime stops at
// milliseconds, which is too coarse to order exchanges that are stored in quick succession.
class Timestamp {
public:
    constexpr Timestamp() = default;
    constexpr explicit Timestamp(qint64 microsecondsSinceEpoch)
        : m_usec(microsecondsSinceEpoch)
    {
    }

    static Timestamp now();
    static Timestamp fromDateTime(const QDateTime& dateTime);

    constexpr qint64 microsecondsSinceEpoch() const { return m_usec; }
    QDateTime toDateTime() const;
    // ISO 8601 in UTC with six fractional digits.
    QString toString() const;

    constexpr Timestamp addMicroseconds(qint64 usec) const { return Timestamp(m_usec + usec); }

    friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;

private:
    qint64 m_usec = 0;
};

} // namespace velmora::store
