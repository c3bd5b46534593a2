#include "Velmora/Chat/ChatSessionViewModel.h"

#include "BetterAuth/TokenAuth.h"
#include "Platform/Desktop/Desktop.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Notifications.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Velmora/Chat/AnswerPaster.h"
#include "Velmora/Chat/ChatRequest.h"
#include "Velmora/ModelAccess/BackendClientFactory.h"
#include "Velmora/ModelAccess/ChatAPIError.h"
#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "Velmora/ModelAccess/ModelSelectionManager.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Storage/ConversationViewModel.h"
#include "Velmora/Storage/SettingsKeys.h"
#include "VelmoraServiceKit/ServiceConfig.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QPromise>
#include <QTextBoundaryFinder>
#include <QThreadPool>
#include <QUrl>

namespace velmora::chat {

using foundation::diag;
using foundation::L;
using foundation::LF;
using modelaccess::ChatGPTAPI;
using modelaccess::Message;
using storage::GPTAnswer;
using storage::GPTConversation;
using storage::GPTSession;

namespace {

const QString kFallbackModel = QStringLiteral("velmora-1-mini");
constexpr std::chrono::milliseconds kTokenHintDelay { 250 };
constexpr qsizetype kTokenHintTail = 4000;

std::atomic<quint64> g_nextRequestId { 1 };

// Blanks and line breaks at both ends; an empty result is "none".
std::optional<QString> trimmedOrNone(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    QString trimmed = text->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

// Spaces and tabs only, as a base URL typed into a field is checked.
QString trimBlanks(const QString& text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(text[start]))
        ++start;
    while (end > start && blank(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

// The first `count` user-perceived characters.
QString leftGraphemes(const QString& text, int count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int seen = 0;
    qsizetype position = 0;
    while (seen < count) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            return text;
        position = next;
        ++seen;
    }
    return text.left(position);
}

// The settings a bot's configuration is resolved from.
bool isModelSettingsKey(const QString& key)
{
    namespace Defaults = storage::Defaults;
    return key == Defaults::defaultSource().name() || key == Defaults::selectedProviderInstanceId().name()
        || key == Defaults::selectedModelId().name() || key == Defaults::selectedProvider().name()
        || key == Defaults::maxToken().name() || key == QLatin1String(modelaccess::ProviderStore::kKey);
}

struct LoadedHistory {
    bool ok = false;
    std::vector<Message> messages;
    qint64 tokenCount = 0;
};

// Runs `work` on a new background context of the container and resumes on the main thread once
// the work's saves have been merged into the view context. Nothing when the store closed before the
// result came back: the caller then must not touch the store it started with.
template <typename T>
QCoro::Task<std::optional<T>> onBackgroundContext(
    store::PersistentContainer& container, std::function<T(store::Context&)> work)
{
    auto promise = std::make_shared<QPromise<std::optional<T>>>();
    QFuture<std::optional<T>> future = promise->future();
    promise->start();
    const QPointer<store::Context> view(&container.viewContext());
    {
        // Held by the queued block only: a coroutine that never resumes (the program ends first)
        // keeps no connection open.
        auto context = container.newBackgroundContext();
        context->perform([raw = context.get(), promise, work = std::move(work), view] {
            std::optional<T> result = work(*raw);
            // To the application rather than the view context, so the answer arrives even when the
            // store closed meanwhile; posted events of one thread keep their order, so it comes after
            // the merge that the save queued.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [promise, view, result = std::move(result)]() mutable {
                    promise->addResult(view ? std::move(result) : std::nullopt);
                    promise->finish();
                },
                Qt::QueuedConnection);
        });
    }
    co_return co_await future;
}

LoadedHistory fetchHistory(store::Context& context, const store::ObjectID& botID,
    const store::ObjectID& sessionID, const std::shared_ptr<tokenizer::TokenEncoder>& encoder)
{
    LoadedHistory loaded;
    const GPTConversation bot(context.existingObject(botID));
    const GPTSession session(context.existingObject(sessionID));
    if (bot.isNull() || session.isNull() || botID.entityName() != GPTConversation::kEntityName
        || sessionID.entityName() != GPTSession::kEntityName)
        return loaded;
    store::StoreError error;
    const auto answers = GPTAnswer::fetch(context,
        { GPTAnswer::kEntityName,
            storage::Predicates::belongsTo(bot) && storage::Predicates::session(session),
            { { QStringLiteral("timestamp_"), true } } },
        &error);
    if (!error.isNull())
        return loaded;
    loaded.messages.reserve(answers.size() * 2);
    for (const auto& answer : answers) {
        // A question whose answer never came is shown, but gives the model nothing to go on.
        const QString response = answer.response_().value_or(QString());
        if (response.isEmpty())
            continue;
        loaded.messages.push_back({ QStringLiteral("user"), answer.prompt_().value_or(QString()) });
        loaded.messages.push_back({ QStringLiteral("assistant"), response });
    }
    for (const auto& message : loaded.messages)
        loaded.tokenCount += qint64(encoder->countTokens(message.content));
    loaded.ok = true;
    return loaded;
}

// Coroutines of the chats (loads, titles) that have not ended; main thread only.
int g_workInFlight = 0;

struct WorkInFlight {
    WorkInFlight() { ++g_workInFlight; }
    ~WorkInFlight() { --g_workInFlight; }
    WorkInFlight(const WorkInFlight&) = delete;
    WorkInFlight& operator=(const WorkInFlight&) = delete;
};

QCoro::Task<> awaitDetached(QCoro::Task<> task)
{
    const WorkInFlight counted;
    co_await std::move(task);
}

// The longest title a session is given, in user-perceived characters.
constexpr int kTitleMaxLength = 30;

// What a custom instance is asked when it names a session.
const QString kTitleInstruction = QStringLiteral(
    "Write a short title for the chat that begins as shown below. Use at most 30 characters, in the "
    "language of the user's first message. Answer with the title alone: no quotes, no full stop at "
    "the end, no explanation.");

// A client for the title alone, sent where the chat's client sends: the same endpoint, model and key,
// its own prompt and no history.
std::shared_ptr<ChatGPTAPI> titleClientFor(const ChatGPTAPI& chat)
{
    auto client = ChatGPTAPI::create(chat.apiKey, chat.model, kTitleInstruction, chat.temperature,
        chat.maxToken, false, chat.provider, chat.baseURL, false);
    client->refusal = chat.refusal;
    client->tokenInstanceId = chat.tokenInstanceId;
    return client;
}

// A model's answer as a title: its first line without quotes or decoration, at most the title length.
QString titleFromAnswer(const QString& answer)
{
    QString title;
    for (const QString& line : answer.split(QLatin1Char('\n'))) {
        title = line.trimmed();
        if (!title.isEmpty())
            break;
    }
    static const QString decoration = QStringLiteral("\"'`*#“”‘’「」『』《》");
    while (!title.isEmpty() && decoration.contains(title.front()))
        title.remove(0, 1);
    while (!title.isEmpty() && decoration.contains(title.back()))
        title.chop(1);
    return leftGraphemes(title.trimmed(), kTitleMaxLength).trimmed();
}

QCoro::Task<QString> titleFromInstance(
    std::shared_ptr<ChatGPTAPI> client, QString systemText, QString userText)
{
    const QString request
        = QStringLiteral("System prompt:\n%1\n\nFirst message:\n%2").arg(systemText, userText);
    auto sending = client->sendMessage(request);
    const QString answer = co_await std::move(sending);
    const QString title = titleFromAnswer(answer);
    if (title.isEmpty())
        throw std::runtime_error("the model answered without a title");
    co_return title;
}

// `instance` is the title client of a bot that sends to a custom instance: such a bot's text never
// goes to the account server, its title included. Without one the account's title endpoint answers.
QCoro::Task<> generateTitle(QPointer<ChatSessionViewModel> viewModel, QString systemText, QString userText,
    std::optional<store::ObjectID> target, std::shared_ptr<ChatGPTAPI> instance)
{
    if (!viewModel)
        co_return;
    systemText = systemText.trimmed();
    systemText = leftGraphemes(systemText, 2000);
    userText = userText.trimmed();
    userText = leftGraphemes(userText, 800);
    QString title;
    if (instance) {
        try {
            auto request = titleFromInstance(instance, systemText, userText);
            title = co_await std::move(request);
        } catch (...) {
            // Kind and status only: an instance's error text may quote the conversation.
            diag(QStringLiteral("[TITLE_ERROR] failed to generate: ")
                + detail::errorForLog(std::current_exception()));
            co_return;
        }
    } else {
        QList<servicekit::TitleMessage> messages {
            { QStringLiteral("system"), systemText },
            { QStringLiteral("user"), userText },
        };
        const std::optional<QString> authHeader = betterauth::TokenAuth::shared().authorizationHeader();
        std::unique_ptr<servicekit::TitlesAPI> client = modelaccess::BackendClientFactory::makeTitlesAPI();
        try {
            auto request = client->generateChatTitle(messages, std::nullopt, kTitleMaxLength, authHeader);
            title = co_await std::move(request);
        } catch (...) {
            diag(QStringLiteral("[TITLE_ERROR] failed to generate: ")
                + servicekit::describeError(std::current_exception()));
            co_return;
        }
    }
    // The target session is known, so the title lands even when the chat went away meanwhile.
    std::optional<store::ObjectID> id = target;
    if (!id && viewModel)
        id = viewModel->selectedSessionID();
    if (!id)
        co_return;
    GPTSession session(storage::sharedPersistentContainer().viewContext().existingObject(*id));
    if (session.isNull() || id->entityName() != GPTSession::kEntityName)
        co_return;
    storage::renameSession(session, title);
    if (viewModel)
        Q_EMIT viewModel->sessionTitled(*id, title);
}

} // namespace

QString maskKey(const QString& key)
{
    if (key.isEmpty())
        return {};
    if (key.size() > 6)
        return QString(key.size() - 6, QLatin1Char('*')) + key.right(6);
    return QString(key.size(), QLatin1Char('*'));
}

// --- construction and configuration -----------------------------------------------------------------

ChatSessionViewModel::ChatSessionViewModel(const GPTConversation& bot, QObject* parent)
    : QObject(parent)
    , m_messages(new ChatMessageListModel(this))
    , m_conv(bot)
    , m_encoder(std::make_shared<tokenizer::TokenEncoder>())
{
    applyConfiguration();
    // The instance's key arrives from the keychain after the chat opened (or the keyring's refusal).
    connect(&modelaccess::ProviderStore::shared(), &modelaccess::ProviderStore::tokenLoaded, this,
        [this](const QString& id) {
            if (m_lastConfig && m_lastConfig->instanceId == id)
                applyConfiguration();
        });
    connect(&modelaccess::ModelSelectionManager::shared(),
        &modelaccess::ModelSelectionManager::modelsByProviderChanged, this,
        &ChatSessionViewModel::refreshConfiguration, Qt::QueuedConnection);
    QMetaObject::invokeMethod(this, &ChatSessionViewModel::refreshConfiguration, Qt::QueuedConnection);
    // The default model and the instances live in the settings: a change there (another default, an
    // instance edited or removed) reaches the open chat without choosing its bot again.
    connect(&foundation::UserDefaults::standard(), &foundation::UserDefaults::valueChanged, this,
        [this](const QString& key) {
            if (isModelSettingsKey(key))
                scheduleConfigurationRefresh();
        });
    awaitDetached(reloadSessionsAndHistory());
}

ChatSessionViewModel::~ChatSessionViewModel()
{
    // Requests go on without us and store their answers; they only lose their view.
    // A typed-in-place answer still arriving has no one else to store it once the chat is gone (its
    // window was closed): keep what arrived, as a new mirror start does with the one it replaces.
    if (m_mirror && !m_mirror->answer.isEmpty() && !m_mirror->bot.isNull())
        persistMirror(*m_mirror);
    if (m_tokenHintTimer)
        desktop::Desktop::shared().scheduler().cancel(m_tokenHintTimer);
}

ChatSessionViewModel::Resolved ChatSessionViewModel::resolveSendConfiguration(const GPTConversation& bot)
{
    const qint64 maxToken = storage::Defaults::maxToken().get();
    const QString source = bot.modelSource_().value_or(QStringLiteral("default"));
    const QString systemPrompt = bot.prompt_().value_or(QString());
    const bool withContext = bot.withContext_();

    QString provider;
    QString model;
    QString baseURL;
    QString key;
    bool gateway = false;
    QString missingInstance;
    QString usedInstance;
    QString keyringReason;
    bool keyPending = false;
    bool defaultInstanceMissing = false;
    bool resolved = false;

    auto useInstance = [&](const modelaccess::CustomModelInstance& instance) {
        provider
            = instance.provider == QLatin1String("compatible") ? QStringLiteral("openai") : instance.provider;
        model = instance.modelId;
        baseURL = instance.baseURL;
        // Never waits for the keychain here: the main thread asks while it opens the chat. A key not
        // yet read is read by the client at its send.
        const modelaccess::TokenLookup lookup = modelaccess::ProviderStore::shared().cachedToken(instance.id);
        key = lookup.token.value_or(QString());
        keyringReason = modelaccess::keyringReasonKey(lookup.status);
        keyPending = lookup.status == modelaccess::TokenLookup::Status::Pending;
        usedInstance = instance.id;
        resolved = true;
    };

    if (source == QLatin1String("instance")) {
        const QString instanceId = bot.modelInstanceId_().value_or(QString());
        for (const auto& instance : modelaccess::ProviderStore::shared().providers()) {
            if (instance.id == instanceId) {
                useInstance(instance);
                break;
            }
        }
        if (!resolved) {
            // Never the gateway with the account's token for a bot that chose its own endpoint.
            missingInstance = instanceId.isEmpty() ? QStringLiteral("-") : instanceId;
            model = bot.modelId_().value_or(QString());
            provider = QStringLiteral("openai");
            resolved = true;
        }
    } else if (storage::followsDefaultModel(bot)) {
        // A bot that follows the default goes wherever the user made the default, their own
        // instance included; without that instance it falls back to the account default.
        const storage::DefaultModelInstance chosen = storage::defaultModelInstance();
        if (chosen.instance)
            useInstance(*chosen.instance);
        defaultInstanceMissing = chosen.missing;
    }
    if (!resolved) {
        model = bot.modelId_().value_or(QString());
        if (model.isEmpty())
            model = storage::Defaults::selectedModelId().get();
        if (model.isEmpty())
            model = kFallbackModel;
        if (const auto match
            = storage::findInCatalogue(modelaccess::ModelSelectionManager::shared(), model)) {
            provider = match->provider;
        } else {
            provider = storage::Defaults::selectedProvider().get();
            if (provider.isEmpty())
                provider = QStringLiteral("openai");
        }
        gateway = true;
    }

    Resolved result;
    result.api = ChatGPTAPI::create(
        key, model, systemPrompt, 0.5, maxToken, withContext, provider, baseURL, gateway);
    result.api->tokenInstanceId = usedInstance;
    if (!missingInstance.isEmpty()) {
        result.api->refusal = modelaccess::ChatRequestError(
            modelaccess::ChatRequestError::Kind::MissingInstance, missingInstance);
    }
    APISendConfig& config = result.config;
    config.provider = provider;
    config.model = model;
    config.baseURL = baseURL;
    config.keyMasked = maskKey(key);
    config.withContext = withContext;
    config.systemPromptLen = systemPrompt.size();
    config.convId = bot.uuid(); // a bot without one gets one here (saved with the bot's next save)
    config.isAccount = gateway;
    config.missingInstanceId = missingInstance;
    config.instanceId = usedInstance;
    config.defaultInstanceMissing = defaultInstanceMissing;
    config.keyringReason = keyringReason;
    config.keyPending = keyPending;
    result.hint = configurationIssues(bot, config);
    return result;
}

std::optional<QString> ChatSessionViewModel::configurationIssues(
    const GPTConversation& bot, const APISendConfig& config)
{
    const QString source = bot.modelSource_().value_or(QStringLiteral("default"));
    if (source == QLatin1String("instance") && !config.missingInstanceId.isEmpty())
        return LF(QStringLiteral("instance_missing_format"), { config.missingInstanceId });
    if (config.defaultInstanceMissing)
        return L(QStringLiteral("default_instance_missing"));
    // Only an instance lacks what the account gateway brings along by itself.
    if (config.instanceId.isEmpty())
        return std::nullopt;
    QStringList issues;
    if (!config.keyringReason.isEmpty())
        issues << LF(QStringLiteral("instance_token_unreadable_format"), { L(config.keyringReason) });
    else if (config.keyMasked.isEmpty() && !config.keyPending)
        issues << L(QStringLiteral("instance_token_not_configured"));
    if (config.provider != QLatin1String("openai") && trimBlanks(config.baseURL).isEmpty())
        issues << L(QStringLiteral("该实例需要设置 Base URL"));
    if (issues.isEmpty())
        return std::nullopt;
    // Chinese punctuation in Chinese, the English marks in English.
    return issues.join(L(QStringLiteral("；"))) + L(QStringLiteral("。"));
}

QString ChatSessionViewModel::resolveModelLabel(const APISendConfig& config) const
{
    if (!config.instanceId.isEmpty()) {
        for (const auto& instance : modelaccess::ProviderStore::shared().providers()) {
            if (instance.id == config.instanceId)
                return instance.name.isEmpty() ? instance.modelId : instance.name;
        }
    }
    const auto& catalogue = modelaccess::ModelSelectionManager::shared().modelsByProvider();
    const auto list = catalogue.constFind(config.provider);
    if (list != catalogue.constEnd()) {
        for (const auto& item : *list) {
            if (item.slug == config.model)
                return item.name;
        }
    }
    return config.model;
}

void ChatSessionViewModel::applyConfiguration()
{
    Resolved resolved = resolveSendConfiguration(m_conv);
    // A configuration applied again for the same bot keeps the conversation the client holds.
    if (m_api && m_lastConfig && m_lastConfig->convId == resolved.config.convId) {
        resolved.api->historyList = m_api->historyList;
        resolved.api->historyTokenCount = m_api->historyTokenCount;
    }
    m_api = std::move(resolved.api);
    m_lastConfig = resolved.config;
    if (m_configHint != resolved.hint) {
        m_configHint = resolved.hint;
        Q_EMIT configHintChanged();
    }
    const QString label = resolveModelLabel(resolved.config);
    if (label != m_modelLabel) {
        m_modelLabel = label;
        Q_EMIT modelLabelChanged();
    }
}

void ChatSessionViewModel::applyBot(const GPTConversation& bot)
{
    const bool same = bot.objectID() == m_conv.objectID() && !bot.isNull();
    if (!same && m_api) {
        // Another bot: the old bot's conversation must not travel to the new bot's client.
        m_api->historyList.clear();
        m_api->historyTokenCount = 0;
        m_lastConfig.reset();
    }
    m_conv = bot;
    applyConfiguration();
    Q_EMIT conversationChanged();
    if (!same) {
        setPendingNewSession(false);
        setSelectedSessionID(std::nullopt);
        awaitDetached(reload(true));
    }
}

void ChatSessionViewModel::adoptBot(const GPTConversation& bot)
{
    const bool same = bot.objectID() == m_conv.objectID() && !bot.isNull();
    if (!same && m_api) {
        m_api->historyList.clear();
        m_api->historyTokenCount = 0;
        m_lastConfig.reset();
    }
    m_conv = bot;
    applyConfiguration();
    Q_EMIT conversationChanged();
}

void ChatSessionViewModel::refreshConfiguration()
{
    applyConfiguration();
}

void ChatSessionViewModel::scheduleConfigurationRefresh()
{
    // A pick writes several keys in a row: one refresh after the last of them.
    if (m_configurationRefreshQueued)
        return;
    m_configurationRefreshQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_configurationRefreshQueued = false;
            applyConfiguration();
        },
        Qt::QueuedConnection);
}

