#pragma once

// Shortest edit scripts between two sequences: Myers' greedy search over diagonals.
//
// The search and the choice between equally short scripts follow one fixed rule (on a tie the deletion
// is taken), and every caller of the library relies on getting the same script for the same input, so
// the path is always the one that rule picks. Recording every step of the search, as a plain
// implementation does, costs memory in proportion to all the steps taken; computePath() instead keeps
// the furthest-reaching value of each diagonal per pass (or, for long searches, every so many passes
// and recomputes the rest) and walks back through those, which yields the same path.

#include "Velmora/Diff/DiffSupport.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace velmora::diff {

/// A point of the edit graph: x source elements and y target elements consumed.
struct Point {
    std::int64_t x = 0;
    std::int64_t y = 0;
    bool operator==(const Point&) const = default;
};

/// One step of the edit graph, recorded by the search pass `D`.
struct Trace {
    Point from;
    Point to;
    std::int64_t D = 0;

    enum class Kind { Match, Insertion, Deletion };

    Kind kind() const
    {
        if (to.x == from.x + 1 && to.y == from.y + 1)
            return Kind::Match;
        if (from.y < to.y)
            return Kind::Insertion;
        return Kind::Deletion;
    }
    bool operator==(const Trace&) const = default;
};

namespace detail {
inline void hashCombine(std::size_t& seed, std::int64_t value)
{
    seed ^= std::hash<std::int64_t> {}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
} // namespace detail

/// One edit of a Diff: positions name the unchanged source (deletions) and the final target
/// (insertions), never shifted by earlier edits.
struct DiffElement {
    enum class Kind : std::uint8_t { Insert, Delete };
    Kind kind = Kind::Insert;
    std::int64_t at = 0;

    static constexpr DiffElement insert(std::int64_t at) { return { Kind::Insert, at }; }
    static constexpr DiffElement deleteAt(std::int64_t at) { return { Kind::Delete, at }; }
    bool isInsert() const { return kind == Kind::Insert; }
    bool isDelete() const { return kind == Kind::Delete; }

    std::string debugDescription() const
    {
        return std::string(isInsert() ? "I(" : "D(") + std::to_string(at) + ")";
    }
    bool operator==(const DiffElement&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const DiffElement& e)
{
    return os << e.debugDescription();
}
inline std::ostream& operator<<(std::ostream& os, const Point& p)
{
    return os << '(' << p.x << ',' << p.y << ')';
}
inline std::ostream& operator<<(std::ostream& os, const Trace& t)
{
    return os << t.from << "->" << t.to << " D" << t.D;
}

/// The edit script: insertions and deletions in path order.
struct Diff : DiffProtocol<Diff, DiffElement> {
    using Element = DiffElement;

    std::vector<Element> elements;

    Diff() = default;
    Diff(std::initializer_list<Element> list)
        : elements(list)
    {
    }
    explicit Diff(std::vector<Element> list)
        : elements(std::move(list))
    {
    }
    /// The script of an edit path (traces in path order): matches dropped, an insertion at its
    /// target row, a deletion at its source column.
    explicit Diff(const std::vector<Trace>& path)
    {
        elements.reserve(path.size());
        for (const Trace& t : path) {
            switch (t.kind()) {
            case Trace::Kind::Match:
                break;
            case Trace::Kind::Insertion:
                elements.push_back(Element::insert(t.from.y));
                break;
            case Trace::Kind::Deletion:
                elements.push_back(Element::deleteAt(t.from.x));
                break;
            }
        }
    }

