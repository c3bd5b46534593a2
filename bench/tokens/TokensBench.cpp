// Token counting and message-list trimming speed.
//   bench-tokens corpus FILE   writes the mixed corpus to FILE, counts it, prints "ours: ..."
//   bench-tokens trim          trims a 1,000-message history with a 200 KB text both ways
#include "Platform/Tokenizer/TokenEncoder.h"
#include "Velmora/ModelAccess/MessageTrimming.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

// Takes a steady clock's time point, so a change of the system time can't distort the result.
double seconds(Clock::time_point from)
{
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// Each entry is non-empty ASCII, which prose relies on when it capitalises the first byte of a
// word.
const char* const kWords[] = {
    "the",
    "of",
    "and",
    "to",
    "in",
    "a",
    "is",
    "that",
    "for",
    "it",
    "as",
    "was",
    "with",
    "be",
    "by",
    "on",
    "not",
    "he",
    "this",
    "are",
    "or",
    "his",
    "from",
    "at",
    "which",
    "but",
    "have",
    "an",
    "had",
    "they",
    "you",
    "were",
    "their",
    "one",
    "all",
    "we",
    "can",
    "her",
    "has",
    "there",
    "been",
    "if",
    "more",
    "when",
    "will",
    "would",
    "who",
    "so",
    "no",
    "people",
    "time",
    "year",
    "world",
    "system",
    "between",
    "government",
    "language",
    "development",
    "information",
    "however",
    "experience",
    "understanding",
    "although",
    "particularly",
    "significant",
    "environment",
    "responsibility",
    "architecture",
    "tokenizer",
    "Velmora",
    "assistant",
    "don't",
    "it's",
    "we've",
    "they're",
    "I'll",
    "she'd",
    "London",
    "Tuesday",
    "September",
    "Mr.",
    "e.g.",
};

// Adds whole sentences until the size is reached, so the result usually runs somewhat over
// `bytes`; a size of zero gives an empty string and draws nothing from the generator.
std::string prose(std::mt19937& rng, std::size_t bytes)
{
    std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
    std::uniform_int_distribution<int> sentence(6, 24), roll(0, 99);
    std::string out;
    while (out.size() < bytes) {
        const int n = sentence(rng);
        for (int i = 0; i < n; ++i) {
            std::string w = kWords[word(rng)];
            if (i == 0)
                w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
            out += w;
            const int r = roll(rng);
            // The one roll decides both the number and the separator. A roll of 2 at word 3 adds "
            // 2471" (2 * 1234 + 3) and then a comma, or a full stop if the sentence ends there.
            if (r < 4)
                out += " " + std::to_string(r * 1234 + i);
            out += i + 1 < n ? (r < 8 ? ", " : " ") : (r < 90 ? ". " : "? ");
        }
        if (roll(rng) < 15)
            out += "\n\n";
    }
    return out;
}

// Real source code from the machine where there is some, else generated code.
std::string code(std::mt19937& rng, std::size_t bytes)
{
    // A size of zero skips every file and the generated part, and leaves the generator untouched.
    std::string out;
    QDir dir(QStringLiteral("/usr/include/c++/12/bits"));
    // Sorting by name keeps the order of the headers the same from run to run.
    const auto files = dir.entryList({ QStringLiteral("*.h") }, QDir::Files, QDir::Name);
    for (const QString& name : files) {
        QFile f(dir.filePath(name));
        if (out.size() >= bytes || !f.open(QIODevice::ReadOnly))
            continue;
        out += f.readAll().toStdString();
    }
    // Only generated code draws random numbers, so whether the headers suffice also changes the
    // text that the caller makes afterwards with the same generator.
    std::uniform_int_distribution<int> n(0, 9999);
    while (out.size() < bytes) {
        const int i = n(rng);
        out += "static int compute_" + std::to_string(i)
            + "(const std::vector<int>& values) {\n    int total = 0;\n"
              "    for (std::size_t k = 0; k < values.size(); ++k)\n        total += values[k] * "
            + std::to_string(i % 97) + ";\n    return total; // keep it simple\n}\n\n";
    }
    // Headers are added whole and can overshoot, so the text is cut to size here. The loop below
    // then drops all trailing non-ASCII bytes, a complete character included, so the result may be
    // a little shorter than asked.
    out.resize(bytes);
    // Do not end inside a multi-byte character.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80))
        out.pop_back();
    return out;
}

// Encodes one code point as one to four bytes, the lead byte telling how many follow and each
// later byte carrying six bits. 0x4e00 takes the three-byte branch and becomes e4 b8 80. The value
// isn't checked, so callers must pass valid code points.
void appendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

// Adds clauses of 4 to 18 characters, each closed by a punctuation mark. All of these characters
// take three bytes, so a clause is 15 to 57 bytes and the result can pass `bytes` by about that
// much.
std::string chinese(std::mt19937& rng, std::size_t bytes)
{
    // Common characters are the first few thousand of the CJK block.
    std::uniform_int_distribution<char32_t> han(0x4e00, 0x4e00 + 2500);
    std::uniform_int_distribution<int> clause(4, 18), roll(0, 99);
    const char32_t punctuation[] = { 0xff0c, 0x3002, 0xff01, 0xff1f, 0x3001 };
    std::string out;
    while (out.size() < bytes) {
        const int n = clause(rng);
        for (int i = 0; i < n; ++i)
            appendUtf8(out, han(rng));
        // The 100 roll values divide evenly over the five marks, so each is equally likely.
        appendUtf8(out, punctuation[roll(rng) % std::size(punctuation)]);
        if (roll(rng) < 5)
            out += "AI 2024 ";
        if (roll(rng) < 3)
            out += "\n";
    }
    return out;
}

// Pieces are added whole, so an emoji made of several joined code points is never split; the
// overshoot is less than one piece.
std::string emoji(std::mt19937& rng, std::size_t bytes)
{
    const char* const pieces[] = { "😀", "😂", "👍🏽", "🎉", "❤️", "👨‍👩‍👧", "🇯🇵", "🚀",
        " great", " ok", " lol", "!", "\n" };
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::string out;
    while (out.size() < bytes)
        out += pieces[pick(rng)];
    return out;
}

// One generator with a fixed seed runs through all blocks, so changing any size or the order of
// the calls changes all the text after it. The sizes add up to about 5.3 MB.
std::string corpus()
{
    std::mt19937 rng(20260101);
    std::string text;
    // Interleave the kinds in blocks, as a chat history would.
    for (int block = 0; block < 10; ++block) {
        text += prose(rng, 220'000);
        // All the code sits in the first block; the other nine ask for none.
        text += code(rng, block == 0 ? 1'500'000 : 0);
        text += chinese(rng, 110'000);
        text += emoji(rng, 50'000);
    }
    return text;
}

// Writes the corpus out before counting, so the file holds exactly the bytes that the printed
// figures are about. A file that can't be written ends the run with 1 before any timing.
int runCorpus(const QString& path)
{
    const std::string text = corpus();
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(text.data(), static_cast<qint64>(text.size())) < 0) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return 1;
    }
    out.close();
    {
        tokenizer::TokenEncoder warm;
    } // loads the shared vocabulary
    // The fastest of three runs is kept, as the one least disturbed by other work on the machine.
    double best = 1e9;
    std::size_t tokens = 0;
    for (int run = 0; run < 3; ++run) {
        tokenizer::TokenEncoder encoder; // a cold piece cache every run
        const auto start = Clock::now();
        // Only the counting is timed; the encoder is built before the clock starts.
        tokens = encoder.countTokensUtf8(text);
        best = std::min(best, seconds(start));
    }
    // MB means a million bytes here, in the size and in the speed alike.
    std::printf("ours: %zu tokens, %.2f MB in %.3f s, %.2f MB/s\n", tokens, text.size() / 1e6, best,
        text.size() / 1e6 / best);
    return 0;
}

// Gives the same history, text and budget to both trimming functions, checks that they agree and
// prints how many times faster the first one is.
int runTrim()
{
    std::mt19937 rng(7);
    std::vector<modelaccess::Message> history;
    std::uniform_int_distribution<std::size_t> length(40, 400);
    for (int i = 0; i < 1000; ++i) {
        // Every seventh message is Chinese, 143 of the 1000, so the history mixes scripts that
        // tokenize differently.
        const std::string content = i % 7 == 3 ? chinese(rng, length(rng)) : prose(rng, length(rng));
        // Even indexes are the user's, so the history starts with a question and ends with an
        // answer.
        history.push_back({ i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
            QString::fromStdString(content) });
    }
    std::string textBytes = prose(rng, 150'000) + chinese(rng, 30'000) + emoji(rng, 20'000);
    const QString text = QString::fromStdString(textBytes);
    const std::optional<modelaccess::Message> system
        = modelaccess::Message { QStringLiteral("system"), QStringLiteral("You are a helpful assistant.") };
    const qint64 budget = 4096;

    // Both paths share the process-wide encoder; warm its cache first so neither pays for it.
    modelaccess::messageTokenCount(history);
    // The long text needs its own warming, since it isn't part of the history.
    modelaccess::messageTokenCount({ { QStringLiteral("user"), text } });

    auto start = Clock::now();
    const auto fast = modelaccess::trimMessages(system, history, true, text, budget);
    const double fastSeconds = seconds(start);
    start = Clock::now();
    const auto literal = modelaccess::trimMessagesLiterally(system, history, true, text, budget);
    const double literalSeconds = seconds(start);
    // A speed-up means something only if both ways drop the same messages, so a difference ends
    // the run with 1 before any figure is printed.
    if (fast.messages != literal.messages || fast.droppedHistory != literal.droppedHistory) {
        std::printf("trim results differ\n");
        return 1;
    }
    std::printf("trim: %zu history messages dropped, text %lld -> %lld chars; fast %.4f s, literal %.3f s\n",
        fast.droppedHistory, static_cast<long long>(text.size()), static_cast<long long>(fast.text.size()),
        fastSeconds, literalSeconds);
    // Above 1 means that trimMessages was the faster.
    std::printf("trim-speedup: %.1f\n", literalSeconds / fastSeconds);
    return 0;
}

} // namespace

// Returns 2 for wrong usage, which a script can tell from the 1 of a failed run. The corpus mode
// without a file name falls through to the usage text as well.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 3 && args[1] == QLatin1String("corpus"))
        return runCorpus(args[2]);
    if (args.size() >= 2 && args[1] == QLatin1String("trim"))
        return runTrim();
    std::fprintf(stderr, "usage: bench-tokens corpus FILE | bench-tokens trim\n");
    return 2;
}
