/*
 * Holds one JSON-like value of a kind known only at run time, and reads, writes, compares, hashes
 * and prints it. A value is a kind tag plus one storage field chosen by that tag, so the
 * algorithms switch on the kind before they touch a field. Decoding and encoding walk arrays and
 * objects recursively, and so do equality, hashing and the text forms. Equality and hashing have
 * to change together: values that compare equal must feed the hasher the same bytes. Arrays,
 * objects and opaque values sit behind shared pointers to const data, so copies of a value share
 * them.
 */
#include "BetterAuth/AnyCodable.h"

#include <QRandomGenerator>
#include <QStringList>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

namespace velmora::betterauth {

AnyValue::AnyValue(bool value)
    : m_kind(Kind::Bool)
    , m_bool(value)
{
}
AnyValue::AnyValue(int value)
    : m_kind(Kind::Int)
    , m_int(value)
{
}
// Both long and long long are taken because std::int64_t is one or the other depending on the
// platform; with only one of them, passing the other would be ambiguous among the numeric
// overloads.
AnyValue::AnyValue(long value)
    : m_kind(Kind::Int)
    , m_int(value)
{
}
AnyValue::AnyValue(long long value)
    : m_kind(Kind::Int)
    , m_int(value)
{
}
AnyValue::AnyValue(double value)
    : m_kind(Kind::Double)
    , m_double(value)
{
}
// Without this overload a string literal would pick the bool constructor, since pointer to bool is
// a built-in conversion and is preferred to building a QString.
AnyValue::AnyValue(const char* value)
    : m_kind(Kind::String)
    , m_string(QString::fromUtf8(value))
{
}
AnyValue::AnyValue(const QString& value)
    : m_kind(Kind::String)
    , m_string(value)
{
}
// The array is moved into a const block that no later call changes, so copying the AnyValue copies
// a pointer and not the elements.
AnyValue::AnyValue(Array value)
    : m_kind(Kind::Array)
    , m_array(std::make_shared<const Array>(std::move(value)))
{
}
AnyValue::AnyValue(Object value)
    : m_kind(Kind::Object)
    , m_object(std::make_shared<const Object>(std::move(value)))
{
}

AnyValue AnyValue::object(std::initializer_list<std::pair<QString, AnyValue>> members)
{
    // The map sorts by key, so the order in which the members were listed is not kept.
    Object object;
    for (const auto& [key, value] : members)
        object.emplace(key, value); // emplace keeps the first value of a repeated key
    return AnyValue(std::move(object));
}

// The signed overload fills m_int and the unsigned one below fills m_uint; the kind passed must
// belong to the same group, as readers choose the field by kind.
AnyValue AnyValue::withKind(Kind kind, std::int64_t value)
{
    AnyValue result;
    result.m_kind = kind;
    result.m_int = value;
    return result;
}

AnyValue AnyValue::withKind(Kind kind, std::uint64_t value)
{
    AnyValue result;
    result.m_kind = kind;
    result.m_uint = value;
    return result;
}

AnyValue AnyValue::int8(std::int8_t value)
{
    // The cast selects the overload: a plain std::int8_t converts equally well to either 64-bit
    // type, so the call would be ambiguous.
    return withKind(Kind::Int8, std::int64_t(value));
}
AnyValue AnyValue::int16(std::int16_t value)
{
    return withKind(Kind::Int16, std::int64_t(value));
}
AnyValue AnyValue::int32(std::int32_t value)
{
    return withKind(Kind::Int32, std::int64_t(value));
}
AnyValue AnyValue::int64(std::int64_t value)
{
    return withKind(Kind::Int64, value);
}
AnyValue AnyValue::uint(std::uint64_t value)
{
    return withKind(Kind::UInt, value);
}
AnyValue AnyValue::uint8(std::uint8_t value)
{
    return withKind(Kind::UInt8, std::uint64_t(value));
}
AnyValue AnyValue::uint16(std::uint16_t value)
{
    return withKind(Kind::UInt16, std::uint64_t(value));
}
AnyValue AnyValue::uint32(std::uint32_t value)
{
    return withKind(Kind::UInt32, std::uint64_t(value));
}
AnyValue AnyValue::uint64(std::uint64_t value)
{
    return withKind(Kind::UInt64, value);
}

AnyValue AnyValue::float32(float value)
{
    // Widening a float to double is exact, so the hasher can later narrow it back and get the same
    // float.
    AnyValue result(static_cast<double>(value));
    result.m_kind = Kind::Float;
    return result;
}

// The writer is only stored here and runs on every encode, so whatever it refers to must live as
// long as this value and its copies.
AnyValue AnyValue::encodable(std::function<Json()> writer)
{
    AnyValue result;
    result.m_kind = Kind::Encodable;
    result.m_encodable = std::move(writer);
    return result;
}

AnyValue AnyValue::opaque(std::any value)
{
    AnyValue result;
    result.m_kind = Kind::Opaque;
    result.m_opaque = std::make_shared<const std::any>(std::move(value));
    return result;
}

// Tells which kinds keep their number in m_int. A signed kind left out here would make intValue
// return nothing, and the hasher and the text form dereference that result unchecked.
static bool isSigned(AnyValue::Kind kind)
{
    using K = AnyValue::Kind;
    return kind == K::Int || kind == K::Int8 || kind == K::Int16 || kind == K::Int32 || kind == K::Int64;
}

static bool isUnsigned(AnyValue::Kind kind)
{
    using K = AnyValue::Kind;
    return kind == K::UInt || kind == K::UInt8 || kind == K::UInt16 || kind == K::UInt32 || kind == K::UInt64;
}

std::optional<bool> AnyValue::boolValue() const
{
    return m_kind == Kind::Bool ? std::optional(m_bool) : std::nullopt;
}
std::optional<std::int64_t> AnyValue::intValue() const
{
    return isSigned(m_kind) ? std::optional(m_int) : std::nullopt;
}
std::optional<std::uint64_t> AnyValue::uintValue() const
{
    return isUnsigned(m_kind) ? std::optional(m_uint) : std::nullopt;
}
std::optional<double> AnyValue::doubleValue() const
{
    return m_kind == Kind::Float || m_kind == Kind::Double ? std::optional(m_double) : std::nullopt;
}
std::optional<QString> AnyValue::stringValue() const
{
    return m_kind == Kind::String ? std::optional(m_string) : std::nullopt;
}
const AnyValue::Array* AnyValue::arrayValue() const
{
    // The pointer is borrowed: it stays valid only while this value, or a copy sharing the same
    // array, keeps the array alive.
    return m_kind == Kind::Array ? m_array.get() : nullptr;
}
const AnyValue::Object* AnyValue::objectValue() const
{
    return m_kind == Kind::Object ? m_object.get() : nullptr;
}
const std::any* AnyValue::opaqueValue() const
{
    return m_kind == Kind::Opaque ? m_opaque.get() : nullptr;
}

// --- Decoding -----------------------------------------------------------------------------------

AnyValue AnyCoding::decode(const Json& json, const std::string& path)
{
    // The path grows with each level, for example items[2] for the third element of a member, so
    // that an error deep inside names its place.
    switch (json.type()) {
    case Json::value_t::null:
        return {};
    case Json::value_t::boolean:
        return AnyValue(json.get<bool>());
    case Json::value_t::number_integer:
        return AnyValue(static_cast<long long>(json.get<std::int64_t>()));
    case Json::value_t::number_unsigned: {
        const auto value = json.get<std::uint64_t>();
        // The JSON library stores a parsed non-negative integer as unsigned, so 5 arrives here and
        // must become Int 5, the same kind as -5. Only numbers above 2^63 - 1 remain UInt.
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return AnyValue(static_cast<long long>(value));
        return AnyValue::uint(value);
    }
    case Json::value_t::number_float: {
        // A number written with a fraction or exponent is still an integer when it is integral.
        const double value = json.get<double>();
        // The finite test keeps infinity out, which would otherwise pass as integral. So 1e2
        // becomes Int 100, while 1.5 falls through to Double.
        if (std::isfinite(value) && std::trunc(value) == value) {
            // 2^63 and 2^64 are exact in a double; the ranges below are half-open on purpose.
            if (value >= -9223372036854775808.0 && value < 9223372036854775808.0)
                return AnyValue(static_cast<long long>(value));
            // Reached for integral numbers outside the signed range: 2^63 becomes UInt, while 1e20
            // is too large for either type and stays a Double. The range tests come before the
            // casts because converting an out-of-range double to an integer is undefined.
            if (value >= 0 && value < 18446744073709551616.0)
                return AnyValue::uint(static_cast<std::uint64_t>(value));
        }
        return AnyValue(value);
    }
    case Json::value_t::string:
        return AnyValue(QString::fromStdString(json.get_ref<const std::string&>()));
    case Json::value_t::array: {
        AnyValue::Array array;
        array.reserve(json.size());
        std::size_t index = 0;
        for (const Json& element : json)
            array.push_back(decode(element, path + "[" + std::to_string(index++) + "]"));
        return AnyValue(std::move(array));
    }
    case Json::value_t::object: {
        AnyValue::Object object;
        for (auto it = json.begin(); it != json.end(); ++it)
            object.insert_or_assign(
                QString::fromStdString(it.key()), decode(it.value(), json::memberPath(path, it.key())));
        return AnyValue(std::move(object));
    }
    // These have no counterpart among the kinds and leave the switch for the error below.
    case Json::value_t::binary:
    case Json::value_t::discarded:
        break;
    }
    throw DecodingError(DecodingError::Kind::DataCorrupted, path, "AnyDecodable value cannot be decoded");
}

// --- Encoding -----------------------------------------------------------------------------------

Json AnyCoding::encode(const AnyValue& value)
{
    using K = AnyValue::Kind;
    // The JSON keeps the number but not the width: Int8 5 is written as 5 and reads back as Int 5.
    // Likewise a Double 1.0 reads back as Int 1.
    switch (value.m_kind) {
    case K::Null:
        return nullptr;
    case K::Bool:
        return value.m_bool;
    case K::Int:
    case K::Int8:
    case K::Int16:
    case K::Int32:
    case K::Int64:
        return value.m_int;
    case K::UInt:
    case K::UInt8:
    case K::UInt16:
    case K::UInt32:
    case K::UInt64:
        return value.m_uint;
    case K::Float:
    case K::Double:
        return value.m_double;
    case K::String:
        return value.m_string.toStdString();
    case K::Array: {
        Json array = Json::array();
        for (const AnyValue& element : *value.m_array)
            array.push_back(encode(element));
        return array;
    }
    case K::Object: {
        Json object = Json::object();
        for (const auto& [key, member] : *value.m_object)
            object[key.toStdString()] = encode(member);
        return object;
    }
    case K::Encodable:
        // An exception from the writer passes through to the caller, as does one from any nested
        // value, so no partly written JSON is returned.
        return value.m_encodable();
    case K::Opaque:
        break;
    }
    throw EncodingError("AnyEncodable value cannot be encoded");
}

// --- Equality and hashing -----------------------------------------------------------------------

namespace {
// Brings a text to its composed form, so that an accented letter stored as one code point and the
// same letter stored as base plus combining mark compare equal. Both equal and feedString go
// through this, which keeps their hashes in agreement.
QString canonical(const QString& text)
{
    return text.normalized(QString::NormalizationForm_C);
}
} // namespace

bool AnyCoding::equal(const AnyValue& a, const AnyValue& b)
{
    using K = AnyValue::Kind;
    // Past this test both sides use the same storage field, so the pointers dereferenced below are
    // set on both.
    if (a.m_kind != b.m_kind)
        return false;
    switch (a.m_kind) {
    case K::Null:
        return true;
    case K::Bool:
        return a.m_bool == b.m_bool;
    case K::Int:
    case K::Int8:
    case K::Int16:
    case K::Int32:
    case K::Int64:
        return a.m_int == b.m_int;
    case K::UInt:
    case K::UInt8:
    case K::UInt16:
    case K::UInt32:
    case K::UInt64:
        return a.m_uint == b.m_uint;
    case K::Float:
    case K::Double:
        return a.m_double == b.m_double; // IEEE: 0.0 == -0.0, NaN equals nothing
    case K::String:
        return canonical(a.m_string) == canonical(b.m_string);
    case K::Object: {
        // With equal sizes, finding each key of one map in the other is enough to show that the
        // key sets match; without this test, extra members of b would go unnoticed.
        if (a.m_object->size() != b.m_object->size())
            return false;
        for (const auto& [key, member] : *a.m_object) {
            const auto other = b.m_object->find(key);
            if (other == b.m_object->end() || !equal(member, other->second))
                return false;
        }
        return true;
    }
    case K::Array:
        // Given both end iterators, std::equal also returns false for arrays of different length
        // instead of reading past the shorter one.
        return std::equal(a.m_array->begin(), a.m_array->end(), b.m_array->begin(), b.m_array->end(),
            [](const AnyValue& x, const AnyValue& y) { return equal(x, y); });
    // Neither a function nor an arbitrary object can be compared here, so such a value is not
    // equal even to its own copy, and neither is an array or object that contains one.
    case K::Encodable:
    case K::Opaque:
        return false;
    }
    return false;
}

namespace {
// A small seeded hasher (64-bit FNV-1a over the fed bytes, finished with a mixer).
struct Hasher {
    // The running hash; the creator sets the starting value, into which the seed is mixed.
    std::uint64_t state;

