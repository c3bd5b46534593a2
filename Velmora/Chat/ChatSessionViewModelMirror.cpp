/*
 * Shows an exchange fed in from outside the chat's own requests as a question and a growing
 * answer, then can store it in a session of its own. A run begins with mirrorStart, grows by
 * mirrorDelta and closes through mirrorEnd; a new start closes a run still open. All of them share
 * m_mirror, which holds the answer text while the run lasts, so a delta or an end that finds it
 * empty only writes a log line.
 */
#include "Velmora/Chat/ChatSessionViewModel.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Log.h"
#include "Velmora/Chat/ChatRequest.h"
#include "Velmora/Chat/ChatSessionViewModelInternal.h"
#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "Velmora/Storage/SettingsKeys.h"

#include <QCoroFuture>

namespace velmora::chat {

using foundation::diag;
using foundation::L;
using storage::GPTConversation;
using storage::GPTSession;

// --- typing-in-place mirror -----------------------------------------------------------------------------

void ChatSessionViewModel::mirrorStart(const QString& text, const GPTConversation& bot)
{
    if (m_mirror)
        finishMirror(true); // a new run replaced the old one: keep what the old one typed
    diag(QStringLiteral("[MIRROR_START] id=%1 len=%2").arg(triggerIdForLog(), QString::number(text.size())));
    // A reload still waiting on the store sees the changed generation and gives up, instead of
    // selecting an old session over this run.
    overtakeReload();
    Mirror mirror;
    // Fixed at the start, so that a later switch of bot does not change where the exchange is
    // stored.
    mirror.bot = bot.isNull() ? m_conv : bot;
    mirror.prompt = text;
    // Must follow finishMirror above, which can select the old run's session and clear this flag.
    setPendingNewSession(true);
    m_messages->clear();
    setInput(QString());
    clearError();
    const ChatMessage user = ChatMessage::make(Sender::user, text);
    const ChatMessage answer = ChatMessage::make(Sender::assistant, QString(), true);
    mirror.userMessageId = user.id;
    mirror.answerMessageId = answer.id;
    m_messages->append(user);
    m_messages->append(answer);
    m_mirror = std::move(mirror);
    // The mirrored answer is kept once, here; the message reads it while it streams.
    m_messages->followText(answer.id, [this] { return m_mirror ? m_mirror->answer : QString(); });
}

void ChatSessionViewModel::mirrorDelta(const QString& delta)
{
    diag(QStringLiteral("[MIRROR_DELTA] id=%1 len=%2").arg(triggerIdForLog(), QString::number(delta.size())));
    if (delta.isEmpty() || !m_mirror)
        return;
    // The text grows before the message is told, since the message reads it back from here: "Hel"
    // and then "lo" reads as "Hello".
    m_mirror->answer += delta;
    m_messages->textGrew(m_mirror->answerMessageId);
}

void ChatSessionViewModel::mirrorEnd(bool persist, const QString& failure)
{
    if (m_mirror)
        finishMirror(persist, failure);
    diag(QStringLiteral("[MIRROR_END] id=") + triggerIdForLog());
}

std::pair<std::optional<store::ObjectID>, std::optional<store::ObjectID>> ChatSessionViewModel::persistMirror(
    const Mirror& mirror, const QString& failure) const
{
    // Its own new session of its own bot, whatever the chat did meanwhile.
    const GPTSession session = storage::createSession(
        mirror.bot, L(QStringLiteral("new_session")), storage::sharedPersistentContainer());
    std::optional<store::ObjectID> target;
    if (!session.isNull()) {
        target = session.objectID();
        diag(QStringLiteral("[SESSION_CREATE] reason=mirror id=") + target->toString());
    }
    diag(QStringLiteral("[MIRROR_PERSIST] id=%1 to=%2 len=%3")
             .arg(triggerIdForLog(), target ? target->toString() : QStringLiteral("nil"),
                 QString::number(mirror.answer.size())));
    detail::PersistOptions options;
    if (!failure.isEmpty()) {
        options.failure = failure;
        options.keepQuestion = true;
    }
    // An exchange a failed save keeps pending is shown as stored all the same.
    std::optional<store::ObjectID> pending;
    options.pending = &pending;
    const auto stored = detail::persistExchange(
        mirror.bot, mirror.prompt, mirror.answer, target, std::nullopt, true, options);
    // The two ids fail separately: a session may exist with no exchange stored in it.
    return { target, stored ? std::optional(stored.value()) : pending };
}

void ChatSessionViewModel::finishMirror(bool persist, const QString& failure)
{
    // While the mirror is here: the message keeps its answer as it follows it.
    m_messages->setStreaming(m_mirror->answerMessageId, false);
    // Taken out before anything is stored or signalled, so that a slot of exchangeStored that
    // calls mirrorEnd finds no run to finish twice.
    Mirror mirror = std::move(*m_mirror);
    m_mirror.reset();
    // When the chat has moved to another bot, the exchange can still be stored, but the selection,
    // the pending flag and the model's history stay untouched.
    const bool shown = mirror.bot == m_conv;
    std::vector<QUuid> shownBy { mirror.userMessageId, mirror.answerMessageId };
    if (!failure.isEmpty()) {
        // As a failed send reads: what arrived stays, and why the answer did not complete below it.
        if (mirror.answer.isEmpty())
            m_messages->remove(mirror.answerMessageId);
        const ChatMessage reply = ChatMessage::make(Sender::assistant, failure);
        m_messages->append(reply);
        shownBy.push_back(reply.id);
    }
    // An empty answer with a failure text is stored; an empty answer without one is not.
    if (persist && (!mirror.answer.isEmpty() || !failure.isEmpty()) && !mirror.bot.isNull()) {
        const auto [target, stored] = persistMirror(mirror, failure);
        if (stored) {
            for (const QUuid& id : shownBy)
                m_messages->markStored(id, stored->toString());
            Q_EMIT exchangeStored(*stored, target.value_or(store::ObjectID()));
        }
        if (shown && target) {
            setSelectedSessionID(target);
            setPendingNewSession(false);
            std::vector<modelaccess::Message> history;
            if (!mirror.answer.isEmpty())
                history = { { QStringLiteral("user"), mirror.prompt },
                    { QStringLiteral("assistant"), mirror.answer } };
            // The session is new, so the model's history becomes this one exchange, or nothing
            // when no answer text arrived.
            m_api->replaceHistory(std::move(history));
        }
    }
    if (shown) {
        // Also reached when nothing was stored; left set, the flag would make each later reload
        // return at once.
        setPendingNewSession(false);
        scheduleTokenHint(QString());
    }
    m_messages->flush();
}

} // namespace velmora::chat