// --- small state ----------------------------------------------------------------------------------------

void ChatSessionViewModel::setInput(const QString& input)
{
    if (input == m_input)
        return;
    m_input = input;
    Q_EMIT inputChanged();
}

void ChatSessionViewModel::setIsSending(bool sending)
{
    if (sending == m_isSending)
        return;
    m_isSending = sending;
    Q_EMIT isSendingChanged();
}

void ChatSessionViewModel::setContext(const std::optional<QString>& snippet,
    const std::optional<QString>& sourceAppName, const std::optional<QString>& sourceBundleId)
{
    if (snippet == m_contextSnippet && sourceAppName == m_contextSourceAppName
        && sourceBundleId == m_contextSourceBundleId)
        return;
    m_contextSnippet = snippet;
    m_contextSourceAppName = sourceAppName;
    m_contextSourceBundleId = sourceBundleId;
    Q_EMIT contextChanged();
}

void ChatSessionViewModel::setContextSnippet(const std::optional<QString>& snippet)
{
    setContext(snippet, m_contextSourceAppName, m_contextSourceBundleId);
}

void ChatSessionViewModel::setContextPinned(bool pinned)
{
    if (pinned == m_contextPinned)
        return;
    m_contextPinned = pinned;
    Q_EMIT contextPinnedChanged();
}

