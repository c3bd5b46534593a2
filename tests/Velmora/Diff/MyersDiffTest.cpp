/*
 * Checks the flat differences between two sequences at three levels: the traces that a search
 * records, the path picked from them, and the steps that remain once the matches are dropped.
 * Hand-worked examples pin down exact results, including which of several equally short scripts
 * wins. Random pairs then hold computePath against the path walked back from computeTraces, and
 * the length of the script against the longest common subsequence. The remaining tests cover the
 * argument order of the predicate, element types that differ, long inputs, collections without
 * random access, and reads outside a difference.
 */
#include "DiffTestSupport.h"
#include "Velmora/Diff/Diff.h"
#include "Velmora/Diff/ExtendedDiff.h"
#include "Velmora/Diff/NestedDiff.h"
#include "Velmora/Diff/NestedExtendedDiff.h"

#include <gtest/gtest.h>

#include <forward_list>
#include <list>
#include <string>
#include <utility>
#include <vector>

using namespace velmora::diff;
using velmora::diff::test::seq;

namespace {

TEST(MyersDiff, WorkedExamplesAndEdgeCases)
{
    struct Case {
        const char* source;
        const char* target;
        const char* diff;
    };
    const Case cases[] = {
        { "", "", "" },
        { "", "ab", "I(0),I(1)" },
        { "ab", "", "D(0),D(1)" },
        { "abc", "abc", "" },
        { "a", "b", "D(0),I(0)" },
        { "ab", "ba", "D(0),I(1)" },
        { "abcd", "dabc", "I(0),D(3)" },
        { "ab", "abc", "I(2)" },
        { "abc", "acd", "D(1),I(2)" },
        { "abcd", "xbdy", "D(0),I(0),D(2),I(3)" },
        { "abcabba", "cbabac", "D(0),D(1),I(1),D(5),I(5)" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(computeDiff(seq(c.source), seq(c.target)).debugDescription(), c.diff)
            << c.source << " -> " << c.target;
    }
}

TEST(MyersDiff, RecordsTheTracesOfTheWorkedExample)
{
    // Each trace holds its start, its end and the pass that recorded it, with x counting source
    // elements and y target elements. The first entry is a seed that steps into (0, 0) from above
    // the grid. The match from (0, 0) to (1, 1) still belongs to pass 0, since matches cost no
    // edit.
    const std::vector<Trace> expected = {
        { { 0, -1 }, { 0, 0 }, 0 },
        { { 0, 0 }, { 1, 1 }, 0 },
        { { 1, 1 }, { 1, 2 }, 1 },
        { { 1, 1 }, { 2, 1 }, 1 },
        { { 2, 1 }, { 3, 2 }, 1 },
        { { 1, 2 }, { 1, 3 }, 2 },
        { { 3, 2 }, { 3, 3 }, 2 },
    };
    EXPECT_EQ(computeTraces(seq("abc"), seq("acd")), expected);

    // The seed and the two traces through (1, 2) and (1, 3) are gone, because the walk back from
    // (3, 3) goes through (3, 2), (2, 1) and (1, 1).
    const std::vector<Trace> path = {
        { { 0, 0 }, { 1, 1 }, 0 },
        { { 1, 1 }, { 2, 1 }, 1 },
        { { 2, 1 }, { 3, 2 }, 1 },
        { { 3, 2 }, { 3, 3 }, 2 },
    };
    EXPECT_EQ(computePath(seq("abc"), seq("acd")), path);
    EXPECT_EQ(pathFromTraces(expected), path);
}

TEST(MyersDiff, TracesOfAnEmptySideAreAllOfPassZero)
{
    EXPECT_TRUE(computeTraces(seq(""), seq("")).empty());
    // With one side empty there is no seed trace and no pass above 0, so the recorded traces are
    // already the path.
    const std::vector<Trace> inserts = { { { 0, 0 }, { 0, 1 }, 0 }, { { 0, 1 }, { 0, 2 }, 0 } };
    EXPECT_EQ(computeTraces(seq(""), seq("ab")), inserts);
    EXPECT_EQ(computePath(seq(""), seq("ab")), inserts);
    const std::vector<Trace> deletes = { { { 0, 0 }, { 1, 0 }, 0 }, { { 1, 0 }, { 2, 0 }, 0 } };
    EXPECT_EQ(computePath(seq("ab"), seq("")), deletes);
}

TEST(MyersDiff, EqualSequencesGiveAPathOfMatchesOnly)
{
    const auto path = computePath(seq("abca"), seq("abca"));
    ASSERT_EQ(path.size(), 4u);
    for (const Trace& t : path)
        EXPECT_EQ(t.kind(), Trace::Kind::Match);
    EXPECT_TRUE(Diff(path).empty());
}

TEST(MyersDiff, TraceKindIsReadFromItsShape)
{
    EXPECT_EQ((Trace { { 1, 1 }, { 2, 2 }, 0 }).kind(), Trace::Kind::Match);
    EXPECT_EQ((Trace { { 1, 1 }, { 1, 2 }, 0 }).kind(), Trace::Kind::Insertion);
    EXPECT_EQ((Trace { { 1, 1 }, { 2, 1 }, 0 }).kind(), Trace::Kind::Deletion);
    // The seed trace has the shape of an insertion, so its kind alone does not tell it from a real
    // one; only its start at y = -1 does.
    EXPECT_EQ((Trace { { 0, -1 }, { 0, 0 }, 0 }).kind(), Trace::Kind::Insertion);
}

// The fast walk back must pick exactly the path that the recorded traces give, on every input, and
// that path must be a shortest edit script from (0, 0) to (N, M).
TEST(MyersDiff, PathMatchesTheRecordedTracesAndIsShortest)
{
    velmora::diff::test::RandomPairs random(20261214);
    for (int round = 0; round < 6000; ++round) {
        // Runs through 1, 2, 3 and 4. Small alphabets repeat elements often, which gives many
        // paths of equal length and so puts the tie-breaking to the test.
        const int alphabet = 1 + round % 4;
        const auto a = random.next(round < 3000 ? 8 : 24, alphabet);
        const auto b = random.next(round < 3000 ? 8 : 24, alphabet);
        const auto traces = computeTraces(a, b);
        const auto path = computePath(a, b);
        ASSERT_EQ(path, pathFromTraces(traces)) << test::text(a) << " -> " << test::text(b);
        const Diff diff(path);
        // Each element of a longest common subsequence saves one deletion and one insertion. For
        // "abcd" and "xbdy" that is 4 + 4 - 2 * 2 = 4 steps.
        ASSERT_EQ(std::int64_t(diff.size()), std::int64_t(a.size() + b.size()) - 2 * test::lcsLength(a, b))
            << test::text(a) << " -> " << test::text(b);
        // The path is empty when both sequences are, and front() and back() must not be called
        // then.
        if (!path.empty()) {
            EXPECT_EQ(path.front().from, (Point { 0, 0 }));
            EXPECT_EQ(path.back().to, (Point { std::int64_t(a.size()), std::int64_t(b.size()) }));
        }
        // Together with the two end points, this shows that the path has no gaps: each trace
        // starts where the one before it ended.
        for (std::size_t i = 1; i < path.size(); ++i)
            ASSERT_EQ(path[i - 1].to, path[i].from);
    }
}

// Long searches keep only checkpoints and recompute the passes between them; the path must not change.
TEST(MyersDiff, CheckpointedSearchGivesTheSamePath)
{
    velmora::diff::test::RandomPairs random(7);
    for (int round = 0; round < 300; ++round) {
        const auto a = random.next(120, 2 + round % 3);
        const auto b = random.next(120, 2 + round % 3);
        detail::Indexed<std::vector<char>> src(a);
        detail::Indexed<std::vector<char>> tgt(b);
        std::equal_to<> eq;
        // findPath is called directly here, so rounds with an empty side are left out; computePath
        // is tested with empty sides above.
        if (a.empty() || b.empty())
            continue;
        const auto full = detail::findPath(src, tgt, eq);
        // Budgets run from 0 to 6 while the alphabet cycles through three sizes. As 7 and 3 share
        // no factor, all 21 combinations come up within the 300 rounds.
        const auto thinned = detail::findPath(src, tgt, eq, /*budget=*/std::size_t(round % 7));
        ASSERT_EQ(full, thinned) << test::text(a) << " -> " << test::text(b);
    }
}

// A predicate over one element type records its calls: swapping the arguments would compile, so only
// the recorded calls show that the source element always comes first.
TEST(MyersDiff, PredicateIsCalledWithSourceThenTarget)
{
    struct Tagged {
        char side;
        char letter;
    };
    auto tag = [](char side, const std::vector<char>& letters) {
        std::vector<Tagged> out;
        for (char c : letters)
            out.push_back({ side, c });
        return out;
    };
    int calls = 0;
    int swapped = 0;
    auto equals = [&](const Tagged& s, const Tagged& t) {
        ++calls;
        // Comparing two source elements, or two target elements, counts as swapped too.
        if (s.side != 's' || t.side != 't')
            ++swapped;
        return s.letter == t.letter;
    };
    test::RandomPairs random(5);
    for (int round = 0; round < 200; ++round) {
        const auto source = tag('s', random.next(10, 3));
        const auto target = tag('t', random.next(10, 3));
        // The results of these calls are mostly thrown away: each entry point is run for the
        // predicate calls it makes.
        computeTraces(source, target, equals);
        const Diff diff = computeDiff(source, target, equals);
        ExtendedDiff(diff, source, target, equals);
        computeExtendedDiff(source, target, equals);
        const std::vector<std::vector<Tagged>> sourceSections = { source, source };
        const std::vector<std::vector<Tagged>> targetSections = { target };
        // The section predicate goes through equals, so the order of the section arguments is
        // recorded as well. The empty checks come first because front() needs an element.
        auto sectionEquals = [&](const std::vector<Tagged>& s, const std::vector<Tagged>& t) {
            return !s.empty() && !t.empty() && equals(s.front(), t.front());
        };
        computeNestedDiff(sourceSections, targetSections, sectionEquals, equals);
        computeNestedExtendedDiff(sourceSections, targetSections, sectionEquals, equals);
    }
    // Without this check the next one would also pass if the predicate were never called.
    EXPECT_GT(calls, 1000);
    EXPECT_EQ(swapped, 0);
}

// Source and target may hold different types; the predicate bridges them.
TEST(MyersDiff, PredicateMayCompareDifferentTypes)
{
    const std::vector<int> source = { 1, 2, 3, 4, 5 };
    const std::vector<std::string> target = { "x2", "x3", "x9", "x5", "x1" };
    auto equals = [](const int& s, const std::string& t) { return "x" + std::to_string(s) == t; };
    // The pairs 2, 3 and 5 stay. In the extended form the deleted 1 and the inserted "x1" satisfy
    // the predicate and merge into M(0,4), while 4 and "x9" do not and remain two steps.
    EXPECT_EQ(computeDiff(source, target, equals).debugDescription(), "D(0),D(3),I(2),I(4)");
    EXPECT_EQ(computeExtendedDiff(source, target, equals).debugDescription(), "M(0,4),D(3),I(2)");
}

// Long inputs with few edits: the search stops after a handful of passes.
TEST(MyersDiff, LongInputsWithFewEdits)
{
    std::vector<int> source(200'000);
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = int(i);
    std::vector<int> target = source;
    // The order of these edits matters for the offsets expected below. Erasing at 150000 moves
    // later elements down by one and inserting at 10 moves them up again, so offset 199000 means
    // the same element in both vectors. The values -1 and -2 do not occur in the source, so
    // neither can match.
    target.erase(target.begin() + 150'000);
    target.insert(target.begin() + 10, -1);
    target[199'000] = -2;
    EXPECT_EQ(computeDiff(source, target).debugDescription(), "I(10),D(150000),D(199000),I(199000)");
}

TEST(MyersDiff, ForwardOnlyCollectionsAreReadByOffset)
{
    // A forward_list has neither size() nor indexing, so its length and elements can be found only
    // by walking it.
    const std::forward_list<char> source = { 'a', 'b', 'c', 'd' };
    const std::list<char> target = { 'd', 'a', 'b', 'c' };
    EXPECT_EQ(computeDiff(source, target).debugDescription(), "I(0),D(3)");
    EXPECT_EQ(elementAtOffset(source, 2), 'c');
}

TEST(MyersDiff, DiffBehavesAsACollectionOfItsElements)
{
    const Diff diff = { DiffElement::deleteAt(1), DiffElement::insert(2) };
    EXPECT_EQ(diff.startIndex(), 0);
    EXPECT_EQ(diff.endIndex(), 2);
    EXPECT_EQ(diff.indexAfter(0), 1);
    EXPECT_EQ(diff[1], DiffElement::insert(2));
    EXPECT_EQ(diff.slice(1, 2), std::vector<DiffElement> { DiffElement::insert(2) });
    EXPECT_EQ(diff.debugDescription(), "D(1),I(2)");
}

TEST(MyersDiffDeathTest, ReadingOutsideADiffStopsTheProgram)
{
    const Diff diff = { DiffElement::insert(0) };
    // Position 1 is the end index of a difference with one step: it may be named, but there is
    // nothing to read there.
    EXPECT_DEATH((void)diff[1], "position outside a difference");
    EXPECT_DEATH((void)diff.distance(1, 0), "distance from a later");
}

} // namespace
