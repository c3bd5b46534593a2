/*
 * Runs TitlesAPI against a local FakeServiceServer and checks the request it sends, the title or
 * error that comes back and the lines it prints to standard output. A test sets the server's
 * answer where it matters, then calls generate(), which makes one request and collects title,
 * exception and printed text in an Outcome. Errors are kept as exception pointers and rethrown in
 * the test, so that their types can be told apart.
 */
#include "VelmoraServiceKit/TitlesAPI.h"
#include "VelmoraServiceKit/JsonCoding.h"

#include "tests/fakes/FakeServiceServer.h"
#include "tests/support/AwaitTask.h"

#include <QLoggingCategory>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace velmora::servicekit;
using velmora::test::FakeServiceServer;

namespace {

// The title is set when the call returned and the error when it threw; the printed text is filled
// in both cases.
struct Outcome {
    std::optional<QString> title;
    std::exception_ptr error;
    std::string printed;
};

class TitlesAPITest : public ::testing::Test {
protected:
    // Bodies are user content: the lines below show them only with content logging on.
    void SetUp() override { QLoggingCategory::setFilterRules(QStringLiteral("velmora.content.debug=true")); }
    // Filter rules hold for the whole process, so they are cleared here; content logging would
    // otherwise stay on for later tests in the same binary.
    void TearDown() override { QLoggingCategory::setFilterRules(QString()); }

    Outcome generate(std::optional<QList<TitleMessage>> messages, std::optional<QString> text,
        std::optional<QString> authHeader)
    {
        // A new TitlesAPI and HttpSession for each call, so a test that loops over cases carries
        // no client state from one case to the next. The cache directory is a temporary one.
        TitlesAPI api(ServiceConfig(server.baseURL(), nullptr, dir.path(), 0, false, false,
            std::make_shared<SystemDateProvider>(), std::make_shared<velmora::network::HttpSession>()));
        Outcome outcome;
        ::testing::internal::CaptureStdout();
        try {
            outcome.title = velmora::test::awaitTask(api.generateChatTitle(messages, text, 30, authHeader));
        } catch (const velmora::test::AwaitTimeout&) {
            ::testing::internal::GetCapturedStdout();
            // A time-out says that the wait failed, not what the API answered, so it leaves
            // generate() instead of landing in the Outcome. The capture is ended first, since
            // gtest allows only one capture of standard output at a time.
            throw;
        } catch (...) {
            outcome.error = std::current_exception();
        }
        outcome.printed = ::testing::internal::GetCapturedStdout();
        return outcome;
    }

    Outcome generate() { return generate(kMessages, std::nullopt, QStringLiteral("Bearer token-1")); }

    const QList<TitleMessage> kMessages { { QStringLiteral("system"), QStringLiteral("Make a title") },
        { QStringLiteral("user"), QStringLiteral("How do I bake bread?") } };
    FakeServiceServer server;
    QTemporaryDir dir;
};

} // namespace

TEST_F(TitlesAPITest, PostsTheMessagesAndReturnsTheTrimmedTitle)
{
    // Inside the raw string, \n is a JSON escape, so the decoded title ends with a real line
    // break.
    server.setTitleReply(200, R"({"success":true,"data":{"title":"  Baking  bread \n"}})");
    const Outcome outcome = generate();
    ASSERT_TRUE(outcome.title) << outcome.printed;
    // Only the ends are trimmed: the two spaces between the words stay.
    EXPECT_EQ(*outcome.title, QStringLiteral("Baking  bread"));
    EXPECT_EQ(outcome.printed, "");

    ASSERT_EQ(server.titleRequests().size(), 1);
    const auto request = server.titleRequests().first();
    EXPECT_EQ(request.method, QByteArray("POST"));
    EXPECT_EQ(request.header("content-type"), QByteArray("application/json"));
    EXPECT_EQ(request.header("accept"), QByteArray("application/json"));
    EXPECT_EQ(request.header("authorization"), QByteArray("Bearer token-1"));
    // Both sides are parsed, so member order and white space do not matter, but an extra member
    // such as a null "text" would fail the comparison.
    EXPECT_EQ(
        json::parse(request.body), json::parse(R"({"messages":[{"role":"system","content":"Make a title"},
                                          {"role":"user","content":"How do I bake bread?"}],"maxLen":30})"));
}