QString ChatSessionViewModel::selectedSessionIdText() const
{
    return m_selectedSessionID ? m_selectedSessionID->toString() : QString();
}

void ChatSessionViewModel::setSelectedSessionID(const std::optional<store::ObjectID>& id)
{
    if (id == m_selectedSessionID)
        return;
    m_selectedSessionID = id;
    Q_EMIT selectedSessionChanged();
}

void ChatSessionViewModel::setPendingNewSession(bool pending)
{
    if (pending == m_pendingNewSession)
        return;
    m_pendingNewSession = pending;
    Q_EMIT pendingNewSessionChanged();
}

void ChatSessionViewModel::setLastTriggerId(const std::optional<QString>& id)
{
    if (id == m_lastTriggerId)
        return;
    m_lastTriggerId = id;
    Q_EMIT lastTriggerIdChanged();
}

void ChatSessionViewModel::setTokenHint(const QString& hint)
{
    if (hint == m_tokenHint)
        return;
    m_tokenHint = hint;
    Q_EMIT tokenHintChanged();
}

void ChatSessionViewModel::setError(std::optional<QString> text, std::optional<QString> primaryTitle,
    std::function<void()> primaryAction, std::optional<QString> secondaryTitle,
    std::function<void()> secondaryAction)
{
    m_error = std::move(text);
    m_errorPrimaryTitle = std::move(primaryTitle);
    m_errorPrimaryAction = std::move(primaryAction);
    m_errorSecondaryTitle = std::move(secondaryTitle);
    m_errorSecondaryAction = std::move(secondaryAction);
    Q_EMIT errorChanged();
}

