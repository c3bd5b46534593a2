#pragma once

// Replaying a patch on a copy of a collection.

#include "Velmora/Diff/ExtendedPatch.h"
#include "Velmora/Diff/Patch.h"

#include <cstdint>
#include <iterator>
#include <ranges>

namespace velmora::diff {

namespace detail {

// A patch computed for another collection could name a position this one does not have; writing
// there would corrupt memory, so it stops the program like any other broken invariant.
template <class C> auto positionAt(C& collection, std::int64_t offset, bool endAllowed)
{
    const auto size = static_cast<std::int64_t>(std::ranges::distance(collection));
    VELMORA_DIFF_CHECK(offset >= 0 && (offset < size || (endAllowed && offset == size)),
        "patch position outside the collection");
    return std::ranges::next(std::ranges::begin(collection), offset);
}

template <class C, class T> void applyStep(C& result, const Patch<T>& step)
{
    if (step.isInsertion())
        result.insert(positionAt(result, step.index, true), *step.element);
    else
        result.erase(positionAt(result, step.index, false));
}

template <class C, class T> void applyStep(C& result, const ExtendedPatch<T>& step)
{
    if (step.isInsertion()) {
        result.insert(positionAt(result, step.index, true), *step.element);
    } else if (step.isDeletion()) {
        result.erase(positionAt(result, step.index, false));
    } else {
        // Both positions are checked against the collection before it changes.
        auto from = positionAt(result, step.index, false);
        positionAt(result, step.to, false);
        auto element = std::move(*from);
        result.erase(from);
        result.insert(positionAt(result, step.to, true), std::move(element));
    }
}

} // namespace detail

/// A copy of `collection` with the patch (Patch or ExtendedPatch steps) applied in order.
template <class C, std::ranges::input_range P> C applying(const C& collection, const P& patch)
{
    C result = collection;
    for (const auto& step : patch)
        detail::applyStep(result, step);
    return result;
}

} // namespace velmora::diff
