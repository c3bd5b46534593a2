#pragma once

#include "Velmora/Chat/ChatSessionViewModel.h"

#include "Velmora/Storage/Persistence.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <optional>
#include <vector>

namespace velmora::mainwindow {

// The sessions strip without its widgets: a bot's sessions that are not archived, most recently changed
// first, kept current as the store changes; the rename state of the chips; and the rule that keeps the
// chat's selection on a listed session. Main thread.
class SessionList final : public QObject {
    Q_OBJECT
public:
    // How long after the list changes the selection is checked, so that the chat's own reaction to the
    // same change comes first.
    static constexpr std::chrono::milliseconds kSelectionCheckDelay { 50 };

    SessionList(
        chat::ChatSessionViewModel& chat, const storage::GPTConversation& bot, QObject* parent = nullptr);

    const std::vector<storage::GPTSession>& sessions() const { return m_sessions; }
    // The strip shows while there are sessions or a new one is pending.
    bool isShown() const;
    bool isPending() const;
    // The position of the session in the list, 0 when it is not listed.
    int positionOf(const storage::GPTSession& session) const;
    // The chip's session is the current one; none is while a new session is pending.
    bool isSelected(const storage::GPTSession& session) const;

    // Refetches now (the store's saves do this by themselves, a turn of the event loop later).
    void refresh();

    // A click on a chip: ends a pending new session and selects the chip's session.
    void selectChip(const storage::GPTSession& session);

    // -1 while no chip is being renamed.
    int renamingIndex() const { return m_renamingIndex; }
    QString renameBuffer() const { return m_renameBuffer; }
    void setRenameBuffer(const QString& text) { m_renameBuffer = text; }
    void beginRename(int position, const storage::GPTSession& session);
    // Stores the buffer, trimmed, as the session's title (blanks only: an empty title) and ends renaming.
    void commitRename(const storage::GPTSession& session);
    void archiveSession(const storage::GPTSession& session);

    // Keeps the chat's selection on a listed session: nothing while a new session is pending, when the
    // list is empty or the selection is listed; otherwise `fallback` is selected when given.
    void syncSelection(const std::optional<store::ObjectID>& fallback);

Q_SIGNALS:
    void sessionsChanged();
    void renameChanged();

private:
    void refreshSoon();

    QPointer<chat::ChatSessionViewModel> m_chat;
    storage::GPTConversation m_bot;
    std::vector<storage::GPTSession> m_sessions;
    int m_renamingIndex = -1;
    QString m_renameBuffer;
    QTimer m_refreshTimer;
};

} // namespace velmora::mainwindow
