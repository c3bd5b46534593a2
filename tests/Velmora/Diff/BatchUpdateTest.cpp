/*
 * Checks how a computed difference becomes the lists of index paths that a view update takes. A
 * flat difference yields deletions, insertions and moves in section 0, while a nested one adds
 * lists for whole sections. Item steps keep the order of the difference, and optional transforms
 * shift the positions on the way.
 */
#include "Velmora/Diff/BatchUpdate.h"
#include "DiffTestSupport.h"

#include <gtest/gtest.h>

using namespace velmora::diff;
using velmora::diff::test::seq;

namespace {

TEST(BatchUpdate, ListsFollowTheDifference)
{
    const BatchUpdate empty(ExtendedDiff {});
    EXPECT_TRUE(empty.deletions.empty() && empty.insertions.empty() && empty.moves.empty());

    // Dropping b from "abc" deletes index 1, written as section 0, item 1.
    const BatchUpdate removal(computeExtendedDiff(seq("abc"), seq("ac")));
    EXPECT_EQ(removal.deletions, (std::vector<IndexPath> { { 0, 1 } }));
    EXPECT_TRUE(removal.insertions.empty() && removal.moves.empty());

    // Nothing is sorted: a deletion of item 3 before one of item 1 stays in that order.
    ExtendedDiff unsorted;
    unsorted.elements = { ExtendedDiffElement::deleteAt(3), ExtendedDiffElement::deleteAt(1) };
    EXPECT_EQ(BatchUpdate(unsorted).deletions, (std::vector<IndexPath> { { 0, 3 }, { 0, 1 } }));
}

TEST(BatchUpdate, TransformShiftsEveryIndexPathIncludingMoves)
{
    // c goes from 2 to 0, x leaves 3 and z enters at 3. With one added to each item, these become
    // 3 to 1, 4 and 4.
    const ExtendedDiff diff = computeExtendedDiff(seq("abcx"), seq("cabz"));
    ASSERT_EQ(diff.debugDescription(), "M(2,0),D(3),I(3)");
    const BatchUpdate update(diff, [](IndexPath p) { return IndexPath { p.section, p.item + 1 }; });
    EXPECT_EQ(update.moves, (std::vector<BatchUpdate::MoveStep> { { { 0, 3 }, { 0, 1 } } }));
    EXPECT_EQ(update.deletions, (std::vector<IndexPath> { { 0, 4 } }));
    EXPECT_EQ(update.insertions, (std::vector<IndexPath> { { 0, 4 } }));
}

TEST(NestedBatchUpdate, SectionsAndItems)
{
    using X = NestedExtendedDiffElement;
    const NestedBatchUpdate empty(NestedExtendedDiff {});
    EXPECT_TRUE(empty.sectionDeletions.empty() && empty.itemMoves.empty());

    const NestedExtendedDiff diff
        = { X::deleteSection(1), X::deleteSection(2), X::insertSection(0), X::moveSection(3, 1),
              X::deleteElement(4, 0), X::insertElement(1, 2), X::moveElement({ 2, 0 }, { 0, 1 }) };
    // Two section deletions mapped onto one section leave one entry.
    const NestedBatchUpdate update(
        diff, identityIndexPath, [](std::int64_t s) { return s == 2 ? std::int64_t(1) : s; });
    EXPECT_EQ(update.sectionDeletions, (IndexSet { 1 }));
    EXPECT_EQ(update.sectionInsertions, (IndexSet { 0 }));
    EXPECT_EQ(update.sectionMoves, (std::vector<NestedBatchUpdate::SectionMove> { { 3, 1 } }));
    // Elements name the item first and then the section, index paths the other way round:
    // deleteElement(4, 0) becomes { 0, 4 }.
    EXPECT_EQ(update.itemDeletions, (std::vector<IndexPath> { { 0, 4 } }));
    // The section transform leaves item paths alone: section 2 stays 2 here, although it was
    // mapped to 1 among the section deletions.
    EXPECT_EQ(update.itemInsertions, (std::vector<IndexPath> { { 2, 1 } }));
    EXPECT_EQ(update.itemMoves, (std::vector<NestedBatchUpdate::ItemMove> { { { 0, 2 }, { 1, 0 } } }));
}

} // namespace
