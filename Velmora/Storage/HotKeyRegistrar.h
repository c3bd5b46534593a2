#pragma once

#include <memory>

namespace velmora::storage {

class GPTConversation;

// The registration of global hot keys, as the store needs it when it moves a bot's shortcuts to a
// copy. The hot-key manager installs its implementation at start-up; until then (and in tests that
// install a recorder) calls go to the installed object, by default one that does nothing.
class HotKeyRegistrar {
public:
    virtual ~HotKeyRegistrar();

    // Registers the bot's ".edit" and ".chat" hot keys that have a stored shortcut.
    virtual void registerHotKeys(const GPTConversation& bot) = 0;
    // Drops every registered hot key and registers all of them again from the agent store.
    virtual void registerAllHotKeys() = 0;

    static HotKeyRegistrar& installed();
    // nullptr puts back the registrar that does nothing. Main thread.
    static void install(std::shared_ptr<HotKeyRegistrar> registrar);
};

} // namespace velmora::storage