void ChatSessionViewModel::clearError()
{
    if (!m_error)
        return;
    m_error.reset();
    Q_EMIT errorChanged();
}

// An action runs once: its button stays but does nothing until the chat offers an action again (a
// sign-in that fails offers it again), so impatient clicks start nothing twice.
void ChatSessionViewModel::runErrorPrimaryAction()
{
    std::function<void()> action = std::exchange(m_errorPrimaryAction, {});
    if (!action)
        return;
    Q_EMIT errorChanged();
    action();
}

void ChatSessionViewModel::runErrorSecondaryAction()
{
    std::function<void()> action = std::exchange(m_errorSecondaryAction, {});
    if (!action)
        return;
    Q_EMIT errorChanged();
    action();
}

void ChatSessionViewModel::signInFailed(const QString& message)
{
    QPointer<ChatSessionViewModel> self(this);
    setError(message, L(QStringLiteral("去登录")), [self] {
        if (self)
            self->requestSignIn();
    });
}

QString ChatSessionViewModel::triggerIdForLog() const
{
    return m_lastTriggerId.value_or(QStringLiteral("N/A"));
}

bool ChatSessionViewModel::newestMessageIsStreaming() const
{
    return !m_messages->isEmpty() && m_messages->at(m_messages->count() - 1).isStreaming;
}

