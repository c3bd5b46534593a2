#pragma once

#include <QString>

namespace velmora::storage {

class GPTConversation;

// Names of a bot's global hot keys in the keyboard-shortcut store: the UUID text of the bot followed
// by ".edit" (typing in place) or ".chat". A bot without a UUID gets one first (unsaved).
struct HotKeyName {
    static QString editMode(const GPTConversation& bot);
    static QString chatMode(const GPTConversation& bot);
};

} // namespace velmora::storage
