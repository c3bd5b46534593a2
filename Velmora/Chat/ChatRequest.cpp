#include "Velmora/Chat/ChatRequest.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Network/ReplyError.h"
#include "Platform/Store/OnBackgroundContext.h"
#include "Velmora/Chat/ChatSessionViewModel.h"
#include "Velmora/Chat/ChatSessionViewModelInternal.h"
#include "Velmora/ModelAccess/AccountKeyring.h"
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

QCoro::Task<> runRequest(std::shared_ptr<ChatRequest> request, std::shared_ptr<modelaccess::DataTask> handle,
    std::function<void(std::shared_ptr<modelaccess::ChatStream>)> attach,
    std::function<void(std::exception_ptr)> fail)
{
    std::shared_ptr<modelaccess::ChatStream> stream;
    try {
        auto task = request->client->sendMessageStream(request->prompt, std::move(handle));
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

using StoreExchange = std::function<KeptExchange(const storage::GPTConversation&)>;

// Writes an exchange with `store` on a worker and hands the outcome to `done` on the main thread; an
// exchange the worker did not write, for whatever reason, is stored on the main thread's context
// instead, where a failed save stays pending for the next one.
QCoro::Task<> keepOnAWorker(store::PersistentContainer& container, store::ObjectID botID, StoreExchange store,
    std::function<void(const KeptExchange&)> done, QPointer<ChatRequest> request)
{
    auto onWorker = store::onBackgroundContext(
        container, store::BackgroundUse::Writing, request.data(), [botID, store](store::Context& context) {
            store::StoreError error;
            const storage::GPTConversation bot(context.existingObject(botID, &error));
            if (bot.isNull()) {
                return KeptExchange { foundation::Outcome<store::ObjectID>::failure(
                                          QStringLiteral("the bot could not be read: ") + error.description),
                    std::nullopt, std::nullopt };
            }
            KeptExchange kept = store(bot);
            // Only the main thread's context keeps an exchange for its next save.
            kept.pending.reset();
            return kept;
        });
    const auto kept = co_await onWorker;
    if (kept.callerGone() || store::storeClosed(kept) || !request)
        co_return; // the program is ending
    if (kept && kept->answer) {
        done(kept.value());
        co_return;
    }
    diag(QStringLiteral("[PERSIST] not written on a worker: ")
        + (kept ? kept->answer.reason() : kept.reason()));
    done(store(request->bot));
}

} // namespace

bool keyringRefusedTheKey(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ChatRequestError& e) {
        return e.kind() == ChatRequestError::Kind::KeychainUnavailable;
    } catch (...) {
        return false;
    }
}

RequestTarget requestTarget(const modelaccess::ChatGPTAPI* client)
{
    RequestTarget target;
    if (!client)
        return target;
    target.account = client->useAccountGateway;
    target.instanceId = client->tokenInstanceId;
    if (target.account)
        target.accountSignInLockedAway = modelaccess::accountSignInLockedAway();
    return target;
}

