#pragma once

#include <optional>
#include <tuple>

namespace velmora::betterauth::wire {

// One row of a record's field table: the member's key on the wire and where it lives in the record.
template <typename R, typename M> struct Field {
    const char* key;
    M R::*member;
};

template <typename T> inline constexpr bool isOptional = false;
template <typename T> inline constexpr bool isOptional<std::optional<T>> = true;

// A member every record carries: reading fails when it is missing, null or of another kind.
template <typename R, typename M> constexpr Field<R, M> required(const char* key, M R::*member)
{
    static_assert(!isOptional<M>, "an optional member is listed with wire::optional");
    return { key, member };
}

// A member left out when absent, and read as absent when missing or null.
template <typename R, typename M>
constexpr Field<R, std::optional<M>> optional(const char* key, std::optional<M> R::*member)
{
    return { key, member };
}

} // namespace velmora::betterauth::wire
