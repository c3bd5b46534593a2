#include "Platform/Tokenizer/TokenEncoder.h"

#include "Platform/Foundation/Memory.h"
#include "Platform/Foundation/Worker.h"

#include <QChar>
#include <QFile>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <queue>
#include <stdexcept>

namespace velmora::tokenizer {

namespace {

constexpr std::uint32_t kNoRank = 0xffffffffu;
constexpr char kVocabularyResource[] = ":/velmora/tokenizer/encoder.json";

// ---- Character classes of the splitter ---------------------------------------------------

#include "Platform/Tokenizer/UnicodeClasses.inc"

enum class CharClass : std::uint8_t { Letter, Number, Space, Other };

struct CodePoint {
    char32_t value;
    std::uint32_t length; // bytes
};

constexpr char32_t kInvalid = 0xffffffffu;

constexpr std::array<CharClass, 128> makeAsciiClasses()
{
    std::array<CharClass, 128> table {};
    for (int c = 0; c < 128; ++c) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            table[c] = CharClass::Letter;
        else if (c >= '0' && c <= '9')
            table[c] = CharClass::Number;
        else if (c == ' ' || (c >= 0x09 && c <= 0x0d))
            table[c] = CharClass::Space;
        else
            table[c] = CharClass::Other;
    }
    return table;
}
constexpr std::array<CharClass, 128> kAsciiClasses = makeAsciiClasses();

// Unicode White_Space, which is what \s means in the reference tokenizers.
inline bool isUnicodeSpace(char32_t c)
{
    return c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029
        || c == 0x202f || c == 0x205f || c == 0x3000;
}

inline CharClass classOf(char32_t c)
{
    if (c < 128)
        return kAsciiClasses[c];
    if (c == kInvalid)
        return CharClass::Other;
    if (isUnicodeSpace(c))
        return CharClass::Space;
    // Unicode 16 letters and numbers, as the reference tokenizers' patterns know them; Qt's
    // tables are older, and a newer letter read as "other" splits differently before "'s".
    const unsigned block = kUnicodeClassStage1[c >> kUnicodeClassBlockShift];
    const unsigned offset = c & ((1u << kUnicodeClassBlockShift) - 1);
    switch ((kUnicodeClassStage2[block][offset >> 2] >> ((offset & 3) * 2)) & 3) {
    case 1:
        return CharClass::Letter;
    case 2:
        return CharClass::Number;
    default:
        return CharClass::Other;
    }
}

inline CodePoint decodeAt(std::string_view s, std::size_t i)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80)
        return { b0, 1 };
    const std::size_t left = s.size() - i;
    auto cont
        = [&](std::size_t k) { return k < left && (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80; };
    auto byteAt
        = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3f); };
    if (b0 >= 0xc2 && b0 < 0xe0 && cont(1))
        return { (char32_t(b0 & 0x1f) << 6) | byteAt(1), 2 };
    if (b0 >= 0xe0 && b0 < 0xf0 && cont(1) && cont(2)) {
        const char32_t c = (char32_t(b0 & 0x0f) << 12) | (byteAt(1) << 6) | byteAt(2);
        if (c >= 0x800 && (c < 0xd800 || c > 0xdfff))
            return { c, 3 };
    }
    if (b0 >= 0xf0 && b0 < 0xf5 && cont(1) && cont(2) && cont(3)) {
        const char32_t c = (char32_t(b0 & 0x07) << 18) | (byteAt(1) << 12) | (byteAt(2) << 6) | byteAt(3);
        if (c >= 0x10000 && c <= 0x10ffff)
            return { c, 4 };
    }
    return { kInvalid, 1 };
}

inline std::size_t runEnd(std::string_view s, std::size_t p, CharClass cls)
{
    const std::size_t n = s.size();
    while (p < n) {
        const auto b = static_cast<unsigned char>(s[p]);
        if (b < 0x80) {
            if (kAsciiClasses[b] != cls)
                break;
            ++p;
            continue;
        }
        const CodePoint cp = decodeAt(s, p);
        if (classOf(cp.value) != cls)
            break;
        p += cp.length;
    }
    return p;
}