ErrorPresentation presentError(const std::exception_ptr& error, const RequestTarget& target)
{
    const auto said = [](const QString& text, ErrorRemedy remedy = ErrorRemedy::None) {
        return ErrorPresentation { text, text, remedy, QString() };
    };
    const auto prefixed = [](const QString& description) {
        return ErrorPresentation { LF(QStringLiteral("error_prefixed_format"), { description }), description,
            ErrorRemedy::None, QString() };
    };
    // What the instance's settings can mend: its key, its address.
    const auto inItsSettings = [&target](ErrorPresentation presented) {
        if (!target.instanceId.isEmpty()) {
            presented.remedy = ErrorRemedy::InstanceSettings;
            presented.instanceId = target.instanceId;
        }
        return presented;
    };
    try {
        std::rethrow_exception(error);
    } catch (const ChatAPIError& e) {
        switch (e.kind()) {
        case ChatAPIError::Kind::NotLoggedIn:
            // Not "sign in": the sign-in is there, in the keyring, and is read once it is unlocked.
            if (target.account && target.accountSignInLockedAway)
                return said(LF(QStringLiteral("error_account_sign_in_locked_format"),
                                { *target.accountSignInLockedAway }),
                    ErrorRemedy::UnlockKeyring);
            return said(L(QStringLiteral("error_not_logged_in")), ErrorRemedy::SignIn);
        case ChatAPIError::Kind::Unauthorized:
            // The account's gateway refused its token: a new sign-in mends it, not a key in Settings.
            if (target.account)
                return said(e.message().isEmpty()
                        ? L(QStringLiteral("error_account_unauthorized"))
                        : LF(QStringLiteral("error_account_unauthorized_message_format"),
                            { e.shownMessage() }),
                    ErrorRemedy::SignIn);
            return inItsSettings(said(e.localizedDescription()));
        default:
            return said(e.localizedDescription());
        }
    } catch (const ChatRequestError& e) {
        switch (e.kind()) {
        case ChatRequestError::Kind::InvalidURL:
        case ChatRequestError::Kind::InvalidHeaderValue:
            return inItsSettings(prefixed(e.localizedDescription()));
        case ChatRequestError::Kind::KeychainUnavailable: {
            ErrorPresentation presented = prefixed(e.localizedDescription());
            if (e.keyringLocked())
                presented.remedy = ErrorRemedy::UnlockKeyring;
            return presented;
        }
        default:
            return prefixed(e.localizedDescription());
        }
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

foundation::Outcome<store::ObjectID> persistExchange(const storage::GPTConversation& bot,
    const QString& prompt, const QString& response, const std::optional<store::ObjectID>& target,
    const std::optional<store::ObjectID>& fallback, bool log, const PersistOptions& options)
{
    using namespace storage;
    using Stored = foundation::Outcome<store::ObjectID>;
    if (response.isEmpty() && !options.keepQuestion && !options.replaces)
        return Stored::failure(QStringLiteral("nothing to store: no answer"));
    if (bot.isNull())
        return Stored::failure(QStringLiteral("the bot is not in this store"));
    store::Context* context = bot.context();
    if (!context)
        context = &sharedPersistentContainer().viewContext();

    // The answer's id when written; else the store's reason, and the changes stay pending for the
    // next save.
    auto save = [&](const GPTAnswer& answer) -> Stored {
        bot.setTimestamp_(store::Timestamp::now());
        // A save that follows a worker's write fails, if it does, once this has returned; the answer
        // then keeps the id it has now.
        const store::SaveResult saved
            = context->save([tell = options.failedLater, written = options.writtenLater, answer](
                                const store::SaveResult& later) {
                  if (!later.isFailed()) {
                      if (written)
                          written();
                      return;
                  }
                  diag(QStringLiteral("Unresolved error ") + later.error().description);
                  if (tell)
                      tell(answer.objectID(), later.error().description);
              });
        if (saved)
            return Stored::success(answer.objectID());
        diag(QStringLiteral("Unresolved error ") + saved.error().description);
        if (options.pending)
            *options.pending = answer.objectID();
        return Stored::failure(saved.error().description);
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
            Stored stored = save(earlier);
            if (options.storedSession && !earlier.session().isNull())
                *options.storedSession = earlier.session().objectID();
            return stored;
        }
        if (response.isEmpty())
            return Stored::failure(QStringLiteral("nothing to store: the exchange to redo is gone"));
    }

    // The parent is the bot's newest exchange, the last of its own_: one index step, however long the
    // bot's history is, and its id alone, however long its answer is.
    std::optional<QUuid> parent;
    const auto newest = GPTAnswer::fetch(*context,
        { GPTAnswer::kEntityName, Predicates::belongsTo(bot), { { QStringLiteral("belongsTo"), false } }, 1,
            { QStringLiteral("uuid_") } });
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
    // The session it was asked into was deleted meanwhile: it goes where that session's exchanges
    // went, the bot's newest session that is not archived.
    const auto gone = [&](const std::optional<store::ObjectID>& id) {
        return id && id->entityName() == GPTSession::kEntityName && context->existingObject(*id).isNull();
    };
    if (session.isNull() && gone(target) && (!fallback || gone(fallback))) {
        for (const auto& candidate :
            GPTSession::fetch(*context,
                { GPTSession::kEntityName, Predicates::agent(bot),
                    { { QStringLiteral("updatedAt_"), false }, { QStringLiteral("createdAt_"), false } } })) {
            if (!candidate.archived_()) {
                session = candidate;
                break;
            }
        }
    }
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
    Stored stored = save(answer);
    if (options.storedSession && !session.isNull())
        *options.storedSession = session.objectID();
    return stored;
}

QString exchangeNotSavedText(const QString& reason)
{
    // Whatever SQLite called it, what keeps the exchange out is the program that holds the file, and
    // the exchange is written once that program lets go, without another change.
    if (storage::dataFileHeldByAnotherProgram())
        return L(QStringLiteral("exchange_not_saved_locked"));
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
        if (request->state() != State::Ended)
            requests.push_back(request);
    }
    return requests;
}

