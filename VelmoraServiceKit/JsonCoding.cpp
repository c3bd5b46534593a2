/*
 * Reads typed values out of parsed JSON and reports the first thing that does not fit as a
 * DecodingError with its path. The readers are layered: a lookup finds the member and settles
 * missing or null, a conversion checks the JSON type, and the required and optional forms join the
 * two. Lookups return references or pointers into the document, so it must outlive them.
 */
#include "VelmoraServiceKit/JsonCoding.h"

#include <cmath>
#include <limits>

namespace velmora::servicekit {

namespace {
QString describeDecoding(DecodingError::Kind kind, const QString& path)
{
    QString text;
    switch (kind) {
    case DecodingError::Kind::DataCorrupted:
        text = QStringLiteral("The data couldn't be read because it isn't valid JSON.");
        break;
    case DecodingError::Kind::KeyNotFound:
    case DecodingError::Kind::ValueNotFound:
        text = QStringLiteral("The data couldn't be read because it is missing.");
        break;
    case DecodingError::Kind::TypeMismatch:
        text = QStringLiteral("The data couldn't be read because it isn't in the correct format.");
        break;
    }
    if (!path.isEmpty())
        text += QStringLiteral(" (%1)").arg(path);
    return text;
}
} // namespace

// The base is built before the members, so the text is made from `path` before `path` is moved
// away.
DecodingError::DecodingError(Kind kind, QString path)
    : std::runtime_error(describeDecoding(kind, path).toStdString())
    , m_kind(kind)
    , m_path(std::move(path))
{
}

QString DecodingError::localizedDescription() const
{
    return describeDecoding(m_kind, m_path);
}

namespace json {

Json parse(const QByteArray& bytes)
{
    // The last two arguments mean no callback and no exceptions: bad text, empty input included,
    // comes back as a discarded value, which is then turned into a DecodingError.
    Json value = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (value.is_discarded())
        throw DecodingError(DecodingError::Kind::DataCorrupted, QString());
    return value;
}

// An empty path stands for the root and adds no dot: "data" at the root, then "data.models" below
// it.
QString memberPath(const QString& path, const char* key)
{
    return path.isEmpty() ? QString::fromUtf8(key) : path + QLatin1Char('.') + QString::fromUtf8(key);
}

QString elementPath(const QString& path, size_t index)
{
    return path + QStringLiteral("[%1]").arg(index);
}

const Json& requireObject(const Json& value, const QString& path)
{
    if (!value.is_object())
        throw DecodingError(DecodingError::Kind::TypeMismatch, path);
    return value;
}

const Json& requireArray(const Json& value, const QString& path)
{
    if (!value.is_array())
        throw DecodingError(DecodingError::Kind::TypeMismatch, path);
    return value;
}

const Json& requireMember(const Json& object, const char* key, const QString& path)
{
    // On a value that is not an object, find gives end(), which would be reported as a missing
    // key; checking with requireObject first gives TypeMismatch instead.
    const auto it = object.find(key);
    if (it == object.end())
        throw DecodingError(DecodingError::Kind::KeyNotFound, memberPath(path, key));
    if (it->is_null())
        throw DecodingError(DecodingError::Kind::ValueNotFound, memberPath(path, key));
    return *it;
}

const Json* optionalMember(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

QString toString(const Json& value, const QString& path)
{
    if (!value.is_string())
        throw DecodingError(DecodingError::Kind::TypeMismatch, path);
    return QString::fromStdString(value.get_ref<const std::string&>());
}

bool toBool(const Json& value, const QString& path)
{
    if (!value.is_boolean())
        throw DecodingError(DecodingError::Kind::TypeMismatch, path);
    return value.get<bool>();
}

qint64 toInt64(const Json& value, const QString& path)
{
    // Tested first because is_number_integer is true for unsigned values too. Without the range
    // check 9223372036854775808, one above the maximum, would turn into a negative number.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            throw DecodingError(DecodingError::Kind::TypeMismatch, path);
        return static_cast<qint64>(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float()) {
        // 12.0 is still the integer 12; 12.5 or 1e30 is not an integer.
        const double number = value.get<double>();
        // The upper bound is exclusive because 2^63 is exact as a double but one too large for
        // qint64, while -2^63 fits. The range test has to come before the cast, which is undefined
        // for values outside it.
        if (std::trunc(number) == number && number >= -9.2233720368547758e18
            && number < 9.2233720368547758e18)
            return static_cast<qint64>(number);
    }
    throw DecodingError(DecodingError::Kind::TypeMismatch, path);
}

double toDouble(const Json& value, const QString& path)
{
    if (!value.is_number())
        throw DecodingError(DecodingError::Kind::TypeMismatch, path);
    return value.get<double>();
}

QStringList toStringList(const Json& value, const QString& path)
{
    requireArray(value, path);
    QStringList list;
    list.reserve(static_cast<qsizetype>(value.size()));
    // One bad element fails the whole list and is named by its index: for ["text", 5] under
    // "input" the error points at "input[1]".
    for (size_t i = 0; i < value.size(); ++i)
        list.append(toString(value[i], elementPath(path, i)));
    return list;
}

// A missing or null member throws from the lookup, a wrong type from the conversion; both errors
// carry the same path. The other required readers work alike.
QString requiredString(const Json& object, const char* key, const QString& path)
{
    return toString(requireMember(object, key, path), memberPath(path, key));
}

bool requiredBool(const Json& object, const char* key, const QString& path)
{
    return toBool(requireMember(object, key, path), memberPath(path, key));
}

qint64 requiredInt64(const Json& object, const char* key, const QString& path)
{
    return toInt64(requireMember(object, key, path), memberPath(path, key));
}

double requiredDouble(const Json& object, const char* key, const QString& path)
{
    return toDouble(requireMember(object, key, path), memberPath(path, key));
}

std::optional<QString> optionalString(const Json& object, const char* key, const QString& path)
{
    const Json* member = optionalMember(object, key);
    // Only a missing or null member gives nullopt. A number under this key still throws, and an
    // empty string counts as present.
    return member ? std::optional(toString(*member, memberPath(path, key))) : std::nullopt;
}

std::optional<bool> optionalBool(const Json& object, const char* key, const QString& path)
{
    const Json* member = optionalMember(object, key);
    return member ? std::optional(toBool(*member, memberPath(path, key))) : std::nullopt;
}

std::optional<qint64> optionalInt64(const Json& object, const char* key, const QString& path)
{
    const Json* member = optionalMember(object, key);
    return member ? std::optional(toInt64(*member, memberPath(path, key))) : std::nullopt;
}

std::optional<QStringList> optionalStringList(const Json& object, const char* key, const QString& path)
{
    const Json* member = optionalMember(object, key);
    return member ? std::optional(toStringList(*member, memberPath(path, key))) : std::nullopt;
}

std::string utf8(const QString& text)
{
    return text.toStdString();
}

OrderedJson stringArray(const QStringList& list)
{
    // Starts as an array so that an empty list is written as [] and not as null, which
    // optionalMember would read back as absent.
    OrderedJson array = OrderedJson::array();
    for (const QString& item : list)
        array.push_back(utf8(item));
    return array;
}

} // namespace json
} // namespace velmora::servicekit