// End of the pre-token that starts at i (the patterns' alternatives in their order, leftmost
// first, as a backtracking matcher takes them).
inline std::size_t matchAt(std::string_view s, std::size_t i)
{
    const std::size_t n = s.size();
    const CodePoint c = decodeAt(s, i);
    if (c.value == '\'' && i + 1 < n) {
        const char a = s[i + 1];
        if (a == 's' || a == 'd' || a == 'm' || a == 't')
            return i + 2;
        if (i + 2 < n) {
            const char b = s[i + 2];
            if ((a == 'l' && b == 'l') || (a == 'v' && b == 'e') || (a == 'r' && b == 'e'))
                return i + 3;
        }
    }
    if (c.value == ' ' && i + 1 < n) {
        const CodePoint d = decodeAt(s, i + 1);
        const CharClass dc = classOf(d.value);
        if (dc != CharClass::Space)
            return runEnd(s, i + 1 + d.length, dc);
    }
    const CharClass cls = classOf(c.value);
    if (cls != CharClass::Space)
        return runEnd(s, i + c.length, cls);
    // \s+(?!\S) then \s+: a run of white space gives up its last character to the word after it.
    std::size_t p = i + c.length;
    std::size_t lastStart = i;
    while (p < n) {
        const CodePoint d = decodeAt(s, p);
        if (classOf(d.value) != CharClass::Space)
            break;
        lastStart = p;
        p += d.length;
    }
    if (p == n || lastStart == i)
        return p;
    return lastStart;
}

inline std::size_t horizonAfter(std::string_view s, std::size_t end)
{
    std::size_t h = end;
    for (int k = 0; k < 2 && h < s.size(); ++k)
        h += decodeAt(s, h).length;
    return h;
}

template <typename F> inline void forEachPiece(std::string_view s, F&& f)
{
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t e = matchAt(s, i);
        f(s.substr(i, e - i));
        i = e;
    }
}

// ---- Byte-pair tables --------------------------------------------------------------------

// Open-addressing map from a pair of token ids to the id of the token their bytes form.
class PairTable {
public:
    void reserve(std::size_t entries)
    {
        std::size_t capacity = 16;
        while (capacity < entries * 2)
            capacity <<= 1;
        m_keys.assign(capacity, kEmpty);
        m_values.assign(capacity, kNoRank);
        m_mask = capacity - 1;
    }
    void insert(std::uint32_t a, std::uint32_t b, std::uint32_t merged)
    {
        const std::uint64_t key = (std::uint64_t(a) << 32) | b;
        for (std::size_t slot = hash(key) & m_mask;; slot = (slot + 1) & m_mask) {
            if (m_keys[slot] == kEmpty || m_keys[slot] == key) {
                m_keys[slot] = key;
                m_values[slot] = std::min(m_values[slot], merged);
                return;
            }
        }
    }
    std::uint32_t find(std::uint32_t a, std::uint32_t b) const
    {
        const std::uint64_t key = (std::uint64_t(a) << 32) | b;
        for (std::size_t slot = hash(key) & m_mask;; slot = (slot + 1) & m_mask) {
            if (m_keys[slot] == key)
                return m_values[slot];
            if (m_keys[slot] == kEmpty)
                return kNoRank;
        }
    }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t(0);
    static std::size_t hash(std::uint64_t key)
    {
        key ^= key >> 33;
        key *= 0xff51afd7ed558ccdULL;
        key ^= key >> 33;
        return static_cast<std::size_t>(key);
    }
    std::vector<std::uint64_t> m_keys;
    std::vector<std::uint32_t> m_values;
    std::size_t m_mask = 0;
};

} // namespace

