/*
 * Converts catalogue entries between JSON and Emoji values, and gives each category its stored
 * name and its button emoji. The names live in rawValue alone: the reverse lookup, the decoder and
 * the encoder go through it, so changing a name there also changes which JSON decodes.
 * decodeEmojis does its work inside one try block, where its own checks and the JSON library's
 * exceptions end alike, as an error text and an empty optional.
 */
#include "Velmora/Bots/Emoji.h"

#include <nlohmann/json.hpp>

namespace velmora::bots {

QString rawValue(EmojiCategory category)
{
    switch (category) {
    case EmojiCategory::smileysAndEmotion:
        return QStringLiteral("Smileys & Emotion");
    case EmojiCategory::people:
        return QStringLiteral("People & Body");
    case EmojiCategory::animalsAndNature:
        return QStringLiteral("Animals & Nature");
    case EmojiCategory::foodAndDrink:
        return QStringLiteral("Food & Drink");
    case EmojiCategory::travelAndPlaces:
        return QStringLiteral("Travel & Places");
    case EmojiCategory::activities:
        return QStringLiteral("Activities");
    case EmojiCategory::objects:
        return QStringLiteral("Objects");
    case EmojiCategory::symbols:
        return QStringLiteral("Symbols");
    case EmojiCategory::flags:
        return QStringLiteral("Flags");
    }
    // Reached only by a value outside the enumerators. With no default label above, the compiler
    // can warn when a new category lacks a case.
    return {};
}

std::optional<EmojiCategory> emojiCategoryFromRawValue(const QString& text)
{
    // Searching through rawValue keeps both directions in step without a second table: "People &
    // Body" finds people, while "people" finds nothing. A new category must also be added to
    // kAllEmojiCategories, or it would encode but fail to decode.
    for (const EmojiCategory category : kAllEmojiCategories) {
        if (rawValue(category) == text)
            return category;
    }
    return std::nullopt;
}

QString representativeEmoji(EmojiCategory category)
{
    switch (category) {
    case EmojiCategory::smileysAndEmotion:
        return QStringLiteral("\U0001F603");
    case EmojiCategory::people:
        // One visible emoji built from four code points: a base, a zero-width joiner, the male
        // sign and a variation selector. Dropping the joiner would show two emoji.
        return QStringLiteral("\U0001F64E\u200D\u2642\uFE0F");
    case EmojiCategory::animalsAndNature:
        return QStringLiteral("\U0001F98A");
    case EmojiCategory::foodAndDrink:
        return QStringLiteral("\U0001F349");
    case EmojiCategory::travelAndPlaces:
        return QStringLiteral("\u2708\uFE0F");
    case EmojiCategory::activities:
        return QStringLiteral("\U0001F389");
    case EmojiCategory::objects:
        return QStringLiteral("\U0001F4A1");
    case EmojiCategory::symbols:
        // A keycap sequence: the digit 0, a variation selector and the combining keycap that
        // encloses them.
        return QStringLiteral("0\uFE0F\u20E3");
    case EmojiCategory::flags:
        return QStringLiteral("\U0001F6A9");
    }
    return {};
}

namespace {

QString text(const nlohmann::json& object, const char* key)
{
    // Throws when the key is missing or its value is not a string; decodeEmojis catches both.
    return QString::fromStdString(object.at(key).get<std::string>());
}

} // namespace

std::optional<QList<Emoji>> decodeEmojis(const QByteArray& json, QString* error)
{
    try {
        const auto document = nlohmann::json::parse(json.begin(), json.end());
        if (!document.is_array())
            throw std::runtime_error("the top level is not an array");
        // Local until the last entry has passed, so a throw halfway discards the entries already
        // read.
        QList<Emoji> result;
        result.reserve(qsizetype(document.size()));
        for (const auto& entry : document) {
            Emoji emoji;
            emoji.description = text(entry, "description");
            const QString category = text(entry, "category");
            const auto parsed = emojiCategoryFromRawValue(category);
            if (!parsed)
                throw std::runtime_error("unknown category \"" + category.toStdString() + "\"");
            emoji.category = *parsed;
            const auto& aliases = entry.at("aliases");
            if (!aliases.is_array())
                throw std::runtime_error("aliases is not an array");
            for (const auto& alias : aliases)
                emoji.aliases << QString::fromStdString(alias.get<std::string>());
            emoji.emoji = text(entry, "emoji");
            result << emoji;
        }
        return result;
    } catch (const std::exception& failure) {
        if (error)
            *error = QString::fromUtf8(failure.what());
        return std::nullopt;
    }
}

QByteArray encodeEmoji(const Emoji& emoji)
{
    // The ordered variant writes keys as inserted; plain nlohmann::json would sort them by name.
    nlohmann::ordered_json object;
    object["description"] = emoji.description.toStdString();
    object["category"] = rawValue(emoji.category).toStdString();
    auto aliases = nlohmann::ordered_json::array();
    for (const QString& alias : emoji.aliases)
        aliases.push_back(alias.toStdString());
    object["aliases"] = aliases;
    object["emoji"] = emoji.emoji.toStdString();
    return QByteArray::fromStdString(object.dump());
}

} // namespace velmora::bots
