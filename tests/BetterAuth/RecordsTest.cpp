/*
 * Checks the JSON side of the account API without a server: which members requests write, how
 * strictly answers are read, and how APIResource splits a body between its payload and meta. It
 * also covers the route table, error descriptions and equality, and the URL and base64 helpers.
 * The larger tests walk tables of named cases, so a failure names its row, and new behaviour is
 * usually covered by adding one. The JSON tests feed literal text through parsed.
 */
#include "BetterAuth/APIResource.h"
#include "BetterAuth/AuthRecords.h"
#include "BetterAuth/BetterAuthError.h"
#include "BetterAuth/BetterAuthRoute.h"
#include "BetterAuth/ClientUtilities.h"

#include <gtest/gtest.h>

using namespace velmora::betterauth;

namespace {

Json parsed(const char* text)
{
    // QByteArray copies the text up to its terminating zero, so callers may pass the c_str() of a
    // temporary string.
    return json::parse(QByteArray(text));
}

// A complete user object, spliced as text into larger bodies below. One date has a fraction of a
// second and the other has none, so both forms are read wherever it is used.
const char* kUser = R"({"id":"u1","email":"a@b.c","name":"A","emailVerified":true,)"
                    R"("createdAt":"2025-03-01T12:00:00Z","updatedAt":"2025-03-01T12:00:00.250Z"})";

} // namespace

