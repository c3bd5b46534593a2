#pragma once

// Patches of a Diff and their reordering: the caller may replay the edits in any order it likes (all
// deletions from the back first, say) and every index is recomputed so that the reordered list still
// turns the source into the target.

#include "Velmora/Diff/Diff.h"
#include "Velmora/Diff/LinkedList.h"
#include "Velmora/Diff/Patch.h"

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <memory>
#include <ranges>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora::diff {

template <class R> using ElementOf = std::remove_cvref_t<std::ranges::range_reference_t<const R>>;

/// The plain patch of a Diff: one edit per Diff element, in order, inserted elements read from the
/// target.
template <std::ranges::forward_range T>
std::vector<Patch<ElementOf<T>>> makePatch(const Diff& diff, const T& target)
{
    detail::Indexed<T> tgt(target);
    std::vector<Patch<ElementOf<T>>> patch;
    patch.reserve(diff.size());
    std::int64_t offset = 0;
    for (const DiffElement& e : diff.elements) {
        if (e.isDelete()) {
            patch.push_back(Patch<ElementOf<T>>::deletion(e.at + offset));
            --offset;
        } else {
            VELMORA_DIFF_CHECK(e.at >= 0 && e.at < tgt.size(), "insertion outside the target");
            patch.push_back(Patch<ElementOf<T>>::insertion(e.at, tgt[e.at]));
            ++offset;
        }
    }
    return patch;
}

template <std::ranges::forward_range S, std::ranges::forward_range T>
requires(!std::same_as<std::remove_cvref_t<S>, Diff>) std::vector<Patch<ElementOf<T>>> makePatch(
    const S& from, const T& to)
{
    return makePatch(computeDiff(from, to), to);
}

namespace detail {

template <class T> using SortedNode = DoublyLinkedList<SortedPatchElement<T>>;

// The node will be replayed before `earlier` (which precedes it in the plain patch) when its sorted
// index is smaller: the earlier edit is then not in effect yet and is taken out of the node's index.
template <class T> void shiftIndex(SortedNode<T>& node, const SortedNode<T>& earlier)
{
    if (earlier.value.sortedIndex < node.value.sortedIndex)
        return;
    node.value = node.value.shifted(earlier.value.value.isDeletion() ? 1 : -1);
}

template <class T> void shiftIndices(const std::shared_ptr<SortedNode<T>>& startingAt)
{
    for (auto node = startingAt; node; node = node->next) {
        auto p = node->previous.lock();
        while (p && p->value.sourceIndex < node->value.sourceIndex) {
            shiftIndex(*node, *p);
            p = p->previous.lock();
        }
    }
}

} // namespace detail

/// Records in plain-patch order, returned in caller order with indices that hold in that order.
template <class T>
std::vector<SortedPatchElement<T>> reorderPatchElements(const std::vector<SortedPatchElement<T>>& elements)
{
    auto list = DoublyLinkedList<SortedPatchElement<T>>::fromList(
        LinkedList<SortedPatchElement<T>>::fromValues(elements));
    if (!list)
        return {};
    if (list->next)
        detail::shiftIndices<T>(list->next);
    auto values = list->values();
    std::stable_sort(values.begin(), values.end(),
        [](const auto& a, const auto& b) { return a.sortedIndex < b.sortedIndex; });
    return values;
}

/// The plain patch's records with their place in the caller's order, back in Diff order.
template <class T, class Ordering>
std::vector<SortedPatchElement<T>> patchElementsInCallerOrder(
    const Diff& diff, const std::vector<Patch<T>>& patch, Ordering ordering)
{
    VELMORA_DIFF_CHECK(patch.size() == diff.size(), "patch does not belong to the difference");
    std::vector<std::int64_t> order(diff.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<std::int64_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
        return ordering(
            diff.elements[static_cast<std::size_t>(a)], diff.elements[static_cast<std::size_t>(b)]);
    });
    std::vector<SortedPatchElement<T>> records(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto p = static_cast<std::size_t>(order[i]);
        records[p] = { patch[p], static_cast<std::int64_t>(p), static_cast<std::int64_t>(i) };
    }
    return records;
}

/// The patch of a Diff in the caller's order: `ordering(a, b)` is true when a must be replayed
/// before b.
template <std::ranges::forward_range T, class Ordering>
requires std::predicate<Ordering&, const DiffElement&, const DiffElement&> std::vector<Patch<ElementOf<T>>>
makePatch(const Diff& diff, const T& target, Ordering ordering)
{
    const auto patch = makePatch(diff, target);
    const auto sorted = reorderPatchElements(patchElementsInCallerOrder(diff, patch, std::move(ordering)));
    std::vector<Patch<ElementOf<T>>> result;
    result.reserve(sorted.size());
    for (const auto& e : sorted)
        result.push_back(e.value);
    return result;
}

/// The same; the source is not needed and not read.
template <std::ranges::forward_range S, std::ranges::forward_range T, class Ordering>
requires std::predicate<Ordering&, const DiffElement&, const DiffElement&> std::vector<Patch<ElementOf<T>>>
makePatch(const Diff& diff, const S&, const T& target, Ordering ordering)
{
    return makePatch(diff, target, std::move(ordering));
}

template <std::ranges::forward_range S, std::ranges::forward_range T, class Ordering>
requires(!std::same_as<std::remove_cvref_t<S>, Diff>)
    && std::predicate<Ordering&, const DiffElement&,
        const DiffElement&> std::vector<Patch<ElementOf<T>>> makePatch(const S& from, const T& to,
        Ordering ordering)
{
    return makePatch(computeDiff(from, to), to, std::move(ordering));
}

} // namespace velmora::diff
