/*
 * Checks the trimming of a conversation to a token budget, mostly by comparing the fast version
 * with the literal one, which serves as the reference. Random conversations look for any
 * difference between the two, and small hand-made ones pin the rules: history goes first, from the
 * oldest, and only then is the text shortened. The last test adds a cost to the result: a very
 * long answer has to be dropped without a large block of memory being allocated for it.
 */
#include "Velmora/ModelAccess/MessageTrimming.h"

#include "tests/support/LargeAllocations.h"

#include <gtest/gtest.h>

#include <random>

using namespace velmora::modelaccess;

namespace {

// Takes the generator by reference, so each call moves it on and a whole run follows from the one
// seed.
QString randomText(std::mt19937& rng, int parts)
{
    // Chosen to make cutting hard: emoji built of several code points, a flag, a letter with a
    // combining accent, "\r\n" as a pair, and scripts whose characters take several bytes.
    static const char* const pool[] = { "word ", "the ", "a", "Z", "é", "中文", "測試", "の", "한국", "😀",
        "👍🏽", "👨‍👩‍👧", "🇯🇵", "e\u0301", " ", "\n", "\r\n", "  ", "'s", "42", ".", ",", "!",
        "(x)", "\t", "\u3000" };
    // Both bounds are inclusive, hence the minus one.
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pool) - 1);
    QString text;
    for (int i = 0; i < parts; ++i)
        text += QString::fromUtf8(pool[pick(rng)]);
    return text;
}

