#include "Velmora/ModelAccess/ChatAPIError.h"

#include "Platform/Foundation/Localizer.h"

#include <gtest/gtest.h>

using namespace velmora::modelaccess;
using Form = errormapping::Form;
using Kind = ChatAPIError::Kind;

namespace {

std::string describe(const ChatAPIError& e)
{
    return std::string(e.what()) + " code=" + std::to_string(e.code())
        + " message=" + e.message().toStdString();
}

} // namespace

TEST(ChatAPIErrorTest, FailedResponsesMapByCodeThenStatus)
{
    struct Case {
        Form form;
        int status;
        const char* body;
        std::optional<QString> header;
        ChatAPIError expected;
    };
    const QString rateLimited = QStringLiteral("rate.limited");
    const Case cases[] = {
        { Form::Plain, 429, R"({"error":{"code":"auth.not_logged_in","message":"x"}})", {},
            ChatAPIError::notLoggedIn() },
        { Form::Streaming, 500, R"({"error":{"code":"auth.unauthorized","message":"x"}})", {},
            ChatAPIError::unauthorized() },
        { Form::Plain, 500, R"({"error":{"code":"other.code","message":"boom"}})", {},
            ChatAPIError::serverError(500, QStringLiteral("boom")) },
        { Form::Plain, 502, "<html>bad gateway</html>", {}, ChatAPIError::serverError(502, QString()) },
        { Form::Streaming, 502, "<html>bad gateway</html>", {},
            ChatAPIError::serverError(502, QStringLiteral("<html>bad gateway</html>")) },
        { Form::Plain, 403, R"({"error":"no"})", rateLimited, ChatAPIError::tooManyRequests() },
        { Form::Streaming, 403, R"({"error":"no"})", rateLimited, ChatAPIError::forbidden() },
        { Form::Plain, 401, R"({"success":false,"error":"bad key"})", {}, ChatAPIError::unauthorized() },
        { Form::Plain, 401, "", {}, ChatAPIError::unauthorized() },
        { Form::Plain, 429, "", {}, ChatAPIError::tooManyRequests() },
        { Form::Plain, 404, R"({"error":"missing"})", {},
            ChatAPIError::serverError(404, QStringLiteral("missing")) },
        // A code in the body wins over the header; a code outside the table falls to the status.
        { Form::Plain, 500, R"({"error":{"code":"x.y","message":"m"}})", rateLimited,
            ChatAPIError::serverError(500, QStringLiteral("m")) },
        // Codes are compared exactly.
        { Form::Plain, 500, R"({"error":{"code":"Rate.Limited","message":"m"}})", {},
            ChatAPIError::serverError(500, QStringLiteral("m")) },
    };
    for (const auto& c : cases) {
        const ChatAPIError got = errormapping::failedResponse(c.form, QByteArray(c.body), c.status, c.header);
        EXPECT_EQ(got, c.expected) << "status " << c.status << " body " << c.body << ": got "
                                   << describe(got);
    }
}

TEST(ChatAPIErrorTest, ErrorPayloadsInsideAStream)
{
    struct Case {
        const char* payload;
        ChatAPIError expected;
    };
    const Case cases[] = {
        { R"({"error":{"code":"auth.unauthorized","message":"x"}})", ChatAPIError::unauthorized() },
        { R"({"error":{"code":"rate.limited","message":"x"}})", ChatAPIError::tooManyRequests() },
        { R"({"error":{"code":"auth.not_logged_in","message":"x"}})", ChatAPIError::notLoggedIn() },
        { R"({"error":{"code":"model.down","message":"down"}})",
            ChatAPIError::serverError(200, QStringLiteral("down")) },
        { R"({"error":{"message":"no code"}})", ChatAPIError::serverError(200, QStringLiteral("no code")) },
        { R"({"error":"text"})", ChatAPIError::serverError(200, QStringLiteral("text")) },
        { "{", ChatAPIError::invalidResponse() },
        { "not json", ChatAPIError::invalidResponse() },
    };
    for (const auto& c : cases) {
        const ChatAPIError got = errormapping::streamPayload(QByteArray(c.payload));
        EXPECT_EQ(got, c.expected) << c.payload << ": got " << describe(got);
    }
}

