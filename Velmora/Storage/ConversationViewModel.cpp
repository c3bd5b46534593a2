/*
 * Keeps the stored bots in memory in display order and announces changes through Qt signals.
 * loadCommands() is the way in: it fetches the bots through migrateConversationUUIDs(), publishes
 * them, sorts them by the saved order and then drops a hovered bot that has gone. The constructor
 * runs it, so a new object has its list at once unless the read failed. Lists and selections
 * change through their setters, which emit the signals. makeDefaultAgent() stands apart: its bot
 * lives in the scratch context.
 */
#include "Velmora/Storage/ConversationViewModel.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Velmora/Storage/SettingsKeys.h"

#include <QHash>

#include <algorithm>
#include <limits>

namespace velmora::storage {

namespace {

// The one slot that shared() fills and resetSharedForTesting() empties. It is the sole owner,
// since shared() passes no QObject parent.
std::unique_ptr<ConversationViewModel>& sharedInstance()
{
    static std::unique_ptr<ConversationViewModel> instance;
    return instance;
}

} // namespace

ConversationViewModel::ConversationViewModel(QObject* parent)
    : QObject(parent)
    , m_readAgain(this, [this] { loadCommands(); })
{
    loadCommands();
}

ConversationViewModel::~ConversationViewModel() = default;

ConversationViewModel& ConversationViewModel::shared()
{
    auto& instance = sharedInstance();
    if (!instance)
        instance = std::make_unique<ConversationViewModel>();
    return *instance;
}

void ConversationViewModel::resetSharedForTesting()
{
    sharedInstance().reset();
}

void ConversationViewModel::setConversations(std::vector<GPTConversation> conversations)
{
    m_conversations = std::move(conversations);
    Q_EMIT conversationsChanged();
}

void ConversationViewModel::setFilteredConvs(std::vector<GPTConversation> conversations)
{
    m_filteredConvs = std::move(conversations);
    Q_EMIT filteredConvsChanged();
}

void ConversationViewModel::setCurrentChat(const GPTConversation& bot)
{
    m_currentChat = bot;
    Q_EMIT currentChatChanged();
}

// Emits even when the same bot is set again; clampHoveredIndex() therefore tests for null before
// it clears.
void ConversationViewModel::setHoveredCommand(const GPTConversation& bot)
{
    m_hoveredCommand = bot;
    Q_EMIT hoveredCommandChanged();
}

int ConversationViewModel::hoveredIndex() const
{
    if (m_hoveredCommand.isNull())
        return -1;
    const auto it = std::find(m_conversations.begin(), m_conversations.end(), m_hoveredCommand);
    return it == m_conversations.end() ? -1 : static_cast<int>(it - m_conversations.begin());
}

void ConversationViewModel::setHoveredIndex(int index)
{
    if (index >= 0 && static_cast<size_t>(index) < m_conversations.size())
        setHoveredCommand(m_conversations[static_cast<size_t>(index)]);
    else
        setHoveredCommand({});
}

foundation::UserDefaults& ConversationViewModel::userDefaults() const
{
    return foundation::UserDefaults::standard();
}

void ConversationViewModel::loadCommands()
{
    bool failed = false;
    // An empty result can mean an empty store or a failed fetch. Only the flag tells them apart
    // and keeps a failure from wiping the list.
    auto bots = migrateConversationUUIDs(sharedPersistentContainer(), &failed);
    if (failed) {
        // The hot keys and the quick command panel keep the bots they know: the store holds them still.
        m_readAgain.failed();
        return;
    }
    m_readAgain.succeeded();
    setConversations(std::move(bots));
    // With a saved order this emits conversationsChanged a second time: listeners first see the
    // bots newest first, then sorted.
    applySavedOrder();
    clampHoveredIndex();
    foundation::diag(QStringLiteral("CommandStore loadCommands %1").arg(m_conversations.size()));
}

void ConversationViewModel::clampHoveredIndex()
{
    const int count = static_cast<int>(m_conversations.size());
    if (hoveredIndex() >= count)
        setHoveredIndex(count - 1);
    if (hoveredIndex() < 0 && !m_hoveredCommand.isNull())
        setHoveredCommand({});
}

void ConversationViewModel::applySavedOrder()
{
    const QStringList order = Defaults::conversationOrder().get();
    if (order.isEmpty())
        return;
    // A text listed twice keeps its first place.
    QHash<QString, qint64> rank;
    // For the order A, B, A the ranks are A 0 and B 1: at i = 2 the lookup finds A's 0 and stores
    // it again.
    for (qsizetype i = 0; i < order.size(); ++i)
        rank.insert(order[i], rank.value(order[i], i));

    // Ranks and dates are taken once: a comparison that read the clock could answer differently for
    // the same pair and break the sort.
    const store::Timestamp now = store::Timestamp::now();
    struct Keyed {
        qint64 rank;
        store::Timestamp timestamp;
        GPTConversation bot;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(m_conversations.size());
    for (const GPTConversation& bot : m_conversations) {
        const QString text = store::uuidText(bot.uuid());
        // Unlisted bots share the largest rank and so fall behind the listed ones. A bot without a
        // date counts as made now, ahead of older unlisted bots.
        keyed.push_back(
            { rank.value(text, std::numeric_limits<qint64>::max()), bot.timestamp_().value_or(now), bot });
    }
    // Saved order B, A with unlisted C from today and D from yesterday gives B, A, C, D. Equal
    // rank and date keep the incoming order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.rank != b.rank)
            return a.rank < b.rank;
        return a.timestamp > b.timestamp;
    });
    std::vector<GPTConversation> sorted;
    sorted.reserve(keyed.size());
    for (Keyed& entry : keyed)
        sorted.push_back(std::move(entry.bot));
    setConversations(std::move(sorted));
}

GPTConversation makeDefaultAgent()
{
    GPTConversation agent = GPTConversation::insert(scratchMainQueueContext());
    agent.setName_(
        foundation::Localizer::shared().localized(QStringLiteral("Ask a Question"), QStringLiteral("en")));
    agent.setUuid_(QUuid::createUuid());
    agent.setPrompt_(QString());
    agent.setDesc_(QString());
    agent.setShortcut_(QString());
    agent.setModelInstanceId_(QString());
    agent.setModelId_(QString());
    agent.setIcon_(QStringLiteral("\u2728"));
    agent.setTimestamp_(store::Timestamp::now());
    agent.setAutoAddSelectedText_(true);
    agent.setTypingInPlace_(true);
    agent.setWithContext_(true);
    // With this source and the empty ids above, makeChatAPI() uses the application-wide default
    // model.
    agent.setModelSource_(QStringLiteral("default"));
    agent.setOwn_({});
    return agent;
}

} // namespace velmora::storage
