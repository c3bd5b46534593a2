#include "Velmora/Storage/BuiltInBots.h"

#include "Platform/Desktop/KeyboardShortcuts.h"
#include "Platform/Foundation/Log.h"
#include "Velmora/Storage/Persistence.h"

#include <QFile>

#include <nlohmann/json.hpp>

namespace velmora::storage {

namespace {

// What both sets share, row by row. The texts come from the resources.
struct Row {
    const char* icon;
    bool withContext;
    bool typingInPlace;
    std::optional<DefaultHotKey> hotKey;
};

constexpr int kRowCount = 19;

const Row kRows[kRowCount] = {
    /* 1 learning notes */ { "\U0001F4DD", false, false, std::nullopt },
    /* 2 writing guide */ { "\U0001F58C\uFE0F", true, false, std::nullopt },
    /* 3 technical articles */ { "\u270D\uFE0F", true, false, std::nullopt },
    /* 4 browser extensions */ { "\U0001F9E9", true, false, std::nullopt },
    /* 5 Android demos */ { "\U0001F916", true, false, DefaultHotKey { 'A', MacChord::OptionCommand } },
    /* 6 Mac apps */ { "\U0001F4BB", true, false, DefaultHotKey { 'M', MacChord::OptionCommand } },
    // Joined with U+200D: without the joiner the two code points show as two images.
    /* 7 chef */ { "\U0001F9D1\u200D\U0001F373", true, false, std::nullopt },
    /* 8 Socratic questions */ { "\U0001F914", true, false, std::nullopt },
    /* 9 entrepreneur */ { "\U0001F47C\U0001F3FB", true, false, std::nullopt },
    /* 10 image prompts */ { "\U0001F301", true, false, std::nullopt },
    /* 11 prompt generator */ { "\U0001F4A1", false, false, std::nullopt },
    /* 12 Notion */ { "\U0001F4D3", true, false, DefaultHotKey { 'N', MacChord::Option } },
    /* 13 tutor */ { "\U0001F393", true, false, std::nullopt },
    /* 14 translator */ { "\U0001F310", false, true, DefaultHotKey { 'V', MacChord::Option } },
    /* 15 summary */ { "\U0001F4C4", false, false, DefaultHotKey { 'S', MacChord::Option } },
    /* 16 questions */ { "\u2728", true, false, DefaultHotKey { 'Q', MacChord::Option } },
    /* 17 punchier */ { "\u26A1", false, true, DefaultHotKey { 'Z', MacChord::Option } },
    /* 18 polite e-mail */ { "\u2709\uFE0F", false, true, DefaultHotKey { 'X', MacChord::Option } },
    /* 19 structure */ { "\U0001F5C2\uFE0F", false, true, DefaultHotKey { 'C', MacChord::Option } },
};

QString resourceFor(BuiltInBotSet set)
{
    return set == BuiltInBotSet::Chinese ? QStringLiteral(":/velmora/bots/builtin_bots.zh-Hans.json")
                                         : QStringLiteral(":/velmora/bots/builtin_bots.en.json");
}

} // namespace

QList<BuiltInBot> builtInBots(BuiltInBotSet set)
{
    const QString path = resourceFor(set);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        foundation::diag(QStringLiteral("[SEED] cannot open ") + path);
        return {};
    }
    const QByteArray bytes = file.readAll();
    const auto json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (json.is_discarded() || !json.is_array() || json.size() != kRowCount) {
        foundation::diag(QStringLiteral("[SEED] %1 is not an array of %2 bots").arg(path).arg(kRowCount));
        return {};
    }
    QList<BuiltInBot> bots;
    bots.reserve(kRowCount);
    for (int i = 0; i < kRowCount; ++i) {
        const auto& item = json[static_cast<size_t>(i)];
        const auto text = [&item](const char* key) -> std::optional<QString> {
            if (!item.is_object() || !item.contains(key) || !item[key].is_string())
                return std::nullopt;
            return QString::fromStdString(item[key].get<std::string>());
        };
        const auto name = text("name");
        const auto desc = text("desc");
        const auto prompt = text("prompt");
        if (!name || !desc || !prompt) {
            foundation::diag(QStringLiteral("[SEED] %1: bot %2 lacks a text").arg(path).arg(i + 1));
            return {};
        }
        const Row& row = kRows[i];
        bots.append({ *name, *desc, *prompt, QString::fromUtf8(row.icon), row.withContext, row.typingInPlace,
            row.hotKey });
    }
    return bots;
}

BuiltInBotSet builtInBotSetForLanguage(const QString& language)
{
    return language.toLower().startsWith(QLatin1String("zh")) ? BuiltInBotSet::Chinese
                                                              : BuiltInBotSet::English;
}

store::SaveResult seedDefaultBots(BuiltInBotSet set, const std::function<store::Timestamp()>& now,
    std::function<void(const store::SaveResult&)> later)
{
    const QList<BuiltInBot> rows = builtInBots(set);
    store::Context& context = sharedPersistentContainer().viewContext();
    std::vector<GPTConversation> bots;
    for (const BuiltInBot& row : rows) {
        const store::Timestamp timestamp = now();
        const GPTConversation bot = GPTConversation::insert(context);
        bot.setName_(row.name);
        bot.setUuid_(bot.uuid());
        bot.setPrompt_(row.prompt);
        bot.setDesc_(row.desc);
        bot.setIcon_(row.icon);
        bot.setShortcut_(QString());
        bot.setTimestamp_(timestamp);
        bot.setAutoAddSelectedText_(false);
        bot.setTypingInPlace_(row.typingInPlace);
        bot.setWithContext_(row.withContext);
        bot.setModelSource_(QStringLiteral("default"));
        bot.setModelInstanceId_(QString());
        bot.setModelId_(QString());
        bot.setOwn_({});
        bots.push_back(bot);
    }
    // One save for the whole set: a crash in the middle leaves none of it, and the next start
    // seeds again, instead of a part that no start completes.
    const auto report = [](const store::SaveResult& result) {
        if (result.isFailed())
            foundation::diag(QStringLiteral("Unresolved error ") + result.error().description
                + QStringLiteral(", ") + result.error().userInfoDescription());
    };
    const store::SaveResult result
        = context.save([report, later = std::move(later)](const store::SaveResult& written) {
              report(written);
              if (later)
                  later(written);
          });
    report(result);
    // Stored under the bare UUID: the first registration of all hot keys moves it to the bot's
    // ".edit" or ".chat" name, by whether the bot types in place. Stored even when the save failed,
    // since the bots stay pending and a later save writes them.
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (const auto& hotKey = rows.at(i).hotKey) {
            desktop::KeyboardShortcuts::shared().setShortcut(store::uuidText(bots.at(size_t(i)).uuid()),
                desktop::Shortcut { hotKey->keysym(), hotKey->modifiers() });
        }
    }
    return result;
}

void seedDefaultBotsEnglish()
{
    seedDefaultBots(BuiltInBotSet::English, &store::Timestamp::now);
}

void seedDefaultBotsChinese()
{
    seedDefaultBots(BuiltInBotSet::Chinese, &store::Timestamp::now);
}

} // namespace velmora::storage