TEST_F(TitlesAPITest, AbsentFieldsAndEmptyAuthorizationAreLeftOut)
{
    struct Case {
        const char* name;
        std::optional<QList<TitleMessage>> messages;
        std::optional<QString> text;
        std::optional<QString> auth;
        const char* body;
    };
    // The second row passes an empty string, not an absent one: the optional has a value, and
    // still no Authorization header may be sent.
    const Case cases[] = {
        { "text only, no auth", std::nullopt, QStringLiteral("hello"), std::nullopt,
            R"({"text":"hello","maxLen":30})" },
        { "nothing but maxLen, empty auth", std::nullopt, std::nullopt, QString(), R"({"maxLen":30})" },
    };
    for (const Case& c : cases) {
        // The server keeps its requests across calls, so they are cleared for the count below to
        // cover this case alone.
        server.http().clearRequests();
        // The outcome is dropped, as only the request matters here.
        generate(c.messages, c.text, c.auth);
        ASSERT_EQ(server.titleRequests().size(), 1) << c.name;
        EXPECT_EQ(json::parse(server.titleRequests().first().body), json::parse(c.body)) << c.name;
        EXPECT_FALSE(server.titleRequests().first().headers.contains("authorization")) << c.name;
    }
}

TEST_F(TitlesAPITest, SuccessfulStatusWithoutUsableTitle)
{
    struct Case {
        const char* name;
        QByteArray body;
        const char* expected; // the APIError's text; nullptr: the decoding error itself, nothing printed
    };
    // Two kinds of failure are told apart. An answer that decodes but holds no usable title
    // becomes an APIError with a printed line; one that does not decode, for lack of "success" or
    // of JSON itself, surfaces as a bare DecodingError and prints nothing.
    const Case cases[] = {
        { "blank title", R"({"success":true,"data":{"title":"   "}})",
            "Decoding error: Invalid title response" },
        { "no data", R"({"success":true})", "Decoding error: Invalid title response" },
        { "server's error text", R"({"success":false,"error":"Quota exceeded"})",
            "Decoding error: Quota exceeded" },
        { "no success member", R"({"data":{"title":"T"}})", nullptr },
        { "not json", "<html></html>", nullptr },
    };
    for (const Case& c : cases) {
        server.setTitleReply(200, c.body);
        const Outcome outcome = generate();
        ASSERT_FALSE(outcome.title) << c.name;
        try {
            std::rethrow_exception(outcome.error);
        } catch (const APIError& error) {
            // An APIError in a row without an expected text is the wrong type, and the test stops
            // before comparing with a null pointer.
            ASSERT_NE(c.expected, nullptr) << c.name << ": " << error.what();
            EXPECT_EQ(error.kind(), APIError::Kind::Decoding) << c.name;
            EXPECT_EQ(error.localizedDescription().toStdString(), c.expected) << c.name;
            EXPECT_EQ(outcome.printed, "[TitlesAPI] Decode failure body=" + c.body.toStdString() + "\n")
                << c.name;
        } catch (const DecodingError& error) {
            EXPECT_EQ(c.expected, nullptr) << c.name << ": " << error.what();
            EXPECT_EQ(outcome.printed, "") << c.name;
        }
    }
}

