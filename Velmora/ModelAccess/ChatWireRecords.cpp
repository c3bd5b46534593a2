/*
 * Turns JSON bytes of the chat protocol into typed records and records back into JSON bytes. A
 * decoder parses the bytes through parseJson, which first rewrites lone UTF-16 halves, then picks
 * its fields by their camel-case names and reads strings through jsonText, which restores those
 * halves. The two steps belong together: a string taken straight from a parsed value may still
 * carry marks. Bytes that are no JSON, or lack a required field, make a decoder throw
 * DecodingError, while parseJson and mayHoldContent report unreadable JSON through their result.
 * Encoding goes through ordered objects, so keys leave in the order they are set.
 */
#include "Velmora/ModelAccess/ChatWireRecords.h"

#include <QStringList>

#include <algorithm>

namespace velmora::modelaccess {

namespace {

using json = nlohmann::json;

// nlohmann's parser refuses a \u escape of a lone UTF-16 half, which JSON's grammar allows and which a
// server that counts in UTF-16 sends when it cuts a character outside the BMP between two chunks. Before
// parsing, each such escape becomes kMark and a private-use character that carries the half (U+E000 plus
// its distance from U+D800), and a kMark of the text itself becomes two; jsonText undoes both. kMark is a
// noncharacter, which Unicode sets aside for a program's own use, so it hardly ever needs doubling.
constexpr char16_t kMark = 0xFDD0;
// kMark in UTF-8, three bytes; must change together with kMark.
constexpr char kMarkUtf8[] = "\xEF\xB7\x90";
// The halves U+D800 to U+DFFF map onto U+E000 to U+E7FF, none of which is a surrogate, so the
// parser accepts the carriers.
constexpr char16_t kCarrierBase = 0xE000;

// The four hex digits at the position, in either case, as one UTF-16 unit; nothing when fewer than
// four bytes are left or one of them is no hex digit.
std::optional<char16_t> hexUnit(const QByteArray& bytes, qsizetype at)
{
    if (at + 4 > bytes.size())
        return std::nullopt;
    char16_t unit = 0;
    for (const char c : QByteArrayView(bytes).sliced(at, 4)) {
        const int digit = c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'f'             ? c - 'a' + 10
            : c >= 'A' && c <= 'F'             ? c - 'A' + 10
                                               : -1;
        if (digit < 0)
            return std::nullopt;
        unit = char16_t(unit * 16 + digit);
    }
    return unit;
}

QByteArray escapeOf(char16_t unit)
{
    return "\\u" + QByteArray::number(unit, 16).rightJustified(4, '0');
}

// The bytes with every lone half (and kMark) written as described above; the same bytes when there is
// none, which is nearly always.
QByteArray markLoneHalves(const QByteArray& bytes)
{
    if (!bytes.contains("\\u") && !bytes.contains(kMarkUtf8))
        return bytes;
    static const QByteArray doubledMark = escapeOf(kMark) + escapeOf(kMark);
    QByteArray out;
    // Everything before this index of the input is already in the output or replaced there.
    // Replacements must therefore come in ascending order; each first copies the untouched bytes
    // since the previous one.
    qsizetype copied = 0;
    const auto replace = [&](qsizetype from, qsizetype to, const QByteArray& with) {
        out.append(bytes.constData() + copied, from - copied);
        out.append(with);
        copied = to;
    };
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        if (bytes.at(i) == kMarkUtf8[0] && QByteArrayView(bytes).sliced(i).startsWith(kMarkUtf8)) {
            replace(i, i + 3, doubledMark);
            i += 3;
            continue;
        }
        if (bytes.at(i) != '\\') {
            ++i;
            continue;
        }
        // An escape; outside a string a backslash makes the text no JSON anyway.
        if (i + 1 >= n || bytes.at(i + 1) != 'u') {
            i += 2;
            continue;
        }
        const std::optional<char16_t> unit = hexUnit(bytes, i + 2);
        if (!unit) {
            i += 2; // the parser says what is wrong with it
            continue;
        }
        if (QChar::isHighSurrogate(*unit) && i + 7 < n && bytes.at(i + 6) == '\\' && bytes.at(i + 7) == 'u') {
            const std::optional<char16_t> next = hexUnit(bytes, i + 8);
            if (next && QChar::isLowSurrogate(*next)) {
                i += 12; // a whole pair
                continue;
            }
        }
        if (QChar::isSurrogate(*unit))
            replace(i, i + 6, escapeOf(kMark) + escapeOf(char16_t(kCarrierBase + (*unit - 0xD800))));
        else if (*unit == kMark)
            replace(i, i + 6, doubledMark);
        i += 6;
    }
    // A replacement moves this past zero, so zero means there was none.
    if (copied == 0)
        return bytes;
    out.append(bytes.constData() + copied, n - copied);
    return out;
}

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
    // Only the part between the outer underscores is converted. A run of underscores inside it
    // counts as one: a__b gives aB.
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
            // The first word keeps its case; later words are lowered after their initial, so
            // prompt_TOKENS gives promptTokens.
            out.push_back(firstWord ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    out += key.substr(last + 1);
    return out;
}

// Being noreturn lets value-returning callers such as optionalInteger end in a call to it.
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
    // The last match wins, in the object's key order and not that of the text: if both
    // finishReason and finish_reason are present, the latter sorts later and is taken. The pointer
    // is valid only as long as the object.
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
    return jsonText(value);
}

