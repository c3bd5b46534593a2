#pragma once

#include <QtGlobal>

namespace velmora::messagelist {

// The caret behind a streaming answer: visible for one period, hidden for the next, its phase tied
// to the clock (seconds since 1 January 2001 UTC), not to the moment it was first shown.
struct BlinkingCaret {
    double period = 0.6; // seconds, greater than 0

    bool isVisible(qint64 msSinceEpoch) const;
    // The next moment the caret shows or hides.
    qint64 nextToggle(qint64 msSinceEpoch) const;
};

} // namespace velmora::messagelist
