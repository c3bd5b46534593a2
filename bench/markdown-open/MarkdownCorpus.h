/*
 * Generates random Markdown as input for benchmarks. markdownAnswer() draws a kind for each block,
 * writes it with prose(), codeBlock(), table() or in place, and joins the blocks with blank lines.
 * The caller's generator is passed by reference through all of them, so successive calls give
 * different text. Adding or removing a draw changes the text that follows for the same seed, and
 * with it the figures measured on it.
 */
#pragma once

// Answers as a chat model writes them: paragraphs with inline code, emphasis and links, lists,
// fenced code, tables and formulas, mixed English and Chinese. Deterministic for a seed.

#include <QString>
#include <QStringList>

#include <random>

namespace velmora::bench {

inline QString prose(std::mt19937& rng, int words)
{
    static const char* const kWords[] = { "the", "model", "answer", "returns", "a", "value", "when", "list",
        "function", "memory", "layout", "of", "and", "to", "in", "for", "each", "row", "document", "cache",
        "width", "stream", "delta", "paint", "height", "because", "however", "which", "string", "buffer",
        "render", "quickly", "数据", "模型", "回答", "表格", "代码", "公式" };
    // Both bounds are inclusive, hence the -1; a roll of 0 to 99 reads as a percentage.
    std::uniform_int_distribution<int> pick(0, int(std::size(kWords)) - 1), roll(0, 99);
    QString out;
    for (int i = 0; i < words; ++i) {
        if (i > 0)
            out += QLatin1Char(' ');
        // Out of 100 words about 4 become code, 3 bold, 1 a link and 1 a formula; the other 91
        // stay plain.
        const int r = roll(rng);
        const QString word = QString::fromUtf8(kWords[pick(rng)]);
        if (r < 4)
            out += QLatin1Char('`') + word + QStringLiteral("()`");
        else if (r < 7)
            out += QStringLiteral("**") + word + QStringLiteral("**");
        else if (r < 8)
            out += QStringLiteral("[") + word + QStringLiteral("](https://example.org/") + word
                + QLatin1Char(')');
        else if (r < 9)
            out += QStringLiteral("$x_%1^2$").arg(i % 7);
        else
            out += word;
        // The roll comes first, so the last word uses a draw too, though it never gets a comma.
        if (roll(rng) < 8)
            out += i + 1 < words ? QStringLiteral(",") : QString();
    }
    return out + QLatin1Char('.');
}

inline QString codeBlock(std::mt19937& rng)
{
    std::uniform_int_distribution<int> lines(4, 14), n(0, 999);
    const char* const langs[] = { "cpp", "python", "rust", "js", "typescript" };
    // No newline follows the closing fence; markdownAnswer() supplies it when joining.
    QString out = QStringLiteral("```") + QString::fromLatin1(langs[n(rng) % 5]) + QLatin1Char('\n');
    const int count = lines(rng);
    for (int i = 0; i < count; ++i)
        out += QStringLiteral("    int value_%1 = compute(%2, \"text\"); // step %1\n").arg(i).arg(n(rng));
    return out + QStringLiteral("```");
}

inline QString table(std::mt19937& rng)
{
    std::uniform_int_distribution<int> rows(2, 6), n(0, 9999);
    QString out = QStringLiteral("| Name | Size | Note |\n|---|---:|---|\n");
    const int count = rows(rng);
    for (int i = 0; i < count; ++i)
        out += QStringLiteral("| item %1 | %2 | ~~old~~ new |\n").arg(i).arg(n(rng));
    return out;
}

// One answer of about `chars` characters.
inline QString markdownAnswer(std::mt19937& rng, int chars)
{
    std::uniform_int_distribution<int> kind(0, 99), words(12, 60);
    QStringList blocks;
    int size = 0;
    // Blocks are never cut, so the answer can run well past `chars`. The 2 stands for the blank
    // line after each block: for 100, blocks of 60 and 45 count as 62 and 109, and the joined text
    // has 107.
    while (size < chars) {
        const int k = kind(rng);
        QString block;
        if (k < 50)
            block = prose(rng, words(rng));
        else if (k < 62)
            block = QStringLiteral("- ") + prose(rng, 8) + QStringLiteral("\n- ") + prose(rng, 10)
                + QStringLiteral("\n- [x] ") + prose(rng, 5);
        else if (k < 76)
            block = codeBlock(rng);
        else if (k < 86)
            block = table(rng);
        else if (k < 92)
            block = QStringLiteral("$$\\sum_{k=0}^{n} k^2 = \\frac{n(n+1)(2n+1)}{6}$$");
        else
            block = QStringLiteral("## ") + prose(rng, 4);
        size += int(block.size()) + 2;
        blocks << block;
    }
    return blocks.join(QStringLiteral("\n\n"));
}

} // namespace velmora::bench
