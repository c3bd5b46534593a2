#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace velmora::desktop {
class KeyboardShortcuts;
struct Shortcut;
} // namespace velmora::desktop

namespace velmora::storage {

class GPTConversation;

// Names of the global hot keys in the keyboard-shortcut store: a bot's are the UUID text of the bot
// followed by ".edit" (typing in place) or ".chat" (a bot without a UUID gets one first, unsaved); the
// application's own are "quickAsk" and "menuBar".
struct HotKeyName {
    static inline const QString kQuickAsk = QStringLiteral("quickAsk");
    static inline const QString kMenuBar = QStringLiteral("menuBar");

    static QString editMode(const GPTConversation& bot);
    static QString chatMode(const GPTConversation& bot);
};

// Who already uses the shortcut among this program's own hot keys (one of the bots', or the
// application's "quickAsk" and "menuBar"), named for a sentence; none when nobody does. Names in
// `exceptNames` are left out. Two names on one chord would both act on its press, so a recorder
// refuses it.
std::optional<QString> hotKeyHolder(const desktop::KeyboardShortcuts& store,
    const std::vector<GPTConversation>& bots, const desktop::Shortcut& shortcut,
    const QStringList& exceptNames);

} // namespace velmora::storage
