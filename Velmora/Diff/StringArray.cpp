#include "Velmora/Diff/StringArray.h"

#include <QHash>

namespace velmora::diff {

QString normalizedLine(const QString& line)
{
    // Every code point below U+0300 is stable under NFC and never combines with a following one
    // that is also below it; most lines are plain text of that kind and need no normalization pass.
    for (QChar c : line) {
        if (c.unicode() >= 0x0300)
            return line.normalized(QString::NormalizationForm_C);
    }
    return line;
}

LineIds lineIds(const QStringList& source, const QStringList& target)
{
    LineIds ids;
    QHash<QString, std::int32_t> known;
    known.reserve(source.size() + target.size());
    auto idOf = [&](const QString& line) {
        const QString key = normalizedLine(line);
        auto it = known.constFind(key);
        if (it != known.constEnd())
            return it.value();
        const auto id = static_cast<std::int32_t>(known.size());
        known.insert(key, id);
        return id;
    };
    ids.source.reserve(static_cast<std::size_t>(source.size()));
    for (const QString& line : source)
        ids.source.push_back(idOf(line));
    ids.target.reserve(static_cast<std::size_t>(target.size()));
    for (const QString& line : target)
        ids.target.push_back(idOf(line));
    return ids;
}

Diff diff(const QStringList& source, const QStringList& target)
{
    const LineIds ids = lineIds(source, target);
    return computeDiff(ids.source, ids.target);
}

} // namespace velmora::diff
