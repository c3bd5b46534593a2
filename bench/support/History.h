#pragma once

// A long session's history: stored as the program would have stored it, and loaded the way the chat
// loads it, so that a benchmark's peer does the same work as the program it is measured against.

#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "Velmora/Storage/Persistence.h"

#include <QDateTime>

#include <memory>
#include <vector>

namespace velmora::bench {

// Adds `exchanges` exchanges to `session` of `bot`, a millisecond apart from `start`, each prompt and
// each response `textBytes` of filler; the caller saves.
void fillSession(const storage::GPTConversation& bot, const storage::GPTSession& session,
    const QDateTime& start, int exchanges, int textBytes);

// The fetched rows stay with the client for as long as the caller keeps it, so that letting go of
// them is no part of a measured load.
struct LoadedHistory {
    std::vector<storage::GPTSession> sessions; // the newest last
    std::vector<storage::GPTAnswer> answers; // the newest session's, oldest first
    std::shared_ptr<modelaccess::ChatGPTAPI> client; // holding them as its history
};

// The bot's newest session fetched in time order and handed to a chat client as its wire messages.
LoadedHistory loadHistory(const storage::GPTConversation& bot);

} // namespace velmora::bench
