#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

namespace velmora::bots {

// The nine groups of the emoji catalogue, in the order the picker lists them.
enum class EmojiCategory {
    smileysAndEmotion,
    people,
    animalsAndNature,
    foodAndDrink,
    travelAndPlaces,
    activities,
    objects,
    symbols,
    flags,
};

inline constexpr std::array<EmojiCategory, 9> kAllEmojiCategories = {
    EmojiCategory::smileysAndEmotion,
    EmojiCategory::people,
    EmojiCategory::animalsAndNature,
    EmojiCategory::foodAndDrink,
    EmojiCategory::travelAndPlaces,
    EmojiCategory::activities,
    EmojiCategory::objects,
    EmojiCategory::symbols,
    EmojiCategory::flags,
};

// "Smileys & Emotion" ...: the stored and displayed name.
QString rawValue(EmojiCategory category);
// Exact match of a raw value (case and blanks count); none for any other text.
std::optional<EmojiCategory> emojiCategoryFromRawValue(const QString& text);
// The emoji that stands for the category on its button.
QString representativeEmoji(EmojiCategory category);

// One entry of the catalogue; the emoji text is its identity.
struct Emoji {
    QString description;
    EmojiCategory category = EmojiCategory::smileysAndEmotion;
    QStringList aliases;
    QString emoji;

    const QString& id() const { return emoji; }
    friend bool operator==(const Emoji&, const Emoji&) = default;
};

// A catalogue held as one value.
class EmojiData {
public:
    QList<Emoji> emojis;
};

// Decodes a JSON array of entries ("description", "category", "aliases", "emoji", all required). One
// faulty entry fails the whole list: returns none and sets `error` when given.
std::optional<QList<Emoji>> decodeEmojis(const QByteArray& json, QString* error = nullptr);
// The same four keys, in that order.
QByteArray encodeEmoji(const Emoji& emoji);

} // namespace velmora::bots
