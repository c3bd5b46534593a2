/*
 * Picks which text of a release's notes to show to a reader, when the notes carry marked blocks in
 * several languages. localizedChangelogText has changelogBlocks cut the notes into a map from code
 * to text, then looks up the codes that languageCandidates derives from each preferred language.
 * The lookups match only because both sides build lower-case codes joined by hyphens.
 */
#include "Packages/Tollwick/Changelog.h"

#include <QRegularExpression>

namespace velmora::tollwick {

QHash<QString, QString> changelogBlocks(const QString& notes)
{
    // The text is captured lazily, so a block ends at the first end marker after it; a greedy
    // capture would swallow the blocks that follow.
    static const QRegularExpression language(
        QStringLiteral(
            "<!--\\s*tollwick:lang\\s*=\\s*([A-Za-z0-9_-]+)\\s*-->([\\s\\S]*?)<!--\\s*tollwick:end\\s*-->"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression fallback(
        QStringLiteral("<!--\\s*tollwick:default\\s*-->([\\s\\S]*?)<!--\\s*tollwick:end\\s*-->"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    QHash<QString, QString> blocks;
    for (auto it = language.globalMatch(notes); it.hasNext();) {
        const auto match = it.next();
        // "pt_BR" is filed as "pt-br". When a code occurs twice, the later block that isn't blank
        // replaces the earlier one.
        const QString key = match.captured(1).replace(QLatin1Char('_'), QLatin1Char('-')).toLower();
        const QString text = match.captured(2).trimmed();
        if (!text.isEmpty())
            blocks.insert(key, text);
    }
    for (auto it = fallback.globalMatch(notes); it.hasNext();) {
        const QString text = it.next().captured(1).trimmed();
        if (!text.isEmpty())
            blocks.insert(QStringLiteral("default"), text);
    }
    return blocks;
}

QStringList languageCandidates(const QString& languageTag)
{
    QStringList pieces = QString(languageTag)
                             .replace(QLatin1Char('_'), QLatin1Char('-'))
                             .toLower()
                             .split(QLatin1Char('-'), Qt::SkipEmptyParts);
    if (!pieces.isEmpty() && pieces.first() == QLatin1String("zh")) {
        // A region alone settles the script: "zh-CN" becomes zh, hans and yields "zh-hans", then
        // "zh". A bare "zh" stays as it is.
        if (pieces.contains(QLatin1String("cn")) || pieces.contains(QLatin1String("hans")))
            pieces = { QStringLiteral("zh"), QStringLiteral("hans") };
        if (pieces.contains(QLatin1String("tw")) || pieces.contains(QLatin1String("hk"))
            || pieces.contains(QLatin1String("hant")))
            pieces = { QStringLiteral("zh"), QStringLiteral("hant") };
    }
    QStringList candidates;
    for (qsizetype n = pieces.size(); n > 0; --n)
        candidates.append(pieces.mid(0, n).join(QLatin1Char('-')));
    return candidates;
}

QString localizedChangelogText(const QString& notes, const QStringList& preferredLanguages)
{
    const auto blocks = changelogBlocks(notes);
    if (blocks.isEmpty())
        return notes.trimmed();
    // The order of languages outranks an exact match: with "de-AT" before "fr", a "de" block wins
    // over a "fr" one.
    for (const QString& language : preferredLanguages)
        for (const QString& code : languageCandidates(language))
            if (blocks.contains(code))
                return blocks.value(code);
    if (blocks.contains(QStringLiteral("default")))
        return blocks.value(QStringLiteral("default"));
    if (blocks.contains(QStringLiteral("en")))
        return blocks.value(QStringLiteral("en"));
    // A hash has no fixed order, so the keys are sorted to give the same block for the same notes
    // on every run.
    QStringList keys = blocks.keys();
    keys.sort();
    return blocks.value(keys.first());
}

} // namespace velmora::tollwick
