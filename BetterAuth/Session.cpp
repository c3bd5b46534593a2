#include "BetterAuth/Session.h"

#include <algorithm>
#include <cstring>

namespace velmora::betterauth {

namespace {

template <typename Record>
void readUserFields(Record& user, const Json& json, DateCoding dates, const std::string& path)
{
    json::requireObject(json, path);
    user.id = json::requiredString(json, "id", path);
    user.email = json::requiredString(json, "email", path);
    user.name = json::requiredString(json, "name", path);
    user.image = json::optionalString(json, "image", path);
    user.emailVerified = json::requiredBool(json, "emailVerified", path);
    user.createdAt = json::requiredDate(json, "createdAt", dates, path);
    user.updatedAt = json::requiredDate(json, "updatedAt", dates, path);
}

template <typename Record> Json writeUserFields(const Record& user, DateCoding dates)
{
    Json json = Json::object();
    json["id"] = json::text(user.id);
    json["email"] = json::text(user.email);
    json["name"] = json::text(user.name);
    if (user.image)
        json["image"] = json::text(*user.image);
    json["emailVerified"] = user.emailVerified;
    json["createdAt"] = json::encodeDate(user.createdAt, dates);
    json["updatedAt"] = json::encodeDate(user.updatedAt, dates);
    return json;
}

// Descriptions are for logs: a failure gives the empty text instead of an error.
template <typename Make> QString describe(Make make)
{
    try {
        return QString::fromUtf8(json::serializePretty(make()));
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

// --- User ---------------------------------------------------------------------------------------

User User::fromJson(const Json& json, DateCoding dates, const std::string& path)
{
    User user;
    readUserFields(user, json, dates, path);
    return user;
}

Json User::toJson(DateCoding dates) const
{
    return writeUserFields(*this, dates);
}

QString User::description() const
{
    return describe([this] { return toJson(); });
}

// --- SessionUser --------------------------------------------------------------------------------

const std::array<const char*, 7>& SessionUser::knownKeys()
{
    static const std::array<const char*, 7> keys
        = { "id", "email", "name", "image", "emailVerified", "createdAt", "updatedAt" };
    return keys;
}

SessionUser SessionUser::fromJson(const Json& json, DateCoding dates, const std::string& path)
{
    SessionUser user;
    readUserFields(user, json, dates, path);
    const auto& known = knownKeys();
    for (auto it = json.begin(); it != json.end(); ++it) {
        const bool isKnown
            = std::any_of(known.begin(), known.end(), [&](const char* key) { return it.key() == key; });
        if (!isKnown)
            user.pluginData.insert_or_assign(QString::fromStdString(it.key()),
                AnyCodable::fromJson(it.value(), json::memberPath(path, it.key())));
    }
    return user;
}

Json SessionUser::toJson(DateCoding dates) const
{
    Json json = writeUserFields(*this, dates);
    const auto& known = knownKeys();
    for (const auto& [key, value] : pluginData) {
        const std::string name = key.toStdString();
        // A hand-made record could carry a known key in its plugin data; the field itself wins.
        if (std::any_of(known.begin(), known.end(), [&](const char* k) { return name == k; }))
            continue;
        json[name] = value.toJson();
    }
    return json;
}

QString SessionUser::description() const
{
    return describe([this] { return toJson(); });
}

// --- SessionData --------------------------------------------------------------------------------

SessionData SessionData::fromJson(const Json& json, DateCoding dates, const std::string& path)
{
    json::requireObject(json, path);
    SessionData data;
    data.id = json::requiredString(json, "id", path);
    data.userId = json::requiredString(json, "userId", path);
    data.token = json::requiredString(json, "token", path);
    data.ipAddress = json::requiredString(json, "ipAddress", path);
    data.userAgent = json::requiredString(json, "userAgent", path);
    data.expiresAt = json::requiredDate(json, "expiresAt", dates, path);
    data.createdAt = json::requiredDate(json, "createdAt", dates, path);
    data.updatedAt = json::requiredDate(json, "updatedAt", dates, path);
    return data;
}

Json SessionData::toJson(DateCoding dates) const
{
    Json json = Json::object();
    json["id"] = json::text(id);
    json["userId"] = json::text(userId);
    json["token"] = json::text(token);
    json["ipAddress"] = json::text(ipAddress);
    json["userAgent"] = json::text(userAgent);
    json["expiresAt"] = json::encodeDate(expiresAt, dates);
    json["createdAt"] = json::encodeDate(createdAt, dates);
    json["updatedAt"] = json::encodeDate(updatedAt, dates);
    return json;
}

QString SessionData::description() const
{
    return describe([this] {
        Json json = toJson();
        json.erase("token");
        return json;
    });
}

// --- Session ------------------------------------------------------------------------------------

Session Session::fromJson(const Json& json, DateCoding dates, const std::string& path)
{
    json::requireObject(json, path);
    Session result;
    const auto member = [&](const char* key) -> const Json& {
        const auto found = json.find(key);
        if (found == json.end())
            throw DecodingError(DecodingError::Kind::KeyNotFound, json::memberPath(path, key),
                std::string("missing member \"") + key + "\"");
        return *found;
    };
    result.session = SessionData::fromJson(member("session"), dates, json::memberPath(path, "session"));
    result.user = SessionUser::fromJson(member("user"), dates, json::memberPath(path, "user"));
    return result;
}

Json Session::toJson(DateCoding dates) const
{
    Json json = Json::object();
    json["session"] = session.toJson(dates);
    json["user"] = user.toJson(dates);
    return json;
}

QString Session::description() const
{
    return describe([this] {
        Json json = toJson();
        json["session"].erase("token");
        return json;
    });
}

} // namespace velmora::betterauth
