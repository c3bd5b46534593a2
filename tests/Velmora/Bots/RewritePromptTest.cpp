/*
 * Checks the builder that turns a selection and an instruction into a system prompt and a user
 * prompt. An empty selection gets one set of fixed texts and any other selection the set for code.
 * The opening and middle parts are spelled out here, while the code closing is cut from the
 * builder's own output, so its length and wording are checked separately.
 */
#include "Velmora/Bots/RewritePrompt.h"

#include <QStringList>

#include <gtest/gtest.h>

using velmora::bots::buildRewritePrompt;

namespace {

const QString kOpening
    = QStringLiteral("Please rewrite this selection following these instructions:\n\n## Edit Prompt\n\n");
const QString kBetween = QStringLiteral("\n\n## Selection to Rewrite\n// Start of Selection\n");

QString codeClosing()
{
    // With no instruction and a selection of one character, the closing starts at 77 + 48 + 1 =
    // 126.
    return buildRewritePrompt(QStringLiteral("x"), QString())
        .userPrompt.mid(kOpening.size() + kBetween.size() + 1);
}

} // namespace

TEST(RewritePromptTest, FixedTextsHaveTheirExactLengths)
{
    const auto code = buildRewritePrompt(QStringLiteral("x"), QString());
    const auto text = buildRewritePrompt(QString(), QString());
    EXPECT_EQ(code.systemPrompt.size(), 348);
    EXPECT_EQ(text.systemPrompt.size(), 98);
    // QString counts UTF-16 units and toUtf8 gives bytes; a Chinese character is one unit but
    // three bytes, hence 98 against 262.
    EXPECT_EQ(text.systemPrompt.toUtf8().size(), 262);
    EXPECT_EQ(kOpening.size(), 77);
    EXPECT_EQ(kBetween.size(), 48);
    EXPECT_EQ(codeClosing().size(), 281);
    EXPECT_EQ(text.userPrompt.size(), 77 + 48 + 238);
    EXPECT_TRUE(code.systemPrompt.startsWith(QStringLiteral("You are an intelligent programmer.")));
    // A line of four blanks belongs to the text, and an editor that strips trailing blanks would
    // break it.
    EXPECT_EQ(code.systemPrompt.split(u'\n').at(1), QStringLiteral("    "));
    EXPECT_TRUE(text.systemPrompt.startsWith(QStringLiteral("你是一个twitter营销大师")));
}

TEST(RewritePromptTest, EverySelectionButTheEmptyOneIsCode)
{
    struct Case {
        QString selection;
        bool code;
    };
    // The content is not examined: prose, blanks and line breaks alone all count as code.
    const Case cases[] = {
        { QString(), false },
        { QStringLiteral("abc"), true },
        { QStringLiteral("The quick brown fox."), true },
        { QStringLiteral("   "), true },
        { QStringLiteral("\n\n"), true },
        { QStringLiteral("/* unterminated"), true },
    };
    const QString codeSystem = buildRewritePrompt(QStringLiteral("int x;"), QString()).systemPrompt;
    for (const auto& c : cases) {
        const auto prompt = buildRewritePrompt(c.selection, QStringLiteral("fix"));
        // Comparing the result with the flag tests both directions, so the empty selection must
        // also get a different system prompt.
        EXPECT_EQ(prompt.systemPrompt == codeSystem, c.code) << c.selection.toStdString();
        EXPECT_EQ(prompt.userPrompt.endsWith(QStringLiteral("```")), c.code) << c.selection.toStdString();
    }
}

TEST(RewritePromptTest, UserPromptFramesInstructionAndSelection)
{
    const auto prompt = buildRewritePrompt(QStringLiteral("abc"), QStringLiteral("fix"));
    EXPECT_EQ(prompt.userPrompt,
        kOpening + QStringLiteral("fix") + kBetween + QStringLiteral("abc") + codeClosing());
    // The closing brings its own line break, since the selection is inserted without one.
    EXPECT_TRUE(codeClosing().startsWith(QStringLiteral("\n// End of Selection\nPlease rewrite")));
    EXPECT_TRUE(codeClosing().contains(QStringLiteral("selection.\n\n\n\nPlease format your output as:\n")));
    EXPECT_TRUE(prompt.userPrompt.endsWith(QStringLiteral("\n\nImmediately start your response with ```")));

    const auto empty = buildRewritePrompt(QString(), QString());
    // An empty instruction leaves four line breaks in a row, two from the opening and two from the
    // middle part.
    EXPECT_TRUE(empty.userPrompt.contains(QStringLiteral("## Edit Prompt\n\n\n\n## Selection to Rewrite")));
    EXPECT_TRUE(empty.userPrompt.contains(QStringLiteral("// Start of Selection\n\n// End of Selection\n")));
    // Three line breaks here, where the code closing has four.
    EXPECT_TRUE(empty.userPrompt.contains(QStringLiteral("selection.\n\n\nPlease format your output as:\n")));
    EXPECT_TRUE(
        empty.userPrompt.endsWith(QStringLiteral("// INSERT_YOUR_REWRITE_HERE\n// End of Selection")));

    // A marker inside the selection is not escaped. It counts once, and the code closing adds two.
    const QString marked = QStringLiteral("a\n// End of Selection\nb");
    EXPECT_EQ(
        buildRewritePrompt(marked, QString()).userPrompt.count(QStringLiteral("// End of Selection")), 3);
}

TEST(RewritePromptTest, HugeSelectionsAreEmbeddedWhole)
{
    for (const int size : { 50'000, 1'000'000 }) {
        const QString selection(size, u'a');
        const auto prompt = buildRewritePrompt(selection, QStringLiteral("shorter"));
        // Nothing is cut or added: 7 is the length of "shorter", so 50,000 characters give 50,413.
        EXPECT_EQ(prompt.userPrompt.size(), 77 + 7 + 48 + size + 281) << size;
        EXPECT_EQ(prompt.userPrompt.mid(77 + 7 + 48, size), selection) << size;
    }
}
