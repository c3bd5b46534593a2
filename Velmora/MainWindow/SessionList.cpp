/*
 * Keeps one bot's unarchived sessions in step with the store and passes chip actions on to the
 * chat and storage. Store saves and merges start a timer whose timeout refetches the list. Changes
 * in the chat's pending or selected session only re-emit the signal, because they alter what the
 * queries answer and not the list. When the listed ids change, a delayed check may move the chat's
 * selection.
 */
#include "Velmora/MainWindow/SessionList.h"

#include "Velmora/Chat/ChatSessionViewModel.h"

namespace velmora::mainwindow {

using storage::GPTSession;

SessionList::SessionList(
    chat::ChatSessionViewModel& chat, const storage::GPTConversation& bot, QObject* parent)
    : QObject(parent)
    , m_chat(&chat)
    , m_bot(bot)
{
    m_refreshTimer.setSingleShot(true);
    // An interval of zero fires on a later pass of the event loop, and restarting the running
    // timer keeps it a single shot, so a burst of saves and merges costs one refetch.
    m_refreshTimer.setInterval(0);
    connect(&m_refreshTimer, &QTimer::timeout, this, &SessionList::refresh);
    store::Context& view = storage::sharedPersistentContainer().viewContext();
    connect(&view, &store::Context::didSave, this, &SessionList::refreshSoon);
    connect(&view, &store::Context::didMergeChanges, this, &SessionList::refreshSoon);
    connect(
        &chat, &chat::ChatSessionViewModel::pendingNewSessionChanged, this, &SessionList::sessionsChanged);
    connect(&chat, &chat::ChatSessionViewModel::selectedSessionChanged, this, &SessionList::sessionsChanged);
    refresh();
}

void SessionList::refreshSoon()
{
    m_refreshTimer.start();
}

void SessionList::refresh()
{
    std::vector<GPTSession> listed;
    for (const auto& session : storage::fetchSessions(m_bot, storage::sharedPersistentContainer())) {
        if (!session.archived_())
            listed.push_back(session);
    }
    // Ids are compared in order, so a reordering counts as a change while a new title alone does
    // not. The old ids have to be read before the move below replaces the list.
    std::vector<store::ObjectID> before, after;
    for (const auto& session : m_sessions)
        before.push_back(session.objectID());
    for (const auto& session : listed)
        after.push_back(session.objectID());
    m_sessions = std::move(listed);
    // Sent even when the ids match, since a title may have changed.
    Q_EMIT sessionsChanged();
    if (before == after)
        return;
    const std::optional<store::ObjectID> first
        = after.empty() ? std::nullopt : std::optional<store::ObjectID>(after.front());
    QTimer::singleShot(kSelectionCheckDelay, this, [this, first] { syncSelection(first); });
}

bool SessionList::isShown() const
{
    return !m_sessions.empty() || (m_chat && m_chat->pendingNewSession());
}

bool SessionList::isPending() const
{
    return m_chat && m_chat->pendingNewSession();
}

int SessionList::positionOf(const GPTSession& session) const
{
    for (std::size_t i = 0; i < m_sessions.size(); ++i) {
        if (m_sessions[i].objectID() == session.objectID())
            return int(i);
    }
    return 0;
}

bool SessionList::isSelected(const GPTSession& session) const
{
    // A pending new session is the current one: the chat still holds the previous session's selection
    // for its store, but that session is not where the next message goes.
    return m_chat && !m_chat->pendingNewSession() && m_chat->isSelectedSession(session);
}

void SessionList::selectChip(const GPTSession& session)
{
    if (!m_chat)
        return;
    if (m_chat->pendingNewSession())
        m_chat->setPendingNewSession(false);
    m_chat->selectSession(session);
}

void SessionList::beginRename(int position, const GPTSession& session)
{
    m_renamingIndex = position;
    m_renameBuffer = session.title_().value_or(QString());
    Q_EMIT renameChanged();
}

void SessionList::commitRename(const GPTSession& session)
{
    storage::renameSession(session, m_renameBuffer.trimmed());
    // Cleared before the signal, so that listeners rebuilding from it no longer find a chip being
    // renamed.
    m_renamingIndex = -1;
    Q_EMIT renameChanged();
}

void SessionList::archiveSession(const GPTSession& session)
{
    storage::setSessionArchived(session, true);
    if (m_chat)
        m_chat->reloadSessionsAndHistory();
}

void SessionList::syncSelection(const std::optional<store::ObjectID>& fallback)
{
    if (!m_chat || m_chat->pendingNewSession() || m_sessions.empty())
        return;
    // With A selected in A, B, C, archiving A makes B the fallback. If the chat has moved to C by
    // now, C stays; if it still holds A or nothing, B is selected.
    if (const auto& selected = m_chat->selectedSessionID()) {
        for (const auto& session : m_sessions) {
            if (session.objectID() == *selected)
                return;
        }
    }
    if (fallback)
        m_chat->selectSessionByID(*fallback);
}

} // namespace velmora::mainwindow