    std::string debugDescription() const { return describeAll(elements); }
    bool operator==(const Diff& other) const { return elements == other.elements; }
};

namespace detail {

// Traces of an empty side: only insertions or only deletions, all recorded by pass 0.
inline std::vector<Trace> onlyInsertions(std::int64_t m)
{
    std::vector<Trace> traces;
    traces.reserve(static_cast<std::size_t>(m));
    for (std::int64_t i = 0; i < m; ++i)
        traces.push_back({ { 0, i }, { 0, i + 1 }, 0 });
    return traces;
}

inline std::vector<Trace> onlyDeletions(std::int64_t n)
{
    std::vector<Trace> traces;
    traces.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
        traces.push_back({ { i, 0 }, { i + 1, 0 }, 0 });
    return traces;
}

// The greedy search over diagonals. `Sink` sees every step; the trace recorder keeps them all, the
// path search keeps only the diagonal values.
template <class Source, class Target, class Equals> class MyersSearch {
public:
    MyersSearch(const Source& source, const Target& target, Equals& equals)
        : m_source(source)
        , m_target(target)
        , m_equals(equals)
        , m_n(source.size())
        , m_m(target.size())
    {
    }

    std::int64_t n() const { return m_n; }
    std::int64_t m() const { return m_m; }
    std::int64_t maxD() const { return m_n + m_m; }

    // V as it stands before pass 0.
    void resetValues()
    {
        m_values.assign(static_cast<std::size_t>(m_n + m_m + 1), -1);
        if (1 + m_m <= m_n + m_m)
            m_values[static_cast<std::size_t>(1 + m_m)] = 0;
    }
    std::vector<std::int64_t>& values() { return m_values; }

    // First diagonal of pass D inside -M ... N, of the pass's parity.
    std::int64_t firstDiagonal(std::int64_t D) const
    {
        std::int64_t k = -D;
        if (k < -m_m)
            k = -m_m + ((-m_m + D) & 1);
        return k;
    }
    std::int64_t lastDiagonal(std::int64_t D) const { return std::min(D, m_n); }

    // The step chosen for diagonal k in pass D from the neighbours' values. Returns true for a step
    // down (insertion); x is the landing column.
    bool chooseStep(std::int64_t D, std::int64_t k, std::int64_t prev, bool prevPresent, std::int64_t next,
        bool nextPresent, std::int64_t& x) const
    {
        if (!prevPresent)
            prev = 0;
        if (!nextPresent)
            next = -1;
        bool down;
        if (k == -D)
            down = true;
        else if (k == D)
            down = false;
        else
            down = prevPresent && nextPresent && prev < next;
        x = down ? next : prev + 1;
        return down;
    }

    // One pass. Returns true when (N, M) was reached (on diagonal finalK).
    // The diagonals of pass D within lo ... hi.
    std::int64_t firstDiagonal(std::int64_t D, std::int64_t lo) const
    {
        std::int64_t k = firstDiagonal(D);
        if (k < lo)
            k += (lo - k + 1) / 2 * 2;
        return k;
    }
    std::int64_t lastDiagonal(std::int64_t D, std::int64_t hi) const
    {
        std::int64_t k = lastDiagonal(D);
        if (k > hi)
            k -= (k - hi + 1) / 2 * 2;
        return k;
    }

    // One pass, over all its diagonals or only those within lo ... hi. Returns true when (N, M) was
    // reached (on diagonal finalK).
    template <class Sink>
    bool runPass(std::int64_t D, Sink& sink, std::int64_t& finalK,
        std::int64_t lo = std::numeric_limits<std::int64_t>::min(),
        std::int64_t hi = std::numeric_limits<std::int64_t>::max())
    {
        const std::int64_t last = lastDiagonal(D, hi);
        const std::int64_t maxIndex = m_n + m_m;
        std::int64_t* v = m_values.data();
        for (std::int64_t k = firstDiagonal(D, lo); k <= last; k += 2) {
            const std::int64_t i = k + m_m;
            std::int64_t x;
            bool down;
            if (k != -D && k != D && i - 1 >= 0 && i + 1 <= maxIndex) [[likely]] {
                // Both neighbours present and no forced step: the furthest of the two, the
                // deletion on a tie.
                const std::int64_t prev = v[i - 1];
                const std::int64_t next = v[i + 1];
                down = prev < next;
                x = down ? next : prev + 1;
            } else {
                const bool prevPresent = i - 1 >= 0;
                const bool nextPresent = i + 1 <= maxIndex;
                down = chooseStep(D, k, prevPresent ? v[i - 1] : 0, prevPresent, nextPresent ? v[i + 1] : -1,
                    nextPresent, x);
            }
            std::int64_t y = x - k;
            if (x > m_n || y > m_m) [[unlikely]] {
                sink.leftAlone(D, k, v[i]);
                continue;
            }
            sink.step(down ? Point { x, y - 1 } : Point { x - 1, y }, Point { x, y }, D);
            if (x >= 0 && y >= 0) [[likely]] {
                while (x < m_n && y < m_m && m_equals(m_source[x], m_target[y])) {
                    sink.match(x, y, D);
                    ++x;
                    ++y;
                }
            }
            v[i] = x;
            sink.stored(D, k, x);
            if (x >= m_n && y >= m_m) [[unlikely]] {
                finalK = k;
                return true;
            }
        }
        return false;
    }

private:
    const Source& m_source;
    const Target& m_target;
    Equals& m_equals;
    std::int64_t m_n;
    std::int64_t m_m;
    std::vector<std::int64_t> m_values;
};

struct TraceRecorder {
    std::vector<Trace> traces;
    void step(Point from, Point to, std::int64_t D) { traces.push_back({ from, to, D }); }
    void match(std::int64_t x, std::int64_t y, std::int64_t D)
    {
        traces.push_back({ { x, y }, { x + 1, y + 1 }, D });
    }
    void leftAlone(std::int64_t, std::int64_t, std::int64_t) { }
    void stored(std::int64_t, std::int64_t, std::int64_t) { }
};

// The diagonal values after each pass, for the passes that are kept: every pass while they fit in
// the budget, afterwards only the two passes before each block start, from which a block is
// recomputed when the walk back reaches it. An entry holds value + 1 where the pass stored the value
// and -(value + 2) where it left the diagonal alone (values are at least -1).
class PassValues {
public:
    struct Pass {
        std::int64_t firstK = 0;
        std::vector<std::int32_t> entries;
        bool present = false;
    };

