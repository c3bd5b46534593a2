#include "Velmora/Chat/ChatSessionViewModel.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Velmora/Chat/ChatRequest.h"
#include "Velmora/Chat/ChatSessionViewModelInternal.h"
#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Storage/SettingsKeys.h"

#include <QCoroFuture>
#include <QUrl>

namespace velmora::chat {

using foundation::diag;
using foundation::L;
using storage::GPTAnswer;
using storage::GPTConversation;
using storage::GPTSession;

using detail::promptWithContext;
using detail::trimmedOrNone;

namespace {

std::atomic<quint64> g_nextRequestId { 1 };

} // namespace

QString detail::promptWithContext(const QString& prompt, const std::optional<QString>& block)
{
    if (!block || block->isEmpty())
        return prompt;
    return prompt + QStringLiteral("\n\n<context> is the context this chat session is based on.\n") + *block;
}

// --- send -----------------------------------------------------------------------------------------------

void ChatSessionViewModel::ensureSessionReady()
{
    if (!m_pendingNewSession && m_selectedSessionID)
        return;
    auto& container = storage::sharedPersistentContainer();
    followRenamedSessions();
    const GPTSession session = storage::createSession(m_conv, L(QStringLiteral("new_session")), container);
    if (session.isNull())
        return;
    session.setContextSnippet_(trimmedOrNone(m_contextSnippet).value_or(QString()));
    session.setContextSourceAppName_(trimmedOrNone(m_contextSourceAppName).value_or(QString()));
    session.setContextSourceBundleId_(trimmedOrNone(m_contextSourceBundleId).value_or(QString()));
    session.setUpdatedAt_(store::Timestamp::now());
    if (store::Context* context = session.context()) {
        const auto report = [](const store::SaveResult& result) {
            if (result.isFailed())
                diag(QStringLiteral("save session context error: ") + result.error().description);
        };
        report(context->save(report));
    }
    diag(QStringLiteral("[SESSION_CREATE] reason=ensureSessionReady id=") + session.objectID().toString());
    setSelectedSessionID(session.objectID());
    setPendingNewSession(false);
}

void ChatSessionViewModel::send()
{
    const QString text = m_input.trimmed();
    if (text.isEmpty())
        return;
    // The chat sends one question at a time: this one waits in the composer, and the chat says whose
    // answer it waits for (a question typed into another bot's chat would otherwise just sit there).
    if (m_isSending) {
        refuseSend(RefusedSend::AnswerArriving);
        return;
    }
    const QString trigger = triggerIdForLog();
    // The configuration banner already says why nothing can go out and what to do; an error and a reply
    // would only repeat it. The text stays to be sent once a model is chosen, and the line under the
    // composer says that this send was refused, so that the key pressed is seen to have been heard.
    if (sendRefused()) {
        refuseSend(RefusedSend::Configuration);
        diag(QStringLiteral("[SEND_REFUSED] id=%1 reason=%2")
                 .arg(trigger, QString::fromUtf8(m_api->refusal->what())));
        // A keyring service may have started or been mended since: the key is asked for again (once
        // the store's pause after a failure is over), and its answer takes the banner away.
        if (m_api->refusal->kind() == modelaccess::ChatRequestError::Kind::KeychainUnavailable
            && !m_api->tokenInstanceId.isEmpty())
            modelaccess::ProviderStore::shared().cachedToken(m_api->tokenInstanceId);
        return;
    }
    diag(QStringLiteral("[SEND_BEGIN] id=%1 text.len=%2 pendingNew=%3 selected=%4")
             .arg(trigger, QString::number(text.size()),
                 m_pendingNewSession ? QStringLiteral("true") : QStringLiteral("false"),
                 m_selectedSessionID ? m_selectedSessionID->toString() : QStringLiteral("nil")));
    const bool newSession = m_pendingNewSession || !m_selectedSessionID;
    ensureSessionReady();
    const std::optional<store::ObjectID> target = m_selectedSessionID;
    diag(QStringLiteral("[SEND_SESSION] id=%1 target=%2")
             .arg(trigger, target ? target->toString() : QStringLiteral("nil")));

    setInput(QString());
    refuseSend(RefusedSend::None);
    m_sendingBot = m_conv;
    setIsSending(true);
    clearError();
    clearNotice();

    if (m_lastConfig) {
        const APISendConfig& c = *m_lastConfig;
        auto flag = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
        // Presence of the key only, and addresses without their user info or query.
        diag(QStringLiteral("[Chat] Sending… provider=%1 model=%2 baseURL=%3 apiKey=%4 withContext=%5 "
                            "systemPromptLen=%6 convId=%7")
                 .arg(c.provider, c.model,
                     c.baseURL.isEmpty() ? QStringLiteral("<default>")
                                         : foundation::urlForLog(QUrl(c.baseURL)),
                     c.keyMasked.isEmpty() ? QStringLiteral("<empty>") : QStringLiteral("<set>"),
                     flag(c.withContext), QString::number(c.systemPromptLen),
                     c.convId.toString(QUuid::WithoutBraces).toUpper()));
        auto& defaults = foundation::UserDefaults::standard();
        const QVariant useProxy = defaults.object(QStringLiteral("useProxy"));
        const QVariant proxy = defaults.object(QStringLiteral("proxyAddress"));
        const QString proxyText = proxy.typeId() == QMetaType::QString ? proxy.toString() : QString();
        diag(QStringLiteral("[Chat] Selection: conv.source=%1 conv.modelId=%2 conv.instanceId=%3 "
                            "Defaults.source=%4 Defaults.model=%5 Defaults.provider=%6 useProxy=%7 proxy=%8")
                 .arg(m_conv.modelSource_().value_or(QStringLiteral("default")),
                     m_conv.modelId_().value_or(QString()), m_conv.modelInstanceId_().value_or(QString()),
                     storage::Defaults::defaultSource().get(), storage::Defaults::selectedModelId().get(),
                     storage::Defaults::selectedProvider().get(),
                     flag(useProxy.typeId() == QMetaType::Bool && useProxy.toBool()),
                     proxyText.isEmpty() ? QString() : foundation::urlForLog(QUrl(proxyText))));
    }

    auto request = std::make_shared<detail::ChatRequest>(
        detail::ChatRequest::Kind::Send, g_nextRequestId.fetch_add(1), this);
    request->bot = m_conv;
    request->client = m_api;
    request->target = target;
    request->prompt = text;
    request->triggerId = trigger;
    const ChatMessage user = ChatMessage::make(Sender::user, text);
    const ChatMessage answer = ChatMessage::make(Sender::assistant, QString(), true);
    request->userMessageId = user.id;
    request->messageId = answer.id;
    m_messages->append(user);
    m_messages->append(answer);

    request->restorePrompt = m_api->systemPrompt;
    m_api->systemPrompt = promptWithContext(m_api->systemPrompt, buildContextBlock());
    if (newSession)
        request->titleSystemText = m_api->systemPrompt;

    m_sendingRequest = request->id;
    startRequest(std::move(request));
}

void ChatSessionViewModel::startRequest(std::shared_ptr<detail::ChatRequest> request)
{
    overtakeReload();
    m_requests[request->id] = request;
    request->start(request);
}

void ChatSessionViewModel::keepRequestsInFlight()
{
    for (detail::ChatRequest* request : detail::ChatRequest::running())
        request->endWithTheProgram();
}

void ChatSessionViewModel::stop()
{
    // Copy first: a request that ends at once takes itself out of the map.
    std::vector<std::shared_ptr<detail::ChatRequest>> running;
    for (const auto& [id, request] : m_requests)
        running.push_back(request);
    for (const auto& request : running)
        request->stop();
    // A whole answer on its way to the store keeps the chat sending until it is there (a moment): a
    // next send then finds it in the store.
    if (const auto sending = m_requests.find(m_sendingRequest);
        sending != m_requests.end() && sending->second->state() == detail::ChatRequest::State::Storing) {
        m_messages->flush();
        return;
    }
    m_sendingRequest = 0;
    setIsSending(false);
    m_messages->flush();
}

// --- regenerate, rerun, agent runs ------------------------------------------------------------------------

QString ChatSessionViewModel::runnableInputText() const
{
    const QString trimmed = m_input.trimmed();
    if (!trimmed.isEmpty())
        return trimmed;
    for (int row = m_messages->count() - 1; row >= 0; --row) {
        const ChatMessage& message = m_messages->at(row);
        if (message.sender == Sender::user) {
            if (!message.text.isEmpty())
                return message.text;
            break;
        }
    }
    return lastStoredPrompt();
}

void ChatSessionViewModel::regenerate()
{
    if (m_isSending)
        return;
    std::optional<QString> prompt;
    for (int row = m_messages->count() - 1; row >= 0; --row) {
        if (m_messages->at(row).sender == Sender::user) {
            prompt = m_messages->at(row).text;
            break;
        }
    }
    if (!prompt)
        prompt = lastStoredPrompt();
    if (prompt->isEmpty())
        return;

    m_sendingBot = m_conv;
    setIsSending(true);
    clearError();
    clearNotice();
    auto request = std::make_shared<detail::ChatRequest>(
        detail::ChatRequest::Kind::Regenerate, g_nextRequestId.fetch_add(1), this);
    request->bot = m_conv;
    request->client = m_api;
    request->target = m_selectedSessionID;
    request->prompt = *prompt;
    // An answer that did not complete is redone in its place, and the model does not see the broken
    // one as part of the conversation.
    // Its answer is read only when it is the one redone.
    const GPTAnswer newest = newestStoredAnswer({ QStringLiteral("failure_"), QStringLiteral("prompt_") });
    if (!newest.isNull() && newest.failure_() && newest.prompt_() == prompt) {
        request->replaces = newest.objectID();
        const QString response = newest.response_().value_or(QString());
        auto& history = m_api->historyList;
        if (!response.isEmpty() && history.size() >= 2 && history.back().content == response
            && history[history.size() - 2].content == *prompt) {
            history.erase(history.end() - 2, history.end());
            m_api->historyTokenCount = std::max<qint64>(0,
                m_api->historyTokenCount - qint64(m_api->tokenEncoder.countTokens(*prompt))
                    - qint64(m_api->tokenEncoder.countTokens(response)));
        }
    }
    request->triggerId = triggerIdForLog();
    const ChatMessage answer = ChatMessage::make(Sender::assistant, QString(), true);
    request->messageId = answer.id;
    m_messages->append(answer);
    request->restorePrompt = m_api->systemPrompt;
    m_api->systemPrompt = promptWithContext(m_api->systemPrompt, buildContextBlock());
    m_sendingRequest = request->id;
    startRequest(std::move(request));
}

void ChatSessionViewModel::rerunWithPrompt(const QString& systemPrompt)
{
    if (m_isSending)
        return;
    const QString remembered = m_api->systemPrompt;
    m_api->systemPrompt = systemPrompt;
    regenerate();
    const auto running = m_requests.find(m_sendingRequest);
    if (m_sendingRequest && running != m_requests.end())
        running->second->restorePrompt = remembered; // put back when that request ends
    else
        m_api->systemPrompt = remembered;
}

void ChatSessionViewModel::runAgent(const GPTConversation& bot, const std::optional<QString>& text)
{
    QString input = text ? text->trimmed() : QString();
    if (input.isEmpty())
        input = runnableInputText();
    if (input.isEmpty()) {
        setError(L(QStringLiteral("没有可运行的输入（请输入内容或选择一条消息）")));
        return;
    }
    Resolved resolved = resolveSendConfiguration(bot);
    auto request = std::make_shared<detail::ChatRequest>(
        detail::ChatRequest::Kind::Agent, g_nextRequestId.fetch_add(1), this);
    request->bot = bot;
    request->client = resolved.api;
    request->prompt = input;
    request->agentName = bot.name();
    // Its answer shows in this chat, beside the session on screen.
    request->chatBot = m_conv;
    request->target = m_selectedSessionID;
    const ChatMessage answer = ChatMessage::make(Sender::assistant, QString(), true, request->agentName);
    request->messageId = answer.id;
    m_messages->append(answer);
    request->client->systemPrompt = promptWithContext(request->client->systemPrompt, buildContextBlock());
    startRequest(std::move(request));
}
} // namespace velmora::chat
