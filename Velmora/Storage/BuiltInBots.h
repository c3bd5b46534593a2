#pragma once

#include "Platform/Store/Context.h"
#include "Platform/Store/Timestamp.h"
#include "Velmora/Storage/DefaultHotKeys.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace velmora::storage {

enum class BuiltInBotSet { English, Chinese };

// One bot of the starter set, as it is seeded.
struct BuiltInBot {
    QString name;
    QString desc;
    QString prompt;
    QString icon;
    bool withContext = false;
    bool typingInPlace = false;
    std::optional<DefaultHotKey> hotKey;

    friend bool operator==(const BuiltInBot&, const BuiltInBot&) = default;
};

// The 19 bots of a set, in seeding order. The texts ship as resources
// (":/velmora/bots/builtin_bots.<language>.json"); options, icons and hot keys are the same in both
// sets. Empty when the texts cannot be read, which only a broken build can cause.
QList<BuiltInBot> builtInBots(BuiltInBotSet set);

// The set for a language tag: Chinese for any "zh" tag, whatever its script, region or letter case;
// English for everything else, the empty tag included.
BuiltInBotSet builtInBotSetForLanguage(const QString& language);

// Insert the whole set into the store's view context, save it in one save, and store the default
// hot keys under the bare UUID text of their bots. They do not look at what the store holds: the
// launch task decides whether to seed.
void seedDefaultBotsEnglish();
void seedDefaultBotsChinese();

// Seeds a set with the given clock (the time each bot is created). Tests use a clock that stands
// still to show that the list order does not depend on the clock's resolution. What became of the save,
// as Context::save says it: a failure at once, or the save on its way, whose end `later` hears (a failure
// is printed either way; the bots then stay pending in the view context).
store::SaveResult seedDefaultBots(BuiltInBotSet set, const std::function<store::Timestamp()>& now,
    std::function<void(const store::SaveResult&)> later = {});

} // namespace velmora::storage
