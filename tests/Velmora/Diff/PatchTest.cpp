/*
 * Turns differences into patches and replays them. A difference names offsets in the source or the
 * target, while a patch step names an offset in the collection as it stands when that step is
 * applied, and an insertion carries its value. Small cases fix the exact texts, in plain order and
 * in an order chosen by the caller; random pairs then check that a patch in any of the listed
 * orders still yields the target. The last tests cover the linked lists and how they are released.
 */
#include "DiffTestSupport.h"
#include "Velmora/Diff/Apply.h"
#include "Velmora/Diff/GenericPatch.h"

#include <gtest/gtest.h>

#include <QThread>

#include <functional>
#include <list>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

using namespace velmora::diff;
using velmora::diff::test::seq;
using velmora::diff::test::text;

namespace {

using Ordering = std::function<bool(const DiffElement&, const DiffElement&)>;

// Puts D(0),I(0),D(2),I(3) in the order D(2),D(0),I(0),I(3). Deleting from the back leaves the
// offsets of earlier elements alone, and inserting from the front fills each target offset in
// turn, so in this order the patch offsets equal those of the difference.
bool deletionsFirstFromTheBack(const DiffElement& a, const DiffElement& b)
{
    if (a.kind != b.kind)
        return a.isDelete();
    return a.isDelete() ? a.at > b.at : a.at < b.at;
}

const std::vector<std::pair<const char*, Ordering>>& orderings()
{
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    // Several of these orderings treat different steps as equal, and patches must come out right
    // for such ties too.
    static const std::vector<std::pair<const char*, Ordering>> all = {
        { "deletions first, from the back", deletionsFirstFromTheBack },
        { "insertions first",
            [](const DiffElement& a, const DiffElement& b) { return a.isInsert() && b.isDelete(); } },
        { "by position, descending", [](const DiffElement& a, const DiffElement& b) { return a.at > b.at; } },
        { "by position, ascending", [](const DiffElement& a, const DiffElement& b) { return a.at < b.at; } },
        { "scrambled",
            [](const DiffElement& a, const DiffElement& b) {
                // Gives a repeatable order unrelated to position: D(0), D(7), D(1) and I(0) get
                // the keys 0, 1, 2 and 5. Comparing keys keeps the ordering consistent, which a
                // random answer for each call would not.
                auto key = [](const DiffElement& e) { return (e.at * 7919 + (e.isInsert() ? 31 : 0)) % 13; };
                return key(a) < key(b);
            } },
        { "never", [](const DiffElement&, const DiffElement&) { return false; } },
    };
    return all;
}

TEST(Patch, PlainAndOrderedPatchesOfTheEdgeCases)
{
    struct Case {
        const char* source;
        const char* target;
        const char* plain;
        const char* ordered; // deletions first from the back, insertions from the front
    };
    // For "ab" to "", the plain patch is D(0),D(0), since b has moved to offset 0 by the time it
    // is deleted. For "abc" to "cab", the plain patch deletes at 3 because c was inserted in front
    // first; with the deletion first, the offset is 2.
    const Case cases[] = {
        { "", "", "", "" },
        { "abc", "abc", "", "" },
        { "a", "ab", "I(1,b)", "I(1,b)" },
        { "ab", "", "D(0),D(0)", "D(1),D(0)" },
        { "abc", "cab", "I(0,c),D(3)", "D(2),I(0,c)" },
        { "abcd", "xbdy", "D(0),I(0,x),D(2),I(3,y)", "D(2),D(0),I(0,x),I(3,y)" },
    };
    for (const Case& c : cases) {
        const auto source = seq(c.source);
        const auto target = seq(c.target);
        const Diff diff = computeDiff(source, target);
        EXPECT_EQ(describeAll(makePatch(diff, target)), c.plain) << c.source << " -> " << c.target;
        EXPECT_EQ(describeAll(makePatch(source, target)), c.plain) << c.source << " -> " << c.target;
        EXPECT_EQ(describeAll(makePatch(diff, target, deletionsFirstFromTheBack)), c.ordered)
            << c.source << " -> " << c.target;
        EXPECT_EQ(describeAll(makePatch(source, target, deletionsFirstFromTheBack)), c.ordered);
        // This overload also takes the source, and must give the same patch as the ones without
        // it.
        EXPECT_EQ(describeAll(makePatch(diff, source, target, deletionsFirstFromTheBack)), c.ordered);
    }
}

TEST(Patch, RecordsOfTheWorkedExample)
{
    const auto target = seq("xbdy");
    const Diff diff = computeDiff(seq("abcd"), target);
    const auto records = patchElementsInCallerOrder(diff, makePatch(diff, target), deletionsFirstFromTheBack);
    using R = SortedPatchElement<char>;
    // Each record holds the step with its plain offset, its place in the plain patch and its place
    // in the caller's order. D(2) is third in the first and first in the second.
    const std::vector<R> expected = {
        { Patch<char>::deletion(0), 0, 1 },
        { Patch<char>::insertion(0, 'x'), 1, 2 },
        { Patch<char>::deletion(2), 2, 0 },
        { Patch<char>::insertion(3, 'y'), 3, 3 },
    };
    EXPECT_EQ(records, expected);
    // The records are now sorted by their last number. D(2) keeps its offset because its two
    // changes cancel: moving ahead of the insertion at 0 takes one off, and moving ahead of the
    // deletion at 0 adds one.
    const std::vector<R> reordered = {
        { Patch<char>::deletion(2), 2, 0 },
        { Patch<char>::deletion(0), 0, 1 },
        { Patch<char>::insertion(0, 'x'), 1, 2 },
        { Patch<char>::insertion(3, 'y'), 3, 3 },
    };
    EXPECT_EQ(reorderPatchElements(records), reordered);
}

TEST(Patch, OrderingsThatChangeNothing)
{
    const auto source = seq("abcabba");
    const auto target = seq("cbabac");
    const Diff diff = computeDiff(source, target);
    const auto plain = makePatch(diff, target);
    // An ordering that never puts one step before another makes all steps equal, and equal steps
    // keep their plain order.
    EXPECT_EQ(makePatch(diff, target, [](const DiffElement&, const DiffElement&) { return false; }), plain);
    const Diff single = { DiffElement::insert(1) };
    EXPECT_EQ(describeAll(makePatch(single, seq("ab"), deletionsFirstFromTheBack)), "I(1,b)");
}

TEST(Patch, ShiftingKeepsTheElementAndTheRecordIndices)
{
    EXPECT_EQ(Patch<std::string>::insertion(3, "y").shifted(2).debugDescription(), "I(5,y)");
    EXPECT_EQ(Patch<std::string>::deletion(3).decremented().debugDescription(), "D(2)");
    // The indices 7 and 2 differ from the offset and from each other, so a shift that touched the
    // wrong field would show.
    const SortedPatchElement<char> e { Patch<char>::deletion(4), 7, 2 };
    EXPECT_EQ(e.incremented(), (SortedPatchElement<char> { Patch<char>::deletion(5), 7, 2 }));
}

TEST(Patch, ReplayingAnyOrderTurnsTheSourceIntoTheTarget)
{
    test::RandomPairs random(99);
    for (int round = 0; round < 1500; ++round) {
        const auto source = random.next(12, 2 + round % 3);
        const auto target = random.next(12, 2 + round % 3);
        const Diff diff = computeDiff(source, target);
        ASSERT_EQ(applying(source, makePatch(diff, target)), target)
            << text(source) << " -> " << text(target);
        for (const auto& [name, ordering] : orderings()) {
            const auto patch = makePatch(diff, target, ordering);
            // Reordering may change offsets but must neither drop nor add a step.
            ASSERT_EQ(patch.size(), diff.size());
            ASSERT_EQ(applying(source, patch), target)
                << name << ": " << text(source) << " -> " << text(target) << " with " << describeAll(patch);
        }
    }
}

TEST(ApplyPatch, ExamplesAndEdgeCases)
{
    using P = Patch<char>;
    using X = ExtendedPatch<char>;
    // Steps apply one after another: inserting x turns "abc" into "axbc", so c is at offset 3 when
    // it is deleted.
    EXPECT_EQ(applying(seq("abc"), std::vector<P> { P::insertion(1, 'x'), P::deletion(3) }), seq("axb"));
    EXPECT_EQ(applying(seq("abc"), std::vector<P> {}), seq("abc"));
    EXPECT_EQ(applying(seq("a"), std::vector<P> { P::deletion(0) }), seq(""));
    // Inserting at an offset equal to the size appends.
    EXPECT_EQ(applying(seq("ab"), std::vector<P> { P::insertion(2, 'c') }), seq("abc"));
    EXPECT_EQ(applying(seq("abcd"), std::vector<X> { X::move(3, 0) }), seq("dabc"));
    // The target offset of a move counts after the element is taken out: removing a leaves "bc",
    // and 2 is then its end.
    EXPECT_EQ(applying(seq("abc"), std::vector<X> { X::move(0, 2) }), seq("bca"));
    // Any range-replaceable collection will do.
    const std::list<char> list = { 'a', 'b', 'c' };
    EXPECT_EQ(applying(list, std::vector<X> { X::move(2, 0), X::insertion(3, 'z') }),
        (std::list<char> { 'c', 'a', 'b', 'z' }));
}

TEST(ApplyPatchDeathTest, APatchForAnotherCollectionStopsTheProgram)
{
    using P = Patch<char>;
    EXPECT_DEATH(applying(seq("ab"), std::vector<P> { P::deletion(2) }), "outside the collection");
    EXPECT_DEATH(applying(seq("ab"), std::vector<P> { P::insertion(3, 'x') }), "outside the collection");
    // Taking a out of "ab" leaves one element, so 1 is the last offset it can move to.
    EXPECT_DEATH(applying(seq("ab"), std::vector<ExtendedPatch<char>> { ExtendedPatch<char>::move(0, 2) }),
        "outside the collection");
}

TEST(LinkedLists, BuildFromValuesWithBackLinks)
{
    // An empty list is a null pointer, and converting null gives null again.
    EXPECT_EQ(LinkedList<int>::fromValues({}), nullptr);
    EXPECT_EQ(DoublyLinkedList<int>::fromList(nullptr), nullptr);
    const auto list = DoublyLinkedList<int>::fromList(LinkedList<int>::fromValues({ 1, 2, 3 }));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->values(), (std::vector<int> { 1, 2, 3 }));
    const auto nodes = list->nodes();
    ASSERT_EQ(nodes.size(), 3u);
    // The back links are weak references, so neighbouring nodes do not keep each other alive in a
    // cycle.
    EXPECT_TRUE(nodes[0]->previous.expired());
    EXPECT_EQ(nodes[1]->previous.lock(), nodes[0]);
    EXPECT_EQ(nodes[2]->previous.lock(), nodes[1]);
}