std::optional<QString> ChatSessionViewModel::buildContextBlock() const
{
    const QString snippet = m_contextSnippet.value_or(QString()).trimmed();
    if (snippet.isEmpty())
        return std::nullopt;
    const QString appName = m_contextSourceAppName.value_or(QString()).trimmed();
    QStringList lines { QStringLiteral("<context>") };
    if (!appName.isEmpty())
        lines << QStringLiteral("<source app>") << appName << QStringLiteral("</source app>");
    lines << QStringLiteral("<selectedText>") << snippet << QStringLiteral("</selectedText>")
          << QStringLiteral("</context>");
    return lines.join(QLatin1Char('\n'));
}

namespace {
QString withContext(const QString& prompt, const std::optional<QString>& block)
{
    if (!block || block->isEmpty())
        return prompt;
    return prompt + QStringLiteral("\n\n<context> is the context this chat session is based on.\n") + *block;
}
} // namespace

// --- send -----------------------------------------------------------------------------------------------

void ChatSessionViewModel::ensureSessionReady()
{
    if (!m_pendingNewSession && m_selectedSessionID)
        return;
    auto& container = storage::sharedPersistentContainer();
    const GPTSession session = storage::createSession(m_conv, L(QStringLiteral("new_session")), container);
    if (session.isNull())
        return;
    session.setContextSnippet_(trimmedOrNone(m_contextSnippet).value_or(QString()));
    session.setContextSourceAppName_(trimmedOrNone(m_contextSourceAppName).value_or(QString()));
    session.setContextSourceBundleId_(trimmedOrNone(m_contextSourceBundleId).value_or(QString()));
    session.setUpdatedAt_(store::Timestamp::now());
    if (store::Context* context = session.context()) {
        store::StoreError error;
        if (!context->save(&error))
            diag(QStringLiteral("save session context error: ") + error.description);
    }
    diag(QStringLiteral("[SESSION_CREATE] reason=ensureSessionReady id=") + session.objectID().toString());
    setSelectedSessionID(session.objectID());
    setPendingNewSession(false);
}

void ChatSessionViewModel::send()
{
    const QString text = m_input.trimmed();
    if (text.isEmpty() || m_isSending)
        return;
    const QString trigger = triggerIdForLog();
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
    setIsSending(true);
    clearError();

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
    m_api->systemPrompt = withContext(m_api->systemPrompt, buildContextBlock());
    if (newSession)
        generateSessionTitle(m_api->systemPrompt, text, target);

    m_sendingRequest = request->id;
    startRequest(std::move(request));
}