    void feed(const void* data, std::size_t size)
    {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            // Xor first, then multiply: each byte affects all later steps, so the same bytes in
            // another order generally give another state.
            state ^= bytes[i];
            state *= 0x100000001b3ULL;
        }
    }
    // Feeds the value's raw bytes, so the type matters as well as the number: an 8-bit 5 feeds one
    // byte, a 64-bit 5 feeds eight. Use it only with types that have no padding.
    template <typename T> void feedValue(T value) { feed(&value, sizeof value); }
    // Works on a copy of the state, so the hasher itself is unchanged. The shifts carry high bits
    // down into the low ones, which hash tables often use to choose a bucket.
    std::uint64_t finish() const
    {
        std::uint64_t x = state;
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        x ^= x >> 33;
        return x;
    }
};

void feedAny(Hasher& hasher, const AnyValue& value);

void feedString(Hasher& hasher, const QString& text)
{
    const QString normalized = canonical(text);
    // size() counts UTF-16 units, hence the multiplication to get bytes.
    hasher.feed(normalized.constData(), static_cast<std::size_t>(normalized.size()) * sizeof(QChar));
    // The length marks where the text ends; without it the neighbours "ab", "c" would feed the
    // same bytes as "a", "bc".
    hasher.feedValue(static_cast<std::uint64_t>(normalized.size()));
}

void feedAny(Hasher& hasher, const AnyValue& value)
{
    using K = AnyValue::Kind;
    switch (value.kind()) {
    // These add nothing, so they share a hash. That is allowed, since equal tells them apart; the
    // kind itself is not fed for the other values either.
    case K::Null:
    case K::Encodable:
    case K::Opaque:
        return;
    case K::Bool:
        hasher.feedValue(static_cast<std::uint8_t>(*value.boolValue()));
        return;
    case K::Int:
    case K::Int64:
        hasher.feedValue(*value.intValue());
        return;
    case K::Int8:
        // The narrowing loses nothing, because a value of this kind was made from a number of this
        // width.
        hasher.feedValue(static_cast<std::int8_t>(*value.intValue()));
        return;
    case K::Int16:
        hasher.feedValue(static_cast<std::int16_t>(*value.intValue()));
        return;
    case K::Int32:
        hasher.feedValue(static_cast<std::int32_t>(*value.intValue()));
        return;
    case K::UInt:
    case K::UInt64:
        hasher.feedValue(*value.uintValue());
        return;
    case K::UInt8:
        hasher.feedValue(static_cast<std::uint8_t>(*value.uintValue()));
        return;
    case K::UInt16:
        hasher.feedValue(static_cast<std::uint16_t>(*value.uintValue()));
        return;
    case K::UInt32:
        hasher.feedValue(static_cast<std::uint32_t>(*value.uintValue()));
        return;
    case K::Float: {
        const float number = static_cast<float>(*value.doubleValue());
        // 0.0 and -0.0 compare equal but differ in their sign bit, so both feed plain zero; other
        // numbers feed their exact bits.
        hasher.feedValue(number == 0 ? std::uint32_t(0) : std::bit_cast<std::uint32_t>(number));
        return;
    }
    case K::Double: {
        const double number = *value.doubleValue();
        hasher.feedValue(number == 0 ? std::uint64_t(0) : std::bit_cast<std::uint64_t>(number));
        return;
    }
    case K::String:
        feedString(hasher, *value.stringValue());
        return;
    case K::Array:
        // The count separates nestings: [[1], 2] feeds 2, 1, 1, 2 and [[1, 2]] feeds 1, 2, 1, 2,
        // while without counts both would feed 1, 2.
        hasher.feedValue(static_cast<std::uint64_t>(value.arrayValue()->size()));
        for (const AnyValue& element : *value.arrayValue())
            feedAny(hasher, element);
        return;
    case K::Object: {
        // Independent of member order: each member on a copy of the current state, joined by xor.
        std::uint64_t joined = 0;
        for (const auto& [key, member] : *value.objectValue()) {
            // Starting from the current state rather than a fresh one lets the seed and everything
            // fed so far influence each member's hash.
            Hasher copy = hasher;
            feedString(copy, key);
            feedAny(copy, member);
            joined ^= copy.finish();
        }
        hasher.feedValue(joined);
        return;
    }
    }
}
} // namespace

