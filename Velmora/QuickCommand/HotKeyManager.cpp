/*
 * Ties named global shortcuts to what they start: typing in place, a chat about the selected text,
 * or bringing windows forward. Registration reads the shortcut store and attaches callbacks to the
 * shortcut facility under the same names. The callbacks are static and use shared services, so
 * they do not depend on a manager object. Old shortcuts have to be moved before the bots are
 * registered, since registration looks only at the two current names.
 */
#include "Velmora/QuickCommand/HotKeyManager.h"

#include "Platform/Desktop/GlobalShortcuts.h"
#include "Platform/Desktop/KeyboardShortcuts.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Velmora/MainWindow/WindowBridge.h"
#include "Velmora/QuickCommand/QuickChatHandOff.h"
#include "Velmora/QuickCommand/StartupPasteboardManager.h"
#include "Velmora/QuickCommand/TypingInPlace.h"
#include "Velmora/Storage/ConversationViewModel.h"
#include "Velmora/Storage/DefaultHotKeys.h"
#include "Velmora/Storage/HotKeyName.h"
#include "Velmora/Storage/SettingsKeys.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QWidget>

namespace velmora::quickcommand {

namespace {

Q_LOGGING_CATEGORY(lcHotKeys, "velmora.hotkeys", QtInfoMsg)

using storage::GPTConversation;

QString uuidText(const GPTConversation& bot)
{
    return store::uuidText(bot.uuid());
}

QString legacyName(const GPTConversation& bot)
{
    return uuidText(bot);
}

// The application's identity as the desktop knows it (its .desktop entry).
QString applicationId()
{
    const QString id = QGuiApplication::desktopFileName();
    return id.isEmpty() ? QCoreApplication::applicationName() : id;
}

// A name without an application default is not announced to the store at all.
void useApplicationName(desktop::KeyboardShortcuts& store, const QString& name)
{
    if (const auto hotKey = storage::applicationDefaultHotKey(name))
        store.useName(name, desktop::Shortcut { hotKey->keysym(), hotKey->modifiers() });
}

} // namespace

HotKeyManager::HotKeyManager(desktop::GlobalShortcuts& shortcuts, desktop::KeyboardShortcuts& store)
    : m_shortcuts(shortcuts)
    , m_store(store)
{
}

std::shared_ptr<HotKeyManager> HotKeyManager::shared()
{
    static auto manager = std::make_shared<HotKeyManager>(
        desktop::GlobalShortcuts::shared(), desktop::KeyboardShortcuts::shared());
    return manager;
}

// Clearing first makes repeated calls harmless, as no name ends up with two actions. Migration
// comes before the loop, because registerHotKeys() would miss a key still stored under the old
// name.
void HotKeyManager::registerAllHotKeys()
{
    m_shortcuts.removeAllActions();
    migrateLegacyHotKeys();

    useApplicationName(m_store, kQuickAsk);
    m_shortcuts.onKeyDown(kQuickAsk, [] { quickAskPressed(); });

    for (const GPTConversation& bot : storage::ConversationViewModel::shared().conversations())
        registerHotKeys(bot);

    useApplicationName(m_store, kMenuBar);
    m_shortcuts.onKeyDown(kMenuBar, [] { menuBarPressed(); });
}

void HotKeyManager::registerHotKeys(const GPTConversation& bot)
{
    const QString edit = storage::HotKeyName::editMode(bot);
    const QString chat = storage::HotKeyName::chatMode(bot);
    // The bot editor registers after every recorded key: one action per name, however often.
    m_shortcuts.removeActions(edit);
    m_shortcuts.removeActions(chat);
    // A name without a shortcut gets no action, so registering again after a key was cleared just
    // removes the old one. The bot is captured by value because the reference passed in need not
    // outlive this call.
    if (m_store.shortcut(edit))
        m_shortcuts.onKeyDown(edit, [bot] { editModePressed(bot); });
    if (m_store.shortcut(chat))
        m_shortcuts.onKeyDown(chat, [bot] { chatModePressed(bot); });
}

void HotKeyManager::migrateLegacyHotKeys()
{
    for (const GPTConversation& bot : storage::ConversationViewModel::shared().conversations()) {
        const QString legacy = legacyName(bot);
        const auto legacyShortcut = m_store.shortcut(legacy);
        if (!legacyShortcut)
            continue;
        const QString edit = storage::HotKeyName::editMode(bot);
        const QString chat = storage::HotKeyName::chatMode(bot);
        // One key in either mode is enough to block the move: if chat already has one, the old key
        // is dropped even for a bot that types in place.
        if (!m_store.shortcut(edit) && !m_store.shortcut(chat))
            m_store.setShortcut(bot.typingInPlace_() ? edit : chat, legacyShortcut);
        // Emptied whether or not the key was moved, so a later run skips this bot and cannot bring
        // the old key back.
        m_store.reset(legacy);
    }
}

void HotKeyManager::quickAskPressed()
{
    qCInfo(lcHotKeys).noquote() << "key pressed" << applicationId();
    auto& defaults = foundation::UserDefaults::standard();
    const QString key = QString::fromLatin1(storage::kAppShortcutOptionKey);
    // The key does nothing unless the option was stored and reads "custom"; an option never stored
    // counts as not custom.
    if (!defaults.hasStoredValue(key) || defaults.string(key) != QLatin1String("custom"))
        return;
    mainwindow::WindowBridge::shared().bringUpMainWindow();
}

void HotKeyManager::menuBarPressed()
{
    qCInfo(lcHotKeys) << "key pressed";
    // The running instance of this application is this process (a second start hands over to it).
    const QString found
        = QStringLiteral("%1 (pid %2)").arg(applicationId()).arg(QCoreApplication::applicationPid());
    foundation::diag(QStringLiteral("app is nil ? ") + found);
    mainwindow::activateApplication();
    // All of its windows come forward, not only the main one.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // raise() changes the stacking but does not show anything, and hidden windows are skipped,
        // so they stay hidden.
        if (window->isVisible() && window->isWindow())
            window->raise();
    }
}

// The request carries a function that makes the chat API, not a finished one, so nothing is built
// here.
void HotKeyManager::editModePressed(const GPTConversation& bot)
{
    const QString convId = uuidText(bot);
    qCInfo(lcHotKeys).noquote() << "edit-mode hotkey pressed for" << convId;
    TypingInPlace::shared().startTyping(
        TypingRequest { convId, [bot] { return storage::makeChatAPI(bot); } });
}

// The send choice is read at the key press and travels with the callback. The capture may yield no
// text; the empty optional is passed on and the chat is still opened.
void HotKeyManager::chatModePressed(const GPTConversation& bot)
{
    qCInfo(lcHotKeys).noquote() << "chat-mode hotkey pressed for" << uuidText(bot);
    const bool send = bot.autoAddSelectedText_();
    StartupPasteboardManager::shared().capture(
        [send, bot](std::optional<QString> text) { openQuickChat(text, send, bot); });
}

void HotKeyManager::openQuickChat(const std::optional<QString>& text, bool send, const GPTConversation& bot)
{
    // The namespace is needed: inside the class the plain name finds this member, not the free
    // function.
    quickcommand::openQuickChat(text, send, uuidText(bot));
}

} // namespace velmora::quickcommand
