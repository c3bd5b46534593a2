#pragma once

#include "BetterAuth/AnyCodable.h"
#include "BetterAuth/JSONCoding.h"
#include "BetterAuth/WireFields.h"

#include <QDateTime>
#include <QString>

#include <concepts>
#include <map>
#include <optional>

namespace velmora::betterauth {

// Who is signed in, as the account server and the token store describe it. Reading is strict: a
// required member that is missing, null or of another kind fails the whole read with DecodingError.
// `description()` is pretty-printed JSON with dates as seconds since 2001-01-01T00:00:00Z, never
// holding the session token; it is empty when it cannot be made.

// The plain user record of sign-in, sign-up and token exchange answers. Members with other keys are
// ignored when reading.
struct User {
    QString id;
    QString email;
    QString name;
    std::optional<QString> image;
    bool emailVerified = false;
    QDateTime createdAt;
    QDateTime updatedAt;

    static constexpr std::tuple wireFields {
        wire::required("id", &User::id),
        wire::required("email", &User::email),
        wire::required("name", &User::name),
        wire::optional("image", &User::image),
        wire::required("emailVerified", &User::emailVerified),
        wire::required("createdAt", &User::createdAt),
        wire::required("updatedAt", &User::updatedAt),
    };

    static User fromJson(const Json& json, DateCoding dates, const std::string& path = {});
    // Dates in the default form (seconds since 2001-01-01), as stored and described.
    static User fromJson(const Json& json) { return fromJson(json, DateCoding::SecondsSinceReferenceDate); }
    Json toJson(DateCoding dates = DateCoding::SecondsSinceReferenceDate) const;
    QString description() const;
};

// The user of a session: the seven fields of User plus every other member of the user object,
// kept in `pluginData` under its own key (server plugins add such members).
struct SessionUser {
    QString id;
    QString email;
    QString name;
    std::optional<QString> image;
    bool emailVerified = false;
    QDateTime createdAt;
    QDateTime updatedAt;
    std::map<QString, AnyCodable> pluginData;

    // The members that are not plugin data.
    static constexpr std::tuple wireFields {
        wire::required("id", &SessionUser::id),
        wire::required("email", &SessionUser::email),
        wire::required("name", &SessionUser::name),
        wire::optional("image", &SessionUser::image),
        wire::required("emailVerified", &SessionUser::emailVerified),
        wire::required("createdAt", &SessionUser::createdAt),
        wire::required("updatedAt", &SessionUser::updatedAt),
    };
    // The member names that are not plugin data, exact and case-sensitive.
    static const std::array<const char*, 7>& knownKeys();

    static SessionUser fromJson(const Json& json, DateCoding dates, const std::string& path = {});
    // Writes the known members, then each plugin member into the same object.
    Json toJson(DateCoding dates = DateCoding::SecondsSinceReferenceDate) const;
    QString description() const;
};

struct SessionData {
    QString id;
    QString userId;
    QString token; // the session token: never described, never logged
    QString ipAddress;
    QString userAgent;
    QDateTime expiresAt;
    QDateTime createdAt;
    QDateTime updatedAt;

    static constexpr std::tuple wireFields {
        wire::required("id", &SessionData::id),
        wire::required("userId", &SessionData::userId),
        wire::required("token", &SessionData::token),
        wire::required("ipAddress", &SessionData::ipAddress),
        wire::required("userAgent", &SessionData::userAgent),
        wire::required("expiresAt", &SessionData::expiresAt),
        wire::required("createdAt", &SessionData::createdAt),
        wire::required("updatedAt", &SessionData::updatedAt),
    };

    static SessionData fromJson(const Json& json, DateCoding dates, const std::string& path = {});
    Json toJson(DateCoding dates = DateCoding::SecondsSinceReferenceDate) const;
    QString description() const;
};

// What the account server's get-session route answers.
struct Session {
    SessionData session;
    SessionUser user;

    static Session fromJson(const Json& json, DateCoding dates, const std::string& path = {});
    Json toJson(DateCoding dates = DateCoding::SecondsSinceReferenceDate) const;
    QString description() const;
};

// Either kind of user record, read through the same fields.
template <typename T>
concept UserProtocol = requires(const T& user)
{
    {
        user.id
        } -> std::convertible_to<QString>;
    {
        user.email
        } -> std::convertible_to<QString>;
    {
        user.name
        } -> std::convertible_to<QString>;
    {
        user.image
        } -> std::convertible_to<std::optional<QString>>;
    {
        user.emailVerified
        } -> std::convertible_to<bool>;
    {
        user.createdAt
        } -> std::convertible_to<QDateTime>;
    {
        user.updatedAt
        } -> std::convertible_to<QDateTime>;
    {
        user.description()
        } -> std::convertible_to<QString>;
    {
        user.toJson()
        } -> std::convertible_to<Json>;
};
static_assert(UserProtocol<User>);
static_assert(UserProtocol<SessionUser>);

} // namespace velmora::betterauth
