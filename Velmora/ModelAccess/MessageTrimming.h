#pragma once

#include "Velmora/ModelAccess/ChatWireRecords.h"

#include <QString>

#include <optional>
#include <vector>

namespace velmora::modelaccess {

// The message list of one request, cut to the token budget: while the list counts more tokens
// than `maxToken`, drop the oldest history message (when the history is sent), else cut the user
// text to its first max(n - 100, 0) + 1 characters (grapheme clusters), until it fits or nothing
// is left to cut.
struct TrimmedMessages {
    std::vector<Message> messages; // system prompt, kept history, user text
    std::size_t droppedHistory = 0; // oldest history messages to remove from the client
    QString text; // the user text as sent
    qint64 textTokens = 0; // tokens of the whole user text
    qint64 sentTextTokens = 0; // tokens of the user text as sent
    qint64 systemTokens = 0; // tokens of the system prompt, which is never cut
};

// A user text that had to be cut to fit the budget, or a system prompt over the budget by itself (which
// no cut can bring within it): what the request carried, in tokens.
struct QuestionCut {
    qint64 sentTokens = 0;
    qint64 wholeTokens = 0;
    qint64 maxToken = 0;
    qint64 systemTokens = 0;
    bool systemPromptOverBudget() const { return systemTokens > maxToken; }
    bool operator==(const QuestionCut&) const = default;
};

// Linear in the size of the input: every message is counted once and shortened texts are
// counted by re-encoding only the pieces at the cut.
TrimmedMessages trimMessages(const std::optional<Message>& system, const std::vector<Message>& history,
    bool withContext, const QString& text, qint64 maxToken);

// The same result computed the obvious way, recounting the whole list after every step; the
// reference that tests and benchmarks compare trimMessages against.
TrimmedMessages trimMessagesLiterally(const std::optional<Message>& system,
    const std::vector<Message>& history, bool withContext, const QString& text, qint64 maxToken);

// Sum of the token counts of the messages' contents, counted with the shared encoder.
qint64 messageTokenCount(const std::vector<Message>& messages);

} // namespace velmora::modelaccess
