/*
 * Turns an extended difference into replayable steps in which a move is one step, not two edits.
 * The plain patch of the underlying Diff supplies one record per edit, and each record is given
 * its place in the wanted order, either the extended difference's own or the caller's. The indices
 * are then recomputed for that order, and the two records of a move are folded into one step. This
 * works only while a move's deletion and insertion stay adjacent, deletion first, from the
 * grouping to the folding.
 */
#pragma once

// Replayable steps with moves: each step's positions hold once the steps before it are applied.

#include "Velmora/Diff/ExtendedDiff.h"
#include "Velmora/Diff/GenericPatch.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace velmora::diff {

template <class T> struct ExtendedPatch {
    enum class Kind : std::uint8_t { Insertion, Deletion, Move };
    Kind kind = Kind::Deletion;
    std::int64_t index = 0; // insertion and deletion; the origin of a move
    // Counted with the element already taken out: M(0,2) turns a,b,c into b,c,a.
    std::int64_t to = 0; // move only
    // debugDescription dereferences this for an insertion without testing it, so a step of that
    // kind must carry an element, as insertion() ensures.
    std::optional<T> element; // insertion only

    static ExtendedPatch insertion(std::int64_t index, T element)
    {
        return { Kind::Insertion, index, 0, std::move(element) };
    }
    static ExtendedPatch deletion(std::int64_t index) { return { Kind::Deletion, index, 0, std::nullopt }; }
    static ExtendedPatch move(std::int64_t from, std::int64_t to)
    {
        return { Kind::Move, from, to, std::nullopt };
    }

    bool isInsertion() const { return kind == Kind::Insertion; }
    bool isDeletion() const { return kind == Kind::Deletion; }
    bool isMove() const { return kind == Kind::Move; }
    std::int64_t from() const { return index; }

    std::string debugDescription() const
    {
        switch (kind) {
        case Kind::Insertion:
            return "I(" + std::to_string(index) + "," + describeElement(*element) + ")";
        case Kind::Deletion:
            return "D(" + std::to_string(index) + ")";
        case Kind::Move:
            break;
        }
        return "M(" + std::to_string(index) + "," + std::to_string(to) + ")";
    }
    bool operator==(const ExtendedPatch&) const = default;
};

template <class T> std::ostream& operator<<(std::ostream& os, const ExtendedPatch<T>& p)
{
    return os << p.debugDescription();
}

/// One element of an extended difference with the sorted patch records that carry it out.
template <class T> struct BoxedDiffAndPatchElement {
    // The sort key: a caller's ordering sees this element with its source and target positions,
    // not the replay indices in the records.
    ExtendedDiffElement diffElement;
    SortedPatchElement<T> first; // the deletion half of a move, or the single record
    std::optional<SortedPatchElement<T>> second; // the insertion half of a move

    static BoxedDiffAndPatchElement move(
        ExtendedDiffElement diffElement, SortedPatchElement<T> deletion, SortedPatchElement<T> insertion)
    {
        return { diffElement, std::move(deletion), std::move(insertion) };
    }
    static BoxedDiffAndPatchElement single(
        ExtendedDiffElement diffElement, SortedPatchElement<T> patchElement)
    {
        return { diffElement, std::move(patchElement), std::nullopt };
    }

    // The deletion comes first because makeExtendedPatch expects a move's insertion right behind
    // it.
    std::vector<SortedPatchElement<T>> patchElements() const
    {
        if (second)
            return { first, *second };
        return { first };
    }
};