TEST(ChatAPIErrorTest, LocalizedTexts)
{
    auto& localizer = velmora::foundation::Localizer::shared();
    localizer.setPreferredLanguagesForTesting({ QStringLiteral("en") });
    const QString pattern = localizer.localized(QStringLiteral("server_error_format"));
    ASSERT_NE(pattern, QStringLiteral("server_error_format")) << "string table missing";
    EXPECT_EQ(ChatAPIError::serverError(503, QStringLiteral("down")).errorDescription(),
        velmora::foundation::Localizer::substitute(
            pattern, { QStringLiteral("503"), QStringLiteral("down") }));
    EXPECT_TRUE(ChatAPIError::serverError(503, QStringLiteral("down"))
                    .errorDescription()
                    .contains(QStringLiteral("503")));
    const struct {
        ChatAPIError error;
        const char* key;
    } keyed[] = {
        { ChatAPIError::notLoggedIn(), "error_not_logged_in_go_to_settings" },
        { ChatAPIError::unauthorized(), "error_unauthorized" },
        { ChatAPIError::forbidden(), "error_forbidden" },
        { ChatAPIError::tooManyRequests(), "error_too_many_requests" },
        { ChatAPIError::invalidResponse(), "error_invalid_response" },
    };
    for (const auto& k : keyed) {
        EXPECT_EQ(k.error.localizedDescription(), localizer.localized(QString::fromLatin1(k.key)));
        EXPECT_NE(k.error.localizedDescription(), QString::fromLatin1(k.key)) << "no text for " << k.key;
    }
    const velmora::network::ReplyError transfer(
        QNetworkReply::ConnectionRefusedError, QStringLiteral("Connection refused"));
    EXPECT_EQ(ChatAPIError::network(transfer).localizedDescription(), QStringLiteral("Connection refused"));
    localizer.setPreferredLanguagesForTesting({});
}

// What the user reads of a server's error: its words with the status that really came with them, and
// no status when the error arrived inside a successful stream (its 200 is the stream's, not the
// error's); a message of megabytes is cut to its start and said to be cut, in both languages.
TEST(ChatAPIErrorTest, ShownTextsNameOnlyARealStatusAndSayWhenTheMessageIsCut)
{
    auto& localizer = velmora::foundation::Localizer::shared();
    const QString huge = QStringLiteral("start ") + QStringLiteral("y").repeated(2'000'000);
    for (const char* language : { "en", "zh-Hans" }) {
        SCOPED_TRACE(language);
        localizer.setPreferredLanguagesForTesting({ QString::fromLatin1(language) });
        const QString serverFault = errormapping::streamErrorEvent(
            R"({"error":{"message":"The server had an error.","type":"server_error","code":null}})")
                                        ->errorDescription();
        EXPECT_TRUE(serverFault.contains(QStringLiteral("The server had an error.")))
            << serverFault.toStdString();
        for (const char* status : { "500", "200" })
            EXPECT_FALSE(serverFault.contains(QLatin1String(status))) << serverFault.toStdString();
        EXPECT_FALSE(ChatAPIError::serverError(200, QString()).errorDescription().isEmpty());
        const QString fromHttp = ChatAPIError::serverError(503, QStringLiteral("down")).errorDescription();
        EXPECT_TRUE(fromHttp.contains(QStringLiteral("503")) && fromHttp.contains(QStringLiteral("down")))
            << fromHttp.toStdString();

        const std::vector<ChatAPIError> cut { ChatAPIError::serverError(200, huge),
            ChatAPIError::serverError(502, huge), ChatAPIError::tooManyRequests(huge),
            ChatAPIError::unauthorized(huge), ChatAPIError::forbidden(huge),
            *errormapping::streamErrorEvent(QByteArray(R"({"error":")") + huge.toUtf8() + "\"}") };
        for (const ChatAPIError& e : cut) {
            SCOPED_TRACE(e.what());
            EXPECT_EQ(e.message().size(), ChatAPIError::kMessageLimit);
            EXPECT_TRUE(e.messageCut());
            const QString text = e.errorDescription();
            EXPECT_LT(text.size(), ChatAPIError::kMessageLimit + 1000);
            EXPECT_TRUE(text.contains(QStringLiteral("start yyy")));
            const QString note = localizer.localized(QStringLiteral("server_message_cut_format"))
                                     .section(QStringLiteral("%@"), 1);
            EXPECT_TRUE(text.contains(note)) << text.right(200).toStdString();
        }
    }
    // A cut never splits a character written as two UTF-16 units.
    const QString emoji = QStringLiteral("a") + QString::fromUtf8("😀").repeated(ChatAPIError::kMessageLimit);
    const QString kept = ChatAPIError::serverError(200, emoji).message();
    EXPECT_FALSE(kept.back().isHighSurrogate());
    EXPECT_TRUE(ChatAPIError::serverError(200, QStringLiteral("short"))
                    .errorDescription()
                    .endsWith(QStringLiteral("short")));
    localizer.setPreferredLanguagesForTesting({});
}
