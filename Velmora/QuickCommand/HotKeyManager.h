#pragma once

#include "Velmora/Storage/HotKeyName.h"
#include "Velmora/Storage/HotKeyRegistrar.h"
#include "Velmora/Storage/Persistence.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace velmora::desktop {
class GlobalShortcuts;
class KeyboardShortcuts;
struct Shortcut;
} // namespace velmora::desktop

namespace velmora::quickcommand {

// Connects the named global shortcuts to the assistant's actions: each bot's edit-mode key (typing in
// place) and chat-mode key (its selection into the chat screen), "quickAsk" (wakes the main window when
// the double tap is switched off) and "menuBar" (brings the application forward). Main thread.
class HotKeyManager final : public storage::HotKeyRegistrar {
public:
    static inline const QString& kQuickAsk = storage::HotKeyName::kQuickAsk;
    static inline const QString& kMenuBar = storage::HotKeyName::kMenuBar;

    HotKeyManager(desktop::GlobalShortcuts& shortcuts, desktop::KeyboardShortcuts& store);

    // Over the shared shortcut store and facility; install it with HotKeyRegistrar::install.
    static std::shared_ptr<HotKeyManager> shared();

    // Drops every action, moves legacy shortcuts, then registers "quickAsk", every bot of the agent
    // store that has shortcuts, and "menuBar".
    void registerAllHotKeys() override;
    // The bot's two names get its actions; registering again replaces them instead of adding more.
    void registerHotKeys(const storage::GPTConversation& bot) override;
    // A shortcut stored under a bot's bare UUID text (older versions) moves to its ".edit" name when
    // the bot types in place, else to ".chat", unless either already holds one; the bare name is emptied.
    void migrateLegacyHotKeys();

    static void quickAskPressed();
    static void menuBarPressed();
    static void editModePressed(const storage::GPTConversation& bot);
    static void chatModePressed(const storage::GPTConversation& bot);

    // The end of a chat-mode capture: brings up the main window and posts the text for the bot.
    static void openQuickChat(
        const std::optional<QString>& text, bool send, const storage::GPTConversation& bot);

private:
    desktop::GlobalShortcuts& m_shortcuts;
    desktop::KeyboardShortcuts& m_store;
};

} // namespace velmora::quickcommand
