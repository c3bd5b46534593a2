#pragma once

#include "BetterAuth/JSONCoding.h"

#include <QString>

#include <any>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace velmora::betterauth {

// One JSON-like value of any kind, as the account client carries it where it does not know the shape
// of a member in advance. The integer widths, Float and Double are distinct kinds: a value keeps the
// kind it was made with (Int 1 and Int64 1 are different values).
class AnyValue {
public:
    enum class Kind {
        Null,
        Bool,
        Int,
        Int8,
        Int16,
        Int32,
        Int64,
        UInt,
        UInt8,
        UInt16,
        UInt32,
        UInt64,
        Float,
        Double,
        String,
        Array,
        Object,
        // A record that writes itself: the function returns its JSON (and may throw EncodingError).
        Encodable,
        // Anything else; it cannot be written as JSON.
        Opaque,
    };
    using Array = std::vector<AnyValue>;
    using Object = std::map<QString, AnyValue>;

    // The literal forms: null, a Boolean, an integer (Int), a floating-point number (Double), a text,
    // an array, an object.
    AnyValue() = default;
    AnyValue(std::nullptr_t) { }
    AnyValue(bool value);
    AnyValue(int value);
    AnyValue(long value);
    AnyValue(long long value);
    AnyValue(double value);
    AnyValue(const char* value);
    AnyValue(const QString& value);
    AnyValue(Array value);
    AnyValue(Object value);
    // An absent value is null.
    template <typename T>
    AnyValue(const std::optional<T>& value)
        : AnyValue(value ? AnyValue(*value) : AnyValue())
    {
    }

    // A dictionary literal: an absent value stays null, and a key given twice keeps its first value.
    static AnyValue object(std::initializer_list<std::pair<QString, AnyValue>> members);

    // The kinds that no literal makes.
    static AnyValue int8(std::int8_t value);
    static AnyValue int16(std::int16_t value);
    static AnyValue int32(std::int32_t value);
    static AnyValue int64(std::int64_t value);
    static AnyValue uint(std::uint64_t value);
    static AnyValue uint8(std::uint8_t value);
    static AnyValue uint16(std::uint16_t value);
    static AnyValue uint32(std::uint32_t value);
    static AnyValue uint64(std::uint64_t value);
    static AnyValue float32(float value);
    static AnyValue encodable(std::function<Json()> writer);
    static AnyValue opaque(std::any value);

    Kind kind() const { return m_kind; }
    bool isNull() const { return m_kind == Kind::Null; }

    // Typed reads; each returns nullopt for a value of another kind.
    std::optional<bool> boolValue() const;
    // Int, and the signed widths.
    std::optional<std::int64_t> intValue() const;
    // UInt, and the unsigned widths.
    std::optional<std::uint64_t> uintValue() const;
    // Float or Double.
    std::optional<double> doubleValue() const;
    std::optional<QString> stringValue() const;
    const Array* arrayValue() const;
    const Object* objectValue() const;
    const std::any* opaqueValue() const;

private:
    static AnyValue withKind(Kind kind, std::int64_t value);
    static AnyValue withKind(Kind kind, std::uint64_t value);

    Kind m_kind = Kind::Null;
    bool m_bool = false;
    std::int64_t m_int = 0;
    std::uint64_t m_uint = 0;
    double m_double = 0;
    QString m_string;
    std::shared_ptr<const Array> m_array;
    std::shared_ptr<const Object> m_object;
    std::function<Json()> m_encodable;
    std::shared_ptr<const std::any> m_opaque;

    friend struct AnyCoding;
};

// The shared algorithms of the three wrappers, so that each capability behaves the same in every
// type that has it.
struct AnyCoding {
    // Null, then Bool, Int (integral and within signed 64 bits, 1.0 and 1e2 included), UInt, Double,
    // String, array, object. Throws DecodingError (DataCorrupted, "AnyDecodable value cannot be
    // decoded") for a value of no kind.
    static AnyValue decode(const Json& json, const std::string& path = {});
    // Throws EncodingError ("AnyEncodable value cannot be encoded") for an Opaque value.
    static Json encode(const AnyValue& value);
    static bool equal(const AnyValue& a, const AnyValue& b);
    static std::size_t hash(const AnyValue& value, std::uint64_t seed);
    static QString description(const AnyValue& value);
    static QString debugDescription(const AnyValue& value, const char* typeName);
    static std::uint64_t processSeed();
};

namespace detail {
template <typename Derived> struct AnyWrapper {
    AnyValue value;

    AnyWrapper() = default;
    AnyWrapper(AnyValue held)
        : value(std::move(held))
    {
    }
    template <typename T>
    requires(std::is_constructible_v<AnyValue, T> && !std::is_base_of_v<AnyWrapper, std::decay_t<T>>)
        AnyWrapper(T&& held)
        : value(std::forward<T>(held))
    {
    }

    // A wrapped value placed in an array or object counts as the value it wraps.
    operator const AnyValue&() const { return value; }
};
} // namespace detail

// Read and written: members whose shape the client does not know.
struct AnyCodable : detail::AnyWrapper<AnyCodable> {
    using AnyWrapper::AnyWrapper;

    static AnyCodable fromJson(const Json& json, const std::string& path = {})
    {
        return AnyCodable(AnyCoding::decode(json, path));
    }
    Json toJson() const { return AnyCoding::encode(value); }
    QString description() const { return AnyCoding::description(value); }
    QString debugDescription() const { return AnyCoding::debugDescription(value, "AnyCodable"); }

    // Values held as AnyCodable have no equality.
    bool operator==(const AnyCodable&) const = delete;
};

// Read only: the elements of nested arrays and objects.
struct AnyDecodable : detail::AnyWrapper<AnyDecodable> {
    using AnyWrapper::AnyWrapper;

    static AnyDecodable fromJson(const Json& json, const std::string& path = {})
    {
        return AnyDecodable(AnyCoding::decode(json, path));
    }
    QString description() const { return AnyCoding::description(value); }
    QString debugDescription() const { return AnyCoding::debugDescription(value, "AnyDecodable"); }
    bool operator==(const AnyDecodable& other) const { return AnyCoding::equal(value, other.value); }
    std::size_t hash(std::uint64_t seed = AnyCoding::processSeed()) const
    {
        return AnyCoding::hash(value, seed);
    }
};

// Written only: request bodies and queries handed to middleware.
struct AnyEncodable : detail::AnyWrapper<AnyEncodable> {
    using AnyWrapper::AnyWrapper;

    Json toJson() const { return AnyCoding::encode(value); }
    QString description() const { return AnyCoding::description(value); }
    QString debugDescription() const { return AnyCoding::debugDescription(value, "AnyEncodable"); }
    bool operator==(const AnyEncodable& other) const { return AnyCoding::equal(value, other.value); }
    std::size_t hash(std::uint64_t seed = AnyCoding::processSeed()) const
    {
        return AnyCoding::hash(value, seed);
    }
};

} // namespace velmora::betterauth

template <> struct std::hash<velmora::betterauth::AnyDecodable> {
    std::size_t operator()(const velmora::betterauth::AnyDecodable& value) const { return value.hash(); }
};
template <> struct std::hash<velmora::betterauth::AnyEncodable> {
    std::size_t operator()(const velmora::betterauth::AnyEncodable& value) const { return value.hash(); }
};