    PassValues(std::int64_t maxD, std::size_t budget)
        : m_budget(budget)
    {
        m_block = std::max<std::int64_t>(16, static_cast<std::int64_t>(std::sqrt(2.0 * double(maxD + 1))));
    }

    std::int64_t block() const { return m_block; }
    bool isCheckpoint(std::int64_t D) const { return (D + 1) % m_block == 0 || (D + 2) % m_block == 0; }

    // Whether pass D is recorded in this phase of the search.
    bool wants(std::int64_t D) const { return !m_thinned || isCheckpoint(D) || m_recomputing; }

    void begin(std::int64_t D, std::int64_t firstK, std::int64_t last)
    {
        // Grown as the search goes: a short search of long inputs needs few passes.
        if (static_cast<std::size_t>(D) >= m_passes.size())
            m_passes.resize(static_cast<std::size_t>(D) + 1);
        m_current = &m_passes[static_cast<std::size_t>(D)];
        m_current->firstK = firstK;
        m_current->entries.assign(last >= firstK ? static_cast<std::size_t>((last - firstK) / 2 + 1) : 0, 0);
        m_current->present = true;
        m_slots = m_current->entries.data();
    }
    void leftAlone(std::int64_t, std::int64_t k, std::int64_t value)
    {
        m_slots[(k - m_current->firstK) >> 1] = static_cast<std::int32_t>(-(value + 2));
    }
    void stored(std::int64_t, std::int64_t k, std::int64_t value)
    {
        m_slots[(k - m_current->firstK) >> 1] = static_cast<std::int32_t>(value + 1);
    }
    void step(Point, Point, std::int64_t) { }
    void match(std::int64_t, std::int64_t, std::int64_t) { }

