#include "Velmora/Chat/ChatSessionViewModel.h"

#include "Platform/Foundation/ProcessEnd.h"
#include "Platform/Store/OnBackgroundContext.h"
#include "Velmora/Chat/ChatRequest.h"
#include "Velmora/Chat/ChatSessionViewModelInternal.h"
#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "Velmora/Storage/SettingsKeys.h"

namespace velmora::chat {

using modelaccess::Message;
using storage::GPTAnswer;
using storage::GPTConversation;
using storage::GPTSession;

using detail::awaitDetached;
using detail::trimmedOrNone;
using detail::WorkInFlight;
using store::onBackgroundContext;

namespace {

struct LoadedHistory {
    bool ok = false;
    std::vector<Message> messages;
    qint64 tokenCount = 0;
};

// Read on a worker for the chat on screen. Once the program's end has begun nobody takes it any more: a
// read that began before stops where it can (between the slices of a long answer's count), so that the
// end does not wait seconds for the count of an answer of tens of megabytes.
LoadedHistory fetchHistory(store::Context& context, const store::ObjectID& botID,
    const store::ObjectID& sessionID, const std::shared_ptr<tokenizer::TokenEncoder>& encoder)
{
    LoadedHistory loaded;
    if (foundation::endHasBegun())
        return loaded;
    const GPTConversation bot(context.existingObject(botID));
    const GPTSession session(context.existingObject(sessionID));
    if (bot.isNull() || session.isNull() || botID.entityName() != GPTConversation::kEntityName
        || sessionID.entityName() != GPTSession::kEntityName)
        return loaded;
    store::StoreError error;
    const auto answers = GPTAnswer::fetch(context,
        { GPTAnswer::kEntityName,
            storage::Predicates::belongsTo(bot) && storage::Predicates::session(session),
            { { QStringLiteral("timestamp_"), true } } },
        &error);
    if (!error.isNull())
        return loaded;
    loaded.messages.reserve(answers.size() * 2);
    for (const auto& answer : answers) {
        // A question whose answer never came is shown, but gives the model nothing to go on.
        const QString response = answer.response_().value_or(QString());
        if (response.isEmpty())
            continue;
        loaded.messages.push_back({ QStringLiteral("user"), answer.prompt_().value_or(QString()) });
        loaded.messages.push_back({ QStringLiteral("assistant"), response });
    }
    for (const auto& message : loaded.messages) {
        const auto counted = encoder->countTokens(message.content, foundation::endHasBegun);
        if (!counted)
            return {};
        loaded.tokenCount += qint64(*counted);
    }
    loaded.ok = true;
    return loaded;
}

} // namespace

// --- sessions and history ---------------------------------------------------------------------------------

void ChatSessionViewModel::restoreContext(const GPTSession& session)
{
    setContext(trimmedOrNone(session.contextSnippet_()), trimmedOrNone(session.contextSourceAppName_()),
        trimmedOrNone(session.contextSourceBundleId_()));
}

bool ChatSessionViewModel::isSelectedSession(const GPTSession& session) const
{
    return m_selectedSessionID && !session.isNull() && session.objectID() == *m_selectedSessionID;
}

QCoro::Task<> ChatSessionViewModel::reloadSessionsAndHistory()
{
    return reload(false);
}

// Counts a load of the chat from its start to its end, wherever the coroutine stops.
class ChatSessionViewModel::LoadScope {
public:
    explicit LoadScope(ChatSessionViewModel* chat)
        : m_chat(chat)
    {
        if (m_chat->m_loads++ == 0)
            Q_EMIT m_chat->loadingChanged();
    }
    ~LoadScope()
    {
        if (m_chat && --m_chat->m_loads == 0)
            Q_EMIT m_chat->loadingChanged();
    }
    LoadScope(const LoadScope&) = delete;
    LoadScope& operator=(const LoadScope&) = delete;

private:
    const WorkInFlight m_counted;
    QPointer<ChatSessionViewModel> m_chat;
};

void ChatSessionViewModel::overtakeReload()
{
    ++m_reloadGeneration;
}

QCoro::Task<> ChatSessionViewModel::reload(bool botChanged)
{
    // A running answer of this bot is never disturbed; one of the previous bot finishes (and is
    // stored) on its own, out of sight.
    if (m_pendingNewSession || (!botChanged && newestMessageIsStreaming()))
        co_return;
    const quint64 generation = ++m_reloadGeneration;
    LoadScope loading(this);
    m_messages->clear();
    clearError();
    if (botChanged)
        sayWhatWasNotSaved();

    const GPTConversation bot = m_conv;
    if (bot.isNull())
        co_return;
    followRenamedSessions();
    auto& container = storage::sharedPersistentContainer();
    if (bot.context() == &container.viewContext()) {
        const store::ObjectID botID = bot.objectID();
        auto ensure = onBackgroundContext(container, store::BackgroundUse::Writing, this,
            [botID](store::Context& context) { storage::ensureDefaultSession(context, botID); });
        const auto ensured = co_await ensure;
        if (ensured.callerGone())
            co_return;
        // The store may have closed meanwhile, and whatever the chat did since (another bot, a
        // session chosen, a new session, a request or a mirror now streaming) is newer than this.
        // Sessions that could not be put in order are read as they are.
        if (store::storeClosed(ensured) || m_reloadGeneration != generation || m_conv != bot
            || m_pendingNewSession || newestMessageIsStreaming())
            co_return;
    }

    std::vector<GPTSession> sessions;
    for (const auto& session : storage::fetchSessions(bot, container)) {
        if (!session.archived_())
            sessions.push_back(session);
    }
    if (sessions.empty()) {
        setSelectedSessionID(std::nullopt);
        m_messages->clear();
        m_api->replaceHistory({});
        resetTokenHint();
        co_return;
    }
    GPTSession selected = sessions.front();
    if (m_selectedSessionID) {
        for (const auto& session : sessions) {
            if (session.objectID() == *m_selectedSessionID)
                selected = session;
        }
    }
    setSelectedSessionID(selected.objectID());
    restoreContext(selected);
    auto load = loadHistory(selected, false, generation);
    co_await std::move(load);
}

QCoro::Task<> ChatSessionViewModel::refreshHistoryForSelectedSession(GPTSession session)
{
    auto load = loadHistory(session, true);
    co_await std::move(load);
}

QCoro::Task<> ChatSessionViewModel::loadHistory(
    GPTSession session, bool emptyOnFailure, std::optional<quint64> reloadGeneration)
{
    LoadScope loading(this);
    const quint64 generation = ++m_historyGeneration;
    const GPTConversation bot = m_conv;
    const store::ObjectID botID = bot.objectID();
    const store::ObjectID sessionID = session.objectID();
    auto encoder = m_encoder;
    auto fetch = onBackgroundContext(storage::sharedPersistentContainer(), store::BackgroundUse::Reading,
        this, [botID, sessionID, encoder](store::Context& context) {
            return fetchHistory(context, botID, sessionID, encoder);
        });
    auto loaded = co_await fetch;
    if (loaded.callerGone())
        co_return;
    // Only while the store is open, the chat still shows this bot and session and no newer load
    // began; a reload's history goes to no new session begun since.
    if (store::storeClosed(loaded) || m_historyGeneration != generation || m_conv != bot
        || m_selectedSessionID != sessionID || (reloadGeneration && m_pendingNewSession))
        co_return;
    if (!loaded || !loaded->ok) {
        // The list is cleared only by a reload that nothing newer has overtaken.
        const bool overtaken = reloadGeneration && m_reloadGeneration != *reloadGeneration;
        if (emptyOnFailure)
            m_api->replaceHistory({});
        else if (!overtaken && !newestMessageIsStreaming())
            m_messages->clear();
        co_return;
    }
    applyHistory(std::move(loaded->messages), loaded->tokenCount);
}

void ChatSessionViewModel::applyHistory(std::vector<Message> messages, qint64 tokenCount)
{
    // Counted off the main thread already; the client takes the count as it is.
    m_api->historyList = std::move(messages);
    m_api->historyTokenCount = tokenCount;
    Q_EMIT historyLoaded();
    // The hint counts this history now, with whatever the composer holds.
    scheduleTokenHint(m_tokenHintText);
}

void ChatSessionViewModel::selectSession(const GPTSession& session)
{
    if (session.isNull())
        return;
    overtakeReload();
    if (!isSelectedSession(session)) {
        resetTokenHint();
        clearNotice();
    }
    setSelectedSessionID(session.objectID());
    forgetErrorOfAnotherSession();
    restoreContext(session);
    awaitDetached(refreshHistoryForSelectedSession(session));
}

void ChatSessionViewModel::selectSessionByID(const store::ObjectID& id)
{
    overtakeReload();
    if (m_selectedSessionID != id) {
        resetTokenHint();
        clearNotice();
    }
    setSelectedSessionID(id);
    forgetErrorOfAnotherSession();
    if (id.entityName() != GPTSession::kEntityName)
        return;
    const GPTSession session(storage::sharedPersistentContainer().viewContext().existingObject(id));
    if (session.isNull())
        return;
    restoreContext(session);
    awaitDetached(refreshHistoryForSelectedSession(session));
}

void ChatSessionViewModel::deleteSession(const GPTSession& session)
{
    if (session.isNull())
        return;
    const store::ObjectID id = session.objectID();
    storage::deleteSession(session, true, storage::sharedPersistentContainer());
    if (m_selectedSessionID == id)
        setSelectedSessionID(std::nullopt);
    awaitDetached(reloadSessionsAndHistory());
}

void ChatSessionViewModel::startNewSession()
{
    overtakeReload();
    setPendingNewSession(true);
    m_messages->clear();
    // The error of the last exchange ("Connection refused", and its actions) belongs to it, not to
    // the empty session that begins now.
    clearError();
    setContext(std::nullopt, std::nullopt, std::nullopt);
    m_api->replaceHistory({});
    resetTokenHint();
    clearNotice();
}

void ChatSessionViewModel::clearCurrentSession()
{
    if (!m_pendingNewSession && m_selectedSessionID
        && m_selectedSessionID->entityName() == GPTSession::kEntityName) {
        const GPTSession session(
            storage::sharedPersistentContainer().viewContext().existingObject(*m_selectedSessionID));
        if (!session.isNull())
            storage::clearAnswers(session);
    }
    m_messages->clear();
    m_api->historyList.clear();
    m_api->historyTokenCount = 0;
    resetTokenHint();
    clearNotice();
}

// --- stored exchanges
} // namespace velmora::chat
