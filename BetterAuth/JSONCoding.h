#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

namespace velmora::betterauth {

// Member order is kept as written: records write their keys in declaration order.
using Json = nlohmann::ordered_json;

// How dates appear in JSON. The account server answers with ISO 8601 texts; what this program writes
// itself (stored records, log descriptions) carries seconds since 2001-01-01T00:00:00Z.
enum class DateCoding { SecondsSinceReferenceDate, ISO8601 };

// A JSON document that does not have the shape a record needs. `path` names the member
// ("user.createdAt").
class DecodingError : public std::runtime_error {
public:
    enum class Kind { KeyNotFound, ValueNotFound, TypeMismatch, DataCorrupted };

    DecodingError(Kind kind, std::string path, const std::string& message);

    Kind kind() const { return m_kind; }
    const std::string& path() const { return m_path; }

private:
    Kind m_kind;
    std::string m_path;
};

// A value that cannot be written as JSON.
class EncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace json {

// Parses a whole document; throws DecodingError (DataCorrupted) when the bytes are not JSON.
Json parse(const QByteArray& bytes);
QByteArray serialize(const Json& value);
QByteArray serializePretty(const Json& value);

std::string memberPath(const std::string& parent, const std::string& key);

// Strict reads of one member of an object. A missing member is KeyNotFound, a null one
// ValueNotFound, one of another kind TypeMismatch; the optional forms read missing and null as
// nullopt and still refuse another kind.
QString requiredString(const Json& object, const char* key, const std::string& path = {});
std::optional<QString> optionalString(const Json& object, const char* key, const std::string& path = {});
bool requiredBool(const Json& object, const char* key, const std::string& path = {});
QDateTime requiredDate(const Json& object, const char* key, DateCoding coding, const std::string& path = {});
// An integer member; an integral floating-point number (4096.0) counts as that integer.
std::optional<qint64> optionalInteger(const Json& object, const char* key, const std::string& path = {});

// The object itself, or TypeMismatch at `path`.
const Json& requireObject(const Json& value, const std::string& path = {});

QDateTime decodeDate(const Json& value, DateCoding coding, const std::string& path);
Json encodeDate(const QDateTime& date, DateCoding coding);

inline std::string text(const QString& value)
{
    return value.toStdString();
}

} // namespace json

} // namespace velmora::betterauth
