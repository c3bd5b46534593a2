/*
 * Turns the server's model catalogue from JSON bytes into records and back. Decoding checks the
 * envelope first, then the models in turn, passing along the path of the member being read so that
 * an error can name it; the first bad member throws and no partial catalogue is returned. Encoding
 * uses the same keys and leaves absent optional members out, so that they decode as absent again.
 */
#include "VelmoraServiceKit/AvailableModels.h"

namespace velmora::servicekit {

using namespace json;

QString rawValue(Mode mode)
{
    return mode == Mode::Exact ? QStringLiteral("exact") : QStringLiteral("effective");
}

// The match is case-sensitive: "exact" gives a mode, "Exact" or an empty text gives none. The two
// spellings must stay in step with rawValue.
std::optional<Mode> modeFromRaw(const QString& raw)
{
    if (raw == QLatin1String("effective"))
        return Mode::Effective;
    if (raw == QLatin1String("exact"))
        return Mode::Exact;
    return std::nullopt;
}

namespace {

// Reads a nested record that may be absent. A missing or null member gives nullopt, while `{}`
// gives a record that is present with its fields empty, and any other JSON type throws
// TypeMismatch. For "context" in the fourth model `decode` gets the path "data.models[3].context",
// to which its readers add their own key.
template <typename T, typename Decode>
std::optional<T> optionalRecord(const Json& object, const char* key, const QString& path, Decode decode)
{
    const Json* member = optionalMember(object, key);
    if (!member)
        return std::nullopt;
    const QString memberAt = memberPath(path, key);
    return decode(requireObject(*member, memberAt), memberAt);
}

template <typename T> void put(OrderedJson& object, const char* key, const std::optional<T>& value)
{
    if (value)
        object[key] = *value;
}

// Text has to go in as UTF-8, so it needs its own overload; being no template, it is preferred
// over the one above for this type.
void put(OrderedJson& object, const char* key, const std::optional<QString>& value)
{
    if (value)
        object[key] = utf8(*value);
}

void put(OrderedJson& object, const char* key, const std::optional<QStringList>& value)
{
    if (value)
        object[key] = stringArray(*value);
}

} // namespace

ModelInfo decodeModelInfo(const Json& value, const QString& path)
{
    requireObject(value, path);
    ModelInfo model;
    model.id = requiredString(value, "id", path);
    model.name = requiredString(value, "name", path);
    model.description = optionalString(value, "description", path);
    model.provider = requiredString(value, "provider", path);
    model.slug = requiredString(value, "slug", path);
    model.recommended = optionalBool(value, "recommended", path);
    // The braces fill the fields by position, so the readers must keep the declaration order
    // tokens, words, pages: the three share one type, and a swap would still compile. The same
    // holds for the records below.
    model.context = optionalRecord<ContextInfo>(value, "context", path, [](const Json& o, const QString& p) {
        return ContextInfo { optionalInt64(o, "tokens", p), optionalInt64(o, "words", p),
            optionalInt64(o, "pages", p) };
    });
    model.modalities
        = optionalRecord<Modalities>(value, "modalities", path, [](const Json& o, const QString& p) {
              return Modalities { optionalStringList(o, "input", p), optionalStringList(o, "output", p) };
          });
    model.features = optionalRecord<Features>(value, "features", path, [](const Json& o, const QString& p) {
        return Features { optionalBool(o, "web_search", p), optionalBool(o, "tools", p),
            optionalBool(o, "reasoning", p) };
    });
    model.supportedParameters = optionalStringList(value, "supportedParameters", path);
    model.pricingPerMillion
        = optionalRecord<Pricing>(value, "pricingPerMillion", path, [](const Json& o, const QString& p) {
              return Pricing { optionalInt64(o, "prompt", p), optionalInt64(o, "completion", p) };
          });
    model.thinking = optionalBool(value, "thinking", path);
    model.scores = optionalRecord<Scores>(value, "scores", path, [](const Json& o, const QString& p) {
        return Scores { optionalInt64(o, "speed", p), optionalInt64(o, "intelligence", p) };
    });
    return model;
}

OrderedJson encodeModelInfo(const ModelInfo& model)
{
    OrderedJson object = OrderedJson::object();
    object["id"] = utf8(model.id);
    object["name"] = utf8(model.name);
    put(object, "description", model.description);
    object["provider"] = utf8(model.provider);
    object["slug"] = utf8(model.slug);
    put(object, "recommended", model.recommended);
    // A record that is present but empty is written as `{}` and not dropped, so its presence
    // survives a later decode.
    if (model.context) {
        OrderedJson context = OrderedJson::object();
        put(context, "tokens", model.context->tokens);
        put(context, "words", model.context->words);
        put(context, "pages", model.context->pages);
        object["context"] = context;
    }
    if (model.modalities) {
        OrderedJson modalities = OrderedJson::object();
        put(modalities, "input", model.modalities->input);
        put(modalities, "output", model.modalities->output);
        object["modalities"] = modalities;
    }
    if (model.features) {
        OrderedJson features = OrderedJson::object();
        put(features, "web_search", model.features->webSearch);
        put(features, "tools", model.features->tools);
        put(features, "reasoning", model.features->reasoning);
        object["features"] = features;
    }
    put(object, "supportedParameters", model.supportedParameters);
    if (model.pricingPerMillion) {
        OrderedJson pricing = OrderedJson::object();
        put(pricing, "prompt", model.pricingPerMillion->prompt);
        put(pricing, "completion", model.pricingPerMillion->completion);
        object["pricingPerMillion"] = pricing;
    }
    put(object, "thinking", model.thinking);
    if (model.scores) {
        OrderedJson scores = OrderedJson::object();
        put(scores, "speed", model.scores->speed);
        put(scores, "intelligence", model.scores->intelligence);
        object["scores"] = scores;
    }
    return object;
}

AvailableModelsResponse AvailableModelsResponse::decode(const QByteArray& bytes)
{
    // `data` and `models` below are references into this document, so `root` has to stay alive
    // until the last model is decoded.
    const Json root = parse(bytes);
    requireObject(root, QString());
    AvailableModelsResponse response;
    response.success = requiredBool(root, "success", QString());
    const QString dataPath = QStringLiteral("data");
    const Json& data = requireObject(requireMember(root, "data", QString()), dataPath);
    response.data.providers
        = toStringList(requireMember(data, "providers", dataPath), memberPath(dataPath, "providers"));
    const QString modelsPath = memberPath(dataPath, "models");
    // An empty array is a valid catalogue; a missing or null one throws.
    const Json& models = requireArray(requireMember(data, "models", dataPath), modelsPath);
    response.data.models.reserve(static_cast<qsizetype>(models.size()));
    for (size_t i = 0; i < models.size(); ++i)
        response.data.models.append(decodeModelInfo(models[i], elementPath(modelsPath, i)));
    return response;
}

QByteArray AvailableModelsResponse::encode() const
{
    // Made an array from the start: a default value is null, and with no models it would be
    // written as null, which decode rejects.
    OrderedJson models = OrderedJson::array();
    for (const ModelInfo& model : data.models)
        models.push_back(encodeModelInfo(model));
    OrderedJson root = OrderedJson::object();
    root["success"] = success;
    // A list of pairs that each begin with a string becomes a JSON object here, not an array of
    // arrays.
    root["data"] = OrderedJson { { "providers", stringArray(data.providers) }, { "models", models } };
    return QByteArray::fromStdString(root.dump());
}

} // namespace velmora::servicekit