QString ChatRequest::collected() const
{
    if (m_collected)
        return *m_collected;
    if (!m_stream || m_collectedLength == 0)
        return {};
    const QString answer = m_stream->answer();
    if (m_collectedFrom == 0 && answer.size() == m_collectedLength)
        return answer;
    return answer.mid(m_collectedFrom, m_collectedLength);
}

bool ChatRequest::moveTo(State next)
{
    bool allowed = false;
    switch (next) {
    case State::Running:
        break; // a request runs once, from its start
    case State::Stopped:
        allowed = m_state == State::Running;
        break;
    case State::Storing:
        allowed = m_state == State::Running || m_state == State::Stopped;
        break;
    case State::Ended:
        allowed = m_state != State::Ended;
        break;
    }
    // The stream may go on after a stop: the answer is what had arrived.
    if (allowed && m_state == State::Running && !m_collected)
        m_collected = collected();
    if (allowed)
        m_state = next;
    return allowed;
}

void ChatRequest::start(std::shared_ptr<ChatRequest> self)
{
    m_self = self;
    m_task = std::make_shared<modelaccess::DataTask>();
    if (chatBot.isNull())
        chatBot = bot;
    if (viewModel)
        m_startedInNewSession = viewModel->m_pendingNewSession;
    // A session or exchange saved while a worker wrote took its key at once; when another writer of the
    // file took that key meanwhile, it was written under a new one, and the key it was given names the
    // other writer's row. The request follows its own, whether or not its chat is still there.
    if (store::Context* context = bot.context()) {
        connect(context, &store::Context::didSave, this, [this](const store::ChangeSet& changes) {
            for (const auto& [given, now] : changes.renamed) {
                if (target == given)
                    target = now;
                if (replaces == given)
                    replaces = now;
            }
        });
    }
    // The request object outlives the view model, so it is the context of every callback.
    QPointer<ChatRequest> guard(this);
    runRequest(
        self, m_task,
        [guard](std::shared_ptr<modelaccess::ChatStream> stream) {
            if (guard)
                guard->attach(std::move(stream));
        },
        [guard](std::exception_ptr error) {
            if (guard)
                guard->failed(error);
        });
}

bool ChatRequest::wentOut() const
{
    return m_stream || (m_task && m_task->wentOut());
}

bool ChatRequest::onScreen() const
{
    const ChatSessionViewModel* vm = viewModel.data();
    return vm && vm->m_conv == chatBot && vm->m_selectedSessionID == target
        && vm->m_pendingNewSession == m_startedInNewSession;
}

