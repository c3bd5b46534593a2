#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <vector>

namespace velmora::modelaccess {

// Records of the OpenAI chat-completions protocol. Bodies are decoded with snake_case keys
// matched to the camelCase field names ("finish_reason" and "finishReason" both fill
// finishReason); optional fields that are missing or null stay absent; unknown keys are
// ignored. A \u escape of a lone UTF-16 half decodes to that half, as a JavaScript reader keeps it:
// a stream may cut a character outside the BMP between two chunks, and its reader joins the halves.
// Request bodies are encoded compactly with every field written.

struct Message {
    QString role;
    QString content;
    bool operator==(const Message&) const = default;
};

struct Request {
    QString model;
    double temperature = 0;
    std::vector<Message> messages;
    bool stream = false;
    bool operator==(const Request&) const = default;
};

struct StreamMessage {
    std::optional<QString> role;
    std::optional<QString> content;
    bool operator==(const StreamMessage&) const = default;
};

struct StreamChoice {
    std::optional<QString> finishReason;
    StreamMessage delta;
    bool operator==(const StreamChoice&) const = default;
};

struct StreamCompletionResponse {
    std::vector<StreamChoice> choices;
    bool operator==(const StreamCompletionResponse&) const = default;
};

// One chunk of a streamed answer as the OpenAI API describes it (the record handed whole to the
// consumers of sendMessageStream): the identifying fields of the chunk when the service sends
// them, and its choices.
struct ChatStreamResult {
    std::optional<QString> id;
    std::optional<QString> object;
    std::optional<qint64> created;
    std::optional<QString> model;
    std::vector<StreamChoice> choices;
    bool operator==(const ChatStreamResult&) const = default;
};

struct Choice {
    Message message;
    std::optional<QString> finishReason;
    bool operator==(const Choice&) const = default;
};

struct Usage {
    std::optional<qint64> promptTokens;
    std::optional<qint64> completionTokens;
    std::optional<qint64> totalTokens;
    bool operator==(const Usage&) const = default;
};

struct CompletionResponse {
    std::vector<Choice> choices;
    std::optional<Usage> usage;
    bool operator==(const CompletionResponse&) const = default;
};

struct ErrorResponse {
    std::optional<QString> code;
    QString message;
    std::optional<QString> type;
    bool operator==(const ErrorResponse&) const = default;
};

struct ErrorRootResponse {
    ErrorResponse error;
    bool operator==(const ErrorRootResponse&) const = default;
};

struct ErrorStringRootResponse {
    std::optional<bool> success;
    QString error;
    bool operator==(const ErrorStringRootResponse&) const = default;
};

// A body that is not JSON, or whose JSON does not fit the record.
class DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decoders; each throws DecodingError.
template <typename T> T decodeRecord(const QByteArray& json);
template <> Message decodeRecord<Message>(const QByteArray& json);
template <> StreamCompletionResponse decodeRecord<StreamCompletionResponse>(const QByteArray& json);
template <> ChatStreamResult decodeRecord<ChatStreamResult>(const QByteArray& json);
template <> CompletionResponse decodeRecord<CompletionResponse>(const QByteArray& json);
template <> ErrorRootResponse decodeRecord<ErrorRootResponse>(const QByteArray& json);
template <> ErrorStringRootResponse decodeRecord<ErrorStringRootResponse>(const QByteArray& json);

// The JSON value of the bytes as the decoders read it (lone halves accepted); a discarded value when
// they are not JSON. jsonText gives one of its string values, lone halves as sent.
nlohmann::json parseJson(const QByteArray& bytes);
QString jsonText(const nlohmann::json& value);

// Whether a stream's data event that does not decode as a chunk may still have carried text of the
// answer: one that is no JSON may have, one that is JSON only when a choice's delta has a content.
bool mayHoldContent(const QByteArray& payload);

// Compact JSON with keys in field order. Text that is not valid Unicode (unpaired surrogates)
// is written with replacement characters instead of failing.
QByteArray encodeRecord(const Request& request);
QByteArray encodeRecord(const Message& message);

// The textual form of a message list used by diagnostics.
QString describeMessages(const std::vector<Message>& messages);

} // namespace velmora::modelaccess
