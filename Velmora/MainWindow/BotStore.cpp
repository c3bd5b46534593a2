#include "Velmora/MainWindow/BotStore.h"

#include "Platform/Foundation/Localizer.h"
#include "Velmora/Storage/ConversationViewModel.h"
#include "Velmora/Storage/HotKeyRegistrar.h"

#include <QTimer>

namespace velmora::mainwindow {

using storage::GPTConversation;

BotStore::BotStore(QObject* parent)
    : QObject(parent)
    , m_readAgain(this, [this] { reload(); })
{
    reload();
    // Saves elsewhere (a stored exchange moving its bot to the top, the bot editor, a background
    // history fix-up) land here. Queued, so a reload never runs inside someone else's save.
    store::Context& view = storage::sharedPersistentContainer().viewContext();
    connect(&view, &store::Context::didSave, this, &BotStore::reloadSoon);
    connect(&view, &store::Context::didMergeChanges, this, &BotStore::reloadSoon);
}

void BotStore::reloadSoon()
{
    if (m_reloadQueued)
        return;
    m_reloadQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_reloadQueued = false;
        reload();
    });
}

void BotStore::setSelectedID(const QUuid& id)
{
    if (m_selectedID == id)
        return;
    m_selectedID = id;
    Q_EMIT selectedIDChanged();
}

GPTConversation BotStore::bot(const QUuid& id) const
{
    if (id.isNull())
        return {};
    for (const auto& bot : m_bots) {
        if (bot.uuid() == id)
            return bot;
    }
    return {};
}

GPTConversation BotStore::selectedBot() const
{
    return bot(m_selectedID);
}

void BotStore::reload()
{
    bool failed = false;
    auto bots = storage::migrateConversationUUIDs(storage::sharedPersistentContainer(), &failed);
    if (failed) {
        // The sidebar keeps what it shows: the store holds those bots still.
        m_readAgain.failed();
        return;
    }
    m_readAgain.succeeded();
    m_bots = std::move(bots);
    Q_EMIT botsChanged();
    if (!m_selectedID.isNull() && bot(m_selectedID))
        return;
    setSelectedID(m_bots.empty() ? QUuid() : m_bots.front().uuid());
}

void BotStore::createBot()
{
    createBot(foundation::L(QStringLiteral("new_bot")), QString());
}

void BotStore::createBot(const QString& name, const QString& prompt)
{
    // Made where nothing is stored, then copied into the store, as every new bot is.
    const auto draft = GPTConversation::insert(storage::scratchMainQueueContext());
    draft.setName_(name);
    draft.setPrompt_(prompt);
    draft.setWithContext_(true);
    draft.setTimestamp_(store::Timestamp::now());
    const GPTConversation bot = draft.copy();
    storage::scratchMainQueueContext().deleteObject(draft.object());
    // A failed save was printed and stays pending; the list shows what the context holds.
    (void)bot.save();
    // The hot-key layer and the quick command panel list bots from the agent store.
    storage::ConversationViewModel::shared().loadCommands();
    reload();
    setSelectedID(m_bots.empty() ? QUuid() : m_bots.front().uuid());
}

void BotStore::deleteBot(const GPTConversation& bot)
{
    if (bot.isNull())
        return;
    if (bot.deleteBot()) {
        // Stored: the agent store still lists the bot until it reloads, and every registration from
        // it would grab the bot's keys again.
        storage::ConversationViewModel::shared().loadCommands();
        storage::HotKeyRegistrar::installed().registerAllHotKeys();
    }
    reload();
}

} // namespace velmora::mainwindow