// The vocabulary's ranks are its token ids: a lower id is an earlier merge.
// Hands each "token text": id member of the vocabulary's one object to a callback.
class VocabularyReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit VocabularyReader(std::function<void(const std::string&, std::uint32_t)> add)
        : m_add(std::move(add))
    {
    }
    bool complete() const { return m_depth == 0 && m_objects == 1; }

    bool start_object(std::size_t) override { return ++m_depth == 1 && ++m_objects == 1; }
    bool end_object() override { return --m_depth == 0; }
    bool key(string_t& key) override
    {
        m_key = std::move(key);
        return true;
    }
    bool number_unsigned(number_unsigned_t value) override
    {
        if (m_depth != 1 || value > kNoRank - 1)
            return false;
        m_add(m_key, static_cast<std::uint32_t>(value));
        return true;
    }
    bool number_integer(number_integer_t) override { return false; }
    bool number_float(number_float_t, const string_t&) override { return false; }
    bool null() override { return false; }
    bool boolean(bool) override { return false; }
    bool string(string_t&) override { return false; }
    bool binary(binary_t&) override { return false; }
    bool start_array(std::size_t) override { return false; }
    bool end_array() override { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override
    {
        return false;
    }

private:
    std::function<void(const std::string&, std::uint32_t)> m_add;
    std::string m_key;
    int m_depth = 0;
    int m_objects = 0;
};

class Vocabulary {
public:
    static const Vocabulary& shared()
    {
        // Never destroyed: a count on a worker that the program's end leaves running (a history read's)
        // may still use it as the process ends.
        static const Vocabulary* const vocabulary = [] {
            if (const auto hook = loadHook())
                hook();
            return new Vocabulary();
        }();
        s_loaded.store(true, std::memory_order_release);
        return *vocabulary;
    }
    static bool isLoaded() { return s_loaded.load(std::memory_order_acquire); }
    inline static std::atomic<bool> s_loaded { false };
    static std::function<void()>& loadHook()
    {
        static std::function<void()> hook;
        return hook;
    }

    std::uint32_t byteToken[256] = {};
    PairTable pairs;

    // Whether the two bytes stand next to each other inside some token: where they do not, no merge
    // ever joins what lies on either side of them.
    bool joins(unsigned char left, unsigned char right) const
    {
        const unsigned bit = unsigned(left) << 8 | right;
        return m_joined[bit >> 6] >> (bit & 63) & 1;
    }

    // The bytes of the longest token.
    std::size_t longest = 1;

    // One past the highest token id.
    std::uint32_t size() const { return static_cast<std::uint32_t>(m_offsets.size() - 1); }

    // The bytes of a token; empty for an id that names none.
    std::string_view token(std::uint32_t id) const
    {
        if (id >= size())
            return {};
        return std::string_view(m_bytes).substr(m_offsets[id], m_offsets[id + 1] - m_offsets[id]);
    }

    std::uint32_t rankOf(std::string_view bytes) const
    {
        for (std::size_t slot = std::hash<std::string_view> {}(bytes)&m_mask;; slot = (slot + 1) & m_mask) {
            const std::uint32_t id = m_slots[slot];
            if (id == kNoRank || token(id) == bytes)
                return id;
        }
    }

private:
    // The tokens' bytes one after another, token i at [m_offsets[i], m_offsets[i + 1]), and an
    // open-addressing table of ids by their bytes: about a fifth of the memory of a string per token
    // and a node-based map.
    std::string m_bytes;
    std::vector<std::uint32_t> m_offsets { 0 };
    std::vector<std::uint32_t> m_slots;
    std::size_t m_mask = 0;
    std::array<std::uint64_t, 1024> m_joined {};

    Vocabulary()
    {
        QFile file(QString::fromLatin1(kVocabularyResource));
        if (!file.open(QIODevice::ReadOnly))
            qFatal("token vocabulary %s is missing from the program's resources", kVocabularyResource);
        const QByteArray data = file.readAll();

        // GPT-2 writes every byte as a printable code point: printable Latin-1 bytes as
        // themselves, the others as 256, 257, ... in byte order.
        std::array<int, 324> byteOfCodePoint;
        byteOfCodePoint.fill(-1);
        int shifted = 0;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
            byteOfCodePoint[printable ? b : 256 + shifted++] = b;
        }

