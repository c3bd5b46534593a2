/*
 * Builds the names under which a bot's hot keys are stored and finds which name already holds a
 * given shortcut. hotKeyHolder() tests the bots in list order, then the two application keys, and
 * reports the first match.
 */
#include "Velmora/Storage/HotKeyName.h"

#include "Platform/Desktop/GlobalShortcuts.h"
#include "Platform/Desktop/KeyboardShortcuts.h"
#include "Platform/Foundation/Localizer.h"
#include "Velmora/Storage/Persistence.h"

namespace velmora::storage {

QString HotKeyName::editMode(const GPTConversation& bot)
{
    return store::uuidText(bot.uuid()) + QStringLiteral(".edit");
}

QString HotKeyName::chatMode(const GPTConversation& bot)
{
    return store::uuidText(bot.uuid()) + QStringLiteral(".chat");
}

std::optional<QString> hotKeyHolder(const desktop::KeyboardShortcuts& store,
    const std::vector<GPTConversation>& bots, const desktop::Shortcut& shortcut,
    const QStringList& exceptNames)
{
    // Shortcuts are compared as desktop chords, so two that are stored differently but map to the
    // same chord still clash.
    const desktop::KeyChord chord = desktop::chordForShortcut(shortcut);
    if (!chord.isValid())
        return std::nullopt;
    const auto holds = [&](const QString& name) {
        // Lets a caller leave out the name being recorded, whose own chord is then no clash.
        if (exceptNames.contains(name))
            return false;
        const auto stored = store.shortcut(name);
        return stored && desktop::chordForShortcut(*stored) == chord;
    };
    for (const GPTConversation& bot : bots) {
        if (holds(HotKeyName::editMode(bot)) || holds(HotKeyName::chatMode(bot)))
            return foundation::LF(QStringLiteral("hotkey_holder_bot"), { bot.name() });
    }
    if (holds(HotKeyName::kQuickAsk))
        return foundation::L(QStringLiteral("hotkey_holder_quick_ask"));
    if (holds(HotKeyName::kMenuBar))
        return foundation::L(QStringLiteral("hotkey_holder_menu_bar"));
    return std::nullopt;
}

} // namespace velmora::storage
