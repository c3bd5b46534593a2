/*
 * Checks the starter rows as plain data, without a store: which options and hot keys they carry,
 * how the English and Chinese sets relate, and which set a language tag selects. The English rows
 * are compared with tables written out here, and the Chinese rows with the English ones, so the
 * options and chords are stated once. Changing, moving or adding a row means changing the row
 * numbers in these tables as well.
 */
#include "Velmora/Storage/BuiltInBots.h"

#include <QTextBoundaryFinder>

#include <gtest/gtest.h>

#include <algorithm>

using namespace velmora;
using storage::BuiltInBot;
using storage::BuiltInBotSet;

namespace {

// Rows counted from 1 as the starter set is described.
const BuiltInBot& row(const QList<BuiltInBot>& bots, int number)
{
    // The number must lie between 1 and the size of the list; row 19 is index 18. The tests assert
    // the size before they call this.
    return bots.at(number - 1);
}

} // namespace

TEST(BuiltInBots, BothSetsHaveNineteenRowsWithTheSameOptionsAndHotKeys)
{
    const auto english = storage::builtInBots(BuiltInBotSet::English);
    const auto chinese = storage::builtInBots(BuiltInBotSet::Chinese);
    ASSERT_EQ(english.size(), 19);
    ASSERT_EQ(chinese.size(), 19);

    // Both lists hold row numbers, and a row missing from a list must have that option off. Rows
    // 1, 11 and 15 are in neither; no row is in both.
    const QList<int> withContext = { 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 16 };
    const QList<int> typingInPlace = { 14, 17, 18, 19 };
    // Pairs a row number with the text that its hot key must produce on Linux.
    struct HotKey {
        int row;
        const char* linux;
    };
    const HotKey hotKeys[] = { { 5, "Ctrl+Alt+Shift+A" }, { 6, "Ctrl+Alt+Shift+M" }, { 12, "Ctrl+Alt+N" },
        { 14, "Ctrl+Alt+V" }, { 15, "Ctrl+Alt+S" }, { 16, "Ctrl+Alt+Q" }, { 17, "Ctrl+Alt+Z" },
        { 18, "Ctrl+Alt+X" }, { 19, "Ctrl+Alt+C" } };
    for (int n = 1; n <= 19; ++n) {
        const BuiltInBot& en = row(english, n);
        const BuiltInBot& zh = row(chinese, n);
        EXPECT_EQ(en.withContext, withContext.contains(n)) << "row " << n;
        EXPECT_EQ(en.typingInPlace, typingInPlace.contains(n)) << "row " << n;
        // Compared with the English row and not with the lists, so a difference between the sets
        // is reported as such.
        EXPECT_EQ(zh.withContext, en.withContext) << "row " << n;
        EXPECT_EQ(zh.typingInPlace, en.typingInPlace) << "row " << n;
        EXPECT_EQ(zh.icon, en.icon) << "row " << n;
        EXPECT_EQ(zh.hotKey, en.hotKey) << "row " << n;
        EXPECT_FALSE(en.name.isEmpty()) << "row " << n;
        EXPECT_FALSE(zh.name.isEmpty()) << "row " << n;
        EXPECT_FALSE(en.prompt.isEmpty()) << "row " << n;
        EXPECT_FALSE(zh.prompt.isEmpty()) << "row " << n;
        EXPECT_FALSE(en.icon.isEmpty()) << "row " << n;
        // An icon is one picture: a sequence that falls apart into two shows as two images, the
        // second one clipped.
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, en.icon);
        // The finder starts at position 0 and returns -1 once no boundary is left, so the number
        // of steps is the number of visible characters. An emoji made of several code units is
        // still one step, where the string's length would give more.
        int pictures = 0;
        while (graphemes.toNextBoundary() != -1)
            ++pictures;
        EXPECT_EQ(pictures, 1) << "row " << n << ": " << en.icon.toStdString();
        // A row without an entry yields the end of the table, which becomes an empty text below.
        // Row 1 must therefore have no hot key, while row 12 must read Ctrl+Alt+N.
        const auto expected = std::find_if(
            std::begin(hotKeys), std::end(hotKeys), [n](const HotKey& h) { return h.row == n; });
        const QString actual = en.hotKey ? en.hotKey->text() : QString();
        const QString wanted
            = expected == std::end(hotKeys) ? QString() : QString::fromLatin1(expected->linux);
        EXPECT_EQ(actual, wanted) << "row " << n;
    }
}