// Roles alternate, starting with the user. A length of 0 is possible, so empty messages occur as
// well.
std::vector<Message> randomHistory(std::mt19937& rng, int messages)
{
    std::uniform_int_distribution<int> length(0, 30);
    std::vector<Message> history;
    for (int i = 0; i < messages; ++i)
        history.push_back(
            { i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"), randomText(rng, length(rng)) });
    return history;
}

} // namespace

TEST(MessageTrimmingTest, FastPathGivesTheLiteralResult)
{
    // A fixed seed, so a failing round comes back on the next run. The standard leaves the
    // distributions to the library, so another standard library may build other conversations from
    // it.
    std::mt19937 rng(2024);
    std::uniform_int_distribution<int> historySize(0, 12);
    std::uniform_int_distribution<int> textParts(0, 400);
    // Reaches below zero, where nothing can fit, and stays small against texts of up to 400
    // pieces, so the text itself is often cut.
    std::uniform_int_distribution<int> budget(-5, 300);
    for (int round = 0; round < 150; ++round) {
        std::optional<Message> system;
        // One round in three has no system message. The others have 0 to 18 pieces: round 8 gives
        // 8 % 7 * 3 = 3, and round 7 gives an empty message, which is not the same as none.
        if (round % 3 != 0)
            system = Message { QStringLiteral("system"), randomText(rng, round % 7 * 3) };
        const auto history = randomHistory(rng, historySize(rng));
        const bool withContext = round % 4 != 1;
        const QString text = randomText(rng, textParts(rng));
        const qint64 maxToken = budget(rng);

        const TrimmedMessages fast = trimMessages(system, history, withContext, text, maxToken);
        const TrimmedMessages literal = trimMessagesLiterally(system, history, withContext, text, maxToken);
        // Compared first because it tells most: once the two drop different amounts of history,
        // the later fields differ as a consequence.
        ASSERT_EQ(fast.droppedHistory, literal.droppedHistory) << "round " << round;
        ASSERT_EQ(fast.text, literal.text) << "round " << round << " budget " << maxToken;
        ASSERT_EQ(fast.messages, literal.messages) << "round " << round;
        ASSERT_EQ(fast.textTokens, literal.textTokens) << "round " << round;
        ASSERT_EQ(fast.sentTextTokens, literal.sentTextTokens) << "round " << round;
    }
}

TEST(MessageTrimmingTest, OldestHistoryGoesFirstThenTheTextLosesNinetyNineCharactersAPass)
{
    const std::vector<Message> history { { QStringLiteral("user"), QStringLiteral("first question") },
        { QStringLiteral("assistant"), QStringLiteral("first answer") },
        { QStringLiteral("user"), QStringLiteral("second question") } };
    QString text;
    for (int i = 0; i < 125; ++i)
        text += QStringLiteral("a ");
    ASSERT_EQ(text.size(), 250);

    // Room for everything but the oldest message.
    const qint64 withoutOldest
        = messageTokenCount({ history[1], history[2], { QStringLiteral("user"), text } });
    // The budget is the exact count of what should remain, so a conversation that just meets it
    // must not be cut further.
    auto result = trimMessages(std::nullopt, history, true, text, withoutOldest);
    EXPECT_EQ(result.droppedHistory, 1u);
    EXPECT_EQ(result.text, text);

    // From 250 characters one pass leaves 151 and the next 52. A third would go below zero and
    // stops at one character instead.
    const struct {
        qsizetype fitsAt;
    } cuts[] = { { 151 }, { 52 }, { 1 } };
    for (const auto& cut : cuts) {
        // The budget just fits the text at this length, so the passes must end here and not one
        // earlier or later.
        const qint64 budget = messageTokenCount({ { QStringLiteral("user"), text.left(cut.fitsAt) } });
        result = trimMessages(std::nullopt, history, true, text, budget);
        // The whole history has to be gone before the text loses anything.
        EXPECT_EQ(result.droppedHistory, history.size());
        EXPECT_EQ(result.text.size(), cut.fitsAt);
        EXPECT_EQ(result.messages.size(), 1u);
    }
}

// A budget of 0 can never be met, so the trim goes as far as it may: "hello there" shrinks to its
// first character. The system message is still sent whole, and the history counts as not dropped
// because it was never going to be sent.
TEST(MessageTrimmingTest, WithoutContextTheHistoryIsNeitherSentNorShortened)
{
    const std::vector<Message> history { { QStringLiteral("user"), QStringLiteral("old") } };
    const auto result
        = trimMessages(Message { QStringLiteral("system"), QStringLiteral("a long system prompt here") },
            history, false, QStringLiteral("hello there"), 0);
    EXPECT_EQ(result.droppedHistory, 0u);
    EXPECT_EQ(result.text, QStringLiteral("h"));
    ASSERT_EQ(result.messages.size(), 2u);
    EXPECT_EQ(result.messages[0].content, QStringLiteral("a long system prompt here"));
}

TEST(MessageTrimmingTest, EmptyTextAndWholeGraphemesAreNeverCutApart)
{
    // Even below zero the trim has to end, though an empty text has nothing left to give.
    EXPECT_EQ(trimMessages(std::nullopt, {}, true, QString(), -1).text, QString());
    // One family emoji is one character, so it is not cut.
    const QString family = QStringLiteral("👨‍👩‍👧");
    EXPECT_EQ(trimMessages(std::nullopt, {}, true, family, 0).text, family);
    // Two characters to a reader, many code units in the string: the cut leaves the first emoji
    // whole.
    EXPECT_EQ(trimMessages(std::nullopt, {}, true, family + QStringLiteral("👍🏽"), 0).text, family);
}

TEST(MessageTrimmingTest, ALongAnswerThatCannotFitIsNotReadAtTheNextSend)
{
    // A question sent below an answer of megabytes: the answer is dropped as the literal trim drops it,
    // without being counted (which reads it whole, and converts it a megabyte at a time).
    // What is sent is checked in every build; the memory only where allocations can be counted.
    const bool measured = velmora::test::LargeAllocations::available();
    // 31 characters, 131072 times: about four million characters, or eight megabytes as UTF-16.
    const QString longAnswer = QStringLiteral("An answer in lines of its own.\n").repeated(128 * 1024);
    const Message question { QStringLiteral("user"), QStringLiteral("first question") };
    const Message answer { QStringLiteral("assistant"), QStringLiteral("a short answer") };
    const Message asked { QStringLiteral("user"), QStringLiteral("write at length") };
    const Message longOne { QStringLiteral("assistant"), longAnswer };
    const std::optional<Message> system = Message { QStringLiteral("system"), QStringLiteral("Be brief.") };
    struct Case {
        const char* name;
        std::vector<Message> history;
        qint64 maxToken;
    };
    // History is dropped from the oldest, so the place of the long answer matters. As the newest
    // message it takes everything before it along; further up, only it and the message before it
    // go, and the two short ones after it stay.
    const Case cases[] = {
        { "the newest answer is long", { question, answer, asked, longOne }, 4096 },
        { "a long answer further up", { asked, longOne, question, answer }, 4096 },
        { "a budget that only the question fits", { question, answer, asked, longOne }, 10 },
    };
    (void)messageTokenCount({ question }); // the vocabulary is loaded before anything is counted
    for (const Case& c : cases) {
        TrimmedMessages trimmed;
        {
            // Half a megabyte is well below one conversion step, so even a partial read of the
            // answer would be noticed. The counter ends with this block, because the literal trim
            // below does read the answer.
            const velmora::test::LargeAllocations large(512 * 1024);
            trimmed = trimMessages(system, c.history, true, QStringLiteral("and another one"), c.maxToken);
            if (measured)
                EXPECT_EQ(large.count(), 0)
                    << c.name << ": the largest block was " << large.largest() << " bytes";
        }
        const TrimmedMessages literal
            = trimMessagesLiterally(system, c.history, true, QStringLiteral("and another one"), c.maxToken);
        EXPECT_EQ(trimmed.droppedHistory, literal.droppedHistory) << c.name;
        EXPECT_EQ(trimmed.messages, literal.messages) << c.name;
        EXPECT_EQ(trimmed.sentTextTokens, literal.sentTextTokens) << c.name;
    }
    // Skipped only after all comparisons have run, so a wrong result still fails in a build that
    // cannot count allocations.
    if (!measured)
        GTEST_SKIP() << "what is sent held; the memory is checked only with AddressSanitizer's allocation hooks";
}