// Three hundred thousand nodes would overflow the stack if each node destroyed its successor in turn.
// On a thread with a small stack a release that recursed once per node overflows on any build, so the
// list can stay short enough to build quickly under the sanitizers.
TEST(LinkedLists, ReleasingALongListDoesNotRecurse)
{
    constexpr int kLength = 20'000;
    // That is about 13 bytes for each of the 20000 nodes, too little for one nested call per node.
    constexpr uint kStackBytes = 256 * 1024;
    std::vector<int> values(kLength);
    std::iota(values.begin(), values.end(), 0);
    // Both results start with values that fail the checks below, so a worker that never got to the
    // end cannot pass.
    int tailValue = -1;
    bool tailDetached = false;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        auto single = LinkedList<int>::fromValues(values);
        auto doubly = DoublyLinkedList<int>::fromList(single);
        single.reset();
        // A node still referenced elsewhere survives the release of the list in front of it.
        auto tail = doubly->nodes().back();
        doubly.reset();
        tailValue = tail->value;
        tailDetached = tail->previous.expired();
    }));
    // The stack size must be set before start(), as it has no effect on a running thread.
    worker->setStackSize(kStackBytes);
    worker->start();
    // The worker writes to locals of this test, so they are read only after it has finished.
    ASSERT_TRUE(worker->wait(QDeadlineTimer(60000)));
    EXPECT_EQ(tailValue, kLength - 1);
    EXPECT_TRUE(tailDetached);
}

} // namespace
