#include "Platform/Tokenizer/TokenEncoder.h"

#include "tests/support/LargeAllocations.h"

#include <QFile>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <set>
#include <thread>

using namespace velmora::tokenizer;

namespace {

struct FixtureCase {
    std::string text;
    std::size_t count;
};

// Reference counts made once with the npm package "tiktoken" (r50k_base, encode_ordinary);
// make_fixture.mjs beside this file produced them.
std::vector<FixtureCase> loadFixture()
{
    QFile file(QStringLiteral(VELMORA_TOKEN_FIXTURE));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = file.readAll();
    std::vector<FixtureCase> cases;
    for (const auto& item : nlohmann::json::parse(data.constBegin(), data.constEnd()))
        cases.push_back({ item.at("text").get<std::string>(), item.at("count").get<std::size_t>() });
    return cases;
}

std::string shortened(const std::string& text)
{
    return text.size() > 60 ? text.substr(0, 60) + "..." : text;
}

// Texts made of pieces that reach every branch of the splitter, CJK and emoji included.
std::string randomText(std::mt19937& rng, std::size_t parts)
{
    static const char* const pool[]
        = { "a", "Z", "word", " the", "é", "ß", "ж", "中", "文字", "の", "한", "0", "42", "٣", "½", " ", "  ",
              "\t", "\n", "\r\n", "\xc2\xa0", "\xe3\x80\x80", "'", "'s", "'ll", "'re", "'S", ".", ",", "!?",
              "(", "😀", "👍🏽", "👨‍👩‍👧", "🇯🇵", "e\xcc\x81", "\xe2\x80\x8b" };
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pool) - 1);
    std::string text;
    for (std::size_t i = 0; i < parts; ++i)
        text += pool[pick(rng)];
    return text;
}

std::vector<std::size_t> codePointBoundaries(const std::string& utf8)
{
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i <= utf8.size(); ++i) {
        if (i == utf8.size() || (static_cast<unsigned char>(utf8[i]) & 0xc0) != 0x80)
            out.push_back(i);
    }
    return out;
}

} // namespace

TEST(TokenEncoderTest, CountsMatchTheReferenceTokenizer)
{
    const auto cases = loadFixture();
    ASSERT_GT(cases.size(), 100u) << "fixture missing: " << VELMORA_TOKEN_FIXTURE;
    TokenEncoder encoder;
    for (const auto& c : cases) {
        EXPECT_EQ(encoder.countTokensUtf8(c.text), c.count) << "text: " << shortened(c.text);
        const QString asQString = QString::fromStdString(c.text);
        EXPECT_EQ(sharedTokenEncoder().countTokens(asQString), c.count) << "text: " << shortened(c.text);
    }
}

TEST(TokenEncoderTest, TokensSpellTheTextAndAgreeWithTheCount)
{
    TokenEncoder encoder;
    const auto cases = loadFixture();
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        const auto tokens = encoder.encodeUtf8(c.text);
        std::string spelled;
        for (auto token : tokens) {
            ASSERT_LT(token, TokenEncoder::kVocabularySize);
            spelled += encoder.tokenBytes(token);
        }
        EXPECT_EQ(spelled, c.text);
        EXPECT_EQ(tokens.size(), c.count) << "text: " << shortened(c.text);
    }
}

TEST(TokenEncoderTest, KnownTokensOfPlainEnglish)
{
    // "Hello world" is two well-known GPT-2 tokens.
    TokenEncoder encoder;
    EXPECT_EQ(encoder.encode(QStringLiteral("Hello world")), (std::vector<std::uint32_t> { 15496, 995 }));
    EXPECT_EQ(encoder.countTokens(QString()), 0u);
}

