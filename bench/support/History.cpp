/*
 * Writes a session's exchanges into the shared container's view context, and reads the newest
 * session back into a chat client. Both sides use the same context, and the bot must have at least
 * one session before loading, since the last fetched one is taken unchecked.
 */
#include "bench/support/History.h"

#include "Velmora/Storage/ConversationViewModel.h"
#include "bench/support/BenchText.h"

#include <QUuid>

namespace velmora::bench {

void fillSession(const storage::GPTConversation& bot, const storage::GPTSession& session,
    const QDateTime& start, int exchanges, int textBytes)
{
    auto& view = storage::sharedPersistentContainer().viewContext();
    for (int i = 0; i < exchanges; ++i) {
        auto answer = storage::GPTAnswer::insert(view);
        answer.setUuid_(QUuid::createUuid());
        answer.setRole_(QStringLiteral("user"));
        answer.setPrompt_(filler(textBytes, i));
        // Starting seven characters further on keeps the response from being a copy of its prompt.
        answer.setResponse_(filler(textBytes, i + 7));
        // Distinct timestamps give the sort in loadHistory a definite order.
        answer.setTimestamp_(store::Timestamp::fromDateTime(start.addMSecs(i)));
        answer.setSession(session);
        answer.setBelongsTo(bot);
    }
}

LoadedHistory loadHistory(const storage::GPTConversation& bot)
{
    auto& view = storage::sharedPersistentContainer().viewContext();
    LoadedHistory history;
    history.sessions = storage::fetchSessions(bot, storage::sharedPersistentContainer());
    const auto& sessions = history.sessions;
    history.answers = storage::GPTAnswer::fetch(view,
        { storage::GPTAnswer::kEntityName,
            storage::Predicates::belongsTo(bot) && storage::Predicates::session(sessions.back()),
            { { QStringLiteral("timestamp_"), true } } });
    std::vector<modelaccess::Message> messages;
    // Each stored row becomes two messages, prompt before response; a missing text becomes an
    // empty message, so the roles keep alternating.
    for (const auto& answer : history.answers) {
        messages.push_back({ QStringLiteral("user"), answer.prompt_().value_or(QString()) });
        messages.push_back({ QStringLiteral("assistant"), answer.response_().value_or(QString()) });
    }
    history.client = storage::makeChatAPI(bot);
    history.client->replaceHistory(std::move(messages));
    return history;
}

} // namespace velmora::bench