void ChatSessionViewModel::startRequest(std::shared_ptr<detail::ChatRequest> request)
{
    overtakeReload();
    m_requests[request->id] = request;
    request->start(request);
}

void ChatSessionViewModel::generateSessionTitle(
    const QString& systemText, const QString& userText, const std::optional<store::ObjectID>& target)
{
    std::shared_ptr<ChatGPTAPI> instance;
    if (m_api && !m_api->useAccountGateway)
        instance = titleClientFor(*m_api);
    awaitDetached(generateTitle(
        QPointer<ChatSessionViewModel>(this), systemText, userText, target, std::move(instance)));
}

void ChatSessionViewModel::stop()
{
    // Copy first: a request that ends at once takes itself out of the map.
    std::vector<std::shared_ptr<detail::ChatRequest>> running;
    for (const auto& [id, request] : m_requests)
        running.push_back(request);
    for (const auto& request : running)
        request->stop();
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

    setIsSending(true);
    clearError();
    auto request = std::make_shared<detail::ChatRequest>(
        detail::ChatRequest::Kind::Regenerate, g_nextRequestId.fetch_add(1), this);
    request->bot = m_conv;
    request->client = m_api;
    request->target = m_selectedSessionID;
    request->prompt = *prompt;
    // An answer that did not complete is redone in its place, and the model does not see the broken
    // one as part of the conversation.
    const GPTAnswer newest = newestStoredAnswer();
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
    m_api->systemPrompt = withContext(m_api->systemPrompt, buildContextBlock());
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
    const ChatMessage answer = ChatMessage::make(Sender::assistant, QString(), true, request->agentName);
    request->messageId = answer.id;
    m_messages->append(answer);
    request->client->systemPrompt = withContext(request->client->systemPrompt, buildContextBlock());
    startRequest(std::move(request));
}

// --- sessions and history ---------------------------------------------------------------------------------

void ChatSessionViewModel::restoreContext(const GPTSession& session)
{
    setContext(trimmedOrNone(session.contextSnippet_()), trimmedOrNone(session.contextSourceAppName_()),
        trimmedOrNone(session.contextSourceBundleId_()));
}

bool ChatSessionViewModel::isSelectedSession(const GPTSession& session) const
{
    return m_selectedSessionID && !session.isNull() && session.objectID() == *m_selectedSessionID;
}

QCoro::Task<> ChatSessionViewModel::reloadSessionsAndHistory()
{
    return reload(false);
}

// Counts a load of the chat from its start to its end, wherever the coroutine stops.
class ChatSessionViewModel::LoadScope {
public:
    explicit LoadScope(ChatSessionViewModel* chat)
        : m_chat(chat)
    {
        if (m_chat->m_loads++ == 0)
            Q_EMIT m_chat->loadingChanged();
    }
    ~LoadScope()
    {
        if (m_chat && --m_chat->m_loads == 0)
            Q_EMIT m_chat->loadingChanged();
    }
    LoadScope(const LoadScope&) = delete;
    LoadScope& operator=(const LoadScope&) = delete;

private:
    const WorkInFlight m_counted;
    QPointer<ChatSessionViewModel> m_chat;
};

int ChatSessionViewModel::workInFlight()
{
    return g_workInFlight;
}

void ChatSessionViewModel::overtakeReload()
{
    ++m_reloadGeneration;
}

QCoro::Task<> ChatSessionViewModel::reload(bool botChanged)
{
    // A running answer of this bot is never disturbed; one of the previous bot finishes (and is
    // stored) on its own, out of sight.
    if (m_pendingNewSession || (!botChanged && newestMessageIsStreaming()))
        co_return;
    const quint64 generation = ++m_reloadGeneration;
    LoadScope loading(this);
    m_messages->clear();
    clearError();

    QPointer<ChatSessionViewModel> self(this);
    const GPTConversation bot = m_conv;
    if (bot.isNull())
        co_return;
    auto& container = storage::sharedPersistentContainer();
    if (bot.context() == &container.viewContext()) {
        const store::ObjectID botID = bot.objectID();
        auto ensure = onBackgroundContext<bool>(container, [botID](store::Context& context) {
            storage::ensureDefaultSession(context, botID);
            return true;
        });
        const std::optional<bool> ensured = co_await std::move(ensure);
        // The store may have closed meanwhile, and whatever the chat did since (another bot, a
        // session chosen, a new session, a request or a mirror now streaming) is newer than this.
        if (!ensured || !self || self->m_reloadGeneration != generation || self->m_conv != bot
            || self->m_pendingNewSession || self->newestMessageIsStreaming())
            co_return;
    }

    std::vector<GPTSession> sessions;
    for (const auto& session : storage::fetchSessions(bot, container)) {
        if (!session.archived_())
            sessions.push_back(session);
    }
    if (sessions.empty()) {
        setSelectedSessionID(std::nullopt);
        m_messages->clear();
        m_api->replaceHistory({});
        setTokenHint(QString());
        co_return;
    }
    GPTSession selected = sessions.front();
    if (m_selectedSessionID) {
        for (const auto& session : sessions) {
            if (session.objectID() == *m_selectedSessionID)
                selected = session;
        }
    }
    setSelectedSessionID(selected.objectID());
    restoreContext(selected);
    auto load = loadHistory(selected, false, generation);
    co_await std::move(load);
}

