#pragma once

#include "Velmora/Storage/Persistence.h"

#include <QString>
#include <QUuid>

#include <optional>
#include <vector>

namespace velmora::mainwindow {

// What the quick actions palette acts on: the chat view model, the bot store and the chat screen.
// The chat screen implements it over the real objects; each call is the plain operation, started and
// left to run (a send or a regenerate returns before its answer).
class QuickActionsHost {
public:
    virtual ~QuickActionsHost() = default;

    // The chat view model.
    virtual QString input() const = 0;
    virtual void setInput(const QString& input) = 0;
    virtual void send() = 0;
    virtual void regenerate() = 0;
    virtual void runAgent(const storage::GPTConversation& bot, const std::optional<QString>& text) = 0;
    virtual void copyLastAnswer() = 0;
    virtual void pasteLastAnswer() = 0;
    virtual void startNewSession() = 0;
    // The input trimmed, else the chat's newest question: what a new chat with another bot starts with.
    virtual QString runnableInputText() const = 0;
    virtual void applyBot(const storage::GPTConversation& bot) = 0;

    // The bot shown in the chat screen; left out of the bot lists.
    virtual storage::GPTConversation currentBot() const = 0;
    // The bot store: whether there is one, its bots in order, and selecting a bot in it (the selected
    // bot comes back, a null handle when the store has none with that uuid).
    virtual bool hasStore() const = 0;
    virtual std::vector<storage::GPTConversation> bots() const = 0;
    virtual storage::GPTConversation selectBot(const QUuid& id) = 0;

    // The chat screen: the composer's text (none when the composer is gone), and the clear-chat
    // confirmation, which also closes the palette.
    virtual std::optional<QString> draftText() const = 0;
    virtual void requestClear() = 0;
};

} // namespace velmora::mainwindow
