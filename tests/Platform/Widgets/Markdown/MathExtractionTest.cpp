/*
 * Checks which TeX formulas extractMath takes out of Markdown, and that its work grows linearly
 * with the text. Each call passes a text and a cap on formula length; the tests then read the
 * returned formulas, the remaining text and the step count. Two of the three tests loop over
 * tables, so a new input needs only a row.
 */
#include "Platform/Widgets/Markdown/MathExtraction.h"

#include <gtest/gtest.h>

using namespace velmora::widgets;

namespace {

struct Case {
    const char* input;
    std::vector<std::pair<const char*, bool>> formulas; // tex, display
    const char* keptText; // a part of the input that must stay in the Markdown as written
};

} // namespace

TEST(MathExtractionTest, FindsFormulasOutsideCodeAndLeavesMoneyAlone)
{
    // Single dollars have the stricter rules: in "$5 and $10" the second one follows a space and
    // precedes a digit, so nothing matches, and a single-dollar pair may not span a newline while
    // a $$ pair may.
    const Case cases[] = {
        { "Euler: $e^{i\\pi}+1=0$.", { { "e^{i\\pi}+1=0", false } }, "Euler: " },
        { "$$\\int_0^1 x\\,dx$$", { { "\\int_0^1 x\\,dx", true } }, "" },
        { "a \\(x_1\\) and \\[y_2\\]", { { "x_1", false }, { "y_2", true } }, "a " },
        { "It costs $5 and $10 today.", {}, "$5 and $10" },
        { "Pay $ 5 or $x$", { { "x", false } }, "Pay $ 5 or " },
        { "Escaped \\$x\\$ stays", {}, "\\$x\\$" },
        { "Code `$x$` and $y$", { { "y", false } }, "`$x$`" },
        { "```\n$a$ in a fence\n```\n$b$", { { "b", false } }, "$a$ in a fence" },
        { "~~~~tex\n$$c$$\n~~~~", {}, "$$c$$" },
        { "an unclosed $x and more", {}, "$x and more" },
        { "no newline $a\nb$ inside", {}, "$a\nb$" },
        { "$$\na\n= b\n$$", { { "a\n= b", true } }, "" },
        { "``code with ` inside $x$``", {}, "$x$" },
        { "empty $$ $$ pair", {}, "$$ $$" },
    };
    for (const auto& c : cases) {
        const MathExtraction out = extractMath(QString::fromUtf8(c.input), 100);
        // Has to be an ASSERT: the loop below indexes out.formulas by the expected count and would
        // overrun a shorter result.
        ASSERT_EQ(out.formulas.size(), qsizetype(c.formulas.size())) << c.input;
        for (std::size_t i = 0; i < c.formulas.size(); ++i) {
            EXPECT_EQ(out.formulas[i].tex, QString::fromUtf8(c.formulas[i].first)) << c.input;
            EXPECT_EQ(out.formulas[i].display, c.formulas[i].second) << c.input;
            EXPECT_TRUE(QString::fromUtf8(c.input).contains(out.formulas[i].source)) << c.input;
        }
        EXPECT_TRUE(out.text.contains(QString::fromUtf8(c.keptText)))
            << c.input << " -> " << out.text.toStdString();
    }
}

TEST(MathExtractionTest, AFormulaOverTheCapStaysText)
{
    const QString longTex = QStringLiteral("$") + QString(50, QLatin1Char('x')) + QStringLiteral("$");
    EXPECT_TRUE(extractMath(longTex, 49).formulas.isEmpty());
    // The cap counts only the TeX between the dollars: the whole text is 52 characters, yet 50
    // admits it.
    EXPECT_EQ(extractMath(longTex, 50).formulas.size(), 1);
}

TEST(MathExtractionTest, RunsOfUnclosedOpenersCostWorkInProportionToTheirLength)
{
    // Each of these once made the scan search to the end of the text for every opener.
    const auto repeated = [](const char* piece, qsizetype count) {
        QString out;
        for (qsizetype i = 0; i < count; ++i)
            out += QLatin1String(piece);
        return out;
    };
    QString backtickRuns; // runs of 1, 2, 3, ... backticks, none closed
    // Each length occurs just once, so no run has an equal one to close it.
    for (int len = 1; backtickRuns.size() < 200 * 1024; ++len)
        backtickRuns += QString(len, QLatin1Char('`')) + QLatin1Char(' ');
    struct Case {
        const char* name;
        QString text;
        qsizetype formulas;
    };
    const Case cases[] = {
        { "display openers", repeated("\\[", 100 * 1024), 0 },
        { "inline openers", repeated("\\(", 100 * 1024), 0 },
        { "inline openers before one closer", repeated("\\(x", 60 * 1024) + QStringLiteral("\n\n\\)"), 0 },
        { "double dollars", repeated("$$ ", 70 * 1024), 0 },
        { "dollars that open and never close", repeated("$a ", 70 * 1024), 0 },
        { "dollars", QString(200 * 1024, QLatin1Char('$')), 0 },
        { "backtick runs", backtickRuns, 0 },
        { "formulas past the count cap", repeated("$x$ ", 50 * 1024), 1000 },
    };
    for (const auto& c : cases) {
        const MathExtraction out = extractMath(c.text, 2000);
        EXPECT_EQ(out.formulas.size(), c.formulas) << c.name;
        // Counting steps keeps machine load out of the verdict. For 102,400 two-character openers
        // the bound is 1,638,400 steps, while searching to the end from each would take billions.
        EXPECT_LE(out.steps, 8 * c.text.size()) << c.name;
        if (c.formulas == 0)
            EXPECT_EQ(out.text, c.text) << c.name << ": kept as written";
    }
}