std::size_t AnyCoding::hash(const AnyValue& value, std::uint64_t seed)
{
    // The seed alters the FNV starting value, so hashes of two values can be compared only if both
    // were made with the same seed.
    Hasher hasher { 0xcbf29ce484222325ULL ^ seed };
    feedAny(hasher, value);
    return static_cast<std::size_t>(hasher.finish());
}

std::uint64_t AnyCoding::processSeed()
{
    // Drawn once, on the first call, and then fixed, because a hash table breaks if a key's hash
    // changes while it is stored. Another run gets another seed, so these hashes must not be
    // saved.
    static const std::uint64_t seed = QRandomGenerator::system()->generate64();
    return seed;
}

// --- Text forms ---------------------------------------------------------------------------------

namespace {
QString numberText(double value)
{
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    char buffer[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // which fits well within the buffer.
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    QString text = QString::fromLatin1(buffer, end - buffer);
    // Keeps a floating-point number distinguishable from an integer: 1.0 is written as 1 and
    // becomes 1.0, while 1e+20 already shows what it is.
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}

QString quoted(const QString& text)
{
    QString result = QStringLiteral("\"");
    // Only these five characters are escaped; other control characters go through as they are.
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"':
            result += QStringLiteral("\\\"");
            break;
        case '\\':
            result += QStringLiteral("\\\\");
            break;
        case '\n':
            result += QStringLiteral("\\n");
            break;
        case '\r':
            result += QStringLiteral("\\r");
            break;
        case '\t':
            result += QStringLiteral("\\t");
            break;
        default:
            result += c;
        }
    }
    return result + QLatin1Char('"');
}