        // The file's order need not be the ids': gather (id, where, length), then lay them out by id.
        struct Entry {
            std::uint32_t id;
            std::uint32_t at;
            std::uint32_t length;
        };
        std::string gathered;
        std::vector<Entry> entries;
        entries.reserve(50257);
        const auto add = [&](const std::string& key, std::uint32_t id) {
            const std::size_t start = gathered.size();
            std::size_t i = 0;
            while (i < key.size()) {
                const CodePoint cp = decodeAt(key, i);
                i += cp.length;
                if (cp.value >= byteOfCodePoint.size() || byteOfCodePoint[cp.value] < 0) {
                    gathered.resize(start);
                    return;
                }
                gathered.push_back(static_cast<char>(byteOfCodePoint[cp.value]));
            }
            // The end-of-text marker is a special token, never produced from ordinary text.
            if (gathered.size() == start || key == "<|endoftext|>") {
                gathered.resize(start);
                return;
            }
            entries.push_back({ id, static_cast<std::uint32_t>(start),
                static_cast<std::uint32_t>(gathered.size() - start) });
        };
        // Read as a stream of key and id: a document tree of the whole file would cost several
        // times the vocabulary's own memory, which the allocator then keeps for the process.
        VocabularyReader reader(add);
        if (!nlohmann::json::sax_parse(data.constBegin(), data.constEnd(), &reader) || !reader.complete())
            qFatal("token vocabulary %s is damaged", kVocabularyResource);

        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
        m_bytes.reserve(gathered.size());
        m_offsets.reserve(entries.empty() ? 1 : entries.back().id + 2);
        for (const Entry& entry : entries) {
            if (entry.id + 1 < m_offsets.size())
                continue; // the same id twice: the first one stands
            // Ids without a token get empty bytes.
            while (m_offsets.size() < std::size_t(entry.id) + 1)
                m_offsets.push_back(static_cast<std::uint32_t>(m_bytes.size()));
            m_bytes.append(gathered, entry.at, entry.length);
            m_offsets.push_back(static_cast<std::uint32_t>(m_bytes.size()));
        }

        std::size_t capacity = 16;
        while (capacity < std::size_t(size()) * 2)
            capacity <<= 1;
        m_slots.assign(capacity, kNoRank);
        m_mask = capacity - 1;
        for (std::uint32_t id = 0; id < size(); ++id) {
            const std::string_view bytes = token(id);
            if (bytes.empty())
                continue;
            for (std::size_t slot = std::hash<std::string_view> {}(bytes)&m_mask;;
                 slot = (slot + 1) & m_mask) {
                if (m_slots[slot] == kNoRank) {
                    m_slots[slot] = id;
                    break;
                }
                if (token(m_slots[slot]) == bytes)
                    break; // the same bytes twice: the lower id stands
            }
            if (bytes.size() == 1)
                byteToken[static_cast<unsigned char>(bytes[0])] = rankOf(bytes);
        }

        // Every cut of a token into two tokens, gathered first so the table is sized to the
        // ~108,000 pairs that exist rather than to every cut (~270,000).
        std::vector<std::array<std::uint32_t, 3>> found;
        for (std::uint32_t id = 0; id < size(); ++id) {
            const std::string_view t = token(id);
            for (std::size_t cut = 1; cut < t.size(); ++cut) {
                const std::uint32_t left = rankOf(t.substr(0, cut));
                const std::uint32_t right = rankOf(t.substr(cut));
                if (left != kNoRank && right != kNoRank)
                    found.push_back({ left, right, id });
            }
        }
        pairs.reserve(found.size());
        for (const auto& [left, right, id] : found)
            pairs.insert(left, right, id);

        for (std::uint32_t id = 0; id < size(); ++id) {
            const std::string_view t = token(id);
            longest = std::max(longest, t.size());
            for (std::size_t i = 1; i < t.size(); ++i) {
                const unsigned bit
                    = unsigned(static_cast<unsigned char>(t[i - 1])) << 8 | static_cast<unsigned char>(t[i]);
                m_joined[bit >> 6] |= std::uint64_t(1) << (bit & 63);
            }
        }
    }
};

