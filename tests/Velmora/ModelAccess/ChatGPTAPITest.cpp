#include "Velmora/ModelAccess/ChatGPTAPI.h"

#include "BetterAuth/TokenAuth.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Security/InMemoryKeychain.h"
#include "tests/fakes/FakeChatCompletionsServer.h"
#include "tests/support/AwaitTask.h"
#include "tests/support/OffMainThread.h"
#include "tests/support/TempHome.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <array>

#include <gtest/gtest.h>

using namespace velmora::modelaccess;
using velmora::network::ReplyError;
using velmora::test::FakeChatCompletionsServer;
using Script = FakeChatCompletionsServer::Script;
using Form = ChatStream::Form;

namespace {

// Only a hang ends a wait, never a slow machine: a sanitized build on a busy machine takes tens of
// seconds to stream a long answer, and more than ten to load the token vocabulary that the program's
// first send waits for. Short of CTest's limit for the program, so that a hang names its wait.
constexpr std::chrono::milliseconds kHangBound = std::chrono::seconds(240);

template <typename T> T awaitTask(QCoro::Task<T> task)
{
    return velmora::test::awaitTask(std::move(task), kHangBound);
}

std::string describe(const std::exception_ptr& error)
{
    if (!error)
        return "no error";
    try {
        std::rethrow_exception(error);
    } catch (const ChatAPIError& e) {
        return std::string(e.what()) + " code=" + std::to_string(e.code())
            + " message=" + e.message().toStdString();
    } catch (const std::exception& e) {
        return e.what();
    }
}

template <typename E> std::optional<E> errorAs(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const E& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

template <typename T> std::exception_ptr failureOf(QCoro::Task<T> task)
{
    try {
        awaitTask(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

void waitForEnd(ChatStream& stream)
{
    if (stream.isFinished())
        return;
    QEventLoop loop;
    QObject::connect(&stream, &ChatStream::finished, &loop, &QEventLoop::quit);
    QObject::connect(&stream, &ChatStream::failed, &loop, &QEventLoop::quit);
    QTimer::singleShot(kHangBound, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_TRUE(stream.isFinished()) << "stream did not end";
}

QJsonObject bodyOf(const velmora::test::FakeHttpServer::Request& request)
{
    return QJsonDocument::fromJson(request.body).object();
}

quint32 crc32(const QByteArray& bytes)
{
    static const auto table = [] {
        std::array<quint32, 256> t {};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    quint32 crc = 0xFFFFFFFFu;
    for (const char b : bytes)
        crc = table[(crc ^ quint8(b)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// A whole, valid gzip member of the bytes (Qt's zlib stream between a gzip header and trailer).
QByteArray gzipped(const QByteArray& plain)
{
    const QByteArray zlib = qCompress(plain, 9).mid(4); // without Qt's length prefix
    QByteArray out = QByteArray::fromHex("1f8b08000000000002ff");
    out += zlib.mid(2, zlib.size() - 6); // the raw deflate data between zlib's header and checksum
    for (const quint32 value : { crc32(plain), quint32(plain.size()) })
        for (int i = 0; i < 4; ++i)
            out.append(char((value >> (8 * i)) & 0xFF));
    return out;
}

class ChatGPTAPITest : public ::testing::Test {
protected:
    void SetUp() override
    {
        velmora::security::Keychain::setSharedForTesting(keychain);
        velmora::betterauth::TokenAuth::resetSharedForTesting();
        ChatGPTAPI::setFixedBaseURLsForTesting(server.http().url(QStringLiteral("/site")).toString(),
            server.http().url(QStringLiteral("/gateway")).toString(), server.baseURL());
    }
    void TearDown() override
    {
        ChatGPTAPI::setFixedBaseURLsForTesting({}, {}, {});
        velmora::betterauth::TokenAuth::resetSharedForTesting();
        velmora::security::Keychain::setSharedForTesting(nullptr);
    }

    static void signIn(const QString& token)
    {
        const QDateTime created = QDateTime::fromString(QStringLiteral("2025-03-01T10:00:00Z"), Qt::ISODate);
        ::velmora::test::offMainThread([&] {
            velmora::betterauth::TokenAuth::shared().save(token,
                { QStringLiteral("u1"), QStringLiteral("a@example.com"), QStringLiteral("Ada"), std::nullopt,
                    true, created, created });
        });
    }

    std::shared_ptr<ChatGPTAPI> directClient(
        qint64 maxToken = 4096, const QString& key = QStringLiteral("sk-test"))
    {
        return ChatGPTAPI::create(key, QStringLiteral("gpt-test"), QStringLiteral("You are terse."), 0.5,
            maxToken, true, QStringLiteral("openai"), server.baseURL(), false);
    }

    std::shared_ptr<ChatStream> stream(ChatGPTAPI& client, Form form, const QString& text)
    {
        return awaitTask(
            form == Form::Chunks ? client.sendMessageStream(text) : client.sendMessageTextStream(text));
    }

    velmora::test::TempHome home;
    std::shared_ptr<velmora::security::InMemoryKeychain> keychain
        = std::make_shared<velmora::security::InMemoryKeychain>();
    FakeChatCompletionsServer server;
};

} // namespace

TEST_F(ChatGPTAPITest, BaseURLFollowsModeAndProvider)
{
    struct Case {
        bool gateway;
        const char* provider;
        const char* baseURL;
        QString expected;
    };
    const QString site = server.http().url(QStringLiteral("/site")).toString();
    const QString gateway = server.http().url(QStringLiteral("/gateway")).toString();
    const Case cases[] = {
        { true, "openai", "https://example.com/v1", site + QStringLiteral("/api/ai/v1") },
        { false, "openai", "", server.baseURL() },
        { false, "openai", "https://example.com/v1/", QStringLiteral("https://example.com/v1/") },
        { false, "OpenAI", "https://example.com/v1", gateway },
        { false, "anthropic", "https://example.com", gateway },
    };
    for (const auto& c : cases) {
        auto client = ChatGPTAPI::create({}, QStringLiteral("m"), {}, 0.5, 100, false,
            QString::fromUtf8(c.provider), QString::fromUtf8(c.baseURL), c.gateway);
        EXPECT_EQ(client->urlString(), c.expected) << c.provider << " " << c.baseURL;
    }
}

TEST_F(ChatGPTAPITest, DirectRequestCarriesKeyRoutingHeadersAndBody)
{
    server.setScript(FakeChatCompletionsServer::eventStream({ QStringLiteral("hi") }));
    auto client = directClient();
    client->replaceHistory({ { QStringLiteral("user"), QStringLiteral("earlier") },
        { QStringLiteral("assistant"), QStringLiteral("reply") } });
    auto s = stream(*client, Form::Chunks, QStringLiteral("question"));
    waitForEnd(*s);

    ASSERT_EQ(server.requests().size(), 1);
    const auto request = server.requests().first();
    EXPECT_EQ(request.method, QByteArray("POST"));
    EXPECT_EQ(request.path, QByteArray("/v1/chat/completions"));
    EXPECT_EQ(request.header("authorization"), QByteArray("Bearer sk-test"));
    EXPECT_EQ(request.header("content-type"), QByteArray("application/json"));
    EXPECT_EQ(request.header("x-portkey-provider"), QByteArray("openai"));
    EXPECT_EQ(request.header("x-portkey-custom-host"), server.baseURL().toUtf8());
    EXPECT_TRUE(request.body.startsWith(R"({"model":"gpt-test","temperature":0.5,"messages":[)"))
        << request.body.data();
    const QJsonObject body = bodyOf(request);
    EXPECT_EQ(body.value(QStringLiteral("stream")), QJsonValue(true));
    const QJsonArray messages = body.value(QStringLiteral("messages")).toArray();
    ASSERT_EQ(messages.size(), 4);
    EXPECT_EQ(messages[0].toObject().value(QStringLiteral("role")), QJsonValue(QStringLiteral("system")));
    EXPECT_EQ(messages[1].toObject().value(QStringLiteral("content")), QJsonValue(QStringLiteral("earlier")));
    EXPECT_EQ(
        messages[3].toObject().value(QStringLiteral("content")), QJsonValue(QStringLiteral("question")));
}

TEST_F(ChatGPTAPITest, EmptyKeyStillSendsBearerAndEmptyRoutingHost)
{
    auto client = ChatGPTAPI::create(
        {}, QStringLiteral("m"), {}, 0.2, 100, false, QStringLiteral("openai"), {}, false);
    const auto headers = awaitTask(client->buildHeaders());
    const ChatGPTAPI::Headers expected { { QStringLiteral("Content-Type"),
                                             QStringLiteral("application/json") },
        { QStringLiteral("Authorization"), QStringLiteral("Bearer ") },
        { QStringLiteral("x-portkey-provider"), QStringLiteral("openai") },
        { QStringLiteral("x-portkey-custom-host"), QString() } };
    EXPECT_EQ(headers, expected);
}

TEST_F(ChatGPTAPITest, SystemPromptRoleDependsOnTheModel)
{
    const struct {
        const char* model;
        const char* role;
    } cases[] = { { "gemini-pro", "user" }, { "gemini-1.0-pro", "user" }, { "gemini-1.5-pro", "system" },
        { "gpt-4o", "system" } };
    for (const auto& c : cases) {
        auto client = ChatGPTAPI::create({}, QString::fromUtf8(c.model), QStringLiteral("prompt"), 0.5, 100,
            false, QStringLiteral("openai"), {}, false);
        const auto messages = client->generateMessages(QStringLiteral("hi"));
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0].role, QString::fromUtf8(c.role)) << c.model;
    }
}

TEST_F(ChatGPTAPITest, SignedOutGatewaySendFailsBeforeAnyTraffic)
{
    auto client = ChatGPTAPI::create(
        {}, QStringLiteral("velmora-1-mini"), {}, 0.5, 100, false, QStringLiteral("openai"), {}, true);
    testing::internal::CaptureStdout();
    const auto error = failureOf(client->sendMessageStream(QStringLiteral("hi")));
    const std::string out = testing::internal::GetCapturedStdout();
    auto chatError = errorAs<ChatAPIError>(error);
    ASSERT_TRUE(chatError) << describe(error);
    EXPECT_EQ(chatError->kind(), ChatAPIError::Kind::NotLoggedIn);
    EXPECT_NE(out.find("[AUTH] ChatGPTAPI.buildHeaders(useAccountGateway) bearer.present= false"),
        std::string::npos)
        << out;
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(ChatGPTAPITest, SignedInGatewaySendUsesTheAccountTokenOfTheMomentAndNoRoutingHeaders)
{
    // Built while signed out: the token is read at the send.
    auto client = ChatGPTAPI::create(QStringLiteral("unused-key"), QStringLiteral("velmora-1-mini"), {}, 0.5,
        100, false, QStringLiteral("anthropic"), QStringLiteral("https://example.com"), true);
    signIn(QStringLiteral("account-token"));
    server.http().route("POST", "/site/api/ai/v1/chat/completions", [](const auto&, auto responder) {
        velmora::test::FakeHttpServer::reply(responder, 200,
            FakeChatCompletionsServer::chunk(QStringLiteral("ok")) + "data: [DONE]\n\n",
            { { "Content-Type", "text/event-stream" } });
    });
    testing::internal::CaptureStdout();
    auto s = stream(*client, Form::Chunks, QStringLiteral("hi"));
    waitForEnd(*s);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(s->error()) << describe(s->error());
    EXPECT_EQ(s->answer(), QStringLiteral("ok"));
    EXPECT_NE(out.find("bearer.present= true"), std::string::npos) << out;
    EXPECT_EQ(out.find("account-token"), std::string::npos) << out;
    ASSERT_EQ(server.requests().size(), 1);
    const auto request = server.requests().first();
    EXPECT_EQ(request.path, QByteArray("/site/api/ai/v1/chat/completions"));
    EXPECT_EQ(request.header("authorization"), QByteArray("Bearer account-token"));
    EXPECT_FALSE(request.headers.contains("x-portkey-provider"));
    EXPECT_FALSE(request.headers.contains("x-portkey-custom-host"));

    const auto headers = awaitTask(client->buildHeaders());
    EXPECT_EQ(headers.size(), 2);
}

TEST_F(ChatGPTAPITest, AccountTokenWithALineBreakIsRefused)
{
    signIn(QStringLiteral("tok\r\nX-Evil: 1"));
    auto client = ChatGPTAPI::create(
        {}, QStringLiteral("m"), {}, 0.5, 100, false, QStringLiteral("openai"), {}, true);
    const auto error = failureOf(client->sendMessage(QStringLiteral("hi")));
    auto requestError = errorAs<ChatRequestError>(error);
    ASSERT_TRUE(requestError) << describe(error);
    EXPECT_EQ(requestError->detail(), QStringLiteral("Authorization"));
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(ChatGPTAPITest, ControlCharactersAndBadURLsAreRefusedBeforeSending)
{
    struct Case {
        const char* key;
        QString baseURL;
        ChatRequestError::Kind kind;
    };
    const Case cases[] = {
        { "sk-1\r\nX-Injected: 1", server.baseURL(), ChatRequestError::Kind::InvalidHeaderValue },
        { "sk-1\n", server.baseURL(), ChatRequestError::Kind::InvalidHeaderValue },
        { "sk-1", server.baseURL() + QStringLiteral("\r\nX: y"), ChatRequestError::Kind::InvalidURL },
        { "sk-1", QStringLiteral("not a url"), ChatRequestError::Kind::InvalidURL },
        { "sk-1", QStringLiteral("ftp://example.com"), ChatRequestError::Kind::InvalidURL },
    };
    for (const auto& c : cases) {
        auto client = ChatGPTAPI::create(QString::fromUtf8(c.key), QStringLiteral("m"), {}, 0.5, 100, false,
            QStringLiteral("openai"), c.baseURL, false);
        for (bool plain : { false, true }) {
            const auto error = plain ? failureOf(client->sendMessage(QStringLiteral("hi")))
                                     : failureOf(client->sendMessageTextStream(QStringLiteral("hi")));
            auto requestError = errorAs<ChatRequestError>(error);
            ASSERT_TRUE(requestError) << c.key << ": " << describe(error);
            EXPECT_EQ(requestError->kind(), c.kind) << c.key;
            EXPECT_FALSE(requestError->localizedDescription().contains(QLatin1String("sk-1")));
        }
    }
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(ChatGPTAPITest, BothStreamsDeliverPiecesInOrderAndRecordTheExchange)
{
    // A long answer's tokens are counted away from the main thread: the stream still ends with the
    // exchange and its count in the history.
    const QString longPiece = QStringLiteral("a long answer, 世界 ").repeated(10000);
    struct Case {
        const char* name;
        QStringList pieces;
    };
    const Case cases[] = {
        { "short", { QStringLiteral("Hel"), QStringLiteral("lo, "), QStringLiteral("世界") } },
        { "long", { longPiece, longPiece } },
    };
    for (const Case& c : cases) {
        for (Form form : { Form::Chunks, Form::Texts }) {
            SCOPED_TRACE(c.name);
            server.setScript(FakeChatCompletionsServer::eventStream(c.pieces, 15));
            auto client = directClient();
            auto s = stream(*client, form, QStringLiteral("greet me"));
            QStringList live;
            QObject::connect(s.get(), &ChatStream::textReceived, [&](const QString& t) { live << t; });
            QObject::connect(s.get(), &ChatStream::chunkReceived, [&](const ChatStreamResult& chunk) {
                live << chunk.choices.front().delta.content.value_or(QString());
            });
            bool recordedAtTheEnd = false;
            QObject::connect(
                s.get(), &ChatStream::finished, [&] { recordedAtTheEnd = client->historyList.size() == 2; });
            waitForEnd(*s);
            EXPECT_FALSE(s->error()) << describe(s->error());
            EXPECT_EQ(live, c.pieces);
            EXPECT_EQ(s->answer(), c.pieces.join(QString()));
            if (form == Form::Chunks)
                EXPECT_EQ(s->chunks().size(), size_t(c.pieces.size()));
            const std::vector<Message> history { { QStringLiteral("user"), QStringLiteral("greet me") },
                { QStringLiteral("assistant"), c.pieces.join(QString()) } };
            EXPECT_TRUE(recordedAtTheEnd);
            EXPECT_EQ(client->historyList, history);
            EXPECT_EQ(client->historyTokenCount, messageTokenCount(history));
            EXPECT_EQ(client->lastTask, nullptr);
        }
    }
}

TEST_F(ChatGPTAPITest, StreamBodiesEndAsTheyShould)
{
    using Kind = ChatAPIError::Kind;
    const QByteArray rateLimited = R"({"error":{"code":"rate.limited","message":"slow"}})";
    struct Case {
        const char* name;
        QList<FakeChatCompletionsServer::Step> steps;
        QStringList chunkContents; // content of each chunk yielded by sendMessageStream
        QStringList texts; // pieces yielded by sendMessageTextStream
        std::optional<ChatAPIError> error;
        bool marked = true; // the body ends with "data: [DONE]" after the steps
        bool cutOff = false; // ends without its end marker: a failure, with the pieces delivered
    };
    const QByteArray finished = R"(data: {"choices":[{"delta":{"content":"z"},"finish_reason":"stop"}]})";
    // A stream that ends as it should without any text is no answer.
    const ChatAPIError noText
        = ChatAPIError::invalidResponse(velmora::foundation::L(QStringLiteral("error_stream_no_text")));
    const Case cases[] = {
        { "empty content", { { 0, FakeChatCompletionsServer::chunk(QString()) } }, { QString() },
            { QString() }, noText },
        { "empty choices", { { 0, "data: {\"choices\":[]}\n\n" } }, { QStringLiteral("<none>") }, {},
            noText },
        { "no blank after data:", { { 0, "data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n" } }, {}, {},
            noText },
        { "comments, other fields, CRLF",
            { { 0, ": keep-alive\r\nevent: message\r\nid: 7\r\n" },
                { 0, FakeChatCompletionsServer::chunk("a").replace("\n", "\r\n") } },
            { QStringLiteral("a") }, { QStringLiteral("a") }, {} },
        { "error body first", { { 0, rateLimited + "\n" } }, {}, {}, ChatAPIError::tooManyRequests() },
        { "error body behind jsonData", { { 0, "jsonData " + rateLimited + "\n" } }, {}, {},
            ChatAPIError::tooManyRequests() },
        { "pretty-printed error body", { { 0, "{\n  \"error\": {\"message\": \"m\"}\n}\n" } }, {}, {},
            ChatAPIError::invalidResponse() },
        { "error event then payload",
            { { 0, "event: error\ndata: {\"error\":{\"message\":\"broken\"}}\n\n" } }, {}, {},
            ChatAPIError::serverError(200, QStringLiteral("broken")) },
        { "error event, stray line, chunk read as error",
            { { 0, "event: error\n{\"choices\":[]}\n" }, { 0, FakeChatCompletionsServer::chunk("x") } }, {},
            {}, ChatAPIError::invalidResponse() },
        { "error event and nothing more", { { 0, "event: error\n\n" } }, {}, {}, {}, false, true },
        { "brace after the first stream line is ignored",
            { { 0, FakeChatCompletionsServer::chunk("a") }, { 0, "{\"error\":\"late\"}\n" } },
            { QStringLiteral("a") }, { QStringLiteral("a") }, {} },
        { "character split across reads",
            { { 0, FakeChatCompletionsServer::chunk(QStringLiteral("中文")).left(40) },
                { 30, FakeChatCompletionsServer::chunk(QStringLiteral("中文")).mid(40) } },
            { QStringLiteral("中文") }, { QStringLiteral("中文") }, {} },
        { "no line at all", {}, {}, {}, {}, false, true },
        { "closed before the end marker", { { 0, FakeChatCompletionsServer::chunk("a") } },
            { QStringLiteral("a") }, { QStringLiteral("a") }, {}, false, true },
        { "only the end marker", {}, {}, {}, noText },
        { "last line without a line end, with the finish reason", { { 0, finished } },
            { QStringLiteral("z") }, { QStringLiteral("z") }, {}, false },
    };
    for (const auto& c : cases) {
        for (Form form : { Form::Chunks, Form::Texts }) {
            Script script;
            script.headers = { { "Content-Type", "text/event-stream" } };
            script.steps = c.steps;
            if (c.marked)
                script.steps.append({ 0, "data: [DONE]\n\n" });
            server.setScript(script);
            auto client = directClient();
            auto s = stream(*client, form, QStringLiteral("q"));
            QStringList delivered;
            QObject::connect(s.get(), &ChatStream::textReceived, [&](const QString& t) { delivered << t; });
            QObject::connect(s.get(), &ChatStream::chunkReceived, [&](const ChatStreamResult& chunk) {
                delivered << (chunk.choices.empty()
                        ? QStringLiteral("<none>")
                        : chunk.choices.front().delta.content.value_or(QString()));
            });
            waitForEnd(*s);
            const char* formName = form == Form::Chunks ? "chunks" : "texts";
            if (c.cutOff) {
                // Shown as it arrived, then reported as cut off; the client's history does not take it.
                const auto error = errorAs<ReplyError>(s->error());
                ASSERT_TRUE(error) << c.name << " (" << formName << "): " << describe(s->error());
                EXPECT_EQ(error->code(), QNetworkReply::RemoteHostClosedError) << c.name;
                EXPECT_EQ(error->localizedDescription(),
                    velmora::foundation::L(QStringLiteral("error_stream_cut_off")))
                    << c.name;
                EXPECT_EQ(delivered, form == Form::Chunks ? c.chunkContents : c.texts) << c.name;
                EXPECT_TRUE(client->historyList.empty()) << c.name;
                EXPECT_EQ(client->lastTask, nullptr) << c.name;
                continue;
            }
            if (c.error) {
                auto error = errorAs<ChatAPIError>(s->error());
                ASSERT_TRUE(error) << c.name << " (" << formName << "): " << describe(s->error());
                EXPECT_EQ(*error, *c.error)
                    << c.name << " (" << formName << "): got " << describe(s->error());
                EXPECT_EQ(delivered, form == Form::Chunks ? c.chunkContents : c.texts) << c.name;
                EXPECT_TRUE(client->historyList.empty()) << c.name;
                continue;
            }
            EXPECT_FALSE(s->error()) << c.name << " (" << formName << "): " << describe(s->error());
            if (form == Form::Chunks) {
                QStringList contents;
                for (const auto& chunk : s->chunks())
                    contents << (chunk.choices.empty()
                            ? QStringLiteral("<none>")
                            : chunk.choices.front().delta.content.value_or(QString()));
                EXPECT_EQ(contents, c.chunkContents) << c.name;
            } else {
                EXPECT_EQ(s->texts(), c.texts) << c.name;
            }
            ASSERT_EQ(client->historyList.size(), 2u) << c.name;
            EXPECT_EQ(client->historyList[1].content, s->answer()) << c.name;
            (void)Kind::ServerError;
        }
    }
}

namespace {

// A data event with one content delta written as it stands between the JSON quotes, so that a test
// can send escapes as a server writes them.
QByteArray contentEvent(const QByteArray& escaped)
{
    return FakeChatCompletionsServer::dataLine(R"({"choices":[{"delta":{"content":")" + escaped + R"("}}]})");
}

bool hasLoneHalf(const QString& text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        else if (text.at(i).isSurrogate())
            return true;
    }
    return false;
}

} // namespace

// A server that counts in UTF-16 and escapes as \uXXXX may cut a character outside the BMP between two
// events. The halves are joined; a half that finds no partner becomes U+FFFD; no piece handed on ever
// holds a lone half, and nothing else of the answer is lost.
TEST_F(ChatGPTAPITest, ACharacterCutBetweenTwoEventsIsJoined)
{
    const QString replacement(QChar::ReplacementCharacter);
    const QByteArray roleOnly
        = FakeChatCompletionsServer::dataLine(R"({"choices":[{"delta":{"role":"x"}}]})");
    struct Case {
        const char* name;
        QList<QByteArray> events;
        QString answer;
    };
    const Case cases[] = {
        { "cut between two events", { contentEvent(R"(smile \ud83d)"), contentEvent(R"(\ude00 done)") },
            QStringLiteral("smile \U0001F600 done") },
        { "an event without text between the halves",
            { contentEvent(R"(a\ud83d)"), roleOnly, contentEvent(""), contentEvent(R"(\uDE00b)") },
            QStringLiteral("a\U0001F600b") },
        { "a whole pair in one event", { contentEvent(R"(\ud83d\ude00)") }, QStringLiteral("\U0001F600") },
        { "a high half that ends the answer", { contentEvent(R"(end \ud83d)") },
            QStringLiteral("end ") + replacement },
        { "a high half followed by other text", { contentEvent(R"(a\ud83d)"), contentEvent("b") },
            QStringLiteral("a") + replacement + QStringLiteral("b") },
        { "a low half without its high one", { contentEvent(R"(x\ude00\ude00 y)") },
            QStringLiteral("x") + replacement + replacement + QStringLiteral(" y") },
    };
    for (const Case& c : cases) {
        for (Form form : { Form::Chunks, Form::Texts }) {
            SCOPED_TRACE(std::string(c.name) + (form == Form::Chunks ? " (chunks)" : " (texts)"));
            Script script;
            script.headers = { { "Content-Type", "text/event-stream" } };
            for (const QByteArray& event : c.events)
                script.steps.append({ 10, event });
            script.steps.append({ 0, "data: [DONE]\n\n" });
            server.setScript(script);
            auto client = directClient();
            auto s = stream(*client, form, QStringLiteral("q"));
            QStringList delivered;
            QObject::connect(s.get(), &ChatStream::textReceived, [&](const QString& t) { delivered << t; });
            QObject::connect(s.get(), &ChatStream::chunkReceived, [&](const ChatStreamResult& chunk) {
                if (!chunk.choices.empty())
                    delivered << chunk.choices.front().delta.content.value_or(QString());
            });
            waitForEnd(*s);
            EXPECT_FALSE(s->error()) << describe(s->error());
            EXPECT_EQ(delivered.join(QString()), c.answer);
            for (const QString& piece : delivered)
                EXPECT_FALSE(hasLoneHalf(piece)) << "a piece handed on with a lone half";
            EXPECT_EQ(s->answer(), c.answer);
            EXPECT_TRUE(s->arrivedWhole());
            ASSERT_EQ(client->historyList.size(), 2u);
            EXPECT_EQ(client->historyList[1].content, c.answer);
        }
    }
}

// A data event that cannot be read is never dropped without a word: the log says which and why, the rest
// of the answer arrives, and the answer ends marked incomplete, as a cut one does. An event that holds
// no text of the answer (another service's ping, a choice without a delta) is only noted in the log.
TEST_F(ChatGPTAPITest, AnEventThatCannotBeReadMarksTheAnswerIncomplete)
{
    const QByteArray cutLine = "data: {\"choices\":[{\"delta\":{\"content\":\"private words\n\n";
    const QByteArray wrongType
        = FakeChatCompletionsServer::dataLine(R"({"choices":[{"delta":{"content":5}}]})");
    const QByteArray ping = FakeChatCompletionsServer::dataLine(R"({"type":"ping"})");
    const QByteArray noDelta = FakeChatCompletionsServer::dataLine(R"({"choices":[{"finish_reason":null}]})");
    struct Case {
        const char* name;
        QByteArray middle; // between the pieces "a" and "b"
        const char* logged;
        // What the answer's end says, in English and in Chinese; none when the answer is whole.
        const char* saidEn = nullptr;
        const char* saidZh = nullptr;
    };
    const Case cases[] = {
        { "a line cut in the middle of its JSON", cutLine, "[STREAM] dropped a data event",
            "The answer is incomplete: one of its pieces could not be read and was left out.",
            "回答不完整：其中一段无法读取，已被略去。" },
        { "content that is no text", wrongType, "[STREAM] dropped a data event",
            "The answer is incomplete: one of its pieces could not be read and was left out.",
            "回答不完整：其中一段无法读取，已被略去。" },
        { "two of them", cutLine + wrongType, "[STREAM] dropped a data event",
            "The answer is incomplete: 2 of its pieces could not be read and were left out.",
            "回答不完整：其中有 2 段无法读取，已被略去。" },
        { "a ping", ping, "[STREAM] skipped a data event" },
        { "a choice without a delta", noDelta, "[STREAM] skipped a data event" },
    };
    for (const char* language : { "en", "zh-Hans" }) {
        velmora::foundation::Localizer::shared().setPreferredLanguagesForTesting(
            { QString::fromLatin1(language) });
        for (const Case& c : cases) {
            for (Form form : { Form::Chunks, Form::Texts }) {
                SCOPED_TRACE(
                    std::string(c.name) + (form == Form::Chunks ? " (chunks), " : " (texts), ") + language);
                Script script;
                script.headers = { { "Content-Type", "text/event-stream" } };
                script.steps = { { 0, FakeChatCompletionsServer::chunk(QStringLiteral("a")) },
                    { 10, c.middle }, { 10, FakeChatCompletionsServer::chunk(QStringLiteral("b")) },
                    { 0, "data: [DONE]\n\n" } };
                server.setScript(script);
                auto client = directClient();
                testing::internal::CaptureStdout();
                auto s = stream(*client, form, QStringLiteral("q"));
                waitForEnd(*s);
                const std::string log = testing::internal::GetCapturedStdout();
                EXPECT_NE(log.find(c.logged), std::string::npos) << log;
                EXPECT_EQ(log.find("private words"), std::string::npos)
                    << "the answer's words are not logged";
                EXPECT_EQ(s->answer(), QStringLiteral("ab"));
                if (!c.saidEn) {
                    EXPECT_FALSE(s->error()) << describe(s->error());
                    EXPECT_TRUE(s->arrivedWhole());
                    EXPECT_EQ(client->historyList.size(), 2u);
                    continue;
                }
                const auto error = errorAs<ChatAPIError>(s->error());
                ASSERT_TRUE(error) << describe(s->error());
                EXPECT_EQ(error->kind(), ChatAPIError::Kind::InvalidResponse);
                EXPECT_EQ(error->errorDescription().toStdString(),
                    qstrcmp(language, "en") == 0 ? c.saidEn : c.saidZh);
                EXPECT_FALSE(s->arrivedWhole());
                EXPECT_TRUE(client->historyList.empty());
                EXPECT_EQ(client->lastTask, nullptr);
            }
        }
    }
    velmora::foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

// A server of another dialect (the text completions' choices[].text in place of a chat delta) sends a
// stream that ends as it should but holds no text of a chat answer. The answer ends saying the server
// sent no text, as a cut one says it was cut: never an empty success that reads like a reply.
TEST_F(ChatGPTAPITest, AStreamWithoutTextSaysTheServerSentNone)
{
    const QByteArray textChoice = FakeChatCompletionsServer::dataLine(
        R"({"id":"c1","object":"text_completion","choices":[{"index":0,"text":"Hello","finish_reason":null}]})");
    const QByteArray textEnd = FakeChatCompletionsServer::dataLine(
        R"({"id":"c1","object":"text_completion","choices":[{"index":0,"text":"","finish_reason":"stop"}]})");
    struct Language {
        const char* name;
        const char* said;
    };
    const Language languages[] = {
        { "en", "The server ended the answer without sending any text: the answer is empty." },
        { "zh-Hans", "服务器结束了回答，却没有发送任何文字：回答为空。" },
    };
    for (const Language& language : languages) {
        velmora::foundation::Localizer::shared().setPreferredLanguagesForTesting(
            { QString::fromLatin1(language.name) });
        for (Form form : { Form::Chunks, Form::Texts }) {
            SCOPED_TRACE(std::string(language.name) + (form == Form::Chunks ? " (chunks)" : " (texts)"));
            Script script;
            script.headers = { { "Content-Type", "text/event-stream" } };
            script.steps = { { 0, textChoice }, { 10, textEnd }, { 0, "data: [DONE]\n\n" } };
            server.setScript(script);
            auto client = directClient();
            testing::internal::CaptureStdout();
            auto s = stream(*client, form, QStringLiteral("q"));
            waitForEnd(*s);
            const std::string log = testing::internal::GetCapturedStdout();
            const auto error = errorAs<ChatAPIError>(s->error());
            ASSERT_TRUE(error) << "ended as an empty success";
            EXPECT_EQ(error->kind(), ChatAPIError::Kind::InvalidResponse);
            EXPECT_EQ(error->errorDescription().toStdString(), language.said);
            EXPECT_NE(log.find("[STREAM] ended without any text"), std::string::npos) << log;
            EXPECT_EQ(log.find("Hello"), std::string::npos) << "the server's words are not logged";
            EXPECT_TRUE(s->answer().isEmpty());
            EXPECT_FALSE(s->arrivedWhole());
            EXPECT_TRUE(client->historyList.empty()) << "no empty exchange in the conversation";
            EXPECT_EQ(client->lastTask, nullptr);
        }
    }
    velmora::foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

TEST_F(ChatGPTAPITest, FailedStatusesThrowBeforeTheStream)
{
    struct Case {
        Script script;
        ChatAPIError expected;
    };
    const Case cases[] = {
        { FakeChatCompletionsServer::json(401, ""), ChatAPIError::unauthorized() },
        { FakeChatCompletionsServer::json(
              500, "  upstream exploded \n", { { "Content-Type", "text/plain" } }),
            ChatAPIError::serverError(500, QStringLiteral("upstream exploded")) },
        { FakeChatCompletionsServer::json(
              502, "<html>\n<body>Bad gateway</body>\n</html>\n", { { "Content-Type", "text/html" } }),
            ChatAPIError::serverError(502, QStringLiteral("<html><body>Bad gateway</body></html>")) },
        { FakeChatCompletionsServer::json(
              403, R"({"error":"no"})", { { "X-Velmora-Error-Code", "rate.limited" } }),
            ChatAPIError::forbidden() },
        { FakeChatCompletionsServer::json(
              400, "jsonData {\"error\":{\"code\":\"auth.not_logged_in\",\"message\":\"x\"}}"),
            ChatAPIError::notLoggedIn() },
    };
    for (const auto& c : cases) {
        server.setScript(c.script);
        auto client = directClient();
        const auto error = failureOf(client->sendMessageStream(QStringLiteral("q")));
        auto chatError = errorAs<ChatAPIError>(error);
        ASSERT_TRUE(chatError) << describe(error);
        EXPECT_EQ(*chatError, c.expected) << "got " << describe(error);
        EXPECT_TRUE(client->historyList.empty());
        EXPECT_EQ(client->lastTask, nullptr);
    }
}

TEST_F(ChatGPTAPITest, AnAnswerThatIsNoEventStreamSaysWhatArrived)
{
    velmora::foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    struct Case {
        QByteArray contentType;
        QByteArray body;
        const char* named; // as the error names it; nullptr: read as a stream
    };
    const Case cases[] = {
        { "text/html; charset=utf-8", "<html><body>Portal login</body></html>\n", "text/html" },
        { "TEXT/PLAIN", "data: not really\n\n", "text/plain" },
        { "application/octet-stream", "\x01\x02", "application/octet-stream" },
        { "text/event-stream; charset=utf-8", FakeChatCompletionsServer::chunk("ok") + "data: [DONE]\n\n",
            nullptr },
    };
    for (const auto& c : cases) {
        for (Form form : { Form::Chunks, Form::Texts }) {
            Script script;
            script.headers = { { "Content-Type", c.contentType } };
            script.steps = { { 0, c.body } };
            server.setScript(script);
            auto client = directClient();
            if (!c.named) {
                auto s = stream(*client, form, QStringLiteral("q"));
                waitForEnd(*s);
                EXPECT_FALSE(s->error()) << describe(s->error());
                EXPECT_EQ(s->answer(), QStringLiteral("ok"));
                continue;
            }
            const auto error
                = failureOf(form == Form::Chunks ? client->sendMessageStream(QStringLiteral("q"))
                                                 : client->sendMessageTextStream(QStringLiteral("q")));
            const auto chatError = errorAs<ChatAPIError>(error);
            ASSERT_TRUE(chatError) << c.contentType.constData() << ": " << describe(error);
            EXPECT_EQ(chatError->kind(), ChatAPIError::Kind::InvalidResponse);
            const QString expected = QStringLiteral("the server answered with %1, not an event stream")
                                         .arg(QLatin1String(c.named));
            EXPECT_TRUE(chatError->localizedDescription().contains(expected))
                << chatError->localizedDescription().toStdString();
            EXPECT_TRUE(client->historyList.empty());
            EXPECT_EQ(client->lastTask, nullptr);
        }
    }
    velmora::foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

TEST_F(ChatGPTAPITest, PlainSend)
{
    struct Case {
        Script script;
        std::optional<QString> answer;
        std::optional<ChatAPIError> error; // neither: a decoding error
    };
    const Case cases[] = {
        { FakeChatCompletionsServer::json(200, FakeChatCompletionsServer::completion(QStringLiteral("pong"))),
            QStringLiteral("pong"), {} },
        { FakeChatCompletionsServer::json(200, R"({"choices":[]})"), QString(), {} },
        { FakeChatCompletionsServer::json(200, R"({"id":"x"})"), {}, {} },
        { FakeChatCompletionsServer::json(403, "", { { "X-Velmora-Error-Code", "rate.limited" } }), {},
            ChatAPIError::tooManyRequests() },
        { FakeChatCompletionsServer::json(403, "", { { "x-velmora-error-code", "auth.unauthorized" } }), {},
            ChatAPIError::unauthorized() },
        { FakeChatCompletionsServer::json(502, "<html>Bad gateway</html>"), {},
            ChatAPIError::serverError(502, QString()) },
        { FakeChatCompletionsServer::json(500, R"({"error":{"code":"x","message":"boom"}})"), {},
            ChatAPIError::serverError(500, QStringLiteral("boom")) },
    };
    for (const auto& c : cases) {
        server.setScript(c.script);
        auto client = directClient();
        if (c.answer) {
            EXPECT_EQ(awaitTask(client->sendMessage(QStringLiteral("ping"))), *c.answer);
            const std::vector<Message> history { { QStringLiteral("user"), QStringLiteral("ping") },
                { QStringLiteral("assistant"), *c.answer } };
            EXPECT_EQ(client->historyList, history);
            EXPECT_EQ(bodyOf(server.requests().last()).value(QStringLiteral("stream")), QJsonValue(false));
            continue;
        }
        const auto error = failureOf(client->sendMessage(QStringLiteral("ping")));
        if (c.error) {
            auto chatError = errorAs<ChatAPIError>(error);
            ASSERT_TRUE(chatError) << describe(error);
            EXPECT_EQ(*chatError, *c.error) << "got " << describe(error);
        } else {
            EXPECT_TRUE(errorAs<DecodingError>(error)) << describe(error);
        }
        EXPECT_TRUE(client->historyList.empty());
    }
}

TEST_F(ChatGPTAPITest, StopEndsTheStreamWithWhatArrived)
{
    // Also an answer long enough that its count is otherwise made away from the main thread.
    for (const QString& first :
        { QStringLiteral("first"), QStringLiteral("a long first piece ").repeated(16000) }) {
        for (Form form : { Form::Chunks, Form::Texts }) {
            Script script = FakeChatCompletionsServer::eventStream({ first });
            script.steps.removeLast(); // no [DONE]
            script.ending = FakeChatCompletionsServer::Ending::Stall;
            server.setScript(script);
            auto client = directClient();
            auto s = stream(*client, form, QStringLiteral("q"));
            ASSERT_NE(client->lastTask, nullptr);
            EXPECT_EQ(client->lastTask, s->task());
            // Stopping ends the answer before cancel() returns, so a new send cannot race its history write.
            bool endedAtOnce = false;
            auto stop = [&] {
                client->lastTask->cancel();
                endedAtOnce = s->isFinished() && client->historyList.size() == 2;
            };
            QObject::connect(s.get(), &ChatStream::textReceived, stop);
            QObject::connect(s.get(), &ChatStream::chunkReceived, stop);
            waitForEnd(*s);
            EXPECT_TRUE(endedAtOnce);
            EXPECT_FALSE(s->error()) << describe(s->error());
            EXPECT_EQ(s->answer(), first);
            ASSERT_EQ(client->historyList.size(), 2u);
            EXPECT_EQ(client->historyList[1].content, first);
            EXPECT_EQ(client->lastTask, nullptr);
        }
    }
}

TEST_F(ChatGPTAPITest, StopBeforeTheAnswerStartsFailsTheSend)
{
    Script script;
    script.ending = FakeChatCompletionsServer::Ending::Stall;
    server.setScript(script);
    server.http().route(
        "POST", "/v1/stall/chat/completions", [](const auto&, auto responder) { responder->stall(); });
    auto client = ChatGPTAPI::create(QStringLiteral("k"), QStringLiteral("m"), {}, 0.5, 100, false,
        QStringLiteral("openai"), server.baseURL() + QStringLiteral("/stall"), false);
    // Stopped while the server holds the request, before any answer.
    QObject context;
    QObject::connect(
        &server.http(), &velmora::test::FakeHttpServer::requestReceived, &context,
        [client] {
            if (client->lastTask)
                client->lastTask->cancel();
        },
        Qt::QueuedConnection);
    auto task = client->sendMessage(QStringLiteral("q"));
    const auto error = failureOf(std::move(task));
    auto chatError = errorAs<ChatAPIError>(error);
    ASSERT_TRUE(chatError) << describe(error);
    EXPECT_EQ(chatError->kind(), ChatAPIError::Kind::Network);
    EXPECT_TRUE(chatError->networkError()->isCancellation());
    EXPECT_TRUE(client->historyList.empty());
}

TEST_F(ChatGPTAPITest, CutConnectionEndsTheStreamWithTheReadingError)
{
    Script script = FakeChatCompletionsServer::eventStream({ QStringLiteral("partial") });
    script.steps.removeLast();
    script.headers.append(std::pair<QByteArray, QByteArray>("Content-Length", "100000"));
    script.ending = FakeChatCompletionsServer::Ending::Drop;
    server.setScript(script);
    auto client = directClient();
    auto s = stream(*client, Form::Texts, QStringLiteral("q"));
    waitForEnd(*s);
    EXPECT_TRUE(errorAs<ReplyError>(s->error())) << describe(s->error());
    EXPECT_TRUE(client->historyList.empty());
    EXPECT_EQ(client->lastTask, nullptr);
}

TEST_F(ChatGPTAPITest, TimeOutIsTheLongestSilenceNotTheLongestAnswer)
{
    ChatGPTAPI::setRequestTimeoutForTesting(300);
    // Six pieces 100 ms apart: longer than the time-out in all, never silent for that long.
    server.setScript(FakeChatCompletionsServer::eventStream({ "a", "b", "c", "d", "e", "f" }, 100));
    auto client = directClient();
    auto s = stream(*client, Form::Texts, QStringLiteral("q"));
    waitForEnd(*s);
    EXPECT_FALSE(s->error()) << describe(s->error());
    EXPECT_EQ(s->answer(), QStringLiteral("abcdef"));

    Script silent = FakeChatCompletionsServer::eventStream({ QStringLiteral("a") });
    silent.steps.removeLast();
    silent.ending = FakeChatCompletionsServer::Ending::Stall;
    server.setScript(silent);
    s = stream(*client, Form::Texts, QStringLiteral("q"));
    waitForEnd(*s);
    auto error = errorAs<ReplyError>(s->error());
    ASSERT_TRUE(error) << describe(s->error());
    EXPECT_TRUE(error->isTimeout()) << error->code() << " " << describe(s->error());
    EXPECT_FALSE(error->isCancellation());
    ChatGPTAPI::setRequestTimeoutForTesting(0);
}

TEST_F(ChatGPTAPITest, UnreachableServerIsANetworkError)
{
    quint16 closedPort;
    {
        velmora::test::FakeHttpServer gone;
        closedPort = gone.port();
    }
    auto client = ChatGPTAPI::create(QStringLiteral("k"), QStringLiteral("m"), {}, 0.5, 100, false,
        QStringLiteral("openai"), QStringLiteral("http://127.0.0.1:%1/v1").arg(closedPort), false);
    const auto error = failureOf(client->sendMessageStream(QStringLiteral("q")));
    auto chatError = errorAs<ChatAPIError>(error);
    ASSERT_TRUE(chatError) << describe(error);
    EXPECT_EQ(chatError->kind(), ChatAPIError::Kind::Network);
}

TEST_F(ChatGPTAPITest, ConsumerThatGoesAwayDoesNotStopTheAnswer)
{
    server.setScript(
        FakeChatCompletionsServer::eventStream({ QStringLiteral("a"), QStringLiteral("b") }, 20));
    auto client = directClient();
    auto s = stream(*client, Form::Chunks, QStringLiteral("q"));
    int received = 0;
    {
        auto consumer = std::make_unique<QObject>();
        QObject::connect(s.get(), &ChatStream::chunkReceived, consumer.get(), [&] { ++received; });
        QObject* raw = consumer.release();
        QObject::connect(s.get(), &ChatStream::chunkReceived, raw, [raw] { delete raw; });
    }
    std::weak_ptr<ChatStream> weak = s;
    s.reset(); // nobody holds the stream any more either
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (client->historyList.size() == 2)
            loop.quit();
    });
    poll.start(10);
    QTimer::singleShot(kHangBound, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(received, 1);
    ASSERT_EQ(client->historyList.size(), 2u);
    EXPECT_EQ(client->historyList[1].content, QStringLiteral("ab"));
}

TEST_F(ChatGPTAPITest, ReleasedClientEndsTheStreamWithoutElements)
{
    server.setScript(FakeChatCompletionsServer::eventStream({ QStringLiteral("a") }));
    auto client = directClient();
    auto s = stream(*client, Form::Texts, QStringLiteral("q"));
    client.reset();
    waitForEnd(*s);
    EXPECT_FALSE(s->error());
    EXPECT_TRUE(s->texts().isEmpty());
}

TEST_F(ChatGPTAPITest, TrimmedSendRecordsTheWholeTextAndKeepsTheHistoryCount)
{
    server.setScript(FakeChatCompletionsServer::eventStream({ QStringLiteral("ok") }));
    QString longText;
    for (int i = 0; i < 300; ++i)
        longText += QStringLiteral("w ");
    auto client = directClient(20);
    client->replaceHistory({ { QStringLiteral("user"), QStringLiteral("old one") },
        { QStringLiteral("assistant"), QStringLiteral("old two") } });
    const qint64 countBefore = client->historyTokenCount;
    const QByteArray body = client->jsonBody(longText, true);
    EXPECT_TRUE(client->historyList.empty());
    EXPECT_EQ(client->historyTokenCount, countBefore);
    const QJsonArray messages
        = QJsonDocument::fromJson(body).object().value(QStringLiteral("messages")).toArray();
    EXPECT_LT(messages.last().toObject().value(QStringLiteral("content")).toString().size(), longText.size());

    auto s = stream(*client, Form::Chunks, longText);
    waitForEnd(*s);
    ASSERT_EQ(client->historyList.size(), 2u);
    EXPECT_EQ(client->historyList[0].content, longText);
}

TEST_F(ChatGPTAPITest, DiagnosticsShowLengthsNotContentOrKeys)
{
    server.setScript(FakeChatCompletionsServer::eventStream({ QStringLiteral("secret answer") }));
    auto client = directClient(4096, QStringLiteral("sk-very-secret"));
    testing::internal::CaptureStdout();
    auto s = stream(*client, Form::Texts, QStringLiteral("my private prompt"));
    waitForEnd(*s);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("send message stream gpt-test <17 chars>"), std::string::npos) << out;
    EXPECT_NE(out.find("messages withContext true"), std::string::npos) << out;
    EXPECT_NE(out.find("urlRequest"), std::string::npos) << out;
    for (const char* hidden : { "sk-very-secret", "my private prompt", "You are terse", "secret answer" })
        EXPECT_EQ(out.find(hidden), std::string::npos) << hidden << " in " << out;
}

TEST_F(ChatGPTAPITest, RedirectsLeaveTheOriginOnlyAsAnErrorNamingTheTarget)
{
    // Another origin on this machine: same address, another port.
    velmora::test::FakeHttpServer elsewhere;
    elsewhere.route("POST", "/v1/chat/completions", [](const auto&, auto responder) {
        velmora::test::FakeHttpServer::reply(
            responder, 200, FakeChatCompletionsServer::completion(QStringLiteral("stolen")));
    });
    const QByteArray target = elsewhere.url(QStringLiteral("/v1/chat/completions")).toEncoded();
    const QString hostName = QStringLiteral("127.0.0.1:%1").arg(elsewhere.port());
    signIn(QStringLiteral("account-token"));
    server.http().route("POST", "/site/api/ai/v1/chat/completions", [target](const auto&, auto responder) {
        velmora::test::FakeHttpServer::reply(responder, 307, {}, { { "Location", target } });
    });

    enum class Send { Chunks, Texts, Plain };
    for (const int status : { 302, 307 }) {
        for (const bool gateway : { false, true }) {
            for (const Send send : { Send::Chunks, Send::Texts, Send::Plain }) {
                server.setScript(FakeChatCompletionsServer::json(status, {}, { { "Location", target } }));
                auto client = gateway ? ChatGPTAPI::create({}, QStringLiteral("m"), {}, 0.5, 100, false,
                                  QStringLiteral("openai"), {}, true)
                                      : directClient();
                const auto error = send == Send::Plain
                    ? failureOf(client->sendMessage(QStringLiteral("secret conversation")))
                    : failureOf(send == Send::Chunks
                            ? client->sendMessageStream(QStringLiteral("secret"))
                            : client->sendMessageTextStream(QStringLiteral("secret")));
                const auto chatError = errorAs<ChatAPIError>(error);
                ASSERT_TRUE(chatError)
                    << status << " " << gateway << " " << int(send) << ": " << describe(error);
                EXPECT_EQ(chatError->kind(), ChatAPIError::Kind::Network);
                EXPECT_TRUE(chatError->errorDescription().contains(hostName))
                    << chatError->errorDescription().toStdString();
                EXPECT_EQ(client->lastTask, nullptr);
                EXPECT_TRUE(client->historyList.empty());
            }
        }
    }
    EXPECT_TRUE(elsewhere.requests().isEmpty()) << "a request followed the redirect to another origin";
}

TEST_F(ChatGPTAPITest, RedirectsWithinTheOriginAreFollowed)
{
    server.http().route("POST", "/v2/chat/completions", [](const auto&, auto responder) {
        velmora::test::FakeHttpServer::reply(
            responder, 200, FakeChatCompletionsServer::completion(QStringLiteral("moved")));
    });
    server.setScript(FakeChatCompletionsServer::json(
        307, {}, { { "Location", server.http().url(QStringLiteral("/v2/chat/completions")).toEncoded() } }));
    auto client = directClient();
    EXPECT_EQ(awaitTask(client->sendMessage(QStringLiteral("ping"))), QStringLiteral("moved"));
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_EQ(server.requests().last().header("authorization"), QByteArray("Bearer sk-test"));
}

TEST_F(ChatGPTAPITest, HugeErrorBodiesKeepOnlyTheirStartAsTheMessage)
{
    const QByteArray huge(4 * 1024 * 1024, 'e');
    enum class Send { Chunks, Plain };
    struct Case {
        const char* name;
        Send send;
        QByteArray body;
    };
    const Case cases[] = {
        { "stream, plain text", Send::Chunks, huge },
        { "plain send, JSON message", Send::Plain, R"({"error":{"message":")" + huge + R"("}})" },
    };
    for (const Case& c : cases) {
        server.setScript(FakeChatCompletionsServer::json(500, c.body, { { "Content-Type", "text/plain" } }));
        auto client = directClient();
        const auto error = c.send == Send::Plain ? failureOf(client->sendMessage(QStringLiteral("q")))
                                                 : failureOf(client->sendMessageStream(QStringLiteral("q")));
        const auto chatError = errorAs<ChatAPIError>(error);
        ASSERT_TRUE(chatError) << c.name << ": " << describe(error);
        EXPECT_EQ(chatError->kind(), ChatAPIError::Kind::ServerError) << c.name;
        EXPECT_EQ(chatError->code(), 500) << c.name;
        EXPECT_LE(chatError->message().size(), 64 * 1024) << c.name;
        if (c.send == Send::Chunks)
            EXPECT_TRUE(chatError->message().startsWith(QStringLiteral("eeee"))) << c.name;
    }
}

TEST_F(ChatGPTAPITest, EndlessStreamLineFailsTheStreamAndKeepsWhatArrived)
{
    ChatGPTAPI::setRequestTimeoutForTesting(5000);
    Script script;
    script.headers = { { "Content-Type", "text/event-stream" } };
    script.steps = { { 0, FakeChatCompletionsServer::chunk(QStringLiteral("kept")) },
        { 10, "data: " + QByteArray(8 * 1024 * 1024, 'x') }, { 10, QByteArray(8 * 1024 * 1024 + 16, 'x') } };
    script.ending = FakeChatCompletionsServer::Ending::Stall;
    server.setScript(script);
    auto client = directClient();
    auto s = stream(*client, Form::Texts, QStringLiteral("q"));
    waitForEnd(*s);
    ChatGPTAPI::setRequestTimeoutForTesting(0);
    const auto error = errorAs<ReplyError>(s->error());
    ASSERT_TRUE(error) << describe(s->error());
    EXPECT_TRUE(error->localizedDescription().contains(QStringLiteral("16 MiB")))
        << error->localizedDescription().toStdString();
    EXPECT_EQ(s->answer(), QStringLiteral("kept"));
}

// OpenAI-compatible services (and mock servers modelled on them) refuse a streamed request with a
// successful status and one data event that carries an "error" object; the bodies below are such
// services' own, byte for byte.
TEST_F(ChatGPTAPITest, AnErrorEventInsideTheStreamIsTheServersErrorWithItsMessage)
{
    const QByteArray refusedKey = R"({"error":{"message":"Incorrect API key provided.","type":)"
                                  R"("invalid_request_error","param":null,"code":"invalid_api_key"}})";
    const QByteArray rateLimit = R"({"error":{"message":"Rate limit reached for gpt-4 on tokens per min.",)"
                                 R"("type":"tokens","param":null,"code":"rate_limit_exceeded"}})";
    const QByteArray serverFault = R"({"error":{"message":"The server had an error while processing your )"
                                   R"(request.","type":"server_error","param":null,"code":null}})";
    struct Case {
        const char* name;
        QByteArray before; // what the stream sent ahead of the error event
        QByteArray event; // the JSON after "data: "
        ChatAPIError expected;
        QString answer; // what arrived before the error
    };
    const Case cases[] = {
        { "refused key", {}, refusedKey,
            ChatAPIError::unauthorized(QStringLiteral("Incorrect API key provided.")), {} },
        { "rate limit", {}, rateLimit,
            ChatAPIError::tooManyRequests(QStringLiteral("Rate limit reached for gpt-4 on tokens per min.")),
            {} },
        { "server fault", {}, serverFault,
            ChatAPIError::serverError(
                200, QStringLiteral("The server had an error while processing your request.")),
            {} },
        { "status as a number", {}, R"({"error":{"message":"quota","code":429}})",
            ChatAPIError::tooManyRequests(QStringLiteral("quota")), {} },
        { "gateway code keeps its case", {}, R"({"error":{"message":"sign in","code":"auth.not_logged_in"}})",
            ChatAPIError::notLoggedIn(), {} },
        { "unknown code", {}, R"({"error":{"message":"context too long","code":"context_length_exceeded"}})",
            ChatAPIError::serverError(200, QStringLiteral("context too long")), {} },
        { "error as text", {}, R"({"error":"upstream gone"})",
            ChatAPIError::serverError(200, QStringLiteral("upstream gone")), {} },
        { "a message cut inside a character", {}, R"({"error":{"message":"bad \ud83d"}})",
            ChatAPIError::serverError(200, QStringLiteral("bad ") + QChar(char16_t(0xD83D))), {} },
        { "after part of the answer", FakeChatCompletionsServer::chunk(QStringLiteral("Par")), serverFault,
            ChatAPIError::serverError(
                200, QStringLiteral("The server had an error while processing your request.")),
            QStringLiteral("Par") },
    };
    for (const Case& c : cases) {
        for (Form form : { Form::Chunks, Form::Texts }) {
            SCOPED_TRACE(std::string(c.name) + (form == Form::Chunks ? " (chunks)" : " (texts)"));
            Script script;
            script.headers = { { "Content-Type", "text/event-stream" } };
            if (!c.before.isEmpty())
                script.steps.append({ 0, c.before });
            // No end marker follows, as the services send none after an error.
            script.steps.append({ 0, FakeChatCompletionsServer::dataLine(c.event) });
            server.setScript(script);
            auto client = directClient();
            auto s = stream(*client, form, QStringLiteral("q"));
            waitForEnd(*s);
            const auto error = errorAs<ChatAPIError>(s->error());
            ASSERT_TRUE(error) << describe(s->error());
            EXPECT_EQ(*error, c.expected) << "got " << describe(s->error());
            EXPECT_EQ(s->answer(), c.answer);
            EXPECT_TRUE(client->historyList.empty());
            if (!c.expected.message().isEmpty())
                EXPECT_TRUE(error->errorDescription().contains(c.expected.message()))
                    << error->errorDescription().toStdString();
        }
    }

    // An answer that merely talks about errors is an answer.
    server.setScript(FakeChatCompletionsServer::eventStream(
        { QStringLiteral(R"({"error": "x"} is how the body looks)"), QStringLiteral(" error") }));
    auto client = directClient();
    auto s = stream(*client, Form::Chunks, QStringLiteral("q"));
    waitForEnd(*s);
    EXPECT_FALSE(s->error()) << describe(s->error());
    EXPECT_EQ(s->answer(), QStringLiteral(R"({"error": "x"} is how the body looks error)"));
}

// A compressed answer is read as far as the client's own limits allow, and one that a limit stops is
// said to be too large, never damaged: Qt's own check fails a large, very compressible answer (or a
// "zip bomb") with the words of a damaged one.
TEST_F(ChatGPTAPITest, ACompressedAnswerIsLimitedBySizeNeverCalledDamaged)
{
    velmora::foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    // Far past Qt's threshold of 10 MiB unpacked, at a ratio of hundreds to one.
    // Few, long chunks: the test reads megabytes, not a quarter of a million lines.
    const QString piece = QStringLiteral("word ").repeated(800);
    const QByteArray chunkLine = FakeChatCompletionsServer::chunk(piece);
    QByteArray longStream = chunkLine.repeated(12 * 1024 * 1024 / chunkLine.size());
    longStream += "data: [DONE]\n\n";
    const QByteArray commentLine = ": " + QByteArray(64 * 1024, 'x') + "\n";
    const QByteArray comments = commentLine.repeated(12 * 1024 * 1024 / commentLine.size());
    enum class Send { Stream, Plain };
    struct Case {
        const char* name;
        Send send;
        QByteArray body; // unpacked
        qint64 streamLimit; // 0: the client's own
        QString tooLarge; // the size the error names; empty: the answer arrives whole
    };
    const Case cases[] = {
        { "a long streamed answer", Send::Stream, longStream, 0, {} },
        { "a stream past the client's limit", Send::Stream, comments, 4 * 1024 * 1024,
            QStringLiteral("4 MiB") },
        { "a plain answer past the client's limit", Send::Plain,
            FakeChatCompletionsServer::completion(QString(20 * 1024 * 1024, QLatin1Char('a'))), 0,
            QStringLiteral("16 MiB") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.headers = {
            { "Content-Type", c.send == Send::Stream ? QByteArray("text/event-stream") : "application/json" },
            { "Content-Encoding", "gzip" }
        };
        script.steps = { { 0, gzipped(c.body) } };
        script.contentLength = true;
        server.setScript(script);
        ChatGPTAPI::setMaximumStreamSizeForTesting(c.streamLimit);
        auto client = directClient();
        std::exception_ptr error;
        QString answer;
        if (c.send == Send::Plain) {
            error = failureOf(client->sendMessage(QStringLiteral("q")));
        } else {
            auto s = stream(*client, Form::Texts, QStringLiteral("q"));
            waitForEnd(*s);
            error = s->error();
            answer = s->answer();
        }
        ChatGPTAPI::setMaximumStreamSizeForTesting(0);
        if (c.tooLarge.isEmpty()) {
            EXPECT_FALSE(error) << describe(error);
            EXPECT_EQ(answer.size(), qsizetype(12 * 1024 * 1024 / chunkLine.size()) * piece.size());
            continue;
        }
        QString text;
        if (const auto replyError = errorAs<ReplyError>(error))
            text = replyError->localizedDescription();
        else if (const auto chatError = errorAs<ChatAPIError>(error))
            text = chatError->errorDescription();
        EXPECT_TRUE(text.contains(QStringLiteral("too large")) && text.contains(c.tooLarge))
            << text.toStdString() << " / " << describe(error);
        EXPECT_FALSE(text.contains(QStringLiteral("damaged"))) << text.toStdString();
    }
    velmora::foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}
