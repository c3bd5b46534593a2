#pragma once

#include "Platform/Store/ObjectID.h"
#include "Velmora/Storage/Persistence.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <exception>
#include <memory>
#include <optional>

namespace velmora::modelaccess {
class ChatGPTAPI;
class ChatStream;
struct ChatStreamResult;
} // namespace velmora::modelaccess

namespace velmora::chat {

class ChatSessionViewModel;

namespace detail {

// One request of a chat (a send, a regenerate or an agent run) with everything it needs to finish
// on its own: its bot, its client, its target session, its messages. It keeps itself alive until
// its stream has ended, so the view model may go away meanwhile; then the answer is still stored.
class ChatRequest final : public QObject {
public:
    enum class Kind { Send, Regenerate, Agent };

    ChatRequest(Kind kind, quint64 id, ChatSessionViewModel* viewModel);
    ~ChatRequest() override;

    Kind kind;
    quint64 id;
    QPointer<ChatSessionViewModel> viewModel;
    storage::GPTConversation bot;
    std::shared_ptr<modelaccess::ChatGPTAPI> client;
    std::optional<store::ObjectID> target;
    QUuid userMessageId; // null for regenerate and agent runs
    QUuid messageId;
    QString prompt;
    // The client's system prompt to put back at the end (sends and regenerates).
    std::optional<QString> restorePrompt;
    QString triggerId;
    QString agentName;
    QString collected;
    bool stopped = false;
    bool ended = false;

    // Sends the prompt and follows the stream to its end.
    void start(std::shared_ptr<ChatRequest> self);
    // Ends the request: what arrived so far counts as the answer.
    void stop();

private:
    void attach(std::shared_ptr<modelaccess::ChatStream> stream);
    void chunkReceived(const modelaccess::ChatStreamResult& chunk);
    void finished();
    void failed(const std::exception_ptr& error);
    void end();
    // Lets the chat send again; a send also logs its end and drops a context the user did not pin.
    void releaseSending();

    std::shared_ptr<ChatRequest> m_self;
    std::shared_ptr<modelaccess::ChatStream> m_stream;
};

// How an error reads in the chat (and whether it asks for a sign-in), and how it reads in the log:
// kind and status only, never a server's message (it may echo the prompt) or a URL.
struct ErrorPresentation {
    QString text;
    bool needsSignIn = false;
};
ErrorPresentation presentError(const std::exception_ptr& error);
QString errorForLog(const std::exception_ptr& error);

// Stores one exchange of `bot`: into `target` when it names a session of the bot, else into
// `fallback` when that names one; without a session otherwise. Nothing for an empty response.
// Returns the stored answer's id.
std::optional<store::ObjectID> persistExchange(const storage::GPTConversation& bot, const QString& prompt,
    const QString& response, const std::optional<store::ObjectID>& target,
    const std::optional<store::ObjectID>& fallback, bool log);

} // namespace detail
} // namespace velmora::chat