namespace {

// The merge of a long piece takes some thirty bytes for each of its bytes: one longer than this (a
// run of one kind of character that no real text has, as a model caught in a loop of blank lines
// sends) is merged in parts of about this size, so its memory stays that of a part.
constexpr std::size_t kLongPiece = 64 * 1024;

// Where the part of a long piece that starts at `from` ends. Preferably between two bytes that no
// token holds side by side: nothing merges across such a place, so the parts' tokens are the whole
// piece's. A run without such a place (blank lines: "\n\n" is a token) is cut after an even number
// of bytes, at a character's start; its count may then differ by a token or so per part.
std::size_t partEnd(const Vocabulary& v, std::string_view piece, std::size_t from)
{
    const std::size_t n = piece.size();
    if (n - from <= kLongPiece)
        return n;
    const std::size_t limit = from + kLongPiece;
    for (std::size_t at = limit; at > from + kLongPiece / 2; --at) {
        if (!v.joins(static_cast<unsigned char>(piece[at - 1]), static_cast<unsigned char>(piece[at])))
            return at;
    }
    std::size_t at = limit;
    while (at > from + 1 && (static_cast<unsigned char>(piece[at]) & 0xc0) == 0x80)
        --at;
    return at;
}

// Hands `f` the piece, or a long one in its parts.
template <typename F> void forEachPart(const Vocabulary& v, std::string_view piece, F&& f)
{
    for (std::size_t from = 0; from < piece.size();) {
        const std::size_t end = partEnd(v, piece, from);
        f(piece.substr(from, end - from));
        from = end;
    }
}

// Merges the bytes of one piece, always the adjacent pair whose joined bytes have the lowest
// rank, leftmost first. Short pieces use a flat array; long ones a heap over a linked list,
// so a long unbroken run costs n log n instead of n squared.
void bytePairMerge(const Vocabulary& v, std::string_view piece, std::vector<std::uint32_t>& out)
{
    const std::size_t n = piece.size();
    if (n > kLongPiece) {
        forEachPart(v, piece, [&](std::string_view part) { bytePairMerge(v, part, out); });
        return;
    }
    if (n == 1) {
        out.push_back(v.byteToken[static_cast<unsigned char>(piece[0])]);
        return;
    }
    constexpr std::size_t kFlatLimit = 48;
    if (n <= kFlatLimit) {
        std::uint32_t ids[kFlatLimit];
        std::uint32_t pairRank[kFlatLimit];
        std::size_t m = n;
        for (std::size_t i = 0; i < n; ++i)
            ids[i] = v.byteToken[static_cast<unsigned char>(piece[i])];
        for (std::size_t i = 0; i + 1 < m; ++i)
            pairRank[i] = v.pairs.find(ids[i], ids[i + 1]);
        while (m > 1) {
            std::size_t best = 0;
            std::uint32_t bestRank = kNoRank;
            for (std::size_t i = 0; i + 1 < m; ++i) {
                if (pairRank[i] < bestRank) {
                    bestRank = pairRank[i];
                    best = i;
                }
            }
            if (bestRank == kNoRank)
                break;
            ids[best] = bestRank;
            for (std::size_t i = best + 1; i + 1 < m; ++i)
                ids[i] = ids[i + 1];
            for (std::size_t i = best + 1; i + 2 < m; ++i)
                pairRank[i] = pairRank[i + 1];
            --m;
            if (best > 0)
                pairRank[best - 1] = v.pairs.find(ids[best - 1], ids[best]);
            if (best + 1 < m)
                pairRank[best] = v.pairs.find(ids[best], ids[best + 1]);
        }
        out.insert(out.end(), ids, ids + m);
        return;
    }

    // Parts are named by the byte offset where they start.
    std::vector<std::uint32_t> id(n);
    std::vector<std::uint32_t> next(n), prev(n);
    std::vector<std::uint8_t> alive(n, 1);
    for (std::size_t i = 0; i < n; ++i) {
        id[i] = v.byteToken[static_cast<unsigned char>(piece[i])];
        next[i] = static_cast<std::uint32_t>(i + 1);
        prev[i] = static_cast<std::uint32_t>(i == 0 ? 0 : i - 1);
    }
    struct Candidate {
        std::uint32_t rank;
        std::uint32_t left;
        std::uint32_t right;
        std::uint32_t rightEnd;
        bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
    };
    std::vector<Candidate> storage;
    storage.reserve(n);
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap(
        std::greater<> {}, std::move(storage));
    auto consider = [&](std::uint32_t left) {
        const std::uint32_t right = next[left];
        if (right >= n)
            return;
        const std::uint32_t rank = v.pairs.find(id[left], id[right]);
        if (rank != kNoRank)
            heap.push({ rank, left, right, next[right] });
    };
    for (std::uint32_t i = 0; i + 1 < n; ++i)
        consider(i);
    while (!heap.empty()) {
        const Candidate c = heap.top();
        heap.pop();
        if (!alive[c.left] || !alive[c.right] || next[c.left] != c.right || next[c.right] != c.rightEnd)
            continue;
        id[c.left] = c.rank;
        next[c.left] = c.rightEnd;
        alive[c.right] = 0;
        if (c.rightEnd < n)
            prev[c.rightEnd] = c.left;
        if (c.left > 0)
            consider(prev[c.left]);
        consider(c.left);
    }
    for (std::uint32_t i = 0; i < n; i = next[i])
        out.push_back(id[i]);
}

constexpr std::size_t kCacheablePieceLength = 128;
constexpr std::size_t kCacheLimit = 1u << 18;

} // namespace

