/*
 * Turns a model's token count, score, flags and provider name into the short texts of its detail
 * card. Token and word counts share one shortening helper.
 */
#include "Velmora/Pickers/ModelDetailFormat.h"

#include <algorithm>

namespace velmora::pickers {

namespace {

// Integer division cuts the rest off instead of rounding: 1999 gives "1K", 1999999 gives "1M".
QString countText(qint64 count, const char* unit)
{
    if (count >= 1000000)
        return QStringLiteral("%1M %2").arg(count / 1000000).arg(QLatin1String(unit));
    if (count >= 1000)
        return QStringLiteral("%1K %2").arg(count / 1000).arg(QLatin1String(unit));
    return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(unit));
}

} // namespace

QString formatTokens(qint64 tokens)
{
    return countText(tokens, "tokens");
}

QString formatWordsAndPages(qint64 tokens)
{
    // 8192 tokens give 6144 words, shown as "6K words", and 6144 / 375 gives 16 pages. Pages come
    // from the uncut word count; fewer than 375 words still count as one page.
    const auto words = static_cast<qint64>(static_cast<double>(tokens) * 0.75);
    const qint64 pages = words >= 375 ? words / 375 : 1;
    const QString pagesText = pages >= 1000 ? QStringLiteral("%1k pages").arg(pages / 1000)
                                            : QStringLiteral("%1 pages").arg(pages);
    return countText(words, "words") + QStringLiteral(" | ") + pagesText;
}

int filledScoreBars(qint64 score)
{
    // Clamped while still 64 bits wide, so a huge score ends at 5 instead of being mangled by the
    // cast.
    return static_cast<int>(std::clamp<qint64>(score, 0, 5));
}

QStringList capabilityLines(const modelaccess::RemoteModelItem& item)
{
    QStringList lines;
    if (item.supportsWeb)
        lines << QStringLiteral("Web Search");
    if (item.supportsImage)
        lines << QStringLiteral("Vision");
    if (item.supportsTools)
        lines << QStringLiteral("AI Extensions");
    if (item.thinking)
        lines << QStringLiteral("Thinking");
    if (item.supportsReasoning)
        lines << QStringLiteral("Reasoning");
    return lines;
}

QString capitalizedProvider(const QString& provider)
{
    // Lowering everything first drops inner capitals: "OpenAI" becomes "Openai". A character that
    // is neither letter nor digit starts a new word, so "x-ai" becomes "X-Ai".
    QString result = provider.toLower();
    bool startOfWord = true;
    for (QChar& c : result) {
        if (c.isLetterOrNumber()) {
            if (startOfWord)
                c = c.toUpper();
            startOfWord = false;
        } else {
            startOfWord = true;
        }
    }
    return result;
}

} // namespace velmora::pickers
