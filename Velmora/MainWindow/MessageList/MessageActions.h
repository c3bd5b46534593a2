#pragma once

#include "Velmora/MainWindow/MessageList/MessageItem.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>
#include <vector>

namespace velmora::messagelist {

// The context menu of a message bubble, headless: which entries a bubble gets and what each does.
// The menu widget only shows the entries and hands the chosen one back.
struct BotEntry {
    QUuid id;
    QString name; // absent or empty shows the UUID
};

struct MessageActionEntry {
    enum class Kind {
        Copy,
        CopyAsMarkdown,
        UseAsContext,
        Separator,
        SetAsSystemPromptAndRegenerate,
        RunWithBotMenu, // submenu; `bots` are its entries
        NewChatWithBotMenu, // submenu; `bots` are its entries
    };
    Kind kind;
    QString titleKey; // localization key of the title
    QString iconName; // symbol name; empty for submenus
    std::vector<BotEntry> bots; // submenus only, titles as shown (plain text)

    bool operator==(const MessageActionEntry&) const = default;
};

struct MessageActionContext {
    bool isAnswer = false;
    bool inMemoryList = false; // the chat menu, which also offers a new chat with another bot
    QUuid ownBot; // left out of the bot submenus
    std::optional<std::vector<BotEntry>> bots; // none without a bot store: no bot submenus
};

// What the actions call; the chat screen fills it from the chat view model, the bot store and the
// clipboard.
struct MessageActionHandler {
    std::function<void(const QString&)> copyText;
    std::function<void(const QString&)> useAsContext; // contextSnippet, then persistContext
    std::function<void(const QString&)> rerunWithPrompt;
    std::function<void(const QUuid& bot, const std::optional<QString>& text)> runAgent;
    // Selects the bot in the store; false when it is then not the store's selected bot.
    std::function<bool(const QUuid& bot)> selectBot;
    std::function<QString()> input;
    // The text of the newest live message from the user, if any.
    std::function<std::optional<QString>()> newestUserText;
    std::function<void(const QString&)> setInput;
    std::function<void()> applySelectedBot;
    // The whole text of a bubble whose item holds only the first part of a long stored answer, read
    // off the main thread; `then` gets it, not when it could not be read. Unset: the item's own text.
    std::function<void(const MessageItem& item, std::function<void(const QString& whole)> then)> wholeText;

    // Runs `action` with the whole text of `item`: its own, or the one wholeText reads.
    void withWholeText(const MessageItem& item, std::function<void(const QString& whole)> action) const;
};

class MessageActions {
public:
    static std::vector<MessageActionEntry> entries(const MessageActionContext& context);

    // A fenced block that no backtick run in `text` can close: one backtick longer than the longest
    // run in it, at least three. An empty text gives the fences and two line feeds.
    static QString markdownBlock(const QString& text);

    // A bot's title in the submenus: its name, or its UUID when it has none.
    static QString botTitle(const BotEntry& bot);
    // The same, made safe for a menu, where "&" marks a shortcut letter.
    static QString menuTitle(const QString& plain);

    // The text that switching to another bot puts into the input.
    static QString switchText(bool isAnswer, const QString& messageText, const QString& input,
        const std::optional<QString>& newestUserText);

    static void copy(const QString& text, const MessageActionHandler& handler);
    static void copyAsMarkdown(const QString& text, const MessageActionHandler& handler);
    static void useAsContext(const QString& text, const MessageActionHandler& handler);
    static void setAsSystemPromptAndRegenerate(const QString& text, const MessageActionHandler& handler);
    static void runWithBot(
        const QUuid& bot, bool isAnswer, const QString& text, const MessageActionHandler& handler);
    static void newChatWithBot(
        const QUuid& bot, bool isAnswer, const QString& text, const MessageActionHandler& handler);
};

} // namespace velmora::messagelist
