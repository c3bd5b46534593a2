/*
 * Reads users and sessions from server-style JSON and writes them back, checking which members are
 * required, which are kept and how dates are coded. Two codings are in play: ISO 8601 text when
 * DateCoding::ISO8601 is passed, and seconds since 2001-01-01 when no coding is given. SessionUser
 * keeps unknown members in pluginData, while User drops them. The tests build their input from
 * userJson and sessionJson, then alter or erase single members to provoke one failure at a time.
 */
#include "BetterAuth/Session.h"

#include <gtest/gtest.h>

using namespace velmora::betterauth;

namespace {

// The closing brace is left off on purpose: userJson adds it after any extra members.
const char* const kUser
    = R"({"id":"u1","email":"ada@example.com","name":"Ada","image":null,"emailVerified":true,
    "createdAt":"2025-01-02T03:04:05Z","updatedAt":"2025-01-02T03:04:06.500Z")";

// extra is pasted in as raw text after updatedAt, so it must begin with a comma, as in
// ,"role":"admin".
Json userJson(const char* extra = "")
{
    return Json::parse(std::string(kUser) + extra + "}");
}

// sessionExtra lands inside the inner session object, before its closing brace, and likewise needs
// a leading comma. The user beside it is the unaltered one.
Json sessionJson(const char* sessionExtra = "")
{
    return Json::parse(std::string(R"({"session":{"id":"s1","userId":"u1","token":"tok-SECRET-1",)")
        + R"("ipAddress":"127.0.0.1","userAgent":"test","expiresAt":"2025-02-01T00:00:00Z",)"
        + R"("createdAt":"2025-01-01T00:00:00Z","updatedAt":"2025-01-01T00:00:00Z")" + sessionExtra
        + R"(},"user":)" + userJson().dump() + "}");
}

std::vector<std::string> keys(const Json& object)
{
    std::vector<std::string> result;
    for (auto it = object.begin(); it != object.end(); ++it)
        result.push_back(it.key());
    return result;
}

// Order matters: the vectors are compared element by element, so this is also the order in which
// the members are written. image is not listed because the sample user has none.
const std::vector<std::string> kKnown = { "id", "email", "name", "emailVerified", "createdAt", "updatedAt" };

TEST(SessionUser, KnownKeysOnlyGiveNoPluginData)
{
    const SessionUser user = SessionUser::fromJson(userJson(), DateCoding::ISO8601);
    EXPECT_TRUE(user.pluginData.empty());
    EXPECT_EQ(keys(user.toJson(DateCoding::ISO8601)), kKnown) << "an absent image is left out";
}

TEST(SessionUser, OtherMembersAreKeptAndWrittenBack)
{
    const SessionUser user = SessionUser::fromJson(
        userJson(R"(,"role":"admin","banned":false,"Email":"other@example.com")"), DateCoding::ISO8601);
    // The three are role, banned and Email. ASSERT stops the test before at() is asked for a key
    // that is not there.
    ASSERT_EQ(user.pluginData.size(), 3u);
    EXPECT_EQ(user.pluginData.at(QStringLiteral("role")).value.stringValue(), QStringLiteral("admin"));
    EXPECT_EQ(user.pluginData.at(QStringLiteral("banned")).value.boolValue(), false);
    EXPECT_EQ(user.email, QStringLiteral("ada@example.com")) << "a key in another case is another member";

    const Json written = user.toJson(DateCoding::ISO8601);
    EXPECT_EQ(written.at("role"), "admin");
    EXPECT_EQ(written.at("banned"), false);
    EXPECT_EQ(written.at("Email"), "other@example.com");
    EXPECT_EQ(written.at("createdAt"), "2025-01-02T03:04:05Z");

    Json withoutExactKey = userJson(R"(,"Email":"x")");
    // Now only "Email" is left, and it must not stand in for the required "email".
    withoutExactKey.erase("email");
    EXPECT_THROW(SessionUser::fromJson(withoutExactKey, DateCoding::ISO8601), DecodingError);
}