void splitPieces(std::string_view utf8, std::vector<Piece>& out)
{
    out.clear();
    std::size_t i = 0;
    while (i < utf8.size()) {
        const std::size_t e = matchAt(utf8, i);
        out.push_back({ i, e, horizonAfter(utf8, e) });
        i = e;
    }
}

namespace {

// As tokenizerUtf8, in the converted array itself: a long text is not held twice while it is counted.
QByteArray tokenizerUtf8Bytes(QStringView text)
{
    if (text.isValidUtf16())
        return text.toUtf8();
    QString repaired;
    repaired.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            repaired.append(c);
            repaired.append(text.at(++i));
        } else if (c.isSurrogate()) {
            repaired.append(QChar(QChar::ReplacementCharacter));
        } else {
            repaired.append(c);
        }
    }
    return repaired.toUtf8();
}

std::string_view viewOf(const QByteArray& bytes)
{
    return std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

} // namespace

std::string tokenizerUtf8(const QString& text)
{
    return std::string(viewOf(tokenizerUtf8Bytes(text)));
}

TokenEncoder::TokenEncoder() = default;

const Vocabulary& TokenEncoder::vocabulary() const
{
    return Vocabulary::shared();
}

TokenEncoder::~TokenEncoder() = default;

std::vector<std::uint32_t> TokenEncoder::encode(const QString& text) const
{
    return encodeUtf8(viewOf(tokenizerUtf8Bytes(text)));
}

std::vector<std::uint32_t> TokenEncoder::encodeUtf8(std::string_view utf8) const
{
    std::vector<std::uint32_t> out;
    out.reserve(utf8.size() / 3 + 1);
    forEachPiece(utf8, [&](std::string_view piece) {
        const std::uint32_t whole = piece.size() > 1 ? vocabulary().rankOf(piece) : kNoRank;
        if (whole != kNoRank)
            out.push_back(whole);
        else
            bytePairMerge(vocabulary(), piece, out);
    });
    return out;
}

std::size_t TokenEncoder::countTokens(const QString& text) const
{
    return *countTokens(text, [] { return false; });
}

std::optional<std::size_t> TokenEncoder::countTokens(
    const QString& text, const std::function<bool()>& stop) const
{
    // A long text is converted and counted a slice at a time, so that no more than a slice of it is
    // held as UTF-8 at once. A slice ends just before a space that follows a visible ASCII character:
    // no pre-token reaches across such a place, whatever comes after it, so the slices' counts add up
    // to the whole text's. A slice's UTF-8 (made with room for three bytes a character) stays below
    // the blocks the allocator maps on their own, so a long answer's count reuses the memory of its
    // slices rather than faulting in new pages for each.
    constexpr qsizetype kSlice = 256 * 1024;
    static_assert(3 * kSlice + 1024 < qsizetype(foundation::kMappedBlockSize));
    const auto pieceStartsAt = [&](qsizetype at) {
        const char16_t before = text.at(at - 1).unicode();
        return text.at(at) == QLatin1Char(' ') && before > u' ' && before < 0x7f;
    };
    const QStringView whole(text);
    std::size_t total = 0;
    qsizetype from = 0;
    while (whole.size() - from > kSlice) {
        qsizetype cut = from + kSlice;
        while (cut < whole.size() && !pieceStartsAt(cut))
            ++cut;
        if (cut == whole.size())
            break;
        if (stop())
            return std::nullopt;
        total += countTokensUtf8(viewOf(tokenizerUtf8Bytes(whole.mid(from, cut - from))));
        from = cut;
    }
    if (stop())
        return std::nullopt;
    return total + countTokensUtf8(viewOf(tokenizerUtf8Bytes(whole.mid(from))));
}

