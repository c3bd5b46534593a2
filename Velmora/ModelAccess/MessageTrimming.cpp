/*
 * Fits a chat request into a token budget. History goes first, oldest message first, and if the
 * request is still too long the end of the user's text is cut in steps; the system message is kept
 * whole. trimMessages counts each part once and works from the sums, whereas trimMessagesLiterally
 * rebuilds and recounts the list after every removal. Both use the same assembly and cutting step,
 * and both stop at one grapheme cluster of text, so a result can still exceed the budget.
 */
#include "Velmora/ModelAccess/MessageTrimming.h"

#include "Platform/Tokenizer/TokenEncoder.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace velmora::modelaccess {

namespace {

using tokenizer::sharedTokenEncoder;

// UTF-16 offsets of the grapheme cluster boundaries, 0 and the end included.
std::vector<qsizetype> graphemeBoundaries(const QString& text)
{
    // Entry k is the UTF-16 length of the first k clusters, so the number of clusters is the size
    // less one, and 0 for an empty text.
    std::vector<qsizetype> out { 0 };
    if (text.isEmpty())
        return out;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    while (finder.toNextBoundary() != -1)
        out.push_back(finder.position());
    if (out.back() != text.size())
        out.push_back(text.size());
    return out;
}

// Each step takes off 99 clusters but leaves at least one: 350 becomes 251, and 100 or fewer
// become 1. Any count above 1 shrinks, which is what lets the cutting loops end.
qsizetype cutLength(qsizetype graphemes)
{
    return std::max<qsizetype>(graphemes - 100, 0) + 1;
}

// Requires dropped to be no more than the history's size. Without context the history is left out
// and dropped has no effect.
std::vector<Message> assemble(const std::optional<Message>& system, const std::vector<Message>& history,
    bool withContext, std::size_t dropped, const QString& text)
{
    std::vector<Message> list;
    if (system)
        list.push_back(*system);
    if (withContext)
        list.insert(list.end(), history.begin() + static_cast<std::ptrdiff_t>(dropped), history.end());
    list.push_back({ QStringLiteral("user"), text });
    return list;
}

} // namespace

// Counts contents alone; roles and message framing add nothing to the sum.
qint64 messageTokenCount(const std::vector<Message>& messages)
{
    qint64 sum = 0;
    for (const Message& m : messages)
        sum += static_cast<qint64>(sharedTokenEncoder().countTokens(m.content));
    return sum;
}

TrimmedMessages trimMessages(const std::optional<Message>& system, const std::vector<Message>& history,
    bool withContext, const QString& text, qint64 maxToken)
{
    auto& encoder = sharedTokenEncoder();
    const qint64 systemCount = system ? static_cast<qint64>(encoder.countTokens(system->content)) : 0;
    qint64 textCount = static_cast<qint64>(encoder.countTokens(text));
    // Kept apart because textCount is overwritten when the text is cut, and the result reports
    // both.
    const qint64 wholeTextCount = textCount;

    // Dropping the oldest messages until the rest fits keeps the longest newest part that fits: count
    // from the newest back and stop at the first message that no longer fits, so a long history costs
    // the messages sent, not all of them.
    std::size_t dropped = 0;
    qint64 historyCount = 0;
    // With a budget of 100, a system count of 10, a text of 20 and history counts of 50, 40 and
    // 25, the 25 and the 40 bring the sum to 95; the 50 does not fit, so dropped ends at 1.
    if (withContext) {
        dropped = history.size();
        while (dropped > 0) {
            const QString& content = history[dropped - 1].content;
            // A message that cannot fit whatever it counts is not read: a long answer just above the
            // question would otherwise be counted whole at every send.
            if (systemCount + historyCount + textCount + qint64(encoder.fewestTokens(content)) > maxToken)
                break;
            const qint64 count = static_cast<qint64>(encoder.countTokens(content));
            if (systemCount + historyCount + count + textCount > maxToken)
                break;
            historyCount += count;
            --dropped;
        }
    }

    QString sentText = text;
    // True only when no history was kept, since each kept message was accepted with the whole text
    // already counted.
    if (systemCount + historyCount + textCount > maxToken) {
        const auto boundaries = graphemeBoundaries(text);
        const auto graphemes = static_cast<qsizetype>(boundaries.size()) - 1;
        if (graphemes > 1) {
            // UTF-8 length of every UTF-16 prefix, as the tokenizer sees the text.
            std::vector<std::size_t> utf8At(static_cast<std::size_t>(text.size()) + 1, 0);
            for (qsizetype i = 0; i < text.size(); ++i) {
                const QChar c = text.at(i);
                // The widths must agree with the bytes tokenizerUtf8 produces. A surrogate pair
                // puts 4 on its high half and 0 on its low half, and a lone half counts 3: "a",
                // "é" and an emoji give the offsets 0, 1, 3, 7, 7.
                std::size_t bytes = 3;
                if (c.unicode() < 0x80)
                    bytes = 1;
                else if (c.unicode() < 0x800)
                    bytes = 2;
                else if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
                    bytes = 4;
                else if (c.isLowSurrogate() && i > 0 && text.at(i - 1).isHighSurrogate())
                    bytes = 0;
                utf8At[i + 1] = utf8At[i] + bytes;
            }
            tokenizer::PrefixTokenCounter counter(encoder, tokenizer::tokenizerUtf8(text));
            qsizetype kept = graphemes;
            // From 300 clusters the cuts go to 201, 102, 3 and 1, stopping at the first that fits.
            while (kept > 1 && systemCount + historyCount + textCount > maxToken) {
                kept = cutLength(kept);
                textCount = static_cast<qint64>(counter.countPrefix(utf8At[boundaries[kept]]));
            }
            sentText = text.left(boundaries[kept]);
        }
    }
    return { assemble(system, history, withContext, dropped, sentText), dropped, sentText, wholeTextCount,
        textCount, systemCount };
}

TrimmedMessages trimMessagesLiterally(const std::optional<Message>& system,
    const std::vector<Message>& history, bool withContext, const QString& text, qint64 maxToken)
{
    std::size_t dropped = 0;
    QString current = text;
    for (;;) {
        auto list = assemble(system, history, withContext, dropped, current);
        // Moves the list away, so each call must be followed by leaving the function.
        auto done = [&] {
            const auto count
                = [](const QString& t) { return qint64(tokenizer::sharedTokenEncoder().countTokens(t)); };
            return TrimmedMessages { std::move(list), dropped, current, count(text), count(current),
                system ? count(system->content) : 0 };
        };
        if (messageTokenCount(list) <= maxToken)
            return done();
        // Without context, dropping messages would not change the list, so the text is cut at
        // once.
        if (withContext && dropped < history.size()) {
            ++dropped;
            continue;
        }
        // Computed afresh on each pass because current has been shortened since the last one.
        const auto boundaries = graphemeBoundaries(current);
        const auto graphemes = static_cast<qsizetype>(boundaries.size()) - 1;
        if (graphemes > 1) {
            current = current.left(boundaries[cutLength(graphemes)]);
            continue;
        }
        // Nothing is left to remove, so the list is returned although it is over the budget.
        return done();
    }
}

} // namespace velmora::modelaccess
