#pragma once

#include <QCoroTask>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora::tokenizer {

class Vocabulary;

// One pre-token of a UTF-8 text: bytes [begin, end). `horizon` is the end of the text that the
// splitter had to look at to decide this piece (at most two code points past `end`), which tells
// whether a shortened text still splits the same way up to here.
struct Piece {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t horizon = 0;
    bool operator==(const Piece&) const = default;
};

// Splits UTF-8 text into pre-tokens the way GPT-2's pattern does:
//   's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
// Bytes that are not valid UTF-8 count as characters of their own outside every class.
void splitPieces(std::string_view utf8, std::vector<Piece>& out);

// UTF-8 of a text as a tokenizer sees it: unpaired surrogates become U+FFFD, as in every
// other GPT tokenizer that is handed UTF-16 text.
std::string tokenizerUtf8(const QString& text);

// The GPT-2/GPT-3 byte-level byte-pair encoder over the "r50k_base" vocabulary (50,257 tokens).
// The vocabulary is loaded once per process and shared; each encoder keeps its own cache of
// per-piece counts, guarded by a lock, so an encoder may be used from several threads.
class TokenEncoder {
public:
    TokenEncoder();
    ~TokenEncoder();
    TokenEncoder(const TokenEncoder&) = delete;
    TokenEncoder& operator=(const TokenEncoder&) = delete;

    std::vector<std::uint32_t> encode(const QString& text) const;
    std::vector<std::uint32_t> encodeUtf8(std::string_view utf8) const;

    std::size_t countTokens(const QString& text) const;
    // As countTokens, but gives up between slices of a long text once `stop()` says so: nothing then.
    // One that stops before it begins does not load the vocabulary either.
    std::optional<std::size_t> countTokens(const QString& text, const std::function<bool()>& stop) const;
    std::size_t countTokensUtf8(std::string_view utf8) const;
    // At least as many as countTokens(text), found without reading the text: no token spells more
    // bytes than the vocabulary's longest, and no character takes less than a byte.
    std::size_t fewestTokens(const QString& text) const;

    // Number of tokens of one pre-token (a piece that splitPieces produced).
    std::size_t countPiece(std::string_view piece) const;

    // Text of a token id, as raw bytes; empty for an unknown id.
    std::string tokenBytes(std::uint32_t token) const;

    static constexpr std::uint32_t kVocabularySize = 50257;

private:
    std::size_t countPieceLocked(std::string_view piece) const;

    // Loaded by the first count of any encoder, not when an encoder is made: the load takes a quarter
    // of a second, and view models make their encoders while a window opens.
    const Vocabulary& vocabulary() const;
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept
        {
            return std::hash<std::string_view> {}(s);
        }
    };
    mutable std::mutex m_cacheMutex;
    mutable std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> m_cache;
};

// The process-wide encoder, created on first use (once, also under concurrent first uses).
TokenEncoder& sharedTokenEncoder();

// The vocabulary is loaded by the first count, which takes a quarter of a second and makes every
// other first count wait for it. The main thread awaits vocabularyLoaded() before it counts: the load
// then runs on a general worker, and the main thread goes on with its events meanwhile.
bool isVocabularyLoaded();
QCoro::Task<> vocabularyLoaded();
// Runs `hook` on the loading thread before the load; lets a test hold the load.
void setVocabularyLoadHookForTesting(std::function<void()> hook);

// Counts the tokens of prefixes of one text without recounting what the prefixes share: the
// text is split once, each piece counted once, and a prefix only re-splits and re-encodes the
// pieces whose split could have changed at its cut.
class PrefixTokenCounter {
public:
    PrefixTokenCounter(const TokenEncoder& encoder, std::string utf8);

    const std::string& utf8() const { return m_utf8; }
    std::size_t totalCount() const { return m_cumulative.back(); }
    // Tokens of the first `byteLength` bytes (a code point boundary).
    std::size_t countPrefix(std::size_t byteLength) const;

private:
    const TokenEncoder& m_encoder;
    std::string m_utf8;
    std::vector<Piece> m_pieces;
    std::vector<std::size_t> m_cumulative; // tokens of pieces [0, i)
};

} // namespace velmora::tokenizer
