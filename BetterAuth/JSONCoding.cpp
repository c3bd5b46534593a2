/*
 * Turns JSON bytes into a document and reads typed members out of it, and writes documents and
 * dates back. Each typed read first looks the member up, in a strict form that throws or an
 * optional form that answers null, and then checks the value's kind. The dotted path handed down
 * by the caller grows by one key on the way, so a DecodingError names the exact member that
 * failed. Nothing is kept between calls.
 */
#include "BetterAuth/JSONCoding.h"

#include <QTimeZone>

#include <cmath>
#include <limits>

namespace velmora::betterauth {

// The base is initialised before the members, so the message reads `path` while it is still whole
// and only then is it moved into m_path. With path "user.name" the text ends in " (at user.name)".
DecodingError::DecodingError(Kind kind, std::string path, const std::string& message)
    : std::runtime_error(path.empty() ? message : message + " (at " + path + ")")
    , m_kind(kind)
    , m_path(std::move(path))
{
}

namespace json {

namespace {

// 2001-01-01T00:00:00Z in seconds since the Unix epoch.
constexpr qint64 kReferenceDateOffset = 978307200;

// Answers a reference into `object`, so the object must outlive the result. A non-object is
// reported at the parent's path, a missing or null member at its own.
const Json& member(const Json& object, const char* key, const std::string& path)
{
    const std::string at = memberPath(path, key);
    // Must come before find(), which answers end() for a value that is not an object and would
    // make this look like a missing key.
    if (!object.is_object())
        throw DecodingError(DecodingError::Kind::TypeMismatch, path, "expected an object");
    const auto found = object.find(key);
    if (found == object.end())
        throw DecodingError(
            DecodingError::Kind::KeyNotFound, at, std::string("missing member \"") + key + "\"");
    if (found->is_null())
        throw DecodingError(
            DecodingError::Kind::ValueNotFound, at, std::string("member \"") + key + "\" is null");
    return *found;
}

// The pointer refers into `object`. Null stands for both a missing and a null member, but a parent
// that is not an object still throws.
const Json* optionalMember(const Json& object, const char* key, const std::string& path)
{
    if (!object.is_object())
        throw DecodingError(DecodingError::Kind::TypeMismatch, path, "expected an object");
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return nullptr;
    return &*found;
}

// Being noreturn, it can end a function that returns a value without a return statement after it.
[[noreturn]] void mismatch(const std::string& path, const char* expected)
{
    throw DecodingError(DecodingError::Kind::TypeMismatch, path, std::string("expected ") + expected);
}

QString stringValue(const Json& value, const std::string& path)
{
    if (!value.is_string())
        mismatch(path, "a string");
    return QString::fromStdString(value.get_ref<const std::string&>());
}

// Only the part after the "T" is searched for a sign, as the hyphens of the date itself would
// otherwise count as an offset. "2024-05-01T10:00:00+02:00" passes, "2024-05-01T10:00:00" does
// not.
bool hasTimeZoneDesignator(const QString& text)
{
    if (text.endsWith(QLatin1Char('Z')) || text.endsWith(QLatin1Char('z')))
        return true;
    const qsizetype t = text.indexOf(QLatin1Char('T'));
    if (t < 0)
        return false;
    const QString time = text.mid(t + 1);
    return time.contains(QLatin1Char('+')) || time.contains(QLatin1Char('-'));
}

} // namespace

Json parse(const QByteArray& bytes)
{
    // With exceptions off, a failed parse, empty input included, yields a discarded value; it has
    // to be caught here before a caller reads it.
    Json value = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
        throw DecodingError(DecodingError::Kind::DataCorrupted, {}, "the data is not valid JSON");
    return value;
}

QByteArray serialize(const Json& value)
{
    try {
        // dump() throws for a string that is not valid UTF-8, whereas a NaN or infinite number is
        // written as null without an error.
        return QByteArray::fromStdString(value.dump());
    } catch (const nlohmann::json::exception& error) {
        throw EncodingError(error.what());
    }
}

QByteArray serializePretty(const Json& value)
{
    try {
        return QByteArray::fromStdString(value.dump(2));
    } catch (const nlohmann::json::exception& error) {
        throw EncodingError(error.what());
    }
}

// "user" and "createdAt" give "user.createdAt"; at the root the key stands alone, without a
// leading dot.
std::string memberPath(const std::string& parent, const std::string& key)
{
    return parent.empty() ? key : parent + "." + key;
}

const Json& requireObject(const Json& value, const std::string& path)
{
    if (!value.is_object())
        mismatch(path, "an object");
    return value;
}

QString requiredString(const Json& object, const char* key, const std::string& path)
{
    return stringValue(member(object, key, path), memberPath(path, key));
}

std::optional<QString> optionalString(const Json& object, const char* key, const std::string& path)
{
    const Json* value = optionalMember(object, key, path);
    if (!value)
        return std::nullopt;
    return stringValue(*value, memberPath(path, key));
}

// Numbers and texts are not converted: 1 or "true" is a TypeMismatch.
bool requiredBool(const Json& object, const char* key, const std::string& path)
{
    const Json& value = member(object, key, path);
    if (!value.is_boolean())
        mismatch(memberPath(path, key), "a Boolean");
    return value.get<bool>();
}

QDateTime requiredDate(const Json& object, const char* key, DateCoding coding, const std::string& path)
{
    return decodeDate(member(object, key, path), coding, memberPath(path, key));
}

std::optional<qint64> optionalInteger(const Json& object, const char* key, const std::string& path)
{
    const Json* value = optionalMember(object, key, path);
    if (!value)
        return std::nullopt;
    const std::string at = memberPath(path, key);
    if (value->is_number_integer())
        return value->get<qint64>();
    if (value->is_number_unsigned()) {
        const auto unsignedValue = value->get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            throw DecodingError(DecodingError::Kind::DataCorrupted, at, "the number does not fit an integer");
        return static_cast<qint64>(unsignedValue);
    }
    if (value->is_number_float()) {
        const double number = value->get<double>();
        // The bounds lie just inside the 64-bit range (about 9.223e18), which keeps the cast
        // defined; infinity passes the trunc() test but fails them. 4096.0 gives 4096, 4096.5
        // throws.
        if (std::trunc(number) == number && number >= -9.2e18 && number <= 9.2e18)
            return static_cast<qint64>(number);
        throw DecodingError(DecodingError::Kind::DataCorrupted, at, "the number is not an integer");
    }
    mismatch(at, "an integer");
}

QDateTime decodeDate(const Json& value, DateCoding coding, const std::string& path)
{
    switch (coding) {
    case DateCoding::SecondsSinceReferenceDate: {
        if (!value.is_number())
            mismatch(path, "a number of seconds");
        const double seconds = value.get<double>();
        // NaN needs this test of its own, since the range comparison below is false for it.
        if (!std::isfinite(seconds))
            throw DecodingError(DecodingError::Kind::DataCorrupted, path, "the date is not a finite number");
        // Up to 1e14 seconds the product is at most 1e17 milliseconds, so neither the rounding nor
        // the added offset can overflow.
        if (std::abs(seconds) > 1e14)
            throw DecodingError(DecodingError::Kind::DataCorrupted, path, "the date is out of range");
        // Rounds to whole milliseconds before shifting to the Unix epoch: 1.5 becomes 1500 +
        // 978307200000 = 978307201500.
        const auto msecs = static_cast<qint64>(std::llround(seconds * 1000.0)) + kReferenceDateOffset * 1000;
        return QDateTime::fromMSecsSinceEpoch(msecs, QTimeZone::utc());
    }
    case DateCoding::ISO8601: {
        const QString text = stringValue(value, path);
        QDateTime date = QDateTime::fromString(text, Qt::ISODateWithMs);
        // Qt reads a text without a zone as local time, so the result would depend on the machine;
        // such a text is refused instead.
        if (!date.isValid() || !hasTimeZoneDesignator(text))
            throw DecodingError(
                DecodingError::Kind::DataCorrupted, path, "expected an ISO 8601 date with a time zone");
        return date.toUTC();
    }
    }
    mismatch(path, "a date");
}

Json encodeDate(const QDateTime& date, DateCoding coding)
{
    switch (coding) {
    case DateCoding::SecondsSinceReferenceDate:
        // The subtraction is done in whole milliseconds and only the result is divided, which
        // keeps the fraction: 978307201500 gives 1.5.
        return static_cast<double>(date.toMSecsSinceEpoch() - kReferenceDateOffset * 1000) / 1000.0;
    case DateCoding::ISO8601:
        // Converting to UTC first makes the text end in "Z", which decodeDate() requires. This
        // format has whole seconds only, so milliseconds are dropped.
        return date.toUTC().toString(Qt::ISODate).toStdString();
    }
    return nullptr;
}

} // namespace json

} // namespace velmora::betterauth
