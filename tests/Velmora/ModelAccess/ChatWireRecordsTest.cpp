/*
 * Checks how JSON bodies of a chat service turn into typed records and how outgoing records turn
 * back into bytes. The decoding tests are mostly tables that pair raw text with an optional
 * record, where an empty optional means the text must be refused. Encoding is compared byte for
 * byte, so key order and spacing count as part of the contract. The last two tests cover lone
 * UTF-16 surrogates, which are replaced when encoding but kept when they arrive as escapes.
 */
#include "Velmora/ModelAccess/ChatWireRecords.h"

#include <gtest/gtest.h>

using namespace velmora::modelaccess;

namespace {

// Gives an engaged optional, so a table row can tell a field that is present from std::nullopt for
// one that is missing or null.
std::optional<QString> s(const char* text)
{
    return QString::fromUtf8(text);
}

// Maps only DecodingError to an empty result. An exception of another type passes through and
// fails the test, so a refusal has to be reported with that type.
template <typename T> std::optional<T> tryDecode(const char* json)
{
    try {
        return decodeRecord<T>(QByteArray(json));
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

} // namespace

TEST(ChatWireRecordsTest, StreamChunks)
{
    struct Case {
        const char* json;
        std::optional<StreamCompletionResponse> expected;
    };
    // A null finish_reason and an absent one both give an empty field, and finishReason is
    // accepted beside finish_reason. Unknown keys are skipped. An empty choices array is a valid
    // record, distinct from the refused null.
    const Case cases[] = {
        { R"({"choices":[{"delta":{"content":"ab"},"finish_reason":null}]})",
            StreamCompletionResponse { { { std::nullopt, { std::nullopt, s("ab") } } } } },
        { R"({"choices":[{"delta":{},"finish_reason":"stop"}]})",
            StreamCompletionResponse { { { s("stop"), { std::nullopt, std::nullopt } } } } },
        { R"({"choices":[{"delta":{"role":"assistant"},"finishReason":"length"}]})",
            StreamCompletionResponse { { { s("length"), { s("assistant"), std::nullopt } } } } },
        { R"({"choices":[],"id":"x","unknown":1})", StreamCompletionResponse {} },
        { R"({"choices":[{"finish_reason":"stop"}]})", std::nullopt }, // no delta
        { R"({"choices":[{"delta":{"content":5}}]})", std::nullopt }, // wrong type of an optional field
        { R"({"choices":null})", std::nullopt },
        { "[DONE]", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(tryDecode<StreamCompletionResponse>(c.json), c.expected) << c.json;
}

TEST(ChatWireRecordsTest, CompleteResponses)
{
    struct Case {
        const char* json;
        std::optional<CompletionResponse> expected;
    };
    const Message hi { QStringLiteral("assistant"), QStringLiteral("hi") };
    // A usage of null equals no usage at all, while a partial one keeps its gaps: prompt_tokens 3
    // alone gives 3 and two empty counts. Both key spellings may mix within one object, and the
    // string "3" is not converted to a number.
    const Case cases[] = {
        { R"({"choices":[{"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}]})",
            CompletionResponse { { { hi, s("stop") } }, std::nullopt } },
        { R"({"choices":[{"message":{"role":"assistant","content":"hi"}}],"usage":null})",
            CompletionResponse { { { hi, std::nullopt } }, std::nullopt } },
        { R"({"choices":[],"usage":{"prompt_tokens":3}})",
            CompletionResponse { {}, Usage { 3, std::nullopt, std::nullopt } } },
        { R"({"choices":[],"usage":{"promptTokens":1,"completion_tokens":2,"total_tokens":3}})",
            CompletionResponse { {}, Usage { 1, 2, 3 } } },
        { R"({"choices":[{"message":{"role":"assistant"}}]})", std::nullopt }, // message without content
        { R"({"usage":{}})", std::nullopt }, // no choices
        { R"({"choices":[],"usage":{"prompt_tokens":"3"}})", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(tryDecode<CompletionResponse>(c.json), c.expected) << c.json;
}

TEST(ChatWireRecordsTest, ErrorBodies)
{
    struct Case {
        const char* json;
        std::optional<ErrorRootResponse> asObject;
        std::optional<ErrorStringRootResponse> asText;
    };
    // Every body is decoded as both shapes, and no row expects both to succeed: an object under
    // error fits the first, a string the second. An absent success stays empty instead of becoming
    // false.
    const Case cases[] = {
        { R"({"error":{"code":"rate.limited","message":"slow down","type":"limit"}})",
            ErrorRootResponse { { s("rate.limited"), QStringLiteral("slow down"), s("limit") } },
            std::nullopt },
        { R"({"error":{"message":"m","code":null,"type":"t"}})",
            ErrorRootResponse { { std::nullopt, QStringLiteral("m"), s("t") } }, std::nullopt },
        { R"({"success":false,"error":"denied"})", std::nullopt,
            ErrorStringRootResponse { false, QStringLiteral("denied") } },
        { R"({"error":"plain"})", std::nullopt,
            ErrorStringRootResponse { std::nullopt, QStringLiteral("plain") } },
        { R"({"error":{"code":"auth.unauthorized"}})", std::nullopt, std::nullopt }, // no message: raw text
        { "<html>Bad gateway</html>", std::nullopt, std::nullopt },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tryDecode<ErrorRootResponse>(c.json), c.asObject) << c.json;
        EXPECT_EQ(tryDecode<ErrorStringRootResponse>(c.json), c.asText) << c.json;
    }
}

TEST(ChatWireRecordsTest, RequestEncodesEveryFieldInOrderCompactly)
{
    const Request request { QStringLiteral("gpt-4o"), 0.5,
        { { QStringLiteral("system"), QStringLiteral("be brief") },
            { QStringLiteral("user"), QStringLiteral("héllo \"x\"\n中") } },
        true };
    // The raw literal holds the escapes as the encoder must write them: the quotes and the line
    // break become backslash sequences, while é and 中 stay as plain UTF-8 bytes.
    EXPECT_EQ(encodeRecord(request),
        QByteArray(
            R"({"model":"gpt-4o","temperature":0.5,"messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"héllo \"x\"\n中"}],"stream":true})"));
    // A null QString must come out as "" and not as null, and the empty list and the false flag
    // are still written.
    const Request empty { QString(), 0.2, {}, false };
    EXPECT_EQ(
        encodeRecord(empty), QByteArray(R"({"model":"","temperature":0.2,"messages":[],"stream":false})"));
}

