/*
 * Turns a difference, flat or nested, into separate lists of deletions, insertions and moves
 * addressed by section and item. Each constructor walks the difference once and sorts its elements
 * by kind, passing every position through a caller-supplied transform before storing it. Order
 * within each vector follows the difference, but how edits of different kinds were interleaved is
 * not kept. The results are plain values that hold neither the difference nor the transforms.
 */
#pragma once

// Differences in the index-path form that list and table views take for batch updates.

#include "Velmora/Diff/ExtendedDiff.h"
#include "Velmora/Diff/NestedExtendedDiff.h"

#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <utility>
#include <vector>

namespace velmora::diff {

/// A two-level position: section first, item second.
struct IndexPath {
    std::int64_t section = 0;
    std::int64_t item = 0;
    bool operator==(const IndexPath&) const = default;
    // Compares members in declaration order, so section decides before item: [0, 9] sorts before
    // [1, 0]. Swapping the two fields would change that order.
    auto operator<=>(const IndexPath&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const IndexPath& p)
{
    return os << '[' << p.section << ", " << p.item << ']';
}

using IndexSet = std::set<std::int64_t>;
using IndexPathTransform = std::function<IndexPath(IndexPath)>;
using SectionTransform = std::function<std::int64_t(std::int64_t)>;

// Default transform: positions pass through as they are. As a default argument it becomes a
// temporary std::function that lives until the constructor call ends, which suffices because the
// constructors don't store it.
inline IndexPath identityIndexPath(IndexPath p)
{
    return p;
}
inline std::int64_t identitySection(std::int64_t s)
{
    return s;
}

/// Items to delete (old positions), to insert (new positions) and to move, in the difference's order.
struct BatchUpdate {
    struct MoveStep {
        IndexPath from;
        IndexPath to;
        bool operator==(const MoveStep&) const = default;
    };

    std::vector<IndexPath> deletions;
    std::vector<IndexPath> insertions;
    std::vector<MoveStep> moves;

    explicit BatchUpdate(
        const ExtendedDiff& diff, const IndexPathTransform& indexPathTransform = identityIndexPath)
    {
        // A flat difference has no sections, so each offset starts in section 0 and the transform
        // may place it elsewhere: with one that sets section 2, an insertion at 3 is stored as [2,
        // 3]. Both ends of a move go through the same transform in separate calls, which don't
        // tell it which end it was given.
        for (const ExtendedDiffElement& e : diff.elements) {
            if (e.isInsert())
                insertions.push_back(indexPathTransform({ 0, e.at }));
            else if (e.isDelete())
                deletions.push_back(indexPathTransform({ 0, e.at }));
            else
                moves.push_back({ indexPathTransform({ 0, e.at }), indexPathTransform({ 0, e.to }) });
        }
    }
};

inline std::ostream& operator<<(std::ostream& os, const BatchUpdate::MoveStep& m)
{
    return os << m.from << "->" << m.to;
}

struct NestedBatchUpdate {
    struct ItemMove {
        IndexPath from;
        IndexPath to;
        bool operator==(const ItemMove&) const = default;
    };
    struct SectionMove {
        std::int64_t from = 0;
        std::int64_t to = 0;
        bool operator==(const SectionMove&) const = default;
    };

    std::vector<IndexPath> itemDeletions;
    std::vector<IndexPath> itemInsertions;
    std::vector<ItemMove> itemMoves;
    // Being sets, these iterate in ascending order and merge equal numbers: if the transform maps
    // two deleted sections to 4, a single 4 remains. The vectors keep duplicates.
    IndexSet sectionDeletions;
    IndexSet sectionInsertions;
    std::vector<SectionMove> sectionMoves;

    explicit NestedBatchUpdate(const NestedExtendedDiff& diff,
        const IndexPathTransform& indexPathTransform = identityIndexPath,
        const SectionTransform& sectionTransform = identitySection)
    {
        using K = NestedExtendedDiffElement::Kind;
        // Edits with one position carry it in `from`, insertions included; `to` is read just for
        // moves. Section kinds use the section transform and item kinds the index-path transform,
        // so a caller that shifts sections must supply both consistently.
        for (const NestedExtendedDiffElement& e : diff.elements) {
            switch (e.kind) {
            case K::DeleteSection:
                sectionDeletions.insert(sectionTransform(e.from.section));
                break;
            case K::InsertSection:
                sectionInsertions.insert(sectionTransform(e.from.section));
                break;
            case K::MoveSection:
                sectionMoves.push_back({ sectionTransform(e.from.section), sectionTransform(e.to.section) });
                break;
            case K::DeleteElement:
                itemDeletions.push_back(indexPathTransform({ e.from.section, e.from.item }));
                break;
            case K::InsertElement:
                itemInsertions.push_back(indexPathTransform({ e.from.section, e.from.item }));
                break;
            case K::MoveElement:
                itemMoves.push_back({ indexPathTransform({ e.from.section, e.from.item }),
                    indexPathTransform({ e.to.section, e.to.item }) });
                break;
            }
        }
    }
};

inline std::ostream& operator<<(std::ostream& os, const NestedBatchUpdate::ItemMove& m)
{
    return os << m.from << "->" << m.to;
}

} // namespace velmora::diff
