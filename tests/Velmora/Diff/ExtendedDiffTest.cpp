/*
 * Tests the step that joins a deletion and an insertion of equal elements from a plain difference
 * into one move. The result keeps the plain difference as its source, with two index tables that
 * lead from the reported order to the plain one and back. Fixed examples pin down exact results, a
 * recording predicate shows which elements are compared, and random pairs check the rules that
 * hold whatever the input.
 */
#include "Velmora/Diff/ExtendedDiff.h"
#include "DiffTestSupport.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace velmora::diff;
using velmora::diff::test::seq;
using velmora::diff::test::text;

namespace {

TEST(ExtendedDiff, PairsMovesAsTheExamplesShow)
{
    // The debug text in elements is what callers see; the other three expectations tie it to the
    // plain difference.
    struct Case {
        const char* source;
        const char* target;
        const char* elements;
        // For each place in the reported order, the place of the same step in the plain
        // difference. A move takes two places here, its deletion and then its insertion.
        std::vector<std::int64_t> sourceIndex;
        std::vector<std::int64_t> reorderedIndex;
        // Places of the moves' deletions, counted in the plain difference. For "abcd" to "dabc"
        // the plain steps are I(0), D(3): the deletion at place 1 leads the move, hence { 1, 0 }
        // above and { 1 } here.
        std::set<std::int64_t> moveIndices;
    };
    const Case cases[] = {
        { "", "", "", {}, {}, {} },
        { "ab", "ba", "M(0,1)", { 0, 1 }, { 0, 1 }, { 0 } },
        { "abcd", "dabc", "M(3,0)", { 1, 0 }, { 1, 0 }, { 1 } },
        { "abcabba", "cbabac", "D(0),M(1,1),D(5),I(5)", { 0, 1, 2, 3, 4 }, { 0, 1, 2, 3, 4 }, { 1 } },
        { "abc", "acd", "D(1),I(2)", { 0, 1 }, { 0, 1 }, {} },
        { "aab", "ba", "M(0,1),D(1)", { 0, 2, 1 }, { 0, 2, 1 }, { 0 } },
        { "", "abc", "I(0),I(1),I(2)", { 0, 1, 2 }, { 0, 1, 2 }, {} },
        { "abc", "", "D(0),D(1),D(2)", { 0, 1, 2 }, { 0, 1, 2 }, {} },
    };
    for (const Case& c : cases) {
        const ExtendedDiff diff = computeExtendedDiff(seq(c.source), seq(c.target));
        EXPECT_EQ(diff.debugDescription(), c.elements) << c.source << " -> " << c.target;
        EXPECT_EQ(diff.sourceIndex, c.sourceIndex) << c.source << " -> " << c.target;
        EXPECT_EQ(diff.reorderedIndex, c.reorderedIndex) << c.source << " -> " << c.target;
        EXPECT_EQ(diff.moveIndices, c.moveIndices) << c.source << " -> " << c.target;
        EXPECT_EQ(diff.source, computeDiff(seq(c.source), seq(c.target)));
    }
}

TEST(ExtendedDiff, DebugTextsOfTheThreeKinds)
{
    EXPECT_EQ(ExtendedDiffElement::insert(2).debugDescription(), "I(2)");
    EXPECT_EQ(ExtendedDiffElement::deleteAt(1).debugDescription(), "D(1)");
    EXPECT_EQ(ExtendedDiffElement::move(3, 0).debugDescription(), "M(3,0)");
}

// The predicate sees only deletion-insertion pairs, source element first, and no pair twice.
TEST(ExtendedDiff, PredicateComparesSourceWithTargetOnly)
{
    // The prefixes tell the two sides apart while the predicate compares the letters alone. These
    // are the letters of "abcabba" and "cbabac", so the result is the one from the table of
    // examples.
    const std::vector<std::string> source = { "s:a", "s:b", "s:c", "s:a", "s:b", "s:b", "s:a" };
    const std::vector<std::string> target = { "t:c", "t:b", "t:a", "t:b", "t:a", "t:c" };
    std::vector<std::pair<std::string, std::string>> calls;
    auto equals = [&](const std::string& s, const std::string& t) {
        calls.emplace_back(s, t);
        return s.substr(2) == t.substr(2);
    };
    const ExtendedDiff diff = computeExtendedDiff(source, target, equals);
    EXPECT_EQ(diff.debugDescription(), "D(0),M(1,1),D(5),I(5)");
    for (const auto& [s, t] : calls) {
        EXPECT_EQ(s.substr(0, 2), "s:");
        EXPECT_EQ(t.substr(0, 2), "t:");
    }
}

TEST(ExtendedDiff, InvariantsHoldOnRandomPairs)
{
    // The fixed seed repeats the same pairs in each run. Two to five letters and at most 14
    // elements make repeats and ties common.
    test::RandomPairs random(4242);
    for (int round = 0; round < 2000; ++round) {
        const auto source = random.next(14, 2 + round % 4);
        const auto target = random.next(14, 2 + round % 4);
        const ExtendedDiff diff = computeExtendedDiff(source, target);
        const auto n = diff.source.size();
        ASSERT_EQ(diff.sourceIndex.size(), n);
        // Each plain place has to turn up exactly once, and reorderedIndex has to undo
        // sourceIndex.
        std::vector<bool> seen(n, false);
        for (std::size_t r = 0; r < n; ++r) {
            // A negative index would become a huge number in this cast and fail the range check
            // below.
            const auto p = static_cast<std::size_t>(diff.sourceIndex[r]);
            ASSERT_LT(p, n);
            ASSERT_FALSE(seen[p]);
            seen[p] = true;
            ASSERT_EQ(diff.reorderedIndex[p], std::int64_t(r));
        }
        std::size_t moves = 0;
        for (const auto& e : diff.elements) {
            if (!e.isMove())
                continue;
            ++moves;
            // Moves are reported as moves only between equal elements.
            ASSERT_EQ(source[std::size_t(e.at)], target[std::size_t(e.to)]);
        }
        // A move is one element but stands for two plain steps: "abcabba" to "cbabac" has 4
        // elements, 1 of them a move, for 5 plain steps.
        ASSERT_EQ(diff.elements.size() + moves, n) << text(source) << " -> " << text(target);
        ASSERT_EQ(diff.moveIndices.size(), moves);
        // No deletion and insertion of equal elements are left unpaired: a pair exists for each
        // deletion that still has an equal unpaired insertion anywhere after or before it.
        for (const auto& d : diff.elements) {
            if (!d.isDelete())
                continue;
            for (const auto& i : diff.elements)
                ASSERT_FALSE(i.isInsert() && source[std::size_t(d.at)] == target[std::size_t(i.at)])
                    << text(source) << " -> " << text(target) << ": " << diff.debugDescription();
        }
    }
}

} // namespace