TEST(TokenEncoderTest, UnpairedSurrogatesCountAsReplacementCharacters)
{
    TokenEncoder encoder;
    QString broken = QStringLiteral("ab");
    broken.insert(1, QChar(0xd800));
    broken.append(QChar(0xdc00));
    const QString repaired = QStringLiteral("a\uFFFDb\uFFFD");
    EXPECT_EQ(tokenizerUtf8(broken), tokenizerUtf8(repaired));
    EXPECT_EQ(encoder.countTokens(broken), encoder.countTokens(repaired));
}

TEST(TokenEncoderTest, ALongTextCountsAsItsWholeUtf8)
{
    // Long enough to be counted in several parts; every kind of place a part could end at: after words,
    // numbers, punctuation and contractions, in runs of spaces, next to emoji and lone surrogates.
    const QString pieces[] = { QStringLiteral("it's a word, "), QStringLiteral("12345 more  spaces\n"),
        QStringLiteral("中文😀 don't "), QStringLiteral("x'll ' s    \t ok"), QString(QChar(0xd800)),
        QStringLiteral("!!  ?? "), QStringLiteral("https://example.com/a_b?c=1 ") };
    // Mostly runs of white space after other scripts, where no part may end.
    const QString runs = QStringLiteral("中文    \t   😀     ").repeated(40);
    QString text;
    for (int i = 0; text.size() < 3 * 1024 * 1024; ++i)
        text += pieces[(i * 7 + i / 5) % std::size(pieces)] + runs;
    TokenEncoder encoder;
    EXPECT_EQ(encoder.countTokens(text), encoder.countTokensUtf8(tokenizerUtf8(text)));
    // Long words everywhere: a part that ended anywhere else than between pieces would split one.
    const QString words = QStringLiteral("abcdefghijklmnopqrstuvwxyz, 0123456789 ").repeated(60000);
    EXPECT_EQ(encoder.countTokens(words), encoder.countTokensUtf8(tokenizerUtf8(words)));
    // No place to end a part at: counted whole.
    const QString noPlace = QStringLiteral("中文 ").repeated(1024 * 1024);
    EXPECT_EQ(encoder.countTokens(noPlace), encoder.countTokensUtf8(tokenizerUtf8(noPlace)));
}

// A count that only serves the screen (a chat's history as the program ends) gives up between the slices
// of a long text once told to stop; one never told counts as the plain count does.
TEST(TokenEncoderTest, ACountToldToStopGivesUpBetweenTheSlicesOfALongText)
{
    const QString text = QStringLiteral("abcdefghijklmnopqrstuvwxyz, 0123456789 ").repeated(60000);
    TokenEncoder encoder;
    int asked = 0;
    EXPECT_EQ(encoder.countTokens(text, [&asked] { return ++asked < 0; }), encoder.countTokens(text));
    EXPECT_GT(asked, 2) << "asked only once for a text of several slices";
    for (const int stopAt : { 1, 2 }) {
        int left = stopAt;
        EXPECT_FALSE(encoder.countTokens(text, [&left] { return --left < 0; }).has_value()) << stopAt;
    }
    EXPECT_FALSE(encoder.countTokens(QStringLiteral("short"), [] { return true; }).has_value());
}