void ChatRequest::attach(std::shared_ptr<modelaccess::ChatStream> stream)
{
    m_stream = std::move(stream);
    m_collectedFrom = m_stream->answer().size();
    // The answer is kept once, by its stream, which grows it anyway: the chat's message reads it from
    // there while it streams and takes it (shared) when it stops.
    if (viewModel && m_state == State::Running) {
        viewModel->m_messages->followText(messageId, [stream = m_stream, from = m_collectedFrom] {
            return from == 0 ? stream->answer() : stream->answer().mid(from);
        });
    }
    if (titleSystemText && viewModel)
        viewModel->generateSessionTitle(
            client, *std::exchange(titleSystemText, std::nullopt), prompt, target);
    connect(m_stream.get(), &modelaccess::ChatStream::chunkReceived, this, &ChatRequest::chunkReceived);
    connect(m_stream.get(), &modelaccess::ChatStream::finished, this, &ChatRequest::finished);
    connect(m_stream.get(), &modelaccess::ChatStream::failed, this, &ChatRequest::failed);
    // The model sees only the start of a question that did not fit its budget: never silently, and
    // blaming the question only when the bot's own system prompt left room for it.
    if (const auto& cut = m_stream->questionCut(); cut && viewModel && viewModel->m_conv == bot)
        viewModel->setNotice(cut->systemPromptOverBudget()
                ? LF(QStringLiteral("system_prompt_over_budget_notice_format"),
                    { cut->systemTokens, cut->maxToken, cut->sentTokens, cut->wholeTokens })
                : LF(QStringLiteral("question_cut_notice_format"),
                    { cut->sentTokens, cut->wholeTokens, cut->maxToken }));
    // Stopped while the request was on its way: end it as soon as it exists.
    if (m_state == State::Stopped)
        m_stream->cancel();
}

void ChatRequest::stop()
{
    if (!moveTo(State::Stopped))
        return;
    if (viewModel)
        viewModel->m_messages->setStreaming(messageId, false);
    // Waiting for its key, or posted and waiting for the head of the answer, or streaming: the
    // stream's handle is this one.
    if (m_stream)
        m_stream->cancel();
    else if (m_task)
        m_task->cancel();
}

void ChatRequest::endWithTheProgram()
{
    // An answer being written on a worker is waited for as the program ends. One the user stopped
    // is whole as it is, as is one whose end arrived; one still arriving was cut short; a question still
    // waiting for its key (or anything else before it went out) reached nobody. What the chat showed is the
    // answer, as after a stop; the stream is left to the process's end, since aborting it would call back
    // into this request.
    std::optional<QString> cut;
    if (m_state == State::Running) {
        // An answer whose end the server sent is whole, though its stream had yet to say so (a long
        // answer's count was still running).
        if (!m_stream || !m_stream->arrivedWhole())
            cut = wentOut() ? L(QStringLiteral("answer_cut_by_program_end"))
                            : L(QStringLiteral("question_not_sent_at_program_end"));
        moveTo(State::Stopped);
    }
    if (m_state != State::Stopped)
        return;
    if (viewModel)
        viewModel->m_messages->setStreaming(messageId, false);
    finish(cut);
}

void ChatRequest::chunkReceived(const modelaccess::ChatStreamResult& chunk)
{
    // After a stop the answer is what the chat showed at that moment.
    if (m_state != State::Running || chunk.choices.empty())
        return;
    const auto& content = chunk.choices.front().delta.content;
    if (!content || content->isEmpty())
        return;
    m_collectedLength += content->size();
    if (viewModel)
        viewModel->m_messages->textGrew(messageId);
}

