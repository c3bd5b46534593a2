/*
 * Builds the texts from counters and a fixed random seed, so nothing but the arguments affects
 * them. The line-oriented texts are cut to the wanted length first and then have their last
 * character overwritten, which ends them in a line break without changing the length.
 */
#include "bench/support/BenchText.h"

#include <QStringList>

#include <random>

namespace velmora::bench {

QString filler(int length, int seed)
{
    static const QString words = QStringLiteral(
        "the quick brown fox jumps over the lazy dog while a model answers in markdown with code and lists ");
    QString result;
    result.reserve(length);
    // The words end in a space, so wrapping round doesn't glue two of them together. A negative
    // seed would index before the start.
    for (int i = seed; result.size() < length; ++i)
        result += words.at(i % words.size());
    return result;
}

QString markdownProse(qsizetype length)
{
    static const QStringList words = { QStringLiteral("model"), QStringLiteral("answer"),
        QStringLiteral("stream"), QStringLiteral("window"), QStringLiteral("session"),
        QStringLiteral("reads"), QStringLiteral("every"), QStringLiteral("line"), QStringLiteral("of"),
        QStringLiteral("the"), QStringLiteral("text"), QStringLiteral("and"), QStringLiteral("shows"),
        QStringLiteral("it"), QStringLiteral("quickly"), QStringLiteral("while"), QStringLiteral("a"),
        QStringLiteral("user"), QStringLiteral("waits"), QStringLiteral("for"), QStringLiteral("more") };
    // The generator's raw output is reduced with a modulo because the standard fixes this engine's
    // sequence, but not what its distributions make of it.
    std::mt19937 rng(7);
    QString text;
    // The spare 256 covers the last sentence: at most 19 words of 7 letters, 4 marks and a
    // separator, plus a paragraph break, is 230 characters.
    text.reserve(length + 256);
    int sentence = 0;
    while (text.size() < length) {
        const int count = 8 + int(rng() % 12);
        for (int w = 0; w < count; ++w) {
            QString word = words[int(rng() % words.size())];
            if (w == 0)
                word[0] = word[0].toUpper();
            const auto kind = rng() % 16;
            if (kind == 0)
                word = QStringLiteral("**") + word + QStringLiteral("**");
            else if (kind == 1)
                word = QLatin1Char('`') + word + QStringLiteral("()`");
            text += word;
            text += w + 1 < count ? QLatin1Char(' ') : QLatin1Char('.');
        }
        text += ++sentence % 6 == 0 ? QStringLiteral("\n\n") : QStringLiteral(" ");
    }
    text.truncate(length);
    return text;
}

QString proseLines(qsizetype length, qsizetype pieceLength)
{
    QString text = markdownProse(length);
    // Each sentence on a line of its own.
    for (qsizetype i = 1; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char(' ') && text.at(i - 1) == QLatin1Char('.'))
            text[i] = QLatin1Char('\n');
    }
    // The break replaces the character there, so later pieces stay aligned: a length of 10 changes
    // indexes 9, 19 and 29. The piece length must be positive.
    for (qsizetype end = pieceLength; end <= text.size(); end += pieceLength)
        text[end - 1] = QLatin1Char('\n');
    if (!text.isEmpty())
        text[text.size() - 1] = QLatin1Char('\n');
    return text;
}

QString blankLines(qsizetype length)
{
    return QString(length, QLatin1Char('\n'));
}

QString whitespaceLines(qsizetype length)
{
    QString text;
    text.reserve(length);
    for (int line = 0; text.size() < length; ++line) {
        const int blanks = 1 + line % 8;
        for (int i = 0; i < blanks; ++i)
            text += line % 5 == 4 && i == 0 ? QLatin1Char('\t') : QLatin1Char(' ');
        text += QLatin1Char('\n');
    }
    text.truncate(length);
    if (!text.isEmpty())
        text[text.size() - 1] = QLatin1Char('\n');
    return text;
}

QString shortLines(qsizetype length)
{
    // For 10, four repeats give 12 characters, cut to 10, and the lone "x" left over becomes a
    // line break.
    QString text = QStringLiteral("xx\n").repeated(length / 3 + 1);
    text.truncate(length);
    if (!text.isEmpty())
        text[text.size() - 1] = QLatin1Char('\n');
    return text;
}

} // namespace velmora::bench