// Optional members are left out when absent, never written as null; false and empty lists are values.
TEST(AuthRecords, WrittenMembers)
{
    // Dates in these records are written as seconds since 2001-01-01T00:00:00Z, so one minute
    // after that moment must come out as 60.0 in the social sign-in case.
    const QDateTime oneMinute = QDateTime::fromString(QStringLiteral("2001-01-01T00:01:00Z"), Qt::ISODate);
    struct Case {
        const char* name;
        Json written;
        const char* expected;
    };
    // An empty brace pair stands for an absent optional and must leave no member behind. The
    // explicit false and the empty scopes vector are present values and must be written.
    const Case cases[] = {
        { "sign-in without options", SignInEmailRequest { "a@b.c", "pw", {}, {} }.toJson(),
            R"({"email":"a@b.c","password":"pw"})" },
        { "sign-up remember-me false", SignUpEmailRequest { "a@b.c", "pw", "A", {}, {}, false }.toJson(),
            R"({"email":"a@b.c","password":"pw","name":"A","rememberMe":false})" },
        { "social with empty scopes and an id token",
            SignInSocialRequest { "github", {}, {}, {}, SignInSocialIDToken { "idt", {}, {}, {}, oneMinute },
                {}, std::vector<QString> {}, {}, {} }
                .toJson(),
            R"({"provider":"github","idToken":{"token":"idt","expiresAt":60.0},"scopes":[]})" },
        { "update nothing", UpdateUserRequest {}.toJson(), "{}" },
        { "delete with a password", DeleteUserRequest { {}, "pw", {} }.toJson(), R"({"password":"pw"})" },
        { "link with a text id token", LinkSocialRequest { "google", {}, {}, {}, "tok", {}, {} }.toJson(),
            R"({"provider":"google","idToken":"tok"})" },
        { "refresh with a provider", RefreshTokenRequest { "google", {}, {} }.toJson(),
            R"({"providerId":"google"})" },
        { "change password revoke false", ChangePasswordRequest { "a", "b", false }.toJson(),
            R"({"currentPassword":"a","newPassword":"b","revokeOtherSessions":false})" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.written, parsed(c.expected)) << c.name << ": " << c.written.dump();
}

TEST(AuthRecords, ReadingIsStrictAboutRequiredMembersAndTypes)
{
    struct Case {
        const char* name;
        // Each reader may also hold expectations of its own about the record it read; the loop
        // below only judges whether it threw.
        std::function<void()> read;
        bool fails;
    };
    const std::string user = kUser;
    const Case cases[] = {
        { "link answer without redirect", [] { LinkSocialResponse::fromJson(parsed(R"({"url":"x"})")); },
            true },
        { "link answer redirect only",
            [] {
                // redirect alone is enough: status may be missing and then reads as absent,
                // whereas the case above fails because redirect itself is missing.
                auto r = LinkSocialResponse::fromJson(parsed(R"({"redirect":false})"));
                EXPECT_FALSE(r.status);
            },
            false },
        { "account info with null image",
            [] {
                // The image is required here: null is refused, while the empty string in the later
                // cases is accepted.
                AccountInfoResponse::fromJson(parsed(
                    R"({"id":"1","email":"e","name":"n","image":null,"emailVerified":true,"data":{}})"));
            },
            true },
        { "account info with a number in data",
            [] {
                // An empty data object reads well, as the next case shows, so it is the number
                // inside it that makes this one fail.
                AccountInfoResponse::fromJson(parsed(
                    R"({"id":"1","email":"e","name":"n","image":"","emailVerified":true,"data":{"a":1}})"));
            },
            true },
        { "account info with empty data",
            [] {
                EXPECT_TRUE(AccountInfoResponse::fromJson(
                    parsed(R"({"id":"1","email":"e","name":"n","image":"","emailVerified":true,"data":{}})"))
                                .data.empty());
            },
            false },
        { "refresh answer without id token",
            [] {
                // Everything but the id token is given, so its absence alone must cause the
                // failure.
                RefreshTokenResponse::fromJson(parsed(
                    R"({"tokenType":"b","accessToken":"a","refreshToken":"r","accessTokenExpiresAt":"2025-03-01T12:00:00Z","refreshTokenExpiresAt":"2025-03-01T12:00:00Z"})"));
            },
            true },
        { "change e-mail answer without message",
            [] { ChangeEmailResponse::fromJson(parsed(R"({"status":true})")); }, true },
        { "reset answer status as text",
            [] { ResetPasswordResponse::fromJson(parsed(R"({"status":"true"})")); }, true },
        { "sign-in request remember-me as text",
            [] {
                // rememberMe may be left out, but when present it must be a boolean; text is an
                // error and is not treated as absent.
                SignInEmailRequest::fromJson(parsed(R"({"email":"e","password":"p","rememberMe":"yes"})"));
            },
            true },
        { "account with milliseconds",
            [] {
                // Dates with and without milliseconds must both be read, even within one record.
                Account::fromJson(parsed(
                    R"({"id":"1","provider":"p","createdAt":"2025-03-01T12:00:00.123Z","updatedAt":"2025-03-01T12:00:00Z"})"));
            },
            false },
        { "revoke-sessions answer empty", [] { RevokeSessionsResponse::fromJson(parsed("{}")); }, true },
        { "change password answer with null token",
            [user] {
                // The user is spliced in as text, so the body is {"token":null,"user":{...}}. The
                // null token must read as no token, not as an error.
                EXPECT_FALSE(ChangePasswordResponse::fromJson(
                    parsed((R"({"token":null,"user":)" + user + "}").c_str()))
                                 .token);
            },
            false },
        { "sign-out answer with an extra member",
            [] { EXPECT_TRUE(SignOutResponse::fromJson(parsed(R"({"success":true,"extra":1})")).success); },
            false },
        { "api error with a text status", [] { BetterAuthApiError::fromJson(parsed(R"({"status":"401"})")); },
            true },
        { "api error with a null status",
            [] { EXPECT_FALSE(BetterAuthApiError::fromJson(parsed(R"({"status":null})")).status()); },
            false },
    };
    for (const Case& c : cases) {
        // Only DecodingError counts as a refusal. Any other exception leaves the loop and fails
        // the test, so a reader cannot pass by failing in another way.
        bool failed = false;
        try {
            c.read();
        } catch (const DecodingError&) {
            failed = true;
        }
        EXPECT_EQ(failed, c.fails) << c.name;
    }
}

TEST(APIResourceEnvelope, MetaKeepsWhatThePayloadDoesNotWrite)
{
    const std::string user = kUser;
    // A null optional member is not written back by the payload, so it lands in meta as null.
    auto signIn = APIResource<SignInEmailResponse, SignInContext>::fromJson(parsed(
        (R"({"user":)" + user + R"(,"token":"t","redirect":false,"url":null,"extra":{"a":1}})").c_str()));
    EXPECT_EQ(signIn.data.user.email, QStringLiteral("a@b.c"));
    // The body has five members and the payload writes back three of them (user, token, redirect),
    // which leaves url and extra.
    EXPECT_EQ(signIn.context.meta.size(), 2u);
    EXPECT_TRUE(signIn.context.meta.at(QStringLiteral("url")).value.isNull());
    EXPECT_TRUE(signIn.context.meta.count(QStringLiteral("extra")));

    // A body of another shape: no payload, every member in meta, no failure.
    auto other
        = unwrapPluginOptional(APIResource<PluginOptional<SignInEmailResponse>, SignInContext>::fromJson(
            parsed(R"({"twoFactorRedirect":true})")));
    EXPECT_FALSE(other.data);
    EXPECT_TRUE(other.context.meta.count(QStringLiteral("twoFactorRedirect")));

    // With an optional payload a null body is a valid answer: no data, empty meta and no
    // exception.
    auto none = APIResource<std::optional<SignOutResponse>>::fromJson(parsed("null"));
    EXPECT_FALSE(none.data);
    EXPECT_TRUE(none.context.meta.empty());

    // Without PluginOptional or std::optional the payload is required, so a body lacking success
    // throws and is not moved into meta as a whole.
    EXPECT_THROW((APIResource<SignOutResponse>::fromJson(parsed(R"({"extra":1})"))), DecodingError);

    // Writing puts the payload's members and the meta entries side by side in one object; there is
    // no nested "meta" member, and without meta the payload stands alone.
    APIResource<SignOutResponse> written(
        SignOutResponse { true }, Meta { { QStringLiteral("extra"), AnyCodable(1) } });
    EXPECT_EQ(written.toJson(), parsed(R"({"success":true,"extra":1})"));
    EXPECT_EQ(APIResource<SignOutResponse>(SignOutResponse { true }).toJson(), parsed(R"({"success":true})"));

    // A context read on its own is different: it expects a "meta" member, and an empty object is
    // an error.
    EXPECT_THROW(BetterAuthContext<EmptyContext>::fromJson(parsed("{}")), DecodingError);
    EXPECT_TRUE(BetterAuthContext<EmptyContext>::fromJson(parsed(R"({"meta":{"k":true}})"))
                    .meta.count(QStringLiteral("k")));
}

TEST(AccountRoutes, PathsAndMethods)
{
    int gets = 0;
    QSet<QString> paths;
    for (BetterAuthRoute route : allBetterAuthRoutes()) {
        const QString path = routePath(route);
        // Paths must start with a slash and carry no query of their own.
        EXPECT_TRUE(path.startsWith(QLatin1Char('/')) && !path.contains(QLatin1Char('?')))
            << path.toStdString();
        // The set drops duplicates, so two routes sharing a path would leave it smaller than the
        // route count checked below.
        paths.insert(path);
        // The comparison adds 1 for a GET route and 0 otherwise. A new GET route therefore needs
        // the expected total below changed.
        gets += routeMethod(route) == QLatin1String("GET");
    }
    EXPECT_EQ(paths.size(), kBetterAuthRouteCount);
    EXPECT_EQ(gets, 4);
    EXPECT_EQ(routeMethod(BetterAuthRoute::accountInfo), QStringLiteral("POST"));
    EXPECT_EQ(routeMethod(BetterAuthRoute::verifyEmail), QStringLiteral("GET"));
}

TEST(AccountErrors, DescriptionsAndEquality)
{
    EXPECT_EQ(
        BetterAuthSwiftError().errorDescription(), QStringLiteral("BetterAuthSwiftError: Unknown error"));
    // The code serves as the description when there is one. The next check has only a status
    // number, and that yields no description at all.
    EXPECT_EQ(BetterAuthApiError(QStringLiteral("CODE"), std::nullopt, 401, QStringLiteral("Unauthorized"))
                  .errorDescription(),
        QStringLiteral("CODE"));
    EXPECT_FALSE(BetterAuthApiError(std::nullopt, std::nullopt, 401, std::nullopt).errorDescription());
    EXPECT_FALSE(
        BetterAuthApiError(std::nullopt, QStringLiteral("m"), 1, std::nullopt).toJson().contains("code"));
    // The two exceptions differ in type but carry the same text, and they must compare equal.
    const auto a = BetterAuthError::unknownError(std::make_exception_ptr(std::runtime_error("same")));
    const auto b = BetterAuthError::unknownError(std::make_exception_ptr(std::logic_error("same")));
    EXPECT_TRUE(a == b);
    // The same text "x" on both sides does not make a library error equal to an API error.
    EXPECT_FALSE(BetterAuthError::libError(BetterAuthSwiftError(QStringLiteral("x")))
        == BetterAuthError::apiError(
            BetterAuthApiError(std::nullopt, QStringLiteral("x"), 400, std::nullopt)));
    // Both carry status 400 and neither is given a code or message, yet they differ: the number
    // alone does not make two API errors equal.
    EXPECT_FALSE(BetterAuthError::apiError(BetterAuthApiError::fromStatus(std::nullopt, std::nullopt, 400))
        == BetterAuthError::apiError(
            BetterAuthApiError(std::nullopt, std::nullopt, 400, QStringLiteral("Other"))));
}

TEST(ClientUtilities, BaseURLsQueryItemsAndBase64)
{
    struct BaseCase {
        const char* given;
        const char* expected;
    };
    // A host with no path, or with just "/", gets /api/auth. Any other path is taken as given,
    // down to its trailing slash, and text without a scheme comes back unchanged.
    const BaseCase bases[] = { { "https://h.example", "https://h.example/api/auth" },
        { "https://h.example/", "https://h.example/api/auth" },
        { "https://h.example/auth", "https://h.example/auth" },
        { "https://h.example/api/auth/", "https://h.example/api/auth/" }, { "h.example", "h.example" } };
    for (const BaseCase& c : bases)
        EXPECT_EQ(authBaseURL(QUrl(QString::fromLatin1(c.given))).toString(), QString::fromLatin1(c.expected))
            << c.given;

    // Scheme, host and port stay; path, query and fragment go.
    EXPECT_EQ(hostURL(QUrl(QStringLiteral("https://h.example:8443/p/q?x=1#f"))).toString(),
        QStringLiteral("https://h.example:8443"));
    // Null gives no query item at all, so the arrow on the next lines is used only for values that
    // give one: true becomes "1", and the array [1,2] is joined to "1/2".
    EXPECT_FALSE(queryItem(QStringLiteral("a"), Json()));
    EXPECT_EQ(queryItem(QStringLiteral("a"), Json(true))->second, QStringLiteral("1"));
    EXPECT_EQ(queryItem(QStringLiteral("a"), parsed("[1,2]"))->second, QStringLiteral("1/2"));
    // Items already in the URL stay and come first; the new ones follow.
    EXPECT_EQ(appendQueryItems(
                  { { QStringLiteral("b"), QStringLiteral("2") } }, QUrl(QStringLiteral("https://h/p?a=1")))
                  .query(),
        QStringLiteral("a=1&b=2"));
    EXPECT_EQ(base64URLEncoded("abc"), QStringLiteral("YWJj"));
    // Standard base64 of fb ff is "+/8=". The URL form swaps + for - and / for _ and drops the
    // padding, and the decoder must accept it without the padding.
    EXPECT_EQ(base64URLEncoded(QByteArray::fromHex("fbff")), QStringLiteral("-_8"));
    EXPECT_EQ(base64URLDecoded(QStringLiteral("-_8")), QByteArray::fromHex("fbff"));
    // Characters outside the alphabet give no result; they are not skipped.
    EXPECT_FALSE(base64URLDecoded(QStringLiteral("*!")));
    // The separator is added only when it is missing, so applying the helper twice does no harm.
    EXPECT_EQ(withSchemeSeparator(QStringLiteral("velmora")), QStringLiteral("velmora://"));
    EXPECT_EQ(withSchemeSeparator(QStringLiteral("velmora://")), QStringLiteral("velmora://"));
}