void ChatRequest::keepExchange(const std::optional<QString>& failure, std::vector<QUuid> shownBy,
    std::function<void(const std::optional<QString>&)> then)
{
    ChatSessionViewModel* vm = viewModel.data();
    std::optional<store::ObjectID> session;
    std::optional<store::ObjectID> fallback;
    bool log = false;
    PersistOptions options;
    options.failure = failure;
    options.replaces = replaces;
    // Said in the chat of the exchange's own bot, whichever bot is on screen when the failure comes.
    options.failedLater = [chat = QPointer<ChatSessionViewModel>(vm), bot = bot](
                              const store::ObjectID& answer, const QString& reason) {
        if (chat)
            chat->sayExchangeNotSaved(bot, answer, exchangeNotSavedText(reason));
    };
    options.writtenLater = [chat = QPointer<ChatSessionViewModel>(vm)] {
        if (chat)
            chat->takeBackWhatIsSaved();
    };
    if (kind == Kind::Send) {
        diag(QStringLiteral("[SEND_PERSIST] id=%1 to=%2 len=%3")
                 .arg(triggerId, target ? target->toString() : QStringLiteral("nil"),
                     QString::number(collected().size())));
        if (vm && vm->m_conv == bot)
            fallback = vm->m_selectedSessionID;
        // The question was sent: it stays, with whatever answer came or why none did.
        options.keepQuestion = true;
        session = target;
        log = true;
    } else if (kind == Kind::Regenerate) {
        // A regenerate stopped before any answer leaves the chat as it was.
        if (collected().isEmpty() && !failure) {
            then(std::nullopt);
            return;
        }
        session = target;
        if (vm && vm->m_conv == bot && (!collected().isEmpty() || replaces)) {
            vm->ensureSessionReady();
            session = vm->m_selectedSessionID;
        }
    }

    // A regenerate that brought no text and redoes no exchange leaves the store as it was.
    if (kind == Kind::Regenerate && collected().isEmpty() && !replaces) {
        then(std::nullopt);
        return;
    }

    // `into`: the request's bot, in the context that is to store the exchange.
    const StoreExchange store = [prompt = prompt, response = collected(), session, fallback, log, options](
                                    const storage::GPTConversation& into) {
        std::optional<store::ObjectID> pending;
        std::optional<store::ObjectID> storedSession;
        PersistOptions here = options;
        here.pending = &pending;
        here.storedSession = &storedSession;
        auto answer = persistExchange(into, prompt, response, session, fallback, log, here);
        return KeptExchange { std::move(answer), pending, storedSession };
    };
    // What the chat learns once the exchange is stored (or could not be).
    const std::function<void(const KeptExchange&)> done
        = [guard = QPointer<ChatRequest>(this), shownBy = std::move(shownBy), then = std::move(then),
              regenerated = kind == Kind::Send ? std::optional<store::ObjectID>() : session](
              const KeptExchange& kept) {
              if (!guard)
                  return;
              guard->m_keptPending = kept.pending;
              // Written, or kept for the next save: either way the chat's exchange from now on.
              const std::optional<store::ObjectID> answer
                  = kept.answer ? std::optional(kept.answer.value()) : kept.pending;
              if (!answer)
                  diag(QStringLiteral("[PERSIST] not stored: ") + kept.answer.reason());
              ChatSessionViewModel* chat = guard->viewModel.data();
              if (chat && answer) {
                  for (const QUuid& id : shownBy)
                      chat->m_messages->markStored(id, answer->toString());
                  const auto in = guard->kind == Kind::Send ? kept.session : regenerated;
                  Q_EMIT chat->exchangeStored(*answer, in.value_or(store::ObjectID()));
              }
              then(kept.pending ? std::optional<QString>(kept.answer.reason()) : std::nullopt);
          };

    // A long answer is written on a worker (converting and writing tens of megabytes takes a second and
    // more), while the window goes on. Only when the main thread's context has nothing pending: the
    // exchange then sees the store as the chat does, and pending changes keep their order.
    auto& container = storage::sharedPersistentContainer();
    if (collected().size() < kStoredOnAWorker || bot.context() != &container.viewContext()
        || container.viewContext().hasChanges()) {
        done(store(bot));
        return;
    }
    moveTo(State::Storing);
    awaitDetached(keepOnAWorker(container, bot.objectID(), store, done, this));
}

void ChatRequest::finished()
{
    finish(std::nullopt);
}