namespace detail {

// Each record carries its Diff position and, from reorderedIndex, its place in the regrouped
// order. Example: a,b,c to c,a,b with the Diff I(0), D(2) has the plain patch insertion at 0,
// deletion at 3. The pair is one move, so reorderedIndex is {1,0} and the deletion is to be
// replayed first.
template <std::ranges::forward_range T>
std::vector<SortedPatchElement<ElementOf<T>>> patchElementsInDiffOrder(
    const ExtendedDiff& diff, const T& target)
{
    const auto patch = makePatch(diff.source, target);
    VELMORA_DIFF_CHECK(diff.reorderedIndex.size() == patch.size(), "extended difference is inconsistent");
    std::vector<SortedPatchElement<ElementOf<T>>> records;
    records.reserve(patch.size());
    for (std::size_t j = 0; j < patch.size(); ++j)
        records.push_back({ patch[j], static_cast<std::int64_t>(j), diff.reorderedIndex[j] });
    return records;
}

template <std::ranges::forward_range T>
std::vector<BoxedDiffAndPatchElement<ElementOf<T>>> boxedPatchElements(
    const ExtendedDiff& diff, const T& target)
{
    const auto records = patchElementsInDiffOrder(diff, target);
    // Records stand in Diff order, so the Diff position found in sourceIndex is also the subscript
    // into them. A negative position becomes a huge std::size_t and fails the second check.
    auto recordAt = [&](std::size_t entry) -> const SortedPatchElement<ElementOf<T>>& {
        VELMORA_DIFF_CHECK(entry < diff.sourceIndex.size(), "extended difference is inconsistent");
        const auto p = static_cast<std::size_t>(diff.sourceIndex[entry]);
        VELMORA_DIFF_CHECK(p < records.size(), "extended difference is inconsistent");
        return records[p];
    };
    std::vector<BoxedDiffAndPatchElement<ElementOf<T>>> boxes;
    boxes.reserve(diff.elements.size());
    std::size_t moves = 0;
    for (std::size_t i = 0; i < diff.elements.size(); ++i) {
        const auto& e = diff.elements[i];
        if (e.isMove()) {
            const auto& deletion = recordAt(i + moves);
            ++moves;
            boxes.push_back(BoxedDiffAndPatchElement<ElementOf<T>>::move(e, deletion, recordAt(i + moves)));
        } else {
            boxes.push_back(BoxedDiffAndPatchElement<ElementOf<T>>::single(e, recordAt(i + moves)));
        }
    }
    return boxes;
}

template <std::ranges::forward_range T, class Ordering>
std::vector<SortedPatchElement<ElementOf<T>>> patchElementsInCallerOrder(
    const ExtendedDiff& diff, const T& target, Ordering& ordering)
{
    auto boxes = boxedPatchElements(diff, target);
    // Sorting whole boxes keeps the halves of a move together. Stability leaves elements that the
    // ordering does not rank in the order of the extended difference.
    std::stable_sort(boxes.begin(), boxes.end(),
        [&](const auto& a, const auto& b) { return ordering(a.diffElement, b.diffElement); });
    std::vector<SortedPatchElement<ElementOf<T>>> flat;
    for (const auto& box : boxes)
        for (auto& record : box.patchElements())
            flat.push_back(std::move(record));
    // The places must be numbered while the list is still in the caller's order; the next sort
    // undoes that order.
    for (std::size_t k = 0; k < flat.size(); ++k)
        flat[k].sortedIndex = static_cast<std::int64_t>(k);
    // reorderPatchElements corrects a record by walking back over those with smaller sourceIndex,
    // so it needs plain-patch order.
    std::sort(
        flat.begin(), flat.end(), [](const auto& a, const auto& b) { return a.sourceIndex < b.sourceIndex; });
    return flat;
}

struct NoOrdering { };

template <std::ranges::forward_range T, class Ordering>
std::vector<ExtendedPatch<ElementOf<T>>> makeExtendedPatch(
    const ExtendedDiff& diff, const T& target, Ordering& ordering)
{
    using Step = ExtendedPatch<ElementOf<T>>;
    std::vector<SortedPatchElement<ElementOf<T>>> ordered;
    // The untaken branch is discarded at compile time, which matters because NoOrdering cannot be
    // called.
    if constexpr (std::is_same_v<Ordering, NoOrdering>)
        ordered = patchElementsInDiffOrder(diff, target);
    else
        ordered = patchElementsInCallerOrder(diff, target, ordering);
    // In the example of a,b,c to c,a,b, the deletion now runs before the insertion, so its index
    // drops from 3 to 2 and the result is M(2,0).
    const auto sorted = reorderPatchElements(ordered);
    std::vector<Step> steps;
    steps.reserve(diff.elements.size());
    // moveIndices holds Diff positions, so the lookup uses sourceIndex and not the place i in the
    // sorted list.
    auto isMoveOrigin = [&](std::size_t i) { return diff.moveIndices.contains(sorted[i].sourceIndex); };
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (isMoveOrigin(i)) {
            VELMORA_DIFF_CHECK(
                i + 1 < sorted.size() && sorted[i].value.isDeletion() && sorted[i + 1].value.isInsertion(),
                "a move of the extended patch is not a deletion followed by an insertion");
            // The insertion's index already assumes that the deletion just before it has been
            // applied, which is what `to` means.
            steps.push_back(Step::move(sorted[i].value.index, sorted[i + 1].value.index));
        } else if (i > 0 && isMoveOrigin(i - 1)) {
            // This is the insertion half, already folded into the move made from the record before
            // it.
            continue;
        } else if (sorted[i].value.isDeletion()) {
            steps.push_back(Step::deletion(sorted[i].value.index));
        } else {
            steps.push_back(Step::insertion(sorted[i].value.index, *sorted[i].value.element));
        }
    }
    return steps;
}

} // namespace detail

/// The steps of an extended difference of `source` to `target`, in its own order. The source is not
/// read; inserted elements come from the target.
template <std::ranges::forward_range S, std::ranges::forward_range T>
std::vector<ExtendedPatch<ElementOf<T>>> makeExtendedPatch(
    const ExtendedDiff& diff, const S&, const T& target)
{
    // A named, non-const object, since the callee takes Ordering& and compares the deduced type
    // with NoOrdering exactly.
    detail::NoOrdering none;
    return detail::makeExtendedPatch(diff, target, none);
}

/// The same in the caller's order: `ordering(a, b)` (a strict weak order over the extended
/// difference's elements) is true when a must come before b.
template <std::ranges::forward_range S, std::ranges::forward_range T, class Ordering>
requires std::predicate<Ordering&, const ExtendedDiffElement&, const ExtendedDiffElement&>
    std::vector<ExtendedPatch<ElementOf<T>>> makeExtendedPatch(
        const ExtendedDiff& diff, const S&, const T& target, Ordering ordering)
{
    return detail::makeExtendedPatch(diff, target, ordering);
}

// Elements are matched with std::equal_to<>. For another equality, pass the result of
// computeExtendedDiff to makeExtendedPatch.
template <std::ranges::forward_range S, std::ranges::forward_range T>
std::vector<ExtendedPatch<ElementOf<T>>> computeExtendedPatch(const S& from, const T& to)
{
    return makeExtendedPatch(computeExtendedDiff(from, to), from, to);
}

// The ordering affects only the sequence of the steps and their indices; which edits pair up as
// moves is settled beforehand by computeExtendedDiff.
template <std::ranges::forward_range S, std::ranges::forward_range T, class Ordering>
requires std::predicate<Ordering&, const ExtendedDiffElement&, const ExtendedDiffElement&>
    std::vector<ExtendedPatch<ElementOf<T>>> computeExtendedPatch(
        const S& from, const T& to, Ordering ordering)
{
    return makeExtendedPatch(computeExtendedDiff(from, to), from, to, std::move(ordering));
}

} // namespace velmora::diff