std::size_t TokenEncoder::fewestTokens(const QString& text) const
{
    const std::size_t longest = vocabulary().longest;
    return (static_cast<std::size_t>(text.size()) + longest - 1) / longest;
}

std::size_t TokenEncoder::countTokensUtf8(std::string_view utf8) const
{
    std::size_t total = 0;
    std::lock_guard lock(m_cacheMutex);
    forEachPiece(utf8, [&](std::string_view piece) { total += countPieceLocked(piece); });
    return total;
}

std::size_t TokenEncoder::countPiece(std::string_view piece) const
{
    std::lock_guard lock(m_cacheMutex);
    return countPieceLocked(piece);
}

std::size_t TokenEncoder::countPieceLocked(std::string_view piece) const
{
    if (piece.size() <= 1)
        return piece.size();
    const bool cacheable = piece.size() <= kCacheablePieceLength;
    if (cacheable) {
        if (auto it = m_cache.find(piece); it != m_cache.end())
            return it->second;
    }
    // Part by part: the tokens of a long run are never held all at once.
    thread_local std::vector<std::uint32_t> scratch;
    std::size_t count = 0;
    forEachPart(vocabulary(), piece, [&](std::string_view part) {
        scratch.clear();
        bytePairMerge(vocabulary(), part, scratch);
        count += scratch.size();
    });
    if (cacheable) {
        if (m_cache.size() >= kCacheLimit)
            m_cache.clear();
        m_cache.emplace(std::string(piece), static_cast<std::uint32_t>(count));
    }
    return count;
}

std::string TokenEncoder::tokenBytes(std::uint32_t token) const
{
    return std::string(vocabulary().token(token));
}

bool isVocabularyLoaded()
{
    return Vocabulary::isLoaded();
}

QCoro::Task<> vocabularyLoaded()
{
    if (isVocabularyLoaded())
        co_return;
    auto load = foundation::onGeneralWorker(nullptr, [] { (void)Vocabulary::shared(); });
    co_await load;
}

void setVocabularyLoadHookForTesting(std::function<void()> hook)
{
    Vocabulary::loadHook() = std::move(hook);
}

TokenEncoder& sharedTokenEncoder()
{
    // A function-local static is initialised exactly once, also when first used from several
    // threads at the same time, and is never destroyed before the program ends.
    static TokenEncoder* const encoder = new TokenEncoder;
    return *encoder;
}

PrefixTokenCounter::PrefixTokenCounter(const TokenEncoder& encoder, std::string utf8)
    : m_encoder(encoder)
    , m_utf8(std::move(utf8))
{
    splitPieces(m_utf8, m_pieces);
    m_cumulative.reserve(m_pieces.size() + 1);
    m_cumulative.push_back(0);
    const std::string_view text(m_utf8);
    for (const Piece& p : m_pieces)
        m_cumulative.push_back(
            m_cumulative.back() + m_encoder.countPiece(text.substr(p.begin, p.end - p.begin)));
}

std::size_t PrefixTokenCounter::countPrefix(std::size_t byteLength) const
{
    byteLength = std::min(byteLength, m_utf8.size());
    if (byteLength == m_utf8.size())
        return totalCount();
    // Pieces whose whole decision lies inside the prefix split the same way in it.
    const auto firstUnsafe = std::partition_point(
        m_pieces.begin(), m_pieces.end(), [&](const Piece& p) { return p.horizon <= byteLength; });
    const auto safe = static_cast<std::size_t>(firstUnsafe - m_pieces.begin());
    const std::size_t restBegin = safe == 0 ? 0 : m_pieces[safe - 1].end;
    const std::string_view rest = std::string_view(m_utf8).substr(restBegin, byteLength - restBegin);
    return m_cumulative[safe] + m_encoder.countTokensUtf8(rest);
}

} // namespace velmora::tokenizer