void ChatRequest::finish(const std::optional<QString>& cut)
{
    if (m_state != State::Running && m_state != State::Stopped)
        return;
    ChatSessionViewModel* vm = viewModel.data();
    if (vm) {
        if (m_state == State::Stopped && collected().isEmpty()) {
            vm->m_messages->remove(messageId); // stopped before any answer: end silently
        } else {
            vm->m_messages->setStreaming(messageId, false);
        }
    }
    if (kind == Kind::Agent) {
        end();
        return;
    }
    keepExchange(cut, { userMessageId, messageId }, [this](const std::optional<QString>& saveFailure) {
        ChatSessionViewModel* vm = viewModel.data();
        if (saveFailure && vm)
            vm->sayExchangeNotSaved(bot, m_keptPending, exchangeNotSavedText(*saveFailure));
        // The chat may have moved to a new client of the same bot and session meanwhile (a catalogue
        // change): that client's history gets the exchange too, as the old one's did.
        if (vm && !collected().isEmpty() && vm->m_api && vm->m_api != client && vm->m_conv == bot
            && vm->m_selectedSessionID == target)
            vm->m_api->appendToHistoryList(prompt, collected());
        if (vm)
            vm->scheduleTokenHint(QString());
        if (restorePrompt && client)
            client->systemPrompt = *restorePrompt;
        releaseSending();
        end();
    });
}

void ChatRequest::failed(const std::exception_ptr& error)
{
    if (m_state != State::Running && m_state != State::Stopped)
        return;
    // A stop that cut the request short is no failure.
    if (m_state == State::Stopped) {
        finished();
        return;
    }
    ChatSessionViewModel* vm = viewModel.data();
    if (restorePrompt && client)
        client->systemPrompt = *restorePrompt;
    const ErrorPresentation presented = presentError(error, requestTarget(client.get()));

    if (kind == Kind::Agent) {
        if (vm) {
            const auto message = vm->m_messages->find(messageId);
            if (message && message->isStreaming)
                vm->m_messages->remove(messageId);
        }
        // Said in the chat the run was started from, never in the one that shows now.
        if (onScreen()) {
            ChatMessage failure = ChatMessage::make(ChatMessage::Sender::assistant,
                LF(QStringLiteral("agent_error_format"), { agentName, presented.description }), false,
                agentName);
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
    ChatMessage errorMessage = ChatMessage::make(ChatMessage::Sender::assistant, presented.text);
    errorMessage.isFailure = true;
    if (vm) {
        const auto message = vm->m_messages->find(messageId);
        if (message && message->isStreaming) {
            if (collected().isEmpty())
                vm->m_messages->remove(messageId);
            else
                vm->m_messages->setStreaming(messageId, false);
        }
    }
    // Only beside its own exchange: in another bot's or session's chat it would read as theirs. The
    // store keeps the error with the exchange, so the chat shows it when the user goes back there.
    if (onScreen())
        vm->m_messages->append(errorMessage);
    // The client's history holds what the chat shows and the store keeps.
    if (!collected().isEmpty() && client)
        client->appendToHistoryList(prompt, collected());
    keepExchange(presented.text, { userMessageId, messageId, errorMessage.id },
        [this, presented, keyring = keyringRefusedTheKey(error)](const std::optional<QString>& saveFailure) {
            if (ChatSessionViewModel* vm = viewModel.data()) {
                // That the exchange could not be saved is said in its own bot's chat only.
                const bool here = onScreen();
                if (saveFailure && !here)
                    vm->sayExchangeNotSaved(bot, m_keptPending, exchangeNotSavedText(*saveFailure));
                const QString text = saveFailure && here
                    ? presented.text + QLatin1Char('\n') + exchangeNotSavedText(*saveFailure)
                    : presented.text;
                // The banner, like the list, belongs to the chat on screen.
                if (here) {
                    vm->setRequestError(text, presented);
                    if (keyring)
                        vm->noteErrorSaysTheKeyring();
                }
                if (saveFailure && here)
                    vm->noteBannerAboutUnsaved(m_keptPending, presented.text);
            }
            releaseSending();
            end();
        });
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
    if (!moveTo(State::Ended))
        return;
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