// Declared ahead because text and collectionText call each other for nested values.
QString text(const AnyValue& value, bool debug);

// Inside a collection, texts appear quoted, as they do in a debug text.
QString collectionText(const AnyValue& value)
{
    using K = AnyValue::Kind;
    // The caller must pass an Array or an Object; anything that is not an Array is treated as an
    // Object, whose pointer would be null for other kinds.
    if (value.kind() == K::Array) {
        QStringList parts;
        for (const AnyValue& element : *value.arrayValue())
            parts << text(element, true);
        return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    // The colon tells an empty object from an empty array, which prints as []. A filled object
    // prints like ["a": [1, "x"]], in key order.
    if (value.objectValue()->empty())
        return QStringLiteral("[:]");
    QStringList parts;
    for (const auto& [key, member] : *value.objectValue())
        parts << quoted(key) + QStringLiteral(": ") + text(member, true);
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

QString text(const AnyValue& value, bool debug)
{
    using K = AnyValue::Kind;
    switch (value.kind()) {
    case K::Null:
        return QStringLiteral("nil");
    case K::Bool:
        return *value.boolValue() ? QStringLiteral("true") : QStringLiteral("false");
    case K::Int:
    case K::Int8:
    case K::Int16:
    case K::Int32:
    case K::Int64:
        return QString::number(*value.intValue());
    case K::UInt:
    case K::UInt8:
    case K::UInt16:
    case K::UInt32:
    case K::UInt64:
        return QString::number(*value.uintValue());
    case K::Float:
    case K::Double:
        return numberText(*value.doubleValue());
    case K::String:
        // The flag matters only for a text at the top level; collections always ask for the quoted
        // form of their elements.
        return debug ? quoted(*value.stringValue()) : *value.stringValue();
    case K::Array:
    case K::Object:
        return collectionText(value);
    case K::Encodable:
        return QStringLiteral("<encodable record>");
    case K::Opaque:
        // type().name() is chosen by the compiler and may be mangled, so this text is for people
        // to read, not to compare.
        return QStringLiteral("<") + QString::fromLatin1(value.opaqueValue()->type().name())
            + QLatin1Char('>');
    }
    return {};
}
} // namespace

QString AnyCoding::description(const AnyValue& value)
{
    return text(value, false);
}

QString AnyCoding::debugDescription(const AnyValue& value, const char* typeName)
{
    // For a text x and the type name AnyCodable this gives AnyCodable("x").
    return QString::fromLatin1(typeName) + QLatin1Char('(') + text(value, true) + QLatin1Char(')');
}

} // namespace velmora::betterauth
