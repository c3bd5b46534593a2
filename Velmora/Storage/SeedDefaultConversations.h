#pragma once

#include <QString>

namespace velmora::storage {

// Set once the starter bots were seeded; nothing clears it, so bots the user deletes stay deleted.
inline constexpr const char* kDefaultConversationsSeededKey = "defaultConversationsSeeded.v1";

// The last launch step: seeds the starter bots into an empty store once, in Chinese when the
// application's preferred localization is a "zh" one and in English otherwise, then reloads the agent
// store, registers every hot key again and sets the flag. Does nothing while the flag is set or any
// bot exists. Main thread.
void seedDefaultConversationsTask();

} // namespace velmora::storage
