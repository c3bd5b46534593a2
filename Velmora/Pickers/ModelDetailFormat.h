#pragma once

#include "Velmora/ModelAccess/RemoteModelItem.h"

#include <QStringList>

namespace velmora::pickers {

// A context size: "1M tokens", "128K tokens", "999 tokens".
QString formatTokens(qint64 tokens);

// What a context size holds in words and pages (0.75 words a token, 375 words a page):
// "6K words | 16 pages", "150 words | 1 pages".
QString formatWordsAndPages(qint64 tokens);

// How many of the five score bars are filled.
int filledScoreBars(qint64 score);

// The capability lines of the detail card, in their order, one per flag that is set.
QStringList capabilityLines(const modelaccess::RemoteModelItem& item);

// The first letter of each word upper-case ("openai" -> "Openai", "x ai" -> "X Ai").
QString capitalizedProvider(const QString& provider);

} // namespace velmora::pickers