// A null counts as missing and throws; an empty string passes.
QString requiredText(const json& object, const char* name)
{
    const json* v = field(object, name);
    if (!v || v->is_null())
        fail(std::string(name) + ": missing");
    return text(*v, name);
}

// Missing and null both give nothing, but a value of another type still throws.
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
        // Accepts a whole number written as a float: 12.0 gives 12, while 12.5 is cut to 12,
        // differs from it and fails.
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

// The delta must be an object but may be empty, so a chunk that brings only a finish reason
// decodes.
StreamChoice streamChoice(const json& value)
{
    requireObject(value, "choice");
    const json& delta = requiredObject(value, "delta");
    return { optionalText(value, "finishReason"),
        { optionalText(delta, "role"), optionalText(delta, "content") } };
}

// An empty array is valid and gives no choices; a missing or null one throws.
std::vector<StreamChoice> streamChoices(const json& object)
{
    std::vector<StreamChoice> choices;
    for (const json& c : requiredArray(object, "choices"))
        choices.push_back(streamChoice(c));
    return choices;
}

json parse(const QByteArray& bytes)
{
    json value = parseJson(bytes);
    if (value.is_discarded())
        fail("not JSON");
    return value;
}

std::string utf8(const QString& s)
{
    return s.toStdString();
}

// Compact output with non-ASCII characters left as UTF-8. The replace handler puts U+FFFD for
// invalid UTF-8, where the default would throw.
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

// Never throws on malformed text: the result is then a discarded value, which callers must test
// for before use. Strings in the result are still marked; read them with jsonText.
nlohmann::json parseJson(const QByteArray& bytes)
{
    const QByteArray marked = markLoneHalves(bytes);
    return json::parse(marked.constBegin(), marked.constEnd(), nullptr, false);
}

// The value must be a string, or get_ref throws the library's own type error instead of
// DecodingError. A restored half stays alone in the QString; appending the next chunk's text that
// starts with the other half completes the character.
QString jsonText(const nlohmann::json& value)
{
    const std::string& utf8 = value.get_ref<const std::string&>();
    QString text = QString::fromStdString(utf8);
    if (utf8.find(kMarkUtf8) == std::string::npos)
        return text;
    QString restored;
    restored.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A mark in last place has no partner to read and is copied as it is.
        if (text.at(i).unicode() != kMark || i + 1 == text.size()) {
            restored.append(text.at(i));
            continue;
        }
        const char16_t next = text.at(++i).unicode();
        // Undoes the marking: a second mark stands for one real mark, and U+E03D gives back
        // 0xD83D.
        restored.append(next == kMark ? QChar(kMark) : QChar(char16_t(0xD800 + (next - kCarrierBase))));
    }
    return restored;
}

// Checks loosely, without requiring a decodable chunk. Unreadable JSON counts as possibly holding
// content; readable JSON does so only if some choice's delta has a content that is not null, be it
// empty or of the wrong type.
bool mayHoldContent(const QByteArray& payload)
{
    const json value = parseJson(payload);
    if (value.is_discarded())
        return true;
    const json* choices = value.is_object() ? field(value, "choices") : nullptr;
    if (!choices || !choices->is_array())
        return false;
    return std::any_of(choices->begin(), choices->end(), [](const json& choice) {
        const json* delta = choice.is_object() ? field(choice, "delta") : nullptr;
        const json* content = delta && delta->is_object() ? field(*delta, "content") : nullptr;
        return content && !content->is_null();
    });
}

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

// Only the choices are required; the other fields may be missing or null, but one of the wrong
// type fails the whole chunk.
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
    // A null usage is treated like a missing one, and each count inside may be absent too.
    if (const json* u = field(value, "usage"); u && !u->is_null()) {
        requireObject(*u, "usage");
        response.usage = Usage { optionalInteger(*u, "promptTokens"), optionalInteger(*u, "completionTokens"),
            optionalInteger(*u, "totalTokens") };
    }
    return response;
}

// For bodies whose error is an object. One with a plain string there throws here and fits
// ErrorStringRootResponse instead, so no body decodes as both.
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
    // The two-argument arg fills both places in one pass, so a %2 inside a role is not replaced.
    // Quotes in the texts are not escaped; an empty list gives [].
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

} // namespace velmora::modelaccess