QCoro::Task<> ChatSessionViewModel::refreshHistoryForSelectedSession(GPTSession session)
{
    auto load = loadHistory(session, true);
    co_await std::move(load);
}

QCoro::Task<> ChatSessionViewModel::loadHistory(
    GPTSession session, bool emptyOnFailure, std::optional<quint64> reloadGeneration)
{
    QPointer<ChatSessionViewModel> self(this);
    LoadScope loading(this);
    const quint64 generation = ++m_historyGeneration;
    const GPTConversation bot = m_conv;
    const store::ObjectID botID = bot.objectID();
    const store::ObjectID sessionID = session.objectID();
    auto encoder = m_encoder;
    auto fetch = onBackgroundContext<LoadedHistory>(
        storage::sharedPersistentContainer(), [botID, sessionID, encoder](store::Context& context) {
            return fetchHistory(context, botID, sessionID, encoder);
        });
    std::optional<LoadedHistory> loaded = co_await std::move(fetch);
    // Only while the store is open, the chat still shows this bot and session and no newer load
    // began; a reload's history goes to no new session begun since.
    if (!loaded || !self || self->m_historyGeneration != generation || self->m_conv != bot
        || self->m_selectedSessionID != sessionID || (reloadGeneration && self->m_pendingNewSession))
        co_return;
    if (!loaded->ok) {
        // The list is cleared only by a reload that nothing newer has overtaken.
        const bool overtaken = reloadGeneration && m_reloadGeneration != *reloadGeneration;
        if (emptyOnFailure)
            m_api->replaceHistory({});
        else if (!overtaken && !newestMessageIsStreaming())
            m_messages->clear();
        co_return;
    }
    applyHistory(std::move(loaded->messages), loaded->tokenCount);
}

void ChatSessionViewModel::applyHistory(std::vector<Message> messages, qint64 tokenCount)
{
    // Counted off the main thread already; the client takes the count as it is.
    m_api->historyList = std::move(messages);
    m_api->historyTokenCount = tokenCount;
    Q_EMIT historyLoaded();
}

void ChatSessionViewModel::selectSession(const GPTSession& session)
{
    if (session.isNull())
        return;
    overtakeReload();
    setSelectedSessionID(session.objectID());
    restoreContext(session);
    awaitDetached(refreshHistoryForSelectedSession(session));
}

void ChatSessionViewModel::selectSessionByID(const store::ObjectID& id)
{
    overtakeReload();
    setSelectedSessionID(id);
    if (id.entityName() != GPTSession::kEntityName)
        return;
    const GPTSession session(storage::sharedPersistentContainer().viewContext().existingObject(id));
    if (session.isNull())
        return;
    restoreContext(session);
    awaitDetached(refreshHistoryForSelectedSession(session));
}

void ChatSessionViewModel::deleteSession(const GPTSession& session)
{
    if (session.isNull())
        return;
    const store::ObjectID id = session.objectID();
    storage::deleteSession(session, true, storage::sharedPersistentContainer());
    if (m_selectedSessionID == id)
        setSelectedSessionID(std::nullopt);
    awaitDetached(reloadSessionsAndHistory());
}

void ChatSessionViewModel::startNewSession()
{
    overtakeReload();
    setPendingNewSession(true);
    m_messages->clear();
    setContext(std::nullopt, std::nullopt, std::nullopt);
    m_api->replaceHistory({});
    setTokenHint(QString());
}

void ChatSessionViewModel::clearCurrentSession()
{
    if (!m_pendingNewSession && m_selectedSessionID
        && m_selectedSessionID->entityName() == GPTSession::kEntityName) {
        const GPTSession session(
            storage::sharedPersistentContainer().viewContext().existingObject(*m_selectedSessionID));
        if (!session.isNull())
            storage::clearAnswers(session);
    }
    m_messages->clear();
    m_api->historyList.clear();
    m_api->historyTokenCount = 0;
    setTokenHint(QString());
}

// --- stored exchanges
// ---------------------------------------------------------------------------------------

void ChatSessionViewModel::persistContext()
{
    if (m_pendingNewSession || !m_selectedSessionID
        || m_selectedSessionID->entityName() != GPTSession::kEntityName)
        return;
    auto& view = storage::sharedPersistentContainer().viewContext();
    const GPTSession session(view.existingObject(*m_selectedSessionID));
    if (session.isNull())
        return;
    session.setContextSnippet_(trimmedOrNone(m_contextSnippet).value_or(QString()));
    session.setContextSourceAppName_(trimmedOrNone(m_contextSourceAppName).value_or(QString()));
    session.setContextSourceBundleId_(trimmedOrNone(m_contextSourceBundleId).value_or(QString()));
    session.setUpdatedAt_(store::Timestamp::now());
    store::StoreError error;
    if (!view.save(&error))
        diag(QStringLiteral("persistContext error: ") + error.description);
}

GPTAnswer ChatSessionViewModel::newestStoredAnswer() const
{
    if (!m_selectedSessionID || m_selectedSessionID->entityName() != GPTSession::kEntityName)
        return {};
    auto& view = storage::sharedPersistentContainer().viewContext();
    const GPTSession session(view.existingObject(*m_selectedSessionID));
    if (session.isNull())
        return {};
    const auto newest = GPTAnswer::fetch(view,
        { GPTAnswer::kEntityName, storage::Predicates::session(session),
            { { QStringLiteral("timestamp_"), false } }, 1 });
    return newest.empty() ? GPTAnswer() : newest.front();
}

