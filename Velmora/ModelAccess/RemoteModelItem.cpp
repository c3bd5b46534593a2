/*
 * Turns the service's record of a model into one flat item, and moves that item to and from the
 * cache file's JSON. Data comes in through from(), which unpacks the record's nested optional
 * groups, or through fromJson(), which reads what toJson() wrote. The two JSON methods must agree
 * on the key names and on which keys may be missing, so a field added to one belongs in the other.
 * needsSignIn is handled by none of the functions here and keeps its default in a new item.
 */
#include "Velmora/ModelAccess/RemoteModelItem.h"

namespace velmora::modelaccess {

using namespace servicekit::json;

// Flags lose the difference between absent and false: a record without features gives the same
// three flags as one whose tools, reasoning and web search are all false. Prices, scores and the
// context size stay optional, so an unknown price remains distinct from a price of 0.
RemoteModelItem RemoteModelItem::from(const servicekit::ModelInfo& info)
{
    RemoteModelItem item;
    item.id = info.id;
    item.slug = info.slug;
    item.name = info.name;
    item.provider = info.provider;
    item.description = info.description;
    item.recommended = info.recommended;
    if (info.context)
        item.contextTokens = info.context->tokens;
    // Only the exact text "image" counts: "Image" or "image_url" are other things.
    if (info.modalities && info.modalities->input)
        item.supportsImage = info.modalities->input->contains(QStringLiteral("image"));
    if (info.features) {
        item.supportsTools = info.features->tools.value_or(false);
        item.supportsReasoning = info.features->reasoning.value_or(false);
        item.supportsWeb = info.features->webSearch.value_or(false);
    }
    // This flag sits on the record itself, not in its features, so it is read even when that group
    // is absent.
    item.thinking = info.thinking.value_or(false);
    if (info.pricingPerMillion) {
        item.pricePromptPerM = info.pricingPerMillion->prompt;
        item.priceCompletionPerM = info.pricingPerMillion->completion;
    }
    if (info.scores) {
        item.scoreSpeed = info.scores->speed;
        item.scoreIntelligence = info.scores->intelligence;
    }
    return item;
}

OrderedJson RemoteModelItem::toJson() const
{
    OrderedJson object = OrderedJson::object();
    object["id"] = utf8(id);
    object["slug"] = utf8(slug);
    object["name"] = utf8(name);
    object["provider"] = utf8(provider);
    if (description)
        object["description"] = utf8(*description);
    // Optionals are tested for presence, not for their value: a recommended that holds false is
    // written as false, while an empty one leaves no key. That way fromJson() gives back the same
    // three states.
    if (recommended)
        object["recommended"] = *recommended;
    if (contextTokens)
        object["contextTokens"] = *contextTokens;
    object["supportsImage"] = supportsImage;
    object["supportsTools"] = supportsTools;
    object["supportsReasoning"] = supportsReasoning;
    object["supportsWeb"] = supportsWeb;
    object["thinking"] = thinking;
    if (pricePromptPerM)
        object["pricePromptPerM"] = *pricePromptPerM;
    if (priceCompletionPerM)
        object["priceCompletionPerM"] = *priceCompletionPerM;
    if (scoreSpeed)
        object["scoreSpeed"] = *scoreSpeed;
    if (scoreIntelligence)
        object["scoreIntelligence"] = *scoreIntelligence;
    return object;
}

RemoteModelItem RemoteModelItem::fromJson(const Json& value, const QString& path)
{
    // Checked first, because the lookups below need an object. A DecodingError thrown here or by a
    // later key leaves the function at once, so the caller never gets a half-filled item.
    requireObject(value, path);
    RemoteModelItem item;
    item.id = requiredString(value, "id", path);
    item.slug = requiredString(value, "slug", path);
    item.name = requiredString(value, "name", path);
    item.provider = requiredString(value, "provider", path);
    item.description = optionalString(value, "description", path);
    item.recommended = optionalBool(value, "recommended", path);
    item.contextTokens = optionalInt64(value, "contextTokens", path);
    item.supportsImage = requiredBool(value, "supportsImage", path);
    item.supportsTools = requiredBool(value, "supportsTools", path);
    item.supportsReasoning = requiredBool(value, "supportsReasoning", path);
    item.supportsWeb = requiredBool(value, "supportsWeb", path);
    item.thinking = requiredBool(value, "thinking", path);
    item.pricePromptPerM = optionalInt64(value, "pricePromptPerM", path);
    item.priceCompletionPerM = optionalInt64(value, "priceCompletionPerM", path);
    item.scoreSpeed = optionalInt64(value, "scoreSpeed", path);
    item.scoreIntelligence = optionalInt64(value, "scoreIntelligence", path);
    return item;
}

namespace {
// Mixes in whether there is a value before the value itself, so an empty score and a score of 0
// feed different input to the hash.
template <typename T> size_t hashOptional(const std::optional<T>& value, size_t seed)
{
    return value ? qHashMulti(seed, true, *value) : qHashMulti(seed, false);
}
} // namespace

// needsSignIn is compared by operator== but not hashed. Equal items still hash alike, as a hash
// must; two items that differ only in that flag share a hash and are told apart by the comparison.
size_t qHash(const RemoteModelItem& item, size_t seed)
{
    seed = qHashMulti(seed, item.id, item.slug, item.name, item.provider, item.supportsImage,
        item.supportsTools, item.supportsReasoning, item.supportsWeb, item.thinking);
    // Each result seeds the next call, so the position of a field counts: speed 3 with
    // intelligence 5 is not the same input as speed 5 with intelligence 3.
    seed = hashOptional(item.description, seed);
    seed = hashOptional(item.recommended, seed);
    seed = hashOptional(item.contextTokens, seed);
    seed = hashOptional(item.pricePromptPerM, seed);
    seed = hashOptional(item.priceCompletionPerM, seed);
    seed = hashOptional(item.scoreSpeed, seed);
    return hashOptional(item.scoreIntelligence, seed);
}

} // namespace velmora::modelaccess