TEST(ChatWireRecordsTest, TextThatIsNotValidUnicodeIsReplacedNotRefused)
{
    QString broken = QStringLiteral("a");
    broken.append(QChar(0xd800));
    broken.append(QStringLiteral("b"));
    QByteArray body;
    ASSERT_NO_THROW(body = encodeRecord(Message { QStringLiteral("user"), broken }));
    const Message decoded = decodeRecord<Message>(body);
    // Only the neighbours and the absence of the surrogate are checked, so the test does not
    // depend on which replacement is used.
    EXPECT_TRUE(decoded.content.startsWith(QLatin1Char('a')));
    EXPECT_TRUE(decoded.content.endsWith(QLatin1Char('b')));
    EXPECT_FALSE(decoded.content.contains(QChar(0xd800)));
}

// A server that counts in UTF-16 escapes each half of a character outside the BMP on its own, and may
// cut between them: each half decodes as sent, and nothing else of the text changes on its way.
TEST(ChatWireRecordsTest, AnEscapedLoneHalfDecodesAsSent)
{
    const QChar high(char16_t(0xD83D));
    const QChar low(char16_t(0xDE00));
    const QChar mark(char16_t(0xFDD0)); // a noncharacter: a text may still hold it, raw or escaped
    struct Case {
        const char* content; // as it stands between the quotes of the JSON text
        QString expected;
    };
    // Two halves join only as high then low: d83d and de00 give 0x10000 + 0x3D * 0x400 + 0x200 =
    // 0x1F600. In high, high, low the first stays alone, and low then high never joins.
    // Backslashes are consumed in pairs first, so two before ud83d leave plain text and three
    // leave one backslash plus an escape. Rows with U+FDD0 or U+E000 require those characters to
    // survive next to a lone half.
    const Case cases[] = {
        { R"(smile \ud83d)", QStringLiteral("smile ") + high },
        { R"(\uDE00 done)", low + QStringLiteral(" done") },
        { R"(a\ud83d\ude00b)", QStringLiteral("a\U0001F600b") },
        { R"(\ud83d\ud83d\ude00)", QString(high) + QStringLiteral("\U0001F600") },
        { R"(x\ude00\ud83dy)", QStringLiteral("x") + low + high + QStringLiteral("y") },
        { R"(a\\ud83d)", QStringLiteral("a\\ud83d") }, // an escaped backslash, then plain text
        { R"(\\\ud83d)", QStringLiteral("\\") + high },
        { "\\ufdd0 and \xEF\xB7\x90", QString(mark) + QStringLiteral(" and ") + mark },
        { "\xEF\xB7\x90\\ud83d\xEF\xB7\x90", QString(mark) + high + mark },
        { R"(\ue000\ufdd0\ue000)", QStringLiteral("\ue000") + mark + QStringLiteral("\ue000") },
        { R"(\ud83d)", QString(high) },
    };
    for (const Case& c : cases) {
        // The same text goes into two fields at different depths, so handling one occurrence must
        // not disturb the other.
        const QByteArray json = QByteArray(R"({"choices":[{"delta":{"content":")") + c.content
            + R"("},"finish_reason":null}],"id":")" + c.content + R"("})";
        ChatStreamResult chunk;
        ASSERT_NO_THROW(chunk = decodeRecord<ChatStreamResult>(json)) << json.constData();
        // Has to stop the test on failure, since front() on an empty list is undefined.
        ASSERT_EQ(chunk.choices.size(), 1u) << json.constData();
        EXPECT_EQ(chunk.choices.front().delta.content, c.expected) << json.constData();
        EXPECT_EQ(chunk.id, c.expected) << json.constData();
    }
    // An escape that is not one stays refused.
    for (const char* broken : { R"({"error":{"message":"\ud83"}})", R"({"error":{"message":"\ud83x"}})" })
        EXPECT_FALSE(tryDecode<ErrorRootResponse>(broken)) << broken;
    // Unlike the two bodies above, whose escapes have just three hex digits, this one is complete,
    // so the error message keeps its lone half.
    EXPECT_EQ(tryDecode<ErrorRootResponse>(R"({"error":{"message":"cut \ud83d"}})")->error.message,
        QStringLiteral("cut ") + high);
}
