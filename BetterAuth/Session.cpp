/*
 * Turns the account records into JSON and back, and into text for logs. Plain records go straight
 * through detail::readRecord and detail::writeRecord; SessionUser adds a second pass for members
 * outside its field table, and Session nests a SessionData and a SessionUser under their own keys.
 * The path grows with each nested member, so that a decoding error can say where it arose.
 */
#include "BetterAuth/Session.h"

#include "BetterAuth/RecordCoding.h"

#include <algorithm>
#include <cstring>

namespace velmora::betterauth {

namespace {

// Descriptions are for logs: a failure gives the empty text instead of an error.
template <typename Make> QString describe(Make make)
{
    // make() runs inside the try, so a record that cannot become JSON gives the empty text just as
    // one that cannot be serialized does.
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
    return detail::readRecord<User>(json, dates, path);
}

Json User::toJson(DateCoding dates) const
{
    return detail::writeRecord(*this, dates);
}

QString User::description() const
{
    return describe([this] { return toJson(); });
}

// --- SessionUser --------------------------------------------------------------------------------

const std::array<const char*, 7>& SessionUser::knownKeys()
{
    // Built from wireFields, so the names cannot drift from that table. The 7 has to follow it by
    // hand: more fields than that do not compile, while fewer would leave null pointers at the
    // end, which the key comparisons cannot take.
    static const std::array<const char*, 7> keys = std::apply(
        [](const auto&... field) { return std::array<const char*, 7> { field.key... }; }, wireFields);
    return keys;
}

SessionUser SessionUser::fromJson(const Json& json, DateCoding dates, const std::string& path)
{
    SessionUser user = detail::readRecord<SessionUser>(json, dates, path);
    const auto& known = knownKeys();
    for (auto it = json.begin(); it != json.end(); ++it) {
        const bool isKnown
            = std::any_of(known.begin(), known.end(), [&](const char* key) { return it.key() == key; });
        // Only the name decides: a null "image" stays out of pluginData, while "role" or a
        // differently cased "ID" goes in.
        if (!isKnown)
            user.pluginData.insert_or_assign(QString::fromStdString(it.key()),
                AnyCodable::fromJson(it.value(), json::memberPath(path, it.key())));
    }
    return user;
}

Json SessionUser::toJson(DateCoding dates) const
{
    Json json = detail::writeRecord(*this, dates);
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
    return detail::readRecord<SessionData>(json, dates, path);
}

Json SessionData::toJson(DateCoding dates) const
{
    return detail::writeRecord(*this, dates);
}

QString SessionData::description() const
{
    return describe([this] {
        Json json = toJson();
        // Erased from this temporary JSON only: toJson() still writes the token, so its result
        // must not be logged as it is.
        json.erase("token");
        return json;
    });
}

// --- Session ------------------------------------------------------------------------------------

Session Session::fromJson(const Json& json, DateCoding dates, const std::string& path)
{
    // Checked before the lookups, so that a value of another kind is not reported as a missing
    // "session".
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
