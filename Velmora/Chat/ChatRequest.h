#pragma once

#include "Platform/Foundation/Worker.h"
#include "Platform/Store/ObjectID.h"
#include "Velmora/Storage/Persistence.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::modelaccess {
class ChatGPTAPI;
class ChatStream;
class DataTask;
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
    // The session the exchange goes into; an agent run stores nothing, and its target is the session
    // its chat showed.
    std::optional<store::ObjectID> target;
    QUuid userMessageId; // null for regenerate and agent runs
    QUuid messageId;
    QString prompt;
    // The client's system prompt to put back at the end (sends and regenerates).
    std::optional<QString> restorePrompt;
    // A send that opens a session: the system text its title is asked with, once the endpoint has
    // taken the send. A send that is refused or fails asks nobody for a title.
    std::optional<QString> titleSystemText;
    QString triggerId;
    QString agentName;
    // The bot whose chat shows this request: its own, or for an agent run the bot of the chat it ran
    // in. With `target`, where it may say anything on screen.
    storage::GPTConversation chatBot;
    // The answer as this request took it: what arrived while it ran.
    QString collected() const;
    // A regenerate that redoes an exchange whose answer did not complete: the new answer takes its place.
    std::optional<store::ObjectID> replaces;

    enum class State {
        Running, // sent; its answer may be arriving
        Stopped, // stopped: what arrived is the answer, the stream is being ended
        Storing, // its stream has ended and its exchange is being written on a worker
        Ended,
    };
    State state() const { return m_state; }

    // Sends the prompt and follows the stream to its end.
    void start(std::shared_ptr<ChatRequest> self);
    // Ends the request: what arrived so far counts as the answer.
    void stop();
    // As stop(), and stored at once: the program is ending and its event loop may never run again.
    // An answer still arriving is kept with the reason that it was cut by the program's end; a
    // question still waiting to go out (for its key behind the keyring's unlock prompt) with the
    // reason that it was not sent.
    void endWithTheProgram();
    // Every request that has not ended, of every chat (deleted ones too); main thread.
    static std::vector<ChatRequest*> running();

private:
    // The one place the state changes: true when `next` follows from the current state (and it is
    // now the state), false when the request is past that.
    bool moveTo(State next);
    void attach(std::shared_ptr<modelaccess::ChatStream> stream);
    // Whether the request was handed to the network.
    bool wentOut() const;
    // Whether the chat still shows this request's bot and session (not a new one begun since): only
    // then may it add to the chat's list or set its banner. What the store keeps of it shows wherever
    // the user goes back to it.
    bool onScreen() const;
    void chunkReceived(const modelaccess::ChatStreamResult& chunk);
    void finished();
    // Ends the request with what arrived as its answer; `cut`: why that answer is incomplete.
    void finish(const std::optional<QString>& cut);
    void failed(const std::exception_ptr& error);
    // Stores the exchange as this request ended (`failure`: why its answer did not complete), marks
    // the messages that show it, then calls `then` with the reason the store could not write it, if it
    // could not. At once, or for a long answer once a worker has written it.
    void keepExchange(const std::optional<QString>& failure, std::vector<QUuid> shownBy,
        std::function<void(const std::optional<QString>&)> then);
    void end();
    // Lets the chat send again; a send also logs its end and drops a context the user did not pin.
    void releaseSending();

    State m_state = State::Running;
    std::shared_ptr<ChatRequest> m_self;
    std::shared_ptr<modelaccess::ChatStream> m_stream;
    // This request's own cancel handle, made before its key is read, so that a stop reaches it (and
    // no other request of the client) whenever it comes.
    std::shared_ptr<modelaccess::DataTask> m_task;
    // A new session was pending in the chat as the request started.
    bool m_startedInNewSession = false;
    // The answer is the part of the stream's own that arrived while this request ran, read from there
    // rather than kept a second time (a long answer is tens of megabytes): where it starts and how long
    // it is, and once the request stopped running, the answer itself.
    qsizetype m_collectedFrom = 0;
    qsizetype m_collectedLength = 0;
    std::optional<QString> m_collected;
    // The exchange as it waits in the main thread's context when the store could not write it.
    std::optional<store::ObjectID> m_keptPending;
};

