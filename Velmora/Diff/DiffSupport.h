#pragma once

// Pieces every header of the difference library shares: the stop on a broken invariant, integer
// offsets into caller collections, the text of an element in debug descriptions and the collection
// behaviour of every difference result.

#include <concepts>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <ostream>
#include <ranges>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velmora::diff {

namespace detail {

// A broken invariant here means a programming error in the library or in its caller; carrying on would
// hand out a patch that corrupts the caller's data, so the program stops in every build.
[[noreturn]] inline void fail(const char* what, const char* file, int line)
{
    std::fprintf(stderr, "velmora::diff: %s (%s:%d)\n", what, file, line);
    std::fflush(stderr);
    std::abort();
}

} // namespace detail

#define VELMORA_DIFF_CHECK(condition, what)                                                                  \
    do {                                                                                                     \
        if (!(condition)) [[unlikely]]                                                                       \
            ::velmora::diff::detail::fail(what, __FILE__, __LINE__);                                         \
    } while (false)

/// The element of `collection` reached by advancing its start `offset` times.
template <std::ranges::forward_range C> decltype(auto) elementAtOffset(C&& collection, std::int64_t offset)
{
    VELMORA_DIFF_CHECK(offset >= 0, "negative element offset");
    auto it = std::ranges::begin(collection);
    if constexpr (std::ranges::sized_range<C>)
        VELMORA_DIFF_CHECK(
            offset < static_cast<std::int64_t>(std::ranges::size(collection)), "element offset past the end");
    std::ranges::advance(it, static_cast<std::ranges::range_difference_t<C>>(offset));
    return *it;
}

namespace detail {

// O(1) access by offset to any forward range: random-access ranges are used in place, others are
// walked once and their positions remembered, so the algorithms never re-walk a list.
template <std::ranges::forward_range R> class Indexed {
public:
    explicit Indexed(const R& range)
        : m_range(&range)
    {
        if constexpr (std::ranges::random_access_range<const R> && std::ranges::sized_range<const R>) {
            m_size = static_cast<std::int64_t>(std::ranges::size(range));
        } else {
            for (auto it = std::ranges::begin(range); it != std::ranges::end(range); ++it)
                m_positions.push_back(it);
            m_size = static_cast<std::int64_t>(m_positions.size());
        }
    }

    std::int64_t size() const { return m_size; }

    decltype(auto) operator[](std::int64_t i) const
    {
        if constexpr (std::ranges::random_access_range<const R> && std::ranges::sized_range<const R>)
            return std::ranges::begin(*m_range)[static_cast<std::ranges::range_difference_t<const R>>(i)];
        else
            return *m_positions[static_cast<std::size_t>(i)];
    }

private:
    const R* m_range;
    std::int64_t m_size = 0;
    std::vector<std::ranges::iterator_t<const R>> m_positions;
};

template <class T>
concept Streamable = requires(std::ostream& os, const T& value)
{
    os << value;
};

} // namespace detail

/// How an element reads inside a debug description (an insertion's "I(3,y)").
template <class T> std::string describeElement(const T& value)
{
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string(std::string_view(value));
    } else if constexpr (std::is_same_v<T, char>) {
        return std::string(1, value);
    } else if constexpr (requires(const T& v) {
                             {
                                 v.toStdString()
                                 } -> std::convertible_to<std::string>;
                         }) {
        // Text types of other libraries (QString) that convert to UTF-8 themselves.
        return value.toStdString();
    } else if constexpr (detail::Streamable<T>) {
        std::ostringstream out;
        out << value;
        return out.str();
    } else {
        static_assert(detail::Streamable<T>, "an element of a patch needs operator<< for its description");
    }
}

/// Collection behaviour shared by every difference result: integer positions 0 ..< count over
/// `elements`, each read checked.
template <class Derived, class Element> class DiffProtocol {
public:
    using DiffElementType = Element;
    using value_type = Element;
    using const_iterator = typename std::vector<Element>::const_iterator;
    using iterator = const_iterator;

    std::int64_t startIndex() const { return 0; }
    std::int64_t endIndex() const { return count(); }
    std::int64_t count() const { return static_cast<std::int64_t>(list().size()); }
    std::size_t size() const { return list().size(); }
    bool empty() const { return list().empty(); }
    std::int64_t indexAfter(std::int64_t i) const
    {
        VELMORA_DIFF_CHECK(i >= 0 && i < count(), "position after the end of a difference");
        return i + 1;
    }
    std::int64_t index(std::int64_t i, std::int64_t offsetBy) const
    {
        VELMORA_DIFF_CHECK(offsetBy >= 0, "negative offset in a difference");
        VELMORA_DIFF_CHECK(i >= 0 && i + offsetBy <= count(), "offset past the end of a difference");
        return i + offsetBy;
    }
    std::int64_t distance(std::int64_t from, std::int64_t to) const
    {
        VELMORA_DIFF_CHECK(from <= to, "distance from a later to an earlier position");
        VELMORA_DIFF_CHECK(from >= 0 && to <= count(), "distance outside a difference");
        return to - from;
    }
    const Element& operator[](std::int64_t i) const
    {
        VELMORA_DIFF_CHECK(i >= 0 && i < count(), "position outside a difference");
        return list()[static_cast<std::size_t>(i)];
    }
    /// Elements at positions from ..< to.
    std::vector<Element> slice(std::int64_t from, std::int64_t to) const
    {
        VELMORA_DIFF_CHECK(from >= 0 && from <= to && to <= count(), "range outside a difference");
        return std::vector<Element>(list().begin() + from, list().begin() + to);
    }
    const_iterator begin() const { return list().begin(); }
    const_iterator end() const { return list().end(); }

private:
    const std::vector<Element>& list() const { return static_cast<const Derived&>(*this).elements; }
};

/// "D(1)I(2)"-style texts of a whole list, separated by commas, for messages and tests.
template <class Range> std::string describeAll(const Range& range)
{
    std::string text;
    for (const auto& e : range) {
        if (!text.empty())
            text += ',';
        text += e.debugDescription();
    }
    return text;
}

} // namespace velmora::diff
