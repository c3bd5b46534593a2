#pragma once

// Line differences of text, as the quick command panel shows them: two lines are the same line when
// they are canonically equivalent Unicode (a precomposed "é" equals "e" + combining acute).

#include "Velmora/Diff/Diff.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace velmora::diff {

/// The lines of two texts as small integers, equal exactly when the lines are canonically
/// equivalent. Each line is normalized once, however often the search compares it.
struct LineIds {
    std::vector<std::int32_t> source;
    std::vector<std::int32_t> target;
};

LineIds lineIds(const QStringList& source, const QStringList& target);

/// NFC form of a line; lines that cannot change under normalization are returned as they are.
QString normalizedLine(const QString& line);

/// The shortest edit script of the source lines to the target lines.
Diff diff(const QStringList& source, const QStringList& target);

} // namespace velmora::diff