    // After a recorded pass: switch to checkpoints when the budget is spent.
    void end(std::int64_t D)
    {
        m_total += m_current->entries.size();
        m_current = nullptr;
        if (!m_thinned && m_total > m_budget) {
            m_thinned = true;
            for (std::int64_t p = 0; p < D - 1; ++p)
                if (!isCheckpoint(p))
                    drop(p);
        }
    }

    void drop(std::int64_t D)
    {
        if (!has(D))
            return;
        auto& pass = m_passes[static_cast<std::size_t>(D)];
        if (!pass.present)
            return;
        m_total -= pass.entries.size();
        pass = Pass {};
    }

    bool has(std::int64_t D) const
    {
        return D >= 0 && static_cast<std::size_t>(D) < m_passes.size()
            && m_passes[static_cast<std::size_t>(D)].present;
    }
    const Pass& pass(std::int64_t D) const
    {
        VELMORA_DIFF_CHECK(has(D), "pass of the search not recorded");
        return m_passes[static_cast<std::size_t>(D)];
    }
    void setRecomputing(bool on) { m_recomputing = on; }

    static std::int64_t decode(std::int32_t entry)
    {
        return entry >= 0 ? entry - 1 : -std::int64_t(entry) - 2;
    }

    std::int64_t value(std::int64_t D, std::int64_t k) const { return decode(entry(D, k)); }
    bool wasStored(std::int64_t D, std::int64_t k) const { return entry(D, k) >= 0; }

private:
    std::int32_t entry(std::int64_t D, std::int64_t k) const
    {
        const Pass& p = pass(D);
        const std::int64_t j = (k - p.firstK) / 2;
        VELMORA_DIFF_CHECK(
            p.present && j >= 0 && j < std::int64_t(p.entries.size()) && ((k - p.firstK) & 1) == 0,
            "diagonal outside the recorded pass");
        return p.entries[static_cast<std::size_t>(j)];
    }

