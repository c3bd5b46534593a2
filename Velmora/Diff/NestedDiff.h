/*
 * Compares two collections of sections in two passes over one edit path. The path is first turned
 * into section steps, then each matched pair of sections on it is compared element by element, and
 * both kinds of step go into one ordered list. Element deletions name the section by its source
 * position and element insertions by its target position, so one kept section can appear under two
 * numbers.
 */
#pragma once

// Differences of sectioned collections: which sections were deleted and inserted, and within every
// section kept on the edit path, which elements.

#include "Velmora/Diff/Diff.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace velmora::diff {

struct NestedDiffElement {
    enum class Kind : std::uint8_t { DeleteSection, InsertSection, DeleteElement, InsertElement };
    Kind kind = Kind::DeleteSection;
    std::int64_t at = 0; // the section's position, or the element's position within its section
    std::int64_t section = 0; // element steps only

    // Section steps leave section at 0, so the defaulted comparison of two of them rests on kind
    // and position alone.
    static constexpr NestedDiffElement deleteSection(std::int64_t at)
    {
        return { Kind::DeleteSection, at, 0 };
    }
    static constexpr NestedDiffElement insertSection(std::int64_t at)
    {
        return { Kind::InsertSection, at, 0 };
    }
    static constexpr NestedDiffElement deleteElement(std::int64_t at, std::int64_t section)
    {
        return { Kind::DeleteElement, at, section };
    }
    static constexpr NestedDiffElement insertElement(std::int64_t at, std::int64_t section)
    {
        return { Kind::InsertElement, at, section };
    }

    std::string debugDescription() const
    {
        switch (kind) {
        case Kind::DeleteSection:
            return "DS(" + std::to_string(at) + ")";
        case Kind::InsertSection:
            return "IS(" + std::to_string(at) + ")";
        case Kind::DeleteElement:
            return "DE(" + std::to_string(at) + "," + std::to_string(section) + ")";
        case Kind::InsertElement:
            // InsertElement leaves the switch for the return below it; with no default label, a
            // compiler can still warn about a kind the switch misses.
            break;
        }
        return "IE(" + std::to_string(at) + "," + std::to_string(section) + ")";
    }
    bool operator==(const NestedDiffElement&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const NestedDiffElement& e)
{
    return os << e.debugDescription();
}

struct NestedDiff : DiffProtocol<NestedDiff, NestedDiffElement> {
    using Element = NestedDiffElement;
    std::vector<Element> elements;

    NestedDiff() = default;
    NestedDiff(std::initializer_list<Element> list)
        : elements(list)
    {
    }
    explicit NestedDiff(std::vector<Element> list)
        : elements(std::move(list))
    {
    }
    std::string debugDescription() const { return describeAll(elements); }
    // Order counts: the same steps in another sequence make an unequal diff.
    bool operator==(const NestedDiff& other) const { return elements == other.elements; }
};

/// Section steps from the shortest script over the sections, then the element steps of every pair
/// of sections the script keeps.
template <std::ranges::forward_range S, std::ranges::forward_range T, class SectionEquals = std::equal_to<>,
    class ElementEquals = std::equal_to<>>
NestedDiff computeNestedDiff(
    const S& source, const T& target, SectionEquals sectionEquals = {}, ElementEquals elementEquals = {})
{
    detail::Indexed<S> src(source);
    detail::Indexed<T> tgt(target);
    // The path is kept because both loops read it: the section steps and the matched pairs must
    // come from the same script. The predicate goes in by reference, so a stateful one is not
    // copied.
    const auto path = computePath(source, target, std::ref(sectionEquals));
    NestedDiff result;
    for (const DiffElement& e : Diff(path).elements)
        result.elements.push_back(
            e.isInsert() ? NestedDiffElement::insertSection(e.at) : NestedDiffElement::deleteSection(e.at));
    for (const Trace& t : path) {
        if (t.kind() != Trace::Kind::Match)
            continue;
        // A match only says that sectionEquals accepted the pair; with a looser test, such as one
        // on an identifier, the contents can still differ.
        const Diff inner = computeDiff(src[t.from.x], tgt[t.from.y], std::ref(elementEquals));
        // If source section 1 is kept as target section 0, its deletions read DE(n,1) and its
        // insertions IE(n,0).
        for (const DiffElement& e : inner.elements)
            result.elements.push_back(e.isInsert() ? NestedDiffElement::insertElement(e.at, t.from.y)
                                                   : NestedDiffElement::deleteElement(e.at, t.from.x));
    }
    return result;
}

} // namespace velmora::diff