TEST_F(TitlesAPITest, OtherStatusPrintsUrlAndBodyCutAt600Characters)
{
    const std::string url = server.baseURL().toString().toStdString() + "/api/chat/title";
    // "é" written as e + combining accent: one character of two code units.
    const QString accented = QStringLiteral("e\u0301");
    struct Case {
        const char* name;
        int status;
        QByteArray body;
        std::string printedBody;
    };
    // The limit counts characters, not code units: 700 accented letters are 1400 UTF-16 units, and
    // the expected 600 letters are 1200 of them. The ellipsis appears only when something was cut,
    // so exactly 600 characters print without it. The bytes ff and fe never occur in UTF-8, hence
    // the placeholder, and 304 counts as a failure although it has no body.
    const Case cases[] = {
        { "1000 characters", 500, QByteArray(1000, 'x'), std::string(600, 'x') + "\u2026" },
        { "exactly 600", 502, QByteArray(600, 'y'), std::string(600, 'y') },
        { "counted as characters", 500, accented.repeated(700).toUtf8(),
            accented.repeated(600).toStdString() + "\u2026" },
        { "not UTF-8", 500, QByteArray("\xff\xfe"), "<non-utf8>" },
        { "304", 304, {}, "" },
    };
    for (const Case& c : cases) {
        server.setTitleReply(c.status, c.body);
        const Outcome outcome = generate();
        try {
            std::rethrow_exception(outcome.error);
        } catch (const APIError& error) {
            EXPECT_EQ(error.kind(), APIError::Kind::HttpStatus) << c.name;
            EXPECT_EQ(error.statusCode(), c.status) << c.name;
        }
        EXPECT_EQ(outcome.printed,
            "[TitlesAPI] HTTP " + std::to_string(c.status) + " url=" + url + " body=" + c.printedBody + "\n")
            << c.name;
    }
}

TEST_F(TitlesAPITest, TransportFailurePassesTheLayersErrorThroughAndPrintsNothing)
{
    server.setTitleFault(FakeServiceServer::Fault::Drop);
    const Outcome outcome = generate();
    // The transport layer's own RequestError arrives, not one wrapped by APIError::network().
    EXPECT_THROW(std::rethrow_exception(outcome.error), velmora::network::RequestError);
    EXPECT_EQ(outcome.printed, "");
}

TEST_F(TitlesAPITest, BodiesAreShownAsLengthsWithoutContentLogging)
{
    // Replaces the rule from SetUp() for this test.
    QLoggingCategory::setFilterRules(QStringLiteral("velmora.content.debug=false"));
    const std::string url = server.baseURL().toString().toStdString() + "/api/chat/title";
    server.setTitleReply(500, "echo: How do I bake bread?");
    // The text is 26 characters long: 6 for "echo: " and 20 for the question. The second body
    // happens to have 26 as well.
    EXPECT_EQ(generate().printed, "[TitlesAPI] HTTP 500 url=" + url + " body=<26 chars>\n");
    server.setTitleReply(200, "{\"success\":true,\"data\":{}}");
    EXPECT_EQ(generate().printed, "[TitlesAPI] Decode failure body=<26 chars>\n");
}

TEST_F(TitlesAPITest, RedirectToAnotherOriginIsNotFollowedWithTheAuthorization)
{
    // A second server listens on another port, which makes it another origin.
    FakeServiceServer elsewhere;
    // Clients commonly turn a POST into a GET on 302, while 307 keeps method and body, so both
    // ways of following are covered.
    for (const int status : { 302, 307 }) {
        server.setRedirect(elsewhere.baseURL().resolved(QUrl(QStringLiteral("/api/chat/title"))), status);
        const Outcome outcome = generate();
        ASSERT_TRUE(outcome.error) << status;
        try {
            std::rethrow_exception(outcome.error);
        } catch (const velmora::network::RequestError& error) {
            // The error has to name the redirect's target, recognised here by the second server's
            // port.
            EXPECT_TRUE(error.localizedDescription().contains(
                QStringLiteral("127.0.0.1:%1").arg(elsewhere.http().port())))
                << error.localizedDescription().toStdString();
        } catch (const std::exception& error) {
            ADD_FAILURE() << status << ": " << error.what();
        }
    }
    EXPECT_TRUE(elsewhere.titleRequests().isEmpty()) << "the title request followed the redirect";
}

TEST_F(TitlesAPITest, AnswerOverTheSizeLimitIsRefused)
{
    // The title alone is 16 MiB plus one byte, 16777217 characters, and the JSON around it adds a
    // little more.
    server.setTitleReply(
        200, R"({"success":true,"data":{"title":")" + QByteArray(16 * 1024 * 1024 + 1, 'a') + R"("}})");
    const Outcome outcome = generate();
    ASSERT_TRUE(outcome.error) << "the oversized title was accepted";
    // The refusal comes from the transport layer, before any decoding error could arise.
    EXPECT_THROW(std::rethrow_exception(outcome.error), velmora::network::RequestError);
}
