#include "Velmora/ModelAccess/ChatWireRecords.h"

#include <QStringList>

namespace velmora::modelaccess {

namespace {

using json = nlohmann::json;

// "finish_reason" -> "finishReason"; keys without underscores pass unchanged; leading and
// trailing underscores are kept.
std::string camelFromSnake(const std::string& key)
{
    if (key.find('_') == std::string::npos)
        return key;
    std::size_t first = key.find_first_not_of('_');
    if (first == std::string::npos)
        return key;
    std::size_t last = key.find_last_not_of('_');
    std::string out = key.substr(0, first);
    bool upperNext = false;
    bool firstWord = true;
    for (std::size_t i = first; i <= last; ++i) {
        const char c = key[i];
        if (c == '_') {
            upperNext = true;
            continue;
        }
        if (upperNext) {
            out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
            upperNext = false;
            firstWord = false;
        } else {
            out.push_back(firstWord ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    out += key.substr(last + 1);
    return out;
}

[[noreturn]] void fail(const std::string& what)
{
    throw DecodingError(what);
}

const json& requireObject(const json& value, const char* what)
{
    if (!value.is_object())
        fail(std::string(what) + ": expected an object");
    return value;
}

// The value under the field's name after key conversion; null when missing.
const json* field(const json& object, const char* name)
{
    const json* found = nullptr;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (camelFromSnake(it.key()) == name)
            found = &it.value();
    }
    return found;
}

QString text(const json& value, const char* name)
{
    if (!value.is_string())
        fail(std::string(name) + ": expected a string");
    return QString::fromStdString(value.get_ref<const std::string&>());
}

QString requiredText(const json& object, const char* name)
{
    const json* v = field(object, name);
    if (!v || v->is_null())
        fail(std::string(name) + ": missing");
    return text(*v, name);
}

std::optional<QString> optionalText(const json& object, const char* name)
{
    const json* v = field(object, name);
    if (!v || v->is_null())
        return std::nullopt;
    return text(*v, name);
}

std::optional<qint64> optionalInteger(const json& object, const char* name)
{
    const json* v = field(object, name);
    if (!v || v->is_null())
        return std::nullopt;
    if (v->is_number_integer())
        return v->get<qint64>();
    if (v->is_number_float()) {
        const double d = v->get<double>();
        if (d == static_cast<double>(static_cast<qint64>(d)))
            return static_cast<qint64>(d);
    }
    fail(std::string(name) + ": expected an integer");
}

std::optional<bool> optionalBool(const json& object, const char* name)
{
    const json* v = field(object, name);
    if (!v || v->is_null())
        return std::nullopt;
    if (!v->is_boolean())
        fail(std::string(name) + ": expected a boolean");
    return v->get<bool>();
}

const json& requiredArray(const json& object, const char* name)
{
    const json* v = field(object, name);
    if (!v || !v->is_array())
        fail(std::string(name) + ": expected an array");
    return *v;
}

const json& requiredObject(const json& object, const char* name)
{
    const json* v = field(object, name);
    if (!v || !v->is_object())
        fail(std::string(name) + ": expected an object");
    return *v;
}

Message message(const json& value)
{
    requireObject(value, "message");
    return { requiredText(value, "role"), requiredText(value, "content") };
}

StreamChoice streamChoice(const json& value)
{
    requireObject(value, "choice");
    const json& delta = requiredObject(value, "delta");
    return { optionalText(value, "finishReason"),
        { optionalText(delta, "role"), optionalText(delta, "content") } };
}

std::vector<StreamChoice> streamChoices(const json& object)
{
    std::vector<StreamChoice> choices;
    for (const json& c : requiredArray(object, "choices"))
        choices.push_back(streamChoice(c));
    return choices;
}

json parse(const QByteArray& bytes)
{
    json value = json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (value.is_discarded())
        fail("not JSON");
    return value;
}

std::string utf8(const QString& s)
{
    return s.toStdString();
}

std::string dump(const nlohmann::ordered_json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::ordered_json messageJson(const Message& m)
{
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["role"] = utf8(m.role);
    o["content"] = utf8(m.content);
    return o;
}

} // namespace

template <> Message decodeRecord<Message>(const QByteArray& bytes)
{
    return message(parse(bytes));
}

template <> StreamCompletionResponse decodeRecord<StreamCompletionResponse>(const QByteArray& bytes)
{
    const json value = parse(bytes);
    requireObject(value, "chunk");
    return { streamChoices(value) };
}

template <> ChatStreamResult decodeRecord<ChatStreamResult>(const QByteArray& bytes)
{
    const json value = parse(bytes);
    requireObject(value, "chunk");
    ChatStreamResult result;
    result.id = optionalText(value, "id");
    result.object = optionalText(value, "object");
    result.created = optionalInteger(value, "created");
    result.model = optionalText(value, "model");
    result.choices = streamChoices(value);
    return result;
}

template <> CompletionResponse decodeRecord<CompletionResponse>(const QByteArray& bytes)
{
    const json value = parse(bytes);
    requireObject(value, "response");
    CompletionResponse response;
    for (const json& c : requiredArray(value, "choices")) {
        requireObject(c, "choice");
        response.choices.push_back(
            { message(requiredObject(c, "message")), optionalText(c, "finishReason") });
    }
    if (const json* u = field(value, "usage"); u && !u->is_null()) {
        requireObject(*u, "usage");
        response.usage = Usage { optionalInteger(*u, "promptTokens"), optionalInteger(*u, "completionTokens"),
            optionalInteger(*u, "totalTokens") };
    }
    return response;
}

template <> ErrorRootResponse decodeRecord<ErrorRootResponse>(const QByteArray& bytes)
{
    const json value = parse(bytes);
    requireObject(value, "error body");
    const json& error = requiredObject(value, "error");
    return { { optionalText(error, "code"), requiredText(error, "message"), optionalText(error, "type") } };
}

template <> ErrorStringRootResponse decodeRecord<ErrorStringRootResponse>(const QByteArray& bytes)
{
    const json value = parse(bytes);
    requireObject(value, "error body");
    return { optionalBool(value, "success"), requiredText(value, "error") };
}

QByteArray encodeRecord(const Request& request)
{
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["model"] = utf8(request.model);
    o["temperature"] = request.temperature;
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    for (const Message& m : request.messages)
        messages.push_back(messageJson(m));
    o["messages"] = std::move(messages);
    o["stream"] = request.stream;
    return QByteArray::fromStdString(dump(o));
}

QByteArray encodeRecord(const Message& message)
{
    return QByteArray::fromStdString(dump(messageJson(message)));
}

QString describeMessages(const std::vector<Message>& messages)
{
    QStringList parts;
    for (const Message& m : messages)
        parts << QStringLiteral("Message(role: \"%1\", content: \"%2\")").arg(m.role, m.content);
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

} // namespace velmora::modelaccess
