#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

namespace velmora::tollwick {

// Marked blocks of release notes: "<!-- tollwick:lang=xx -->…<!-- tollwick:end -->" under their
// normalised language code, "<!-- tollwick:default -->…" under "default"; blank blocks left out.
QHash<QString, QString> changelogBlocks(const QString& notes);

// The codes under which a language's changelog may be filed, longest first
// ("zh-Hant-TW" → zh-hant, zh).
QStringList languageCandidates(const QString& languageTag);

// The choice among the blocks without changelog files: the first preferred language's block,
// else "default", else "en", else any block; the trimmed notes when nothing is marked.
QString localizedChangelogText(const QString& notes, const QStringList& preferredLanguages);

} // namespace velmora::tollwick