TEST(TokenEncoderTest, ARunOfWhiteSpaceLongerThanAnyTextIsCountedExactlyInBoundedMemory)
{
    // A model caught in a loop of blank lines sends one run of white space megabytes long: a single
    // piece to merge. Of white space the vocabulary joins only two line breaks, so each run of line
    // breaks counts half its length, rounded up, and every other blank counts one.
    // The counts are checked in every build; the memory only where allocations can be counted.
    const bool measured = velmora::test::LargeAllocations::available();
    constexpr qsizetype kLength = 512 * 1024;
    struct Case {
        const char* name;
        QString text;
        std::size_t tokens;
    };
    const Case cases[] = {
        { "blank lines, an odd number of them", QString(kLength + 1, QLatin1Char('\n')), kLength / 2 + 1 },
        { "lines of blanks", QStringLiteral(" \t \n").repeated(kLength / 4), kLength },
        { "paragraphs of blanks", QStringLiteral(" \n\n\n").repeated(kLength / 4), kLength / 4 * 3 },
    };
    TokenEncoder encoder;
    (void)encoder.countTokens(QStringLiteral("the vocabulary is loaded before counting"));
    for (const Case& c : cases) {
        std::size_t counted = 0;
        {
            // Twice the text's own size: its UTF-8 takes less, the merge of the whole run thirty times it.
            const velmora::test::LargeAllocations large(2 * std::size_t(c.text.size()) * sizeof(QChar));
            counted = encoder.countTokens(c.text);
            if (measured)
                EXPECT_EQ(large.count(), 0)
                    << c.name << ": the largest block was " << large.largest() << " bytes";
        }
        EXPECT_EQ(counted, c.tokens) << c.name;
    }
    // Tokens are made the same way.
    EXPECT_EQ(encoder.encode(cases[0].text).size(), cases[0].tokens);
    if (!measured)
        GTEST_SKIP()
            << "the counts held; the memory is checked only with AddressSanitizer's allocation hooks";
}

TEST(TokenEncoderTest, SplitsLikeTheGpt2Pattern)
{
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        { "Hello world", { "Hello", " world" } },
        { "don't I'll", { "don", "'t", " I", "'ll" } },
        { "a  b", { "a", " ", " b" } },
        { "x\n\ny", { "x", "\n", "\n", "y" } },
        { "end   ", { "end", "   " } },
        { "?'s 12ab", { "?'", "s", " 12", "ab" } },
        { "中文，测试", { "中文", "，", "测试" } },
        { "\xc2\xa0word", { "\xc2\xa0", "word" } },
    };
    for (const auto& c : cases) {
        std::vector<Piece> pieces;
        const std::string text = c.text;
        splitPieces(text, pieces);
        std::vector<std::string> got;
        for (const auto& p : pieces)
            got.push_back(text.substr(p.begin, p.end - p.begin));
        EXPECT_EQ(got, c.pieces) << "text: " << c.text;
    }
}

TEST(TokenEncoderTest, InvalidUtf8NeverBreaksTheSplitter)
{
    TokenEncoder encoder;
    const std::string broken = "ok \xff\xfe\xc3 \xe4\xb8 end\xf0\x9f";
    const auto tokens = encoder.encodeUtf8(broken);
    std::string spelled;
    for (auto t : tokens)
        spelled += encoder.tokenBytes(t);
    EXPECT_EQ(spelled, broken);
    EXPECT_EQ(encoder.countTokensUtf8(broken), tokens.size());
}

TEST(TokenEncoderTest, PrefixCountsEqualCountingEachPrefix)
{
    std::mt19937 rng(7);
    TokenEncoder encoder;
    for (int round = 0; round < 40; ++round) {
        const std::string text = randomText(rng, 5 + round * 3);
        PrefixTokenCounter counter(encoder, text);
        EXPECT_EQ(counter.totalCount(), encoder.countTokensUtf8(text));
        for (std::size_t cut : codePointBoundaries(text))
            ASSERT_EQ(
                counter.countPrefix(cut), encoder.countTokensUtf8(std::string_view(text).substr(0, cut)))
                << "text: " << text << " cut at byte " << cut;
    }
}

TEST(TokenEncoderTest, SharedEncoderIsCreatedOnceUnderConcurrentFirstUse)
{
    std::vector<std::thread> threads;
    std::vector<const TokenEncoder*> seen(8);
    std::vector<std::size_t> counts(8);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([i, &seen, &counts] {
            seen[i] = &sharedTokenEncoder();
            counts[i] = sharedTokenEncoder().countTokensUtf8("concurrent counting of the same text 中文 😀");
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(std::set<const TokenEncoder*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(std::set<std::size_t>(counts.begin(), counts.end()).size(), 1u);
}