TEST(User, ReadsStrictlyAndIgnoresOtherMembers)
{
    const User user = User::fromJson(userJson(R"(,"role":"admin")"), DateCoding::ISO8601);
    EXPECT_EQ(user.image, std::nullopt);
    EXPECT_EQ(keys(user.toJson()), kKnown);

    Json missingImage = userJson();
    // For a user, a missing image reads the same as a null one; Session below is stricter about
    // its members.
    missingImage.erase("image");
    EXPECT_EQ(User::fromJson(missingImage, DateCoding::ISO8601).image, std::nullopt);

    struct Case {
        const char* name;
        const char* member;
        Json value;
        DecodingError::Kind kind;
    };
    const Case failures[] = {
        { "null name", "name", nullptr, DecodingError::Kind::ValueNotFound },
        { "numeric email", "email", 3, DecodingError::Kind::TypeMismatch },
        { "text flag", "emailVerified", "true", DecodingError::Kind::TypeMismatch },
        { "date without zone", "createdAt", "2025-01-02T03:04:05", DecodingError::Kind::DataCorrupted },
        { "image of another kind", "image", 1, DecodingError::Kind::TypeMismatch },
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row, so that exactly one member is wrong and the error's path can
        // be checked against it.
        Json json = userJson();
        json[c.member] = c.value;
        try {
            User::fromJson(json, DateCoding::ISO8601);
            // ADD_FAILURE records the failure and goes on, so the remaining rows still run; FAIL
            // would end the test here.
            ADD_FAILURE() << "read must fail";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.path(), c.member);
        }
    }
}

TEST(User, StoredFormCarriesSecondsSinceTwoThousandOne)
{
    const User user = User::fromJson(userJson(), DateCoding::ISO8601);
    const Json stored = user.toJson();
    // 2025-01-02T03:04:06.5Z is 757479846.5 s after 2001-01-01T00:00:00Z.
    EXPECT_DOUBLE_EQ(stored.at("updatedAt").get<double>(), 757479846.5);
    // Reading without a coding expects the same seconds that toJson() wrote. The half second of
    // updatedAt must survive the round trip.
    const User back = User::fromJson(stored);
    EXPECT_EQ(back.updatedAt, user.updatedAt);
    EXPECT_EQ(back.createdAt, user.createdAt);
}

TEST(Session, FailsWhenASessionMemberIsMissingOrNull)
{
    EXPECT_NO_THROW(Session::fromJson(sessionJson(), DateCoding::ISO8601));
    for (const char* member : { "ipAddress", "userAgent" }) {
        Json json = sessionJson();
        // Null and missing are tried in turn on the same object, and both must throw.
        json["session"][member] = nullptr;
        EXPECT_THROW(Session::fromJson(json, DateCoding::ISO8601), DecodingError) << member;
        json["session"].erase(member);
        EXPECT_THROW(Session::fromJson(json, DateCoding::ISO8601), DecodingError) << member;
    }
}

TEST(Session, DescriptionShowsTheSessionButNeverItsToken)
{
    // The expiry is looked for as a number: 8797 days after 2001-01-01, times 86400, is 760060800.
    const Session session = Session::fromJson(sessionJson(), DateCoding::ISO8601);
    const QString description = session.description();
    EXPECT_TRUE(description.contains(QStringLiteral("\n"))) << "pretty-printed";
    EXPECT_TRUE(description.contains(QStringLiteral("ada@example.com")));
    EXPECT_TRUE(description.contains(QStringLiteral("\"s1\"")));
    // 2025-02-01T00:00:00Z as seconds since 2001-01-01.
    EXPECT_TRUE(description.contains(QStringLiteral("760060800"))) << description.toStdString();
    // The member's name must be gone as well as its value, so the description cannot merely mask
    // the token. Code that needs the token has to use toJson(), which still writes it.
    EXPECT_FALSE(description.contains(QStringLiteral("token")));
    EXPECT_FALSE(description.contains(QStringLiteral("SECRET")));
    EXPECT_FALSE(session.session.description().contains(QStringLiteral("SECRET")));
    EXPECT_TRUE(session.toJson().at("session").contains("token")) << "the record itself keeps it";
}

} // namespace
