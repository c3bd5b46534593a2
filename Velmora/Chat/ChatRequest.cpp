#include "Velmora/Chat/ChatRequest.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Network/ReplyError.h"
#include "Velmora/Chat/ChatSessionViewModel.h"
#include "Velmora/ModelAccess/ChatAPIError.h"
#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "Velmora/ModelAccess/ChatStream.h"

#include <QTimer>

#include <utility>

namespace velmora::chat::detail {

using foundation::diag;
using foundation::L;
using foundation::LF;
using modelaccess::ChatAPIError;
using modelaccess::ChatRequestError;

namespace {

QCoro::Task<> runRequest(std::shared_ptr<ChatRequest> request,
    std::function<void(std::shared_ptr<modelaccess::ChatStream>)> attach,
    std::function<void(std::exception_ptr)> fail)
{
    std::shared_ptr<modelaccess::ChatStream> stream;
    try {
        auto task = request->client->sendMessageStream(request->prompt);
        stream = co_await std::move(task);
    } catch (...) {
        fail(std::current_exception());
        co_return;
    }
    attach(std::move(stream));
}

// The requests alive, in the order they were made.
std::vector<ChatRequest*>& liveRequests()
{
    static std::vector<ChatRequest*> requests;
    return requests;
}

const char* kindName(ChatAPIError::Kind kind)
{
    switch (kind) {
    case ChatAPIError::Kind::ServerError:
        return "serverError";
    case ChatAPIError::Kind::Network:
        return "network";
    case ChatAPIError::Kind::NotLoggedIn:
        return "notLoggedIn";
    case ChatAPIError::Kind::Unauthorized:
        return "unauthorized";
    case ChatAPIError::Kind::Forbidden:
        return "forbidden";
    case ChatAPIError::Kind::TooManyRequests:
        return "tooManyRequests";
    case ChatAPIError::Kind::InvalidResponse:
        return "invalidResponse";
    }
    return "unknown";
}

} // namespace

ErrorPresentation presentError(const std::exception_ptr& error)
{
    const auto prefixed = [](const QString& description) {
        return ErrorPresentation { QStringLiteral("Error: ") + description, description, false };
    };
    try {
        std::rethrow_exception(error);
    } catch (const ChatAPIError& e) {
        const bool signIn
            = e.kind() == ChatAPIError::Kind::NotLoggedIn || e.kind() == ChatAPIError::Kind::Unauthorized;
        return { e.localizedDescription(), e.localizedDescription(), signIn };
    } catch (const ChatRequestError& e) {
        return prefixed(e.localizedDescription());
    } catch (const network::ReplyError& e) {
        return prefixed(e.localizedDescription());
    } catch (const std::exception& e) {
        return prefixed(QString::fromUtf8(e.what()));
    } catch (...) {
        return prefixed(QStringLiteral("unknown error"));
    }
}

QString errorForLog(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ChatAPIError& e) {
        QString line = QStringLiteral("ChatAPIError.") + QLatin1String(kindName(e.kind()));
        if (e.kind() == ChatAPIError::Kind::ServerError)
            line += QStringLiteral(" status=") + QString::number(e.code());
        if (const auto& network = e.networkError())
            line += QStringLiteral(" network=") + QString::number(int(network->code()));
        return line;
    } catch (const ChatRequestError& e) {
        return QString::fromUtf8(e.what());
    } catch (const network::ReplyError& e) {
        return QStringLiteral("ReplyError network=") + QString::number(int(e.code()));
    } catch (const std::exception& e) {
        return QStringLiteral("error");
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

std::optional<store::ObjectID> persistExchange(const storage::GPTConversation& bot, const QString& prompt,
    const QString& response, const std::optional<store::ObjectID>& target,
    const std::optional<store::ObjectID>& fallback, bool log, const PersistOptions& options)
{
    using namespace storage;
    if ((response.isEmpty() && !options.keepQuestion && !options.replaces) || bot.isNull())
        return std::nullopt;
    store::Context* context = bot.context();
    if (!context)
        context = &sharedPersistentContainer().viewContext();

    auto save = [&]() {
        bot.setTimestamp_(store::Timestamp::now());
        store::StoreError error;
        if (context->save(&error))
            return;
        // The changes stay pending for the next save.
        diag(QStringLiteral("Unresolved error ") + error.description);
        if (options.saveFailure)
            *options.saveFailure = error.description;
    };

    if (options.replaces && options.replaces->entityName() == GPTAnswer::kEntityName) {
        const GPTAnswer earlier(context->existingObject(*options.replaces));
        if (!earlier.isNull() && earlier.belongsTo() == bot) {
            // What arrived this time; a second failure without any text keeps the first one's.
            if (!response.isEmpty())
                earlier.setResponse_(response);
            earlier.setFailure_(options.failure);
            if (log) {
                diag(QStringLiteral("[PERSIST] replaces=%1 len=%2")
                         .arg(options.replaces->toString(), QString::number(response.size())));
            }
            save();
            return earlier.objectID();
        }
        if (response.isEmpty())
            return std::nullopt;
    }

    // The parent is the bot's newest exchange: one query for it, however long the bot's history is.
    std::optional<QUuid> parent;
    const auto newest = GPTAnswer::fetch(*context,
        { GPTAnswer::kEntityName, Predicates::belongsTo(bot), { { QStringLiteral("timestamp_"), false } },
            1 });
    if (!newest.empty())
        parent = newest.front().uuid_().value_or(QUuid::createUuid());

    GPTAnswer answer = GPTAnswer::insert(*context);
    const store::Timestamp now = store::Timestamp::now();
    answer.setUuid_(QUuid::createUuid());
    answer.setRole_(QStringLiteral("user"));
    answer.setPrompt_(prompt);
    answer.setResponse_(response);
    answer.setTimestamp_(now);
    answer.setContextClearedAfterThis_(false);
    answer.setParentMessageId_(parent);
    if (options.failure)
        answer.setFailure_(options.failure);

    // Only a session of this exchange's own bot may take it.
    auto sessionOfBot = [&](const std::optional<store::ObjectID>& id) -> GPTSession {
        if (!id || id->entityName() != GPTSession::kEntityName)
            return {};
        GPTSession session(context->existingObject(*id));
        if (session.isNull() || session.agent() != bot)
            return {};
        return session;
    };
    GPTSession session = sessionOfBot(target);
    if (session.isNull())
        session = sessionOfBot(fallback);
    if (!session.isNull()) {
        answer.setSession(session);
        session.setUpdatedAt_(now);
    }
    if (log) {
        diag(QStringLiteral("[PERSIST] target=%1 fallback=%2 len=%3")
                 .arg(target ? target->toString() : QStringLiteral("nil"),
                     fallback ? fallback->toString() : QStringLiteral("nil"),
                     QString::number(response.size())));
    }
    // Appends to the bot's exchanges, as addAnswer does, with one save for all of it.
    answer.setBelongsTo(bot);
    save();
    return answer.objectID();
}

QString exchangeNotSavedText(const QString& reason)
{
    return LF(QStringLiteral("exchange_not_saved_format"), { reason });
}

ChatRequest::ChatRequest(Kind kind, quint64 id, ChatSessionViewModel* viewModel)
    : kind(kind)
    , id(id)
    , viewModel(viewModel)
{
    liveRequests().push_back(this);
}

ChatRequest::~ChatRequest()
{
    std::erase(liveRequests(), this);
}

std::vector<ChatRequest*> ChatRequest::running()
{
    std::vector<ChatRequest*> requests;
    for (ChatRequest* request : liveRequests()) {
        if (!request->ended)
            requests.push_back(request);
    }
    return requests;
}

void ChatRequest::start(std::shared_ptr<ChatRequest> self)
{
    m_self = self;
    // The request object outlives the view model, so it is the context of every callback.
    QPointer<ChatRequest> guard(this);
    runRequest(
        self,
        [guard](std::shared_ptr<modelaccess::ChatStream> stream) {
            if (guard)
                guard->attach(std::move(stream));
        },
        [guard](std::exception_ptr error) {
            if (guard)
                guard->failed(error);
        });
}

void ChatRequest::attach(std::shared_ptr<modelaccess::ChatStream> stream)
{
    m_stream = std::move(stream);
    if (titleSystemText && viewModel)
        viewModel->generateSessionTitle(
            client, *std::exchange(titleSystemText, std::nullopt), prompt, target);
    connect(m_stream.get(), &modelaccess::ChatStream::chunkReceived, this, &ChatRequest::chunkReceived);
    connect(m_stream.get(), &modelaccess::ChatStream::finished, this, &ChatRequest::finished);
    connect(m_stream.get(), &modelaccess::ChatStream::failed, this, &ChatRequest::failed);
    // The model sees only the start of a question that did not fit its budget: never silently.
    if (const auto& cut = m_stream->questionCut(); cut && viewModel && viewModel->m_conv == bot)
        viewModel->setNotice(LF(QStringLiteral("question_cut_notice_format"),
            { cut->sentTokens, cut->wholeTokens, cut->maxToken }));
    // Stopped while the request was on its way: end it as soon as it exists.
    if (stopped)
        m_stream->cancel();
}

void ChatRequest::stop()
{
    if (ended || stopped)
        return;
    stopped = true;
    if (viewModel)
        viewModel->m_messages->setStreaming(messageId, false);
    if (m_stream)
        m_stream->cancel();
    else if (client && client->lastTask)
        client->lastTask->cancel(); // posted, waiting for the head of the answer
}

void ChatRequest::endWithTheProgram()
{
    if (ended)
        return;
    // What the chat showed is the answer, as after a stop; the stream is left to the process's end,
    // since aborting it would call back into this request.
    stopped = true;
    if (viewModel)
        viewModel->m_messages->setStreaming(messageId, false);
    finished();
}

void ChatRequest::chunkReceived(const modelaccess::ChatStreamResult& chunk)
{
    // After a stop the answer is what the chat showed at that moment.
    if (ended || stopped || chunk.choices.empty())
        return;
    const auto& content = chunk.choices.front().delta.content;
    if (!content || content->isEmpty())
        return;
    collected += *content;
    if (viewModel) {
        const ChatMessage* message = viewModel->m_messages->find(messageId);
        if (message && message->isStreaming)
            viewModel->m_messages->appendText(messageId, *content);
    }
}

std::optional<QString> ChatRequest::keepExchange(
    const std::optional<QString>& failure, const std::vector<QUuid>& shownBy)
{
    ChatSessionViewModel* vm = viewModel.data();
    QString saveFailure;
    PersistOptions options;
    options.failure = failure;
    options.saveFailure = &saveFailure;
    options.replaces = replaces;
    std::optional<store::ObjectID> stored;
    std::optional<store::ObjectID> session;
    if (kind == Kind::Send) {
        diag(QStringLiteral("[SEND_PERSIST] id=%1 to=%2 len=%3")
                 .arg(triggerId, target ? target->toString() : QStringLiteral("nil"),
                     QString::number(collected.size())));
        std::optional<store::ObjectID> fallback;
        if (vm && vm->m_conv == bot)
            fallback = vm->m_selectedSessionID;
        // The question was sent: it stays, with whatever answer came or why none did.
        options.keepQuestion = true;
        stored = persistExchange(bot, prompt, collected, target, fallback, true, options);
    } else if (kind == Kind::Regenerate) {
        // A regenerate stopped before any answer leaves the chat as it was.
        if (collected.isEmpty() && !failure)
            return std::nullopt;
        session = target;
        if (vm && vm->m_conv == bot && (!collected.isEmpty() || replaces)) {
            vm->ensureSessionReady();
            session = vm->m_selectedSessionID;
        }
        stored = persistExchange(bot, prompt, collected, session, std::nullopt, false, options);
    }
    if (vm && stored) {
        for (const QUuid& id : shownBy)
            vm->m_messages->markStored(id, stored->toString());
        if (kind == Kind::Send) {
            const storage::GPTAnswer answer(
                storage::sharedPersistentContainer().viewContext().existingObject(*stored));
            session = answer.session().isNull() ? std::optional<store::ObjectID>()
                                                : std::optional(answer.session().objectID());
        }
        Q_EMIT vm->exchangeStored(*stored, session.value_or(store::ObjectID()));
    }
    if (saveFailure.isEmpty())
        return std::nullopt;
    return saveFailure;
}

void ChatRequest::finished()
{
    if (ended)
        return;
    ChatSessionViewModel* vm = viewModel.data();
    if (vm) {
        if (stopped && collected.isEmpty())
            vm->m_messages->remove(messageId); // stopped before any answer: end silently
        else
            vm->m_messages->setStreaming(messageId, false);
    }

    if (kind != Kind::Agent) {
        if (const auto saveFailure = keepExchange(std::nullopt, { userMessageId, messageId });
            saveFailure && vm)
            vm->setError(exchangeNotSavedText(*saveFailure));
    }

    if (kind != Kind::Agent) {
        // The chat may have moved to a new client of the same bot and session meanwhile (a catalogue
        // change): that client's history gets the exchange too, as the old one's did.
        if (vm && !collected.isEmpty() && vm->m_api && vm->m_api != client && vm->m_conv == bot
            && vm->m_selectedSessionID == target)
            vm->m_api->appendToHistoryList(prompt, collected);
        if (vm)
            vm->scheduleTokenHint(QString());
        if (restorePrompt && client)
            client->systemPrompt = *restorePrompt;
        releaseSending();
    }
    end();
}

void ChatRequest::failed(const std::exception_ptr& error)
{
    if (ended)
        return;
    // A stop that cut the request short is no failure.
    if (stopped) {
        finished();
        return;
    }
    ChatSessionViewModel* vm = viewModel.data();
    if (restorePrompt && client)
        client->systemPrompt = *restorePrompt;
    const ErrorPresentation shown = presentError(error);

    if (kind == Kind::Agent) {
        if (vm) {
            const ChatMessage* message = vm->m_messages->find(messageId);
            if (message && message->isStreaming)
                vm->m_messages->remove(messageId);
            ChatMessage failure = ChatMessage::make(ChatMessage::Sender::assistant,
                QStringLiteral("Error(via %1): %2").arg(agentName, shown.description), false, agentName);
            failure.isFailure = true;
            vm->m_messages->append(failure);
        }
        end();
        return;
    }

    diag((kind == Kind::Send ? QStringLiteral("[Chat] stream error: ")
                             : QStringLiteral("[Chat] regenerate error: "))
        + errorForLog(error));
    // What the user saw of the answer stays, as after a stop, with the error below it.
    ChatMessage errorMessage = ChatMessage::make(ChatMessage::Sender::assistant, shown.text);
    errorMessage.isFailure = true;
    if (vm) {
        const ChatMessage* message = vm->m_messages->find(messageId);
        if (message && message->isStreaming) {
            if (collected.isEmpty())
                vm->m_messages->remove(messageId);
            else
                vm->m_messages->setStreaming(messageId, false);
        }
        vm->m_messages->append(errorMessage);
    }
    // The client's history holds what the chat shows and the store keeps.
    if (!collected.isEmpty() && client)
        client->appendToHistoryList(prompt, collected);
    const auto saveFailure = keepExchange(shown.text, { userMessageId, messageId, errorMessage.id });
    if (vm) {
        const QString text
            = saveFailure ? shown.text + QLatin1Char('\n') + exchangeNotSavedText(*saveFailure) : shown.text;
        if (shown.needsSignIn) {
            QPointer<ChatSessionViewModel> target(vm);
            vm->setError(text, L(QStringLiteral("去登录")), [target] {
                if (target)
                    target->requestSignIn();
            });
        } else {
            vm->setError(text);
        }
    }
    releaseSending();
    end();
}

void ChatRequest::releaseSending()
{
    ChatSessionViewModel* vm = viewModel.data();
    if (vm && vm->m_sendingRequest == id) {
        vm->m_sendingRequest = 0;
        vm->setIsSending(false);
    }
    if (kind == Kind::Send) {
        diag(QStringLiteral("[SEND_END] id=") + triggerId);
        // A context the user did not pin served this one message.
        if (vm && vm->m_conv == bot && !vm->m_contextPinned) {
            vm->setContextSnippet(std::nullopt);
            vm->persistContext();
        }
    }
}

void ChatRequest::end()
{
    ended = true;
    if (ChatSessionViewModel* vm = viewModel.data()) {
        vm->m_messages->flush();
        vm->m_requests.erase(id);
        Q_EMIT vm->requestEnded(messageId);
    }
    if (m_stream)
        disconnect(m_stream.get(), nullptr, this, nullptr);
    // Let go of ourselves once the signal that brought us here has returned.
    QTimer::singleShot(0, [self = std::move(m_self)] {});
}

} // namespace velmora::chat::detail
