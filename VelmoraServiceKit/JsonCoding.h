#pragma once

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

namespace velmora::servicekit {

// A JSON document that does not have the shape a record needs. The text names the place
// ("data.models[3].slug") so a bad answer can be found in a log.
class DecodingError : public std::runtime_error {
public:
    enum class Kind {
        DataCorrupted, // not JSON at all
        KeyNotFound, // a required member is missing
        ValueNotFound, // a required member is null
        TypeMismatch, // a member of the wrong JSON type or out of range
    };
    DecodingError(Kind kind, QString path);

    Kind kind() const { return m_kind; }
    QString path() const { return m_path; }
    QString localizedDescription() const;

private:
    Kind m_kind;
    QString m_path;
};

// Strict readers for records with optional fields: a missing or null optional member reads as
// absent, a member of the wrong type fails the whole document.
namespace json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses UTF-8 JSON text; anything that is not JSON throws DataCorrupted.
Json parse(const QByteArray& bytes);

QString memberPath(const QString& path, const char* key);
QString elementPath(const QString& path, size_t index);

const Json& requireObject(const Json& value, const QString& path);
const Json& requireArray(const Json& value, const QString& path);
// The member, throwing KeyNotFound or ValueNotFound when it is missing or null.
const Json& requireMember(const Json& object, const char* key, const QString& path);
// The member, or nullptr when it is missing or null.
const Json* optionalMember(const Json& object, const char* key);

QString toString(const Json& value, const QString& path);
bool toBool(const Json& value, const QString& path);
// A signed 64-bit integer; a fraction or a value out of range throws TypeMismatch.
qint64 toInt64(const Json& value, const QString& path);
double toDouble(const Json& value, const QString& path);
QStringList toStringList(const Json& value, const QString& path);

QString requiredString(const Json& object, const char* key, const QString& path);
bool requiredBool(const Json& object, const char* key, const QString& path);
qint64 requiredInt64(const Json& object, const char* key, const QString& path);
double requiredDouble(const Json& object, const char* key, const QString& path);

std::optional<QString> optionalString(const Json& object, const char* key, const QString& path);
std::optional<bool> optionalBool(const Json& object, const char* key, const QString& path);
std::optional<qint64> optionalInt64(const Json& object, const char* key, const QString& path);
std::optional<QStringList> optionalStringList(const Json& object, const char* key, const QString& path);

std::string utf8(const QString& text);
OrderedJson stringArray(const QStringList& list);

} // namespace json
} // namespace velmora::servicekit