TEST(BuiltInBots, TextsThatTheSetsShareOrFixExactly)
{
    const auto en = storage::builtInBots(BuiltInBotSet::English);
    const auto zh = storage::builtInBots(BuiltInBotSet::Chinese);
    ASSERT_EQ(en.size(), 19);
    ASSERT_EQ(zh.size(), 19);
    // Four Chinese rows carry the English prompt unchanged.
    for (int n : { 2, 10, 13, 16 })
        EXPECT_EQ(row(zh, n).prompt, row(en, n).prompt) << "row " << n;
    // The other fifteen rows. With the four above they make up all 19, so a prompt left
    // untranslated or translated by mistake shows up in one of the two loops.
    for (int n : { 1, 3, 4, 5, 6, 7, 8, 9, 11, 12, 14, 15, 17, 18, 19 })
        EXPECT_NE(row(zh, n).prompt, row(en, n).prompt) << "row " << n;

    EXPECT_EQ(row(en, 16).name, QStringLiteral("Ask a question"));
    EXPECT_EQ(row(en, 16).desc, QStringLiteral("Simple Q&A"));
    EXPECT_EQ(row(en, 18).desc, QStringLiteral("Email polish"));
    EXPECT_TRUE(row(en, 7).name.startsWith(QStringLiteral("World Famous Chef ")))
        << qPrintable(row(en, 7).name);
    EXPECT_TRUE(row(zh, 7).name.startsWith(QStringLiteral("世界名厨"))) << qPrintable(row(zh, 7).name);
    // The hyphen is the non-breaking one, U+2011. A plain hyphen typed in its place looks alike
    // but fails here.
    EXPECT_TRUE(row(en, 17).prompt.contains(QStringLiteral("over\u2011marketing")));
    EXPECT_EQ(row(zh, 10).name, QStringLiteral("Midjourney"));
    EXPECT_EQ(row(zh, 19).desc, QStringLiteral("结构化"));
    // The size counts UTF-16 code units, and four line breaks make five lines. Any edit of this
    // prompt that changes its length has to change the number too.
    EXPECT_EQ(row(zh, 14).prompt.size(), 116);
    EXPECT_EQ(row(zh, 14).prompt.count(QLatin1Char('\n')), 4);
    // The end is matched exactly, so even one line break added after the last character fails.
    EXPECT_TRUE(row(en, 14).prompt.endsWith(QStringLiteral("Response format is:\n<Translated text>")));
    EXPECT_TRUE(row(en, 11).prompt.endsWith(QStringLiteral("User input:")));
    // The Chinese text ends in the full-width colon, not the ASCII one of the English row.
    EXPECT_TRUE(row(zh, 11).prompt.endsWith(QStringLiteral("用户输入：")));
    EXPECT_FALSE(row(en, 10).prompt.contains(QLatin1Char('\n')));
    EXPECT_TRUE(row(en, 10).prompt.contains(QStringLiteral("\"/imagine prompt:\"")));
    // Single em dashes, U+2014, stand before the two options; a pair of hyphens would not match.
    EXPECT_TRUE(row(en, 10).prompt.contains(QStringLiteral("\" \u2014c 10 \u2014ar 2:3\"")));

    // Labels only where the rows give one.
    for (int n = 1; n <= 15; ++n)
        EXPECT_TRUE(row(en, n).desc.isEmpty()) << "row " << n;
    // Rows 16 and 18 are left out because their labels are compared word for word above.
    for (int n : { 17, 19 })
        EXPECT_FALSE(row(en, n).desc.isEmpty()) << "row " << n;
    // Row 19 is missing for the same reason: its Chinese label is fixed above.
    for (int n : { 16, 17, 18 })
        EXPECT_FALSE(row(zh, n).desc.isEmpty()) << "row " << n;
}

TEST(BuiltInBots, ChineseForEveryZhTagAndEnglishOtherwise)
{
    struct Case {
        const char* language;
        BuiltInBotSet expected;
    };
    // The tags cover both separators, upper and lower case, and the bare language code. A tag is
    // Chinese by its language part alone, so script and region make no difference to the set.
    const Case cases[] = {
        { "zh-Hans", BuiltInBotSet::Chinese },
        { "zh-Hant", BuiltInBotSet::Chinese },
        { "zh_TW", BuiltInBotSet::Chinese },
        { "ZH-Hans", BuiltInBotSet::Chinese },
        { "zh", BuiltInBotSet::Chinese },
        { "en", BuiltInBotSet::English },
        { "en-GB", BuiltInBotSet::English },
        { "ja", BuiltInBotSet::English },
        { "fr", BuiltInBotSet::English },
        { "", BuiltInBotSet::English },
    };
    for (const Case& c : cases)
        EXPECT_EQ(storage::builtInBotSetForLanguage(QString::fromLatin1(c.language)), c.expected)
            << c.language;
}