    std::vector<Pass> m_passes;
    Pass* m_current = nullptr;
    std::int32_t* m_slots = nullptr;
    std::size_t m_total = 0;
    std::size_t m_budget;
    std::int64_t m_block;
    bool m_thinned = false;
    bool m_recomputing = false;
};

// Memory for the per-pass values before the search falls back to checkpoints (entries of 4 bytes).
inline constexpr std::size_t kPassValueBudget = std::size_t(1) << 20;

template <class Source, class Target, class Equals>
std::vector<Trace> findPath(
    const Source& source, const Target& target, Equals& equals, std::size_t budget = kPassValueBudget)
{
    const std::int64_t n = source.size();
    const std::int64_t m = target.size();
    if (n == 0)
        return onlyInsertions(m);
    if (m == 0)
        return onlyDeletions(n);
    VELMORA_DIFF_CHECK(n + m < std::numeric_limits<std::int32_t>::max(), "sequences too long to compare");

    MyersSearch<Source, Target, Equals> search(source, target, equals);
    PassValues passes(search.maxD(), budget);

    // Forward: all passes up to the one that reaches (N, M).
    search.resetValues();
    struct NoSink {
        void leftAlone(std::int64_t, std::int64_t, std::int64_t) { }
        void stored(std::int64_t, std::int64_t, std::int64_t) { }
        void step(Point, Point, std::int64_t) { }
        void match(std::int64_t, std::int64_t, std::int64_t) { }
    } none;
    std::int64_t finalD = -1;
    std::int64_t finalK = 0;
    for (std::int64_t D = 0; D <= search.maxD(); ++D) {
        bool done;
        if (passes.wants(D)) {
            passes.begin(D, search.firstDiagonal(D), search.lastDiagonal(D));
            done = search.runPass(D, passes, finalK);
            passes.end(D);
        } else {
            done = search.runPass(D, none, finalK);
        }
        if (done) {
            finalD = D;
            break;
        }
    }
    VELMORA_DIFF_CHECK(finalD >= 0, "search ended without reaching the end of both sequences");

    // Makes the values of pass D available around diagonal kc, recomputing its block from the
    // checkpoints before it. The path below pass D + 1 moves at most one diagonal per pass away from
    // kc, so pass q of the block is needed only within kc +- (D - q + 2); each pass is computed on
    // that window, which its predecessor's wider window covers.
    std::int64_t recomputedFrom = -1;
    auto ensure = [&](std::int64_t D, std::int64_t kc) {
        if (passes.has(D))
            return;
        const std::int64_t start = (D / passes.block()) * passes.block();
        if (recomputedFrom >= 0)
            for (std::int64_t p = recomputedFrom; p < recomputedFrom + passes.block() && p <= finalD; ++p)
                if (!passes.isCheckpoint(p))
                    passes.drop(p);
        auto& v = search.values();
        const std::int64_t reach = D - start + 3;
        if (start == 0) {
            search.resetValues();
        } else {
            const std::int64_t lo = std::max(-m, kc - reach);
            const std::int64_t hi = std::min(n, kc + reach);
            for (std::int64_t k = lo; k <= hi; ++k)
                v[static_cast<std::size_t>(k + m)] = -1;
            for (std::int64_t p : { start - 2, start - 1 }) {
                VELMORA_DIFF_CHECK(passes.has(p), "missing checkpoint of the search");
                const auto& pass = passes.pass(p);
                for (std::size_t j = 0; j < pass.entries.size(); ++j) {
                    const std::int64_t k = pass.firstK + 2 * std::int64_t(j);
                    if (k >= lo && k <= hi)
                        v[static_cast<std::size_t>(k + m)] = PassValues::decode(pass.entries[j]);
                }
            }
        }
        passes.setRecomputing(true);
        std::int64_t unused = 0;
        for (std::int64_t p = start; p <= D; ++p) {
            const std::int64_t radius = D - p + 2;
            const std::int64_t first = search.firstDiagonal(p, kc - radius);
            const std::int64_t last = search.lastDiagonal(p, kc + radius);
            passes.begin(p, first, last);
            const bool done = search.runPass(p, passes, unused, kc - radius, kc + radius);
            passes.end(p);
            VELMORA_DIFF_CHECK(!done, "recomputed search ended early");
        }
        passes.setRecomputing(false);
        recomputedFrom = start;
    };

    // Backward: from the end point, each state's landing comes from the neighbour chosen by the same
    // rule as in the forward pass; its start is where that neighbour's last stored pass ended.
    std::vector<Trace> reversed;
    std::int64_t D = finalD;
    std::int64_t k = finalK;
    std::int64_t ex = n;
    for (;;) {
        std::int64_t lx;
        bool down;
        if (D == 0) {
            lx = 0;
            down = true;
        } else {
            ensure(D - 1, k);
            const bool prevPresent = k - 1 >= -m && k != -D;
            const bool nextPresent = k + 1 <= n && k != D;
            down = search.chooseStep(D, k, prevPresent ? passes.value(D - 1, k - 1) : 0, k - 1 >= -m,
                nextPresent ? passes.value(D - 1, k + 1) : -1, k + 1 <= n, lx);
        }
        const std::int64_t ly = lx - k;
        VELMORA_DIFF_CHECK(lx <= ex && lx >= 0 && ly >= 0, "walk back left the edit graph");
        for (std::int64_t x = ex; x > lx; --x)
            reversed.push_back({ { x - 1, x - 1 - k }, { x, x - k }, D });
        if (lx == 0 && ly == 0)
            break;
        const Point start = down ? Point { lx, ly - 1 } : Point { lx - 1, ly };
        reversed.push_back({ start, { lx, ly }, D });
        if (start.x == 0 && start.y == 0)
            break;
        VELMORA_DIFF_CHECK(start.x >= 0 && start.y >= 0, "walk back reached a point outside the graph");
        const std::int64_t nk = down ? k + 1 : k - 1;
        std::int64_t owner = D - 1;
        for (;; owner -= 2) {
            VELMORA_DIFF_CHECK(
                owner >= 0 && owner >= (nk < 0 ? -nk : nk), "no pass reached the walk's point");
            ensure(owner, nk);
            if (passes.wasStored(owner, nk))
                break;
        }
        VELMORA_DIFF_CHECK(passes.value(owner, nk) == start.x, "walk back found an inconsistent pass");
        D = owner;
        k = nk;
        ex = start.x;
    }
    std::reverse(reversed.begin(), reversed.end());
    return reversed;
}

} // namespace detail

/// Every step the search records, in recording order.
template <std::ranges::forward_range S, std::ranges::forward_range T, class Equals = std::equal_to<>>
std::vector<Trace> computeTraces(const S& source, const T& target, Equals equals = {})
{
    detail::Indexed<S> src(source);
    detail::Indexed<T> tgt(target);
    if (src.size() == 0 && tgt.size() == 0)
        return {};
    if (src.size() == 0)
        return detail::onlyInsertions(tgt.size());
    if (tgt.size() == 0)
        return detail::onlyDeletions(src.size());
    detail::MyersSearch search(src, tgt, equals);
    search.resetValues();
    detail::TraceRecorder recorder;
    std::int64_t finalK = 0;
    for (std::int64_t D = 0; D <= search.maxD(); ++D)
        if (search.runPass(D, recorder, finalK))
            return std::move(recorder.traces);
    return {};
}

/// The edit path picked out of recorded traces: from the last one back, each time the latest
/// earlier trace that ends where the current one starts.
inline std::vector<Trace> pathFromTraces(const std::vector<Trace>& traces)
{
    if (traces.empty())
        return {};
    std::vector<Trace> reversed { traces.back() };
    if (!(traces.back().from == Point { 0, 0 })) {
        for (std::size_t i = traces.size() - 1; i-- > 0;) {
            if (traces[i].to == reversed.back().from) {
                reversed.push_back(traces[i]);
                if (traces[i].from == Point { 0, 0 })
                    break;
            }
        }
    }
    return { reversed.rbegin(), reversed.rend() };
}

/// The edit path from (0, 0) to (N, M), matches included, in path order.
template <std::ranges::forward_range S, std::ranges::forward_range T, class Equals = std::equal_to<>>
std::vector<Trace> computePath(const S& source, const T& target, Equals equals = {})
{
    detail::Indexed<S> src(source);
    detail::Indexed<T> tgt(target);
    if (src.size() == 0 && tgt.size() == 0)
        return {};
    return detail::findPath(src, tgt, equals);
}

/// The shortest edit script of source to target.
template <std::ranges::forward_range S, std::ranges::forward_range T, class Equals = std::equal_to<>>
Diff computeDiff(const S& source, const T& target, Equals equals = {})
{
    return Diff(computePath(source, target, std::move(equals)));
}

} // namespace velmora::diff

template <> struct std::hash<velmora::diff::Point> {
    std::size_t operator()(const velmora::diff::Point& p) const noexcept
    {
        std::size_t seed = 0;
        velmora::diff::detail::hashCombine(seed, p.x);
        velmora::diff::detail::hashCombine(seed, p.y);
        return seed;
    }
};

template <> struct std::hash<velmora::diff::Trace> {
    std::size_t operator()(const velmora::diff::Trace& t) const noexcept
    {
        std::size_t seed = 0;
        for (std::int64_t v : { t.from.x, t.from.y, t.to.x, t.to.y, t.D })
            velmora::diff::detail::hashCombine(seed, v);
        return seed;
    }
};
