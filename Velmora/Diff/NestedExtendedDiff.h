/*
 * Builds on one edit path over the sections: the extended diff derived from it supplies section
 * deletions, insertions and moves, and its matches supply the sections kept in place. The contents
 * of each moved or kept pair are then compared on their own, and the resulting steps are tagged
 * with the section numbers of that pair. A section that is only deleted or inserted gets no
 * element steps. All steps end up in one list, section steps first.
 */
#pragma once

// Differences of sectioned collections with moves: sections move as a whole, elements move within
// a section that survives (moved or kept in place), never from one section to another.

#include "Velmora/Diff/ExtendedDiff.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace velmora::diff {

struct NestedExtendedDiffElement {
    enum class Kind : std::uint8_t {
        DeleteSection,
        InsertSection,
        MoveSection,
        DeleteElement,
        InsertElement,
        MoveElement
    };
    /// An element's place: its position within the section and the section's position.
    struct Location {
        // Item comes before section, so the brace list { 0, at } in the section factories means
        // section at, not item at.
        std::int64_t item = 0;
        std::int64_t section = 0;
        bool operator==(const Location&) const = default;
    };

    Kind kind = Kind::DeleteSection;
    Location from; // sections use from.section; single element steps use from
    Location to; // moves only

    static constexpr NestedExtendedDiffElement deleteSection(std::int64_t at)
    {
        return { Kind::DeleteSection, { 0, at }, {} };
    }
    // An insertion keeps its position in from, like a deletion; to stays at its zeros, which the
    // defaulted comparison also looks at.
    static constexpr NestedExtendedDiffElement insertSection(std::int64_t at)
    {
        return { Kind::InsertSection, { 0, at }, {} };
    }
    // moveSection(3, 1) stores { 0, 3 } and { 0, 1 } and is described as MS(3,1).
    static constexpr NestedExtendedDiffElement moveSection(std::int64_t from, std::int64_t to)
    {
        return { Kind::MoveSection, { 0, from }, { 0, to } };
    }
    static constexpr NestedExtendedDiffElement deleteElement(std::int64_t at, std::int64_t section)
    {
        return { Kind::DeleteElement, { at, section }, {} };
    }
    static constexpr NestedExtendedDiffElement insertElement(std::int64_t at, std::int64_t section)
    {
        return { Kind::InsertElement, { at, section }, {} };
    }
    static constexpr NestedExtendedDiffElement moveElement(Location from, Location to)
    {
        return { Kind::MoveElement, from, to };
    }

    std::string debugDescription() const
    {
        auto n = [](std::int64_t v) { return std::to_string(v); };
        switch (kind) {
        case Kind::DeleteSection:
            return "DS(" + n(from.section) + ")";
        case Kind::InsertSection:
            return "IS(" + n(from.section) + ")";
        case Kind::MoveSection:
            return "MS(" + n(from.section) + "," + n(to.section) + ")";
        case Kind::DeleteElement:
            return "DE(" + n(from.item) + "," + n(from.section) + ")";
        case Kind::InsertElement:
            return "IE(" + n(from.item) + "," + n(from.section) + ")";
        case Kind::MoveElement:
            // MoveElement is described after the switch, so the function ends in a return
            // whichever kind it holds.
            break;
        }
        return "ME((" + n(from.item) + "," + n(from.section) + "),(" + n(to.item) + "," + n(to.section)
            + "))";
    }
    bool operator==(const NestedExtendedDiffElement&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const NestedExtendedDiffElement& e)
{
    return os << e.debugDescription();
}

struct NestedExtendedDiff : DiffProtocol<NestedExtendedDiff, NestedExtendedDiffElement> {
    using Element = NestedExtendedDiffElement;
    std::vector<Element> elements;

    NestedExtendedDiff() = default;
    NestedExtendedDiff(std::initializer_list<Element> list)
        : elements(list)
    {
    }
    explicit NestedExtendedDiff(std::vector<Element> list)
        : elements(std::move(list))
    {
    }
    std::string debugDescription() const { return describeAll(elements); }
    // Compares the steps in sequence; equal sets of steps in a different order are unequal.
    bool operator==(const NestedExtendedDiff& other) const { return elements == other.elements; }
};

namespace detail {

// Turns the flat steps of one section pair into nested ones. The two section numbers are passed
// separately because the same section can stand at different positions in source and target.
inline void appendElementSteps(std::vector<NestedExtendedDiffElement>& out, const ExtendedDiff& inner,
    std::int64_t sourceSection, std::int64_t targetSection)
{
    using E = NestedExtendedDiffElement;
    // With source section 2 and target section 0, a move of item 1 to 3 becomes ME((1,2),(3,0)):
    // the section numbers differ although the element stays in its section. An empty inner diff
    // adds nothing.
    for (const ExtendedDiffElement& e : inner.elements) {
        if (e.isInsert())
            out.push_back(E::insertElement(e.at, targetSection));
        else if (e.isDelete())
            out.push_back(E::deleteElement(e.at, sourceSection));
        else
            out.push_back(E::moveElement({ e.at, sourceSection }, { e.to, targetSection }));
    }
}

} // namespace detail

/// Section steps (with moves), then the element steps of the moved sections, then those of the
/// sections kept in place.
template <std::ranges::forward_range S, std::ranges::forward_range T, class SectionEquals = std::equal_to<>,
    class ElementEquals = std::equal_to<>>
NestedExtendedDiff computeNestedExtendedDiff(
    const S& source, const T& target, SectionEquals sectionEquals = {}, ElementEquals elementEquals = {})
{
    using E = NestedExtendedDiffElement;
    // Gives access by position, which the ranges themselves need not offer, since only forward
    // iteration is required of them.
    detail::Indexed<S> src(source);
    detail::Indexed<T> tgt(target);
    const auto path = computePath(source, target, std::ref(sectionEquals));
    // Derived from the same path that the last loop walks, so the section steps and the kept pairs
    // describe one script.
    const ExtendedDiff sections(Diff(path), source, target, std::ref(sectionEquals));
    NestedExtendedDiff result;
    for (const ExtendedDiffElement& e : sections.elements) {
        if (e.isInsert())
            result.elements.push_back(E::insertSection(e.at));
        else if (e.isDelete())
            result.elements.push_back(E::deleteSection(e.at));
        else
            result.elements.push_back(E::moveSection(e.at, e.to));
    }
    // A moved section is not a match on the path, so the loop over the path would miss its
    // contents; the move itself names the pair, at in the source and to in the target.
    for (const ExtendedDiffElement& e : sections.elements) {
        if (!e.isMove())
            continue;
        detail::appendElementSteps(
            result.elements, computeExtendedDiff(src[e.at], tgt[e.to], std::ref(elementEquals)), e.at, e.to);
    }
    // Matches are the sections kept in place. Their two positions can still differ, for example
    // when a section before them was deleted, so both are passed on.
    for (const Trace& t : path) {
        if (t.kind() != Trace::Kind::Match)
            continue;
        detail::appendElementSteps(result.elements,
            computeExtendedDiff(src[t.from.x], tgt[t.from.y], std::ref(elementEquals)), t.from.x, t.from.y);
    }
    return result;
}

} // namespace velmora::diff
