/*
 * Counts whole periods since the reference date to tell whether the caret shows, even counts being
 * visible, and when that count next changes.
 */
#include "Velmora/MainWindow/MessageList/BlinkingCaret.h"

#include <cmath>

namespace velmora::messagelist {

namespace {
// 2001-01-01T00:00:00Z in milliseconds since the Unix epoch.
constexpr qint64 kReferenceDateMs = 978307200000LL;
} // namespace

bool BlinkingCaret::isVisible(qint64 msSinceEpoch) const
{
    const double t = double(msSinceEpoch - kReferenceDateMs) / 1000.0;
    const auto phase = static_cast<long long>(std::floor(t / period));
    return phase % 2 == 0;
}

qint64 BlinkingCaret::nextToggle(qint64 msSinceEpoch) const
{
    const double t = double(msSinceEpoch - kReferenceDateMs) / 1000.0;
    const double next = (std::floor(t / period) + 1) * period;
    // Rounded up to a whole millisecond, so that a timer set for it is not early.
    return kReferenceDateMs + static_cast<qint64>(std::ceil(next * 1000.0));
}

} // namespace velmora::messagelist