// What the chat offers beside an error: the one action that helps with what its words say, or none.
enum class ErrorRemedy {
    None,
    // The account's browser sign-in: the account is not signed in, or its sign-in was refused.
    SignIn,
    // The keyring's own unlock prompt: what the send needed (the account's stored sign-in, the instance's
    // key) is in the locked keyring, and is read once it is unlocked.
    UnlockKeyring,
    // The settings of the custom instance the request went to: its key was refused, or its address or
    // key cannot make a request.
    InstanceSettings,
};

// Where a request went, as far as its error's words and remedy depend on it.
struct RequestTarget {
    bool account = false; // the account's gateway
    QString instanceId; // the custom instance; empty for the gateway
    // The account's stored sign-in is kept from being read by the locked keyring: why, in words.
    std::optional<QString> accountSignInLockedAway;
};
// The client's target, with what is known of the account's sign-in now; null: nothing is known.
RequestTarget requestTarget(const modelaccess::ChatGPTAPI* client);

// How an error reads in the chat and what it offers, and how it reads in the log: kind and status
// only, never a server's message (it may echo the prompt) or a URL.
struct ErrorPresentation {
    // As the chat shows it: "Error: " (in the user's language) and the description, unless it is a
    // chat-client error.
    QString text;
    QString description; // the error's own localized description
    ErrorRemedy remedy = ErrorRemedy::None;
    // InstanceSettings: the instance whose settings help.
    QString instanceId;
};
ErrorPresentation presentError(const std::exception_ptr& error, const RequestTarget& target = {});
// The send's key could not be read from the keyring (locked, its unlock cancelled, or out of reach).
bool keyringRefusedTheKey(const std::exception_ptr& error);
QString errorForLog(const std::exception_ptr& error);

struct PersistOptions {
    // Why the answer did not complete, kept with the exchange.
    std::optional<QString> failure;
    // A sent question stays even when no answer came.
    bool keepQuestion = false;
    // An exchange of the bot to write over instead of adding one.
    std::optional<store::ObjectID> replaces;
    // Set to the answer's id when the store could not write the exchange and it stays pending in the
    // context, to go with the next save.
    std::optional<store::ObjectID>* pending = nullptr;
    // Hears which answer and why, when the main thread's save followed a worker's write and failed
    // after all (the exchange then stays pending as above).
    std::function<void(const store::ObjectID& answer, const QString& reason)> failedLater;
    // Hears when such a save wrote the exchange after all (after saying it failed: another program
    // held the data file until then).
    std::function<void()> writtenLater;
    // Set to the session the exchange went into (empty for none), so that the caller need not read
    // the exchange back: its answer may be tens of megabytes.
    std::optional<store::ObjectID>* storedSession = nullptr;
};

// Stores one exchange of `bot`: into `target` when it names a session of the bot, else into
// `fallback` when that names one; without a session otherwise. Nothing for an empty response unless
// the options keep the question. Gives the stored answer's id, or why there is none in the store (the
// store's reason when its save failed and the exchange waits in the context for the next one).
foundation::Outcome<store::ObjectID> persistExchange(const storage::GPTConversation& bot,
    const QString& prompt, const QString& response, const std::optional<store::ObjectID>& target,
    const std::optional<store::ObjectID>& fallback, bool log, const PersistOptions& options = {});

// What storing an exchange came to: the stored answer, or why the store does not have it.
struct KeptExchange {
    foundation::Outcome<store::ObjectID> answer;
    // Not written, but kept pending in the context that tried (the main thread's) for its next save.
    std::optional<store::ObjectID> pending;
    std::optional<store::ObjectID> session;
};

// Answers at least this long (in characters) are written on a worker thread.
inline constexpr qsizetype kStoredOnAWorker = 1 << 20;

// What the chat says when an exchange could not be written to the store.
QString exchangeNotSavedText(const QString& reason);

} // namespace detail
} // namespace velmora::chat
