#pragma once

// Single-element edits that can be replayed one after another: each index is a position in the
// collection as the edits before it have left it.

#include "Velmora/Diff/DiffSupport.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

namespace velmora::diff {

template <class T> struct Patch {
    enum class Kind : std::uint8_t { Insertion, Deletion };
    Kind kind = Kind::Deletion;
    std::int64_t index = 0;
    std::optional<T> element; // set for insertions only

    static Patch insertion(std::int64_t index, T element)
    {
        return { Kind::Insertion, index, std::move(element) };
    }
    static Patch deletion(std::int64_t index) { return { Kind::Deletion, index, std::nullopt }; }

    bool isInsertion() const { return kind == Kind::Insertion; }
    bool isDeletion() const { return kind == Kind::Deletion; }

    Patch shifted(std::int64_t by) const
    {
        Patch copy = *this;
        copy.index += by;
        return copy;
    }
    Patch incremented() const { return shifted(1); }
    Patch decremented() const { return shifted(-1); }

    std::string debugDescription() const
    {
        if (isDeletion())
            return "D(" + std::to_string(index) + ")";
        return "I(" + std::to_string(index) + "," + describeElement(*element) + ")";
    }
    bool operator==(const Patch&) const = default;
};

template <class T> std::ostream& operator<<(std::ostream& os, const Patch<T>& p)
{
    return os << p.debugDescription();
}

/// A patch edit with its place in the plain patch and in the caller's order.
template <class T> struct SortedPatchElement {
    Patch<T> value;
    std::int64_t sourceIndex = 0;
    std::int64_t sortedIndex = 0;

    SortedPatchElement shifted(std::int64_t by) const
    {
        return { value.shifted(by), sourceIndex, sortedIndex };
    }
    SortedPatchElement incremented() const { return shifted(1); }
    SortedPatchElement decremented() const { return shifted(-1); }
    bool operator==(const SortedPatchElement&) const = default;
};

template <class T> std::ostream& operator<<(std::ostream& os, const SortedPatchElement<T>& e)
{
    return os << e.value.debugDescription() << '#' << e.sourceIndex << '>' << e.sortedIndex;
}

} // namespace velmora::diff
