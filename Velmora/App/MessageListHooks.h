#pragma once

namespace velmora::app {

// The chat screen's message area: the message list bound to the screen's chat, bot and bot store.
void installMessageListHooks();

} // namespace velmora::app
