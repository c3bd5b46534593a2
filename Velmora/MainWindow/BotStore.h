#pragma once

#include "Velmora/Storage/Persistence.h"
#include "Velmora/Storage/ReadAgain.h"

#include <QObject>
#include <QUuid>

#include <vector>

namespace velmora::mainwindow {

// The main window's list of bots, newest first (the most recently used bot on top), and the selected
// bot. It follows the store on its own: every save of the view context, and every background save
// merged into it, reloads the list. Main thread; one per main window.
class BotStore final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QUuid selectedID READ selectedID WRITE setSelectedID NOTIFY selectedIDChanged)
public:
    // Loads the bots of the shared store at once.
    explicit BotStore(QObject* parent = nullptr);

    const std::vector<storage::GPTConversation>& bots() const { return m_bots; }
    // Null when no bot is selected; after every reload it names a listed bot whenever there is one.
    QUuid selectedID() const { return m_selectedID; }
    void setSelectedID(const QUuid& id);
    // The listed bot with the selected uuid, or a null handle.
    storage::GPTConversation selectedBot() const;
    // The listed bot with that uuid, or a null handle.
    storage::GPTConversation bot(const QUuid& id) const;

    // Refetches the list and keeps the selection on a listed bot (the first when the selected one is gone).
    void reload();

    // A blank bot named "new_bot" with an empty prompt, stored and selected.
    void createBot();
    // A bot with that name and system prompt, stored and selected.
    void createBot(const QString& name, const QString& prompt);

    // Deletes the bot with its sessions and exchanges. Once that is stored its hot keys are given up:
    // the shortcuts are cleared, the agent store reloads and the hot keys are registered again.
    void deleteBot(const storage::GPTConversation& bot);

Q_SIGNALS:
    // The list changed (its order, membership or a bot's fields).
    void botsChanged();
    void selectedIDChanged();

private:
    void reloadSoon();

    std::vector<storage::GPTConversation> m_bots;
    QUuid m_selectedID;
    bool m_reloadQueued = false;
    storage::ReadAgain m_readAgain;
};

} // namespace velmora::mainwindow