QString ChatSessionViewModel::lastStoredAnswerField(bool response) const
{
    const GPTAnswer newest = newestStoredAnswer();
    if (newest.isNull())
        return {};
    return (response ? newest.response_() : newest.prompt_()).value_or(QString());
}

QString ChatSessionViewModel::lastStoredPrompt() const
{
    return lastStoredAnswerField(false);
}

QString ChatSessionViewModel::lastStoredResponse() const
{
    return lastStoredAnswerField(true);
}

// --- token hint, sign-in, clipboard ---------------------------------------------------------------------

void ChatSessionViewModel::scheduleTokenHint(const QString& text)
{
    const qint64 maximum = storage::Defaults::maxToken().get();
    auto& scheduler = desktop::Desktop::shared().scheduler();
    if (m_tokenHintTimer)
        scheduler.cancel(m_tokenHintTimer);
    const quint64 generation = ++m_tokenHintGeneration;
    m_tokenHintTimer = scheduler.after(kTokenHintDelay, this, [this, text, maximum, generation] {
        m_tokenHintTimer = 0;
        const qint64 history = m_api ? m_api->historyTokenCount : 0;
        const QString tail = text.size() > kTokenHintTail ? text.right(kTokenHintTail) : text;
        QPointer<ChatSessionViewModel> self(this);
        auto encoder = m_encoder;
        QThreadPool::globalInstance()->start([self, encoder, tail, history, maximum, generation] {
            const qint64 total = history + qint64(encoder->countTokens(tail));
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, total, maximum, generation] {
                    if (!self || self->m_tokenHintGeneration != generation)
                        return;
                    self->setTokenHint(QStringLiteral("~ %1 / %2 tokens").arg(total).arg(maximum));
                },
                Qt::QueuedConnection);
        });
    });
}

void ChatSessionViewModel::requestSignIn()
{
    foundation::NotificationCenter::defaultCenter().post(
        QString(foundation::Notifications::BetterAuthLoginRequestedFromChat));
}

QString ChatSessionViewModel::newestAnswerText() const
{
    for (int row = m_messages->count() - 1; row >= 0; --row) {
        const ChatMessage& message = m_messages->at(row);
        if (message.sender == Sender::assistant && !message.text.isEmpty())
            return message.text;
    }
    return lastStoredResponse();
}

void ChatSessionViewModel::copyLastAnswer()
{
    const QString text = newestAnswerText();
    if (!text.isEmpty())
        desktop::Desktop::shared().clipboard().setText(text);
}

void ChatSessionViewModel::pasteLastAnswer()
{
    const QString text = newestAnswerText();
    if (text.isEmpty())
        return;
    if (!AnswerPaster::installed().pasteIntoPreviousApplication(text))
        setError(L(QStringLiteral("paste_no_previous_window")));
}

// --- typing-in-place mirror -----------------------------------------------------------------------------

void ChatSessionViewModel::mirrorStart(const QString& text, const GPTConversation& bot)
{
    if (m_mirror)
        finishMirror(true); // a new run replaced the old one: keep what the old one typed
    diag(QStringLiteral("[MIRROR_START] id=%1 len=%2").arg(triggerIdForLog(), QString::number(text.size())));
    overtakeReload();
    Mirror mirror;
    mirror.bot = bot.isNull() ? m_conv : bot;
    mirror.prompt = text;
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
}

void ChatSessionViewModel::mirrorDelta(const QString& delta)
{
    diag(QStringLiteral("[MIRROR_DELTA] id=%1 len=%2").arg(triggerIdForLog(), QString::number(delta.size())));
    if (delta.isEmpty() || !m_mirror)
        return;
    m_mirror->answer += delta;
    const ChatMessage* message = m_messages->find(m_mirror->answerMessageId);
    if (message && message->isStreaming)
        m_messages->appendText(m_mirror->answerMessageId, delta);
}

void ChatSessionViewModel::mirrorEnd(bool persist)
{
    if (m_mirror)
        finishMirror(persist);
    diag(QStringLiteral("[MIRROR_END] id=") + triggerIdForLog());
}

std::pair<std::optional<store::ObjectID>, std::optional<store::ObjectID>> ChatSessionViewModel::persistMirror(
    const Mirror& mirror) const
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
    return { target,
        detail::persistExchange(mirror.bot, mirror.prompt, mirror.answer, target, std::nullopt, true) };
}

void ChatSessionViewModel::finishMirror(bool persist)
{
    Mirror mirror = std::move(*m_mirror);
    m_mirror.reset();
    m_messages->setStreaming(mirror.answerMessageId, false);
    const bool shown = mirror.bot == m_conv;
    if (persist && !mirror.answer.isEmpty() && !mirror.bot.isNull()) {
        const auto [target, stored] = persistMirror(mirror);
        if (stored) {
            m_messages->markStored(mirror.userMessageId, stored->toString());
            m_messages->markStored(mirror.answerMessageId, stored->toString());
            Q_EMIT exchangeStored(*stored, target.value_or(store::ObjectID()));
        }
        if (shown && target) {
            setSelectedSessionID(target);
            setPendingNewSession(false);
            m_api->replaceHistory({ { QStringLiteral("user"), mirror.prompt },
                { QStringLiteral("assistant"), mirror.answer } });
        }
    }
    if (shown) {
        setPendingNewSession(false);
        scheduleTokenHint(QString());
    }
    m_messages->flush();
}

} // namespace velmora::chat
