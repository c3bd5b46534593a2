/*
 * Checks patches, the steps that turn a source into its target when replayed one after another.
 * Unlike positions in a difference, those in a patch refer to the sequence as the earlier steps
 * have left it, so a caller's ordering changes the numbers as well as the order. Small cases
 * compare exact texts, random pairs are replayed under several orderings, and a damaged difference
 * must stop the program.
 */
#include "Velmora/Diff/ExtendedPatch.h"
#include "DiffTestSupport.h"
#include "Velmora/Diff/Apply.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace velmora::diff;
using velmora::diff::test::seq;
using velmora::diff::test::text;

namespace {

using Ordering = std::function<bool(const ExtendedDiffElement&, const ExtendedDiffElement&)>;

// Deletions, then insertions, then moves.
bool deletionsInsertionsMoves(const ExtendedDiffElement& a, const ExtendedDiffElement& b)
{
    // Steps of one kind share a rank and so count as equivalent, which keeps this a valid strict
    // ordering.
    auto rank = [](const ExtendedDiffElement& e) { return e.isDelete() ? 0 : e.isInsert() ? 1 : 2; };
    return rank(a) < rank(b);
}

TEST(ExtendedPatch, StepsOfTheEdgeCases)
{
    struct Case {
        const char* source;
        const char* target;
        const char* plain;
        const char* ordered;
    };
    // For "abcabba" the plain patch runs bcabba, cbabba, cbaba, cbabac; a move's target is counted
    // with the element already taken out. For "cca", moving last turns I(4,b) into I(3,b), because
    // the a has not yet come forward past that spot.
    const Case cases[] = {
        { "abc", "abc", "", "" },
        { "", "ab", "I(0,a),I(1,b)", "I(0,a),I(1,b)" },
        { "ab", "", "D(0),D(0)", "D(0),D(0)" },
        { "a", "b", "D(0),I(0,b)", "D(0),I(0,b)" },
        { "ab", "ba", "M(0,1)", "M(0,1)" },
        { "abcd", "dabc", "M(3,0)", "M(3,0)" },
        { "abcabba", "cbabac", "D(0),M(0,1),D(4),I(5,c)", "D(0),D(4),I(5,c),M(0,1)" },
        { "cca", "bbacbcc", "I(0,b),I(1,b),M(4,2),I(4,b),I(6,c)", "I(0,b),I(1,b),I(3,b),I(6,c),M(5,2)" },
    };
    for (const Case& c : cases) {
        const auto source = seq(c.source);
        const auto target = seq(c.target);
        const ExtendedDiff diff = computeExtendedDiff(source, target);
        EXPECT_EQ(describeAll(makeExtendedPatch(diff, source, target)), c.plain)
            << c.source << " -> " << c.target;
        EXPECT_EQ(describeAll(computeExtendedPatch(source, target)), c.plain);
        EXPECT_EQ(describeAll(makeExtendedPatch(diff, source, target, deletionsInsertionsMoves)), c.ordered)
            << c.source << " -> " << c.target;
        EXPECT_EQ(describeAll(computeExtendedPatch(source, target, deletionsInsertionsMoves)), c.ordered);
    }
}

TEST(ExtendedPatch, ReplayingTurnsTheSourceIntoTheTargetInEveryOrder)
{
    const std::vector<std::pair<const char*, Ordering>> orderings = {
        { "deletions, insertions, moves", deletionsInsertionsMoves },
        { "moves first", [](const auto& a, const auto& b) { return a.isMove() && !b.isMove(); } },
        { "from the back", [](const auto& a, const auto& b) { return a.at > b.at; } },
        { "all equivalent", [](const auto&, const auto&) { return false; } },
    };
    test::RandomPairs random(31337);
    for (int round = 0; round < 1500; ++round) {
        const auto source = random.next(12, 2 + round % 4);
        const auto target = random.next(12, 2 + round % 4);
        const ExtendedDiff diff = computeExtendedDiff(source, target);
        const auto plain = makeExtendedPatch(diff, source, target);
        // A move stays a single step, so the patch has as many steps as the difference has
        // elements.
        ASSERT_EQ(plain.size(), diff.elements.size());
        ASSERT_EQ(applying(source, plain), target)
            << text(source) << " -> " << text(target) << ": " << describeAll(plain);
        // The pair is bound by reference because the last check recognises the ordering by its
        // address; a copy would never match.
        for (const auto& [name, ordering] : orderings) {
            const auto patch = makeExtendedPatch(diff, source, target, ordering);
            ASSERT_EQ(patch.size(), diff.elements.size());
            ASSERT_EQ(applying(source, patch), target)
                << name << ": " << text(source) << " -> " << text(target) << " with " << describeAll(patch);
            // An ordering under which every element is equivalent (the last one) changes nothing.
            if (&ordering == &orderings.back().second)
                ASSERT_EQ(patch, plain);
        }
    }
}

TEST(ExtendedPatchDeathTest, AMoveThatIsNotADeletionAndAnInsertionStopsTheProgram)
{
    const auto source = seq("ab");
    const auto target = seq("ba");
    // The plain steps here are D(0) and I(1), so the deletion that makes the move is at index 0.
    ExtendedDiff diff = computeExtendedDiff(source, target);
    diff.moveIndices = { 1 }; // names the insertion half instead of the deletion
    EXPECT_DEATH(makeExtendedPatch(diff, source, target), "not a deletion followed by an insertion");
}

} // namespace
