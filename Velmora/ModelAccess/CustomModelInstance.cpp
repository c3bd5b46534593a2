/*
 * Turns a list of custom model instances into JSON bytes and back, and makes the ids they are
 * stored under. Decoding is all or nothing: one missing or mistyped required text, or a context
 * length that cannot be read, rejects the whole list, while an odd token flag merely reads as
 * unknown. The functions share no state, so a changed member name has to change in both encode and
 * decode.
 */
#include "Velmora/ModelAccess/CustomModelInstance.h"

#include <QUuid>

#include <nlohmann/json.hpp>

#include <cmath>

namespace velmora::modelaccess {

QString CustomModelInstance::newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

namespace customInstances {

namespace {

using Json = nlohmann::ordered_json;

std::optional<QString> textMember(const Json& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return QString::fromStdString(found->get_ref<const std::string&>());
}

// Missing or null: absent (outer optional holds an empty optional). Another kind: unreadable.
std::optional<std::optional<qint64>> contextLengthMember(const Json& object)
{
    const auto found = object.find("contextLength");
    if (found == object.end() || found->is_null())
        return std::optional<qint64>();
    if (found->is_number_integer())
        return std::optional<qint64>(found->get<qint64>());
    if (found->is_number_unsigned() && found->get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
        return std::optional<qint64>(static_cast<qint64>(found->get<std::uint64_t>()));
    // A whole number written with a point or an exponent parses as a float: 8192.0 reads as 8192,
    // while 8192.5 falls through and is unreadable.
    if (found->is_number_float()) {
        const double value = found->get<double>();
        // The bound lies below 2^63, about 9.22e18, because casting a double beyond the range of
        // qint64 is undefined.
        if (std::trunc(value) == value && std::abs(value) < 9.0e18)
            return std::optional<qint64>(static_cast<qint64>(value));
    }
    return std::nullopt;
}

// A flag of a later version's making may be anything: only a boolean says something.
std::optional<bool> flagMember(const Json& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_boolean())
        return std::nullopt;
    return found->get<bool>();
}

} // namespace

QByteArray encode(const QList<CustomModelInstance>& instances)
{
    // An explicit array makes an empty list come out as "[]"; a default value would be written as
    // null, which decode refuses.
    Json array = Json::array();
    for (const CustomModelInstance& instance : instances) {
        Json object = Json::object();
        object["id"] = instance.id.toStdString();
        object["name"] = instance.name.toStdString();
        object["modelId"] = instance.modelId.toStdString();
        object["baseURL"] = instance.baseURL.toStdString();
        object["provider"] = instance.provider.toStdString();
        if (instance.contextLength)
            object["contextLength"] = *instance.contextLength;
        if (instance.tokenStored)
            object["tokenStored"] = *instance.tokenStored;
        array.push_back(std::move(object));
    }
    return QByteArray::fromStdString(array.dump());
}

std::optional<QList<CustomModelInstance>> decode(const QByteArray& data)
{
    // Malformed or empty input gives a discarded value here instead of an exception.
    const Json json = Json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_array())
        return std::nullopt;
    QList<CustomModelInstance> instances;
    instances.reserve(static_cast<qsizetype>(json.size()));
    for (const Json& element : json) {
        if (!element.is_object())
            return std::nullopt;
        CustomModelInstance instance;
        const auto id = textMember(element, "id");
        const auto name = textMember(element, "name");
        const auto modelId = textMember(element, "modelId");
        const auto baseURL = textMember(element, "baseURL");
        const auto provider = textMember(element, "provider");
        const auto contextLength = contextLengthMember(element);
        // For contextLength this tests the outer optional: an absent length is a filled optional
        // holding an empty one, and passes.
        if (!id || !name || !modelId || !baseURL || !provider || !contextLength)
            return std::nullopt;
        // The braces fill the struct by position, so the order must follow its fields; two swapped
        // texts would still compile.
        instances.append({ *id, *name, *modelId, *baseURL, *provider, *contextLength,
            flagMember(element, "tokenStored") });
    }
    return instances;
}

} // namespace customInstances

} // namespace velmora::modelaccess
