#pragma once

// A Diff in which a deletion and a later insertion of equal elements become one move.

#include "Velmora/Diff/Diff.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velmora::diff {

struct ExtendedDiffElement {
    enum class Kind : std::uint8_t { Insert, Delete, Move };
    Kind kind = Kind::Insert;
    std::int64_t at = 0; // insert: target position; delete: source position; move: from (source)
    std::int64_t to = 0; // move only: target position

    static constexpr ExtendedDiffElement insert(std::int64_t at) { return { Kind::Insert, at, 0 }; }
    static constexpr ExtendedDiffElement deleteAt(std::int64_t at) { return { Kind::Delete, at, 0 }; }
    static constexpr ExtendedDiffElement move(std::int64_t from, std::int64_t to)
    {
        return { Kind::Move, from, to };
    }

    bool isInsert() const { return kind == Kind::Insert; }
    bool isDelete() const { return kind == Kind::Delete; }
    bool isMove() const { return kind == Kind::Move; }
    std::int64_t from() const { return at; }

    std::string debugDescription() const
    {
        switch (kind) {
        case Kind::Insert:
            return "I(" + std::to_string(at) + ")";
        case Kind::Delete:
            return "D(" + std::to_string(at) + ")";
        case Kind::Move:
            break;
        }
        return "M(" + std::to_string(at) + "," + std::to_string(to) + ")";
    }
    bool operator==(const ExtendedDiffElement&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ExtendedDiffElement& e)
{
    return os << e.debugDescription();
}

struct ExtendedDiff : DiffProtocol<ExtendedDiff, ExtendedDiffElement> {
    using Element = ExtendedDiffElement;

    Diff source;
    /// Diff positions regrouped so that both halves of a move stand together, deletion first.
    std::vector<std::int64_t> sourceIndex;
    /// The inverse of sourceIndex, indexed by Diff position.
    std::vector<std::int64_t> reorderedIndex;
    std::vector<Element> elements;
    /// Diff positions of the deletions that became moves.
    std::set<std::int64_t> moveIndices;

    ExtendedDiff() = default;

    /// Pairs the moves of `diff`, a difference of source and target; `equals(source[a], target[b])`
    /// decides whether a deletion at a and an insertion at b are one moved element.
    template <std::ranges::forward_range S, std::ranges::forward_range T, class Equals = std::equal_to<>>
    ExtendedDiff(Diff diff, const S& sourceCollection, const T& targetCollection, Equals equals = {})
        : source(std::move(diff))
    {
        detail::Indexed<S> src(sourceCollection);
        detail::Indexed<T> tgt(targetCollection);
        const auto& d = source.elements;
        const std::size_t n = d.size();
        std::vector<bool> taken(n, false);
        for (std::size_t i = 0; i < n; ++i) {
            if (taken[i])
                continue;
            const DiffElement candidate = d[i];
            std::size_t partner = n;
            for (std::size_t j = i + 1; j < n; ++j) {
                if (taken[j] || d[j].kind == candidate.kind)
                    continue;
                const DiffElement& del = candidate.isDelete() ? candidate : d[j];
                const DiffElement& ins = candidate.isDelete() ? d[j] : candidate;
                VELMORA_DIFF_CHECK(del.at >= 0 && del.at < src.size() && ins.at >= 0 && ins.at < tgt.size(),
                    "difference does not belong to these collections");
                if (equals(src[del.at], tgt[ins.at])) {
                    partner = j;
                    break;
                }
            }
            if (partner == n) {
                sourceIndex.push_back(static_cast<std::int64_t>(i));
                elements.push_back(
                    candidate.isDelete() ? Element::deleteAt(candidate.at) : Element::insert(candidate.at));
                continue;
            }
            const std::size_t del = candidate.isDelete() ? i : partner;
            const std::size_t ins = candidate.isDelete() ? partner : i;
            sourceIndex.push_back(static_cast<std::int64_t>(del));
            sourceIndex.push_back(static_cast<std::int64_t>(ins));
            taken[del] = taken[ins] = true;
            moveIndices.insert(static_cast<std::int64_t>(del));
            elements.push_back(Element::move(d[del].at, d[ins].at));
        }
        reorderedIndex.assign(sourceIndex.size(), 0);
        for (std::size_t r = 0; r < sourceIndex.size(); ++r)
            reorderedIndex[static_cast<std::size_t>(sourceIndex[r])] = static_cast<std::int64_t>(r);
    }

    std::string debugDescription() const { return describeAll(elements); }
};

/// The extended difference of source to target.
template <std::ranges::forward_range S, std::ranges::forward_range T, class Equals = std::equal_to<>>
ExtendedDiff computeExtendedDiff(const S& source, const T& target, Equals equals = {})
{
    Diff diff = computeDiff(source, target, std::ref(equals));
    return ExtendedDiff(std::move(diff), source, target, std::ref(equals));
}

} // namespace velmora::diff
