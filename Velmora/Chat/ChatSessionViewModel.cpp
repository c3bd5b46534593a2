#include "Velmora/Chat/ChatSessionViewModel.h"

#include "Platform/Desktop/Desktop.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Notifications.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/Worker.h"
#include "Velmora/Chat/AnswerPaster.h"
#include "Velmora/Chat/ChatRequest.h"
#include "Velmora/Chat/ChatSessionViewModelInternal.h"
#include "Velmora/ModelAccess/AccountKeyring.h"
#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "Velmora/ModelAccess/ModelSelectionManager.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Storage/SettingsKeys.h"
#include "Velmora/Storage/StoredResponse.h"

#include <QCoreApplication>
#include <QCoroFuture>

namespace velmora::chat {

using foundation::diag;
using foundation::L;
using foundation::LF;
using storage::GPTAnswer;
using storage::GPTConversation;
using storage::GPTSession;

using detail::awaitDetached;
using detail::trimmedOrNone;
using detail::WorkInFlight;

namespace {

constexpr std::chrono::milliseconds kTokenHintDelay { 250 };
constexpr qsizetype kTokenHintTail = 4000;

// The settings a bot's configuration is resolved from.
bool isModelSettingsKey(const QString& key)
{
    namespace Defaults = storage::Defaults;
    return key == Defaults::defaultSource().name() || key == Defaults::selectedProviderInstanceId().name()
        || key == Defaults::selectedModelId().name() || key == Defaults::selectedProvider().name()
        || key == Defaults::maxToken().name() || key == QLatin1String(modelaccess::ProviderStore::kKey);
}

} // namespace

namespace detail {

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

namespace {
// Coroutines of the chats (loads, titles) that have not ended; main thread only.
int g_workInFlight = 0;
} // namespace

WorkInFlight::WorkInFlight()
{
    ++g_workInFlight;
}

WorkInFlight::~WorkInFlight()
{
    --g_workInFlight;
}

QCoro::Task<> awaitDetached(QCoro::Task<> task)
{
    const WorkInFlight counted;
    co_await std::move(task);
}

} // namespace detail

// --- construction ---------------------------------------------------------------------------------------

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
    // Its message reads the mirror's answer, which goes before the message does.
    if (m_mirror)
        m_messages->setStreaming(m_mirror->answerMessageId, false);
    if (m_tokenHintTimer)
        desktop::Desktop::shared().scheduler().cancel(m_tokenHintTimer);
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
    if (!sending)
        m_sendingBot = {};
    Q_EMIT isSendingChanged();
    // "Still arriving" is no longer true of an answer that has ended.
    updateSendRefusal();
}

QString ChatSessionViewModel::answeringBotName() const
{
    return m_isSending ? m_sendingBot.name().trimmed() : QString();
}

void ChatSessionViewModel::refuseSend(RefusedSend why)
{
    m_refusedSend = why;
    updateSendRefusal();
}

void ChatSessionViewModel::updateSendRefusal()
{
    // Said from the state as it is now, so the words follow it: the answer still arriving names its
    // bot, and either refusal goes once it no longer holds. The configuration's reason and what to do
    // about it stand in its banner for as long as it refuses; said here as well, they would be read twice.
    QString text;
    switch (m_refusedSend) {
    case RefusedSend::None:
        break;
    case RefusedSend::AnswerArriving:
        if (m_isSending) {
            const QString name = answeringBotName();
            text = name.isEmpty() ? L(QStringLiteral("send_refused_answer_arriving"))
                                  : LF(QStringLiteral("send_refused_answer_arriving_format"), { name });
        }
        break;
    case RefusedSend::Configuration:
        if (sendRefused())
            text = L(QStringLiteral("send_refused_configuration"));
        break;
    }
    if (text.isEmpty())
        m_refusedSend = RefusedSend::None;
    if (text == m_sendRefusal)
        return;
    m_sendRefusal = text;
    Q_EMIT sendRefusalChanged();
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

void ChatSessionViewModel::setTokenHint(const QString& hint, bool overBudget)
{
    if (hint == m_tokenHint && overBudget == m_tokenHintOverBudget)
        return;
    m_tokenHint = hint;
    m_tokenHintOverBudget = overBudget;
    Q_EMIT tokenHintChanged();
}

void ChatSessionViewModel::resetTokenHint()
{
    if (m_tokenHintTimer)
        desktop::Desktop::shared().scheduler().cancel(m_tokenHintTimer);
    m_tokenHintTimer = 0;
    ++m_tokenHintGeneration;
    setTokenHint(QString());
}

void ChatSessionViewModel::setNotice(const QString& notice)
{
    if (notice == m_notice)
        return;
    m_notice = notice;
    Q_EMIT noticeChanged();
}

void ChatSessionViewModel::clearNotice()
{
    setNotice(QString());
}

void ChatSessionViewModel::setError(std::optional<QString> text, std::optional<QString> primaryTitle,
    std::function<void()> primaryAction, std::optional<QString> secondaryTitle,
    std::function<void()> secondaryAction)
{
    m_error = std::move(text);
    ++m_errorGeneration;
    m_errorSaidInTheList.reset();
    m_unsavedBanner.reset();
    forgetTheKeyringError();
    m_errorPrimaryTitle = std::move(primaryTitle);
    m_errorPrimaryAction = std::move(primaryAction);
    m_errorSecondaryTitle = std::move(secondaryTitle);
    m_errorSecondaryAction = std::move(secondaryAction);
    Q_EMIT errorChanged();
}

void ChatSessionViewModel::followRenamedSessions()
{
    if (m_renamedSessions)
        return;
    // A session made while a worker wrote took its key at once; when another writer of the file took
    // that key meanwhile, the session was written under a new one, and the key it was given names the
    // other writer's session: the chat keeps its own selected (its requests follow on their own).
    m_renamedSessions = connect(&storage::sharedPersistentContainer().viewContext(), &store::Context::didSave,
        this, [this](const store::ChangeSet& changes) {
            for (const auto& [given, now] : changes.renamed) {
                if (m_errorSaidInTheList && m_errorSaidInTheList->session == given)
                    m_errorSaidInTheList->session = now;
                if (m_selectedSessionID == given)
                    setSelectedSessionID(now);
            }
        });
}

void ChatSessionViewModel::sayExchangeNotSaved(
    const GPTConversation& bot, const std::optional<store::ObjectID>& answer, const QString& text)
{
    if (bot == m_conv) {
        setError(text);
        noteBannerAboutUnsaved(answer, QString());
        return;
    }
    m_unsavedExchanges.push_back({ bot, answer, text });
}

void ChatSessionViewModel::sayWhatWasNotSaved()
{
    if (m_unsavedExchanges.empty())
        return;
    std::optional<UnsavedExchange> said;
    const auto& view = storage::sharedPersistentContainer().viewContext();
    std::erase_if(m_unsavedExchanges, [&](const UnsavedExchange& unsaved) {
        if (unsaved.bot != m_conv)
            return false;
        if (!unsaved.answer || view.hasChanges(*unsaved.answer))
            said = unsaved;
        return true;
    });
    if (said) {
        setError(said->text);
        noteBannerAboutUnsaved(said->answer, QString());
    }
}

void ChatSessionViewModel::noteBannerAboutUnsaved(
    const std::optional<store::ObjectID>& answer, const QString& besides)
{
    if (answer)
        m_unsavedBanner = UnsavedBanner { *answer, besides };
}

void ChatSessionViewModel::takeBackWhatIsSaved()
{
    // By what is still pending rather than by id: an exchange that failed at once kept a temporary id,
    // which its row does not carry.
    const auto& view = storage::sharedPersistentContainer().viewContext();
    std::erase_if(m_unsavedExchanges,
        [&](const UnsavedExchange& unsaved) { return unsaved.answer && !view.hasChanges(*unsaved.answer); });
    if (!m_unsavedBanner || view.hasChanges(m_unsavedBanner->answer))
        return;
    const QString besides = std::exchange(m_unsavedBanner, std::nullopt)->besides;
    if (besides.isEmpty()) {
        clearError();
        return;
    }
    // The rest of the banner stays as it was, with its actions.
    m_error = besides;
    Q_EMIT errorChanged();
}

void ChatSessionViewModel::clearError()
{
    if (!m_error)
        return;
    m_error.reset();
    ++m_errorGeneration;
    m_errorSaidInTheList.reset();
    m_unsavedBanner.reset();
    forgetTheKeyringError();
    Q_EMIT errorChanged();
}

void ChatSessionViewModel::forgetTheKeyringError()
{
    if (!std::exchange(m_errorSaysTheKeyring, false))
        return;
    // The banner says the keyring's state again.
    if (m_lastConfig)
        showConfigHint(shownHint(*m_lastConfig));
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
    setError(message);
    offerRemedy(detail::ErrorRemedy::SignIn);
}

void ChatSessionViewModel::setRequestError(const QString& text, const detail::ErrorPresentation& presented)
{
    setError(text);
    m_errorSaidInTheList = ErrorSaidInTheList { presented.text, m_selectedSessionID };
    offerRemedy(presented.remedy, presented.instanceId);
}

void ChatSessionViewModel::offerRemedy(detail::ErrorRemedy remedy, const QString& instanceId)
{
    using detail::ErrorRemedy;
    QPointer<ChatSessionViewModel> self(this);
    const quint64 generation = m_errorGeneration;
    switch (remedy) {
    case ErrorRemedy::None:
        m_errorPrimaryTitle.reset();
        m_errorPrimaryAction = {};
        break;
    case ErrorRemedy::SignIn:
        m_errorPrimaryTitle = L(QStringLiteral("去登录"));
        m_errorPrimaryAction = [self] {
            if (self)
                self->requestSignIn();
        };
        break;
    case ErrorRemedy::UnlockKeyring:
        m_errorPrimaryTitle = L(QStringLiteral("account_unlock_keyring"));
        // The keyring's own prompt, asked for by this click alone. Unlocked, what it kept locked away is
        // read (the account's sign-in, the instance's key) and the error no longer holds; dismissed, that
        // is the answer: nothing asks again by itself, and the button offers the unlock again.
        m_errorPrimaryAction = [self, generation] {
            modelaccess::unlockKeyringForTheUser(
                self, [self, generation](const security::KeychainResult& answer) {
                    if (!self || self->m_errorGeneration != generation)
                        return;
                    if (answer.ok())
                        self->clearError();
                    else
                        self->offerRemedy(detail::ErrorRemedy::UnlockKeyring);
                });
        };
        break;
    case ErrorRemedy::InstanceSettings:
        m_errorPrimaryTitle = L(QStringLiteral("error_action_instance_settings"));
        // A sheet the user may open again: the action stays offered.
        m_errorPrimaryAction = [self, generation, instanceId] {
            if (!self || self->m_errorGeneration != generation)
                return;
            self->offerRemedy(detail::ErrorRemedy::InstanceSettings, instanceId);
            Q_EMIT self->instanceSettingsRequested(instanceId);
        };
        break;
    }
    Q_EMIT errorChanged();
}

QString ChatSessionViewModel::errorBanner() const
{
    if (!m_error || m_error->isEmpty())
        return {};
    const bool rowOnScreen = m_errorSaidInTheList && !m_pendingNewSession
        && m_errorSaidInTheList->session == m_selectedSessionID
        && m_error->startsWith(m_errorSaidInTheList->text);
    if (!rowOnScreen)
        return *m_error;
    // Why the question got no answer stands in its row, beside it: the banner says what the row does
    // not (that the exchange is not saved), or leads to the action that helps; else it has nothing to say.
    const QString rest = m_error->mid(m_errorSaidInTheList->text.size()).trimmed();
    if (!rest.isEmpty())
        return rest;
    return m_errorPrimaryTitle ? L(QStringLiteral("error_reason_below")) : QString();
}

void ChatSessionViewModel::forgetErrorOfAnotherSession()
{
    if (m_errorSaidInTheList && m_errorSaidInTheList->session != m_selectedSessionID)
        clearError();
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

int ChatSessionViewModel::workInFlight()
{
    return detail::g_workInFlight;
}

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
    const auto report = [](const store::SaveResult& result) {
        if (result.isFailed())
            diag(QStringLiteral("persistContext error: ") + result.error().description);
    };
    report(view.save(report));
}

GPTAnswer ChatSessionViewModel::newestStoredAnswer(const QStringList& propertiesToFetch) const
{
    if (!m_selectedSessionID || m_selectedSessionID->entityName() != GPTSession::kEntityName)
        return {};
    auto& view = storage::sharedPersistentContainer().viewContext();
    const GPTSession session(view.existingObject(*m_selectedSessionID));
    if (session.isNull())
        return {};
    const auto newest = GPTAnswer::fetch(view,
        { GPTAnswer::kEntityName, storage::Predicates::session(session),
            { { QStringLiteral("timestamp_"), false } }, 1, propertiesToFetch });
    return newest.empty() ? GPTAnswer() : newest.front();
}

QString ChatSessionViewModel::lastStoredPrompt() const
{
    const GPTAnswer newest = newestStoredAnswer({ QStringLiteral("prompt_") });
    return newest.isNull() ? QString() : newest.prompt_().value_or(QString());
}

// --- token hint, sign-in, clipboard ---------------------------------------------------------------------

void ChatSessionViewModel::scheduleTokenHint(const QString& text)
{
    const qint64 maximum = storage::Defaults::maxToken().get();
    auto& scheduler = desktop::Desktop::shared().scheduler();
    if (m_tokenHintTimer)
        scheduler.cancel(m_tokenHintTimer);
    m_tokenHintText = text;
    const quint64 generation = ++m_tokenHintGeneration;
    m_tokenHintTimer = scheduler.after(kTokenHintDelay, this, [this, text, maximum, generation] {
        m_tokenHintTimer = 0;
        const qint64 history = m_api ? m_api->historyTokenCount : 0;
        const bool sendsHistory = m_api && m_api->withContext;
        // The system prompt as the next request would carry it: it counts against the same budget.
        const QString system
            = m_api ? detail::promptWithContext(m_api->systemPrompt, buildContextBlock()) : QString();
        struct Counted {
            qint64 sent = 0;
            bool textCut = false;
            bool systemOver = false;
            qint64 estimate = 0;
        };
        foundation::runOnWorker(
            foundation::Worker::General, this,
            [encoder = m_encoder, text, system, history, sendsHistory, maximum] {
                const QString tail = text.size() > kTokenHintTail ? text.right(kTokenHintTail) : text;
                const qint64 tailTokens = qint64(encoder->countTokens(tail));
                // The estimate counts the text's tail only; whether the request fits needs all of it.
                const qint64 textTokens
                    = tail.size() < text.size() ? qint64(encoder->countTokens(text)) : tailTokens;
                const qint64 systemTokens = system.isEmpty() ? 0 : qint64(encoder->countTokens(system));
                Counted counted;
                counted.sent = systemTokens + (sendsHistory ? history : 0) + textTokens;
                // Dropping every older message is not enough when these two alone are over: the
                // message itself gets cut; with the system prompt alone over, down to its first character.
                counted.textCut = systemTokens + textTokens > maximum;
                counted.systemOver = systemTokens > maximum;
                // A history that is not sent takes nothing of the budget: counting it would show a
                // total over the budget that is not.
                counted.estimate = (sendsHistory ? history : 0) + tailTokens;
                return counted;
            },
            [this, maximum, generation](const foundation::Outcome<Counted>& counted) {
                if (!counted || m_tokenHintGeneration != generation)
                    return;
                const auto [sent, textCut, systemOver, estimate] = counted.value();
                if (systemOver)
                    setTokenHint(
                        LF(QStringLiteral("token_hint_over_system_prompt_format"), { sent, maximum }), true);
                else if (textCut)
                    setTokenHint(
                        LF(QStringLiteral("token_hint_over_question_format"), { sent, maximum }), true);
                else if (sent > maximum)
                    setTokenHint(
                        LF(QStringLiteral("token_hint_over_history_format"), { sent, maximum }), true);
                else if (estimate == 0)
                    setTokenHint(QString()); // an empty chat with nothing typed
                else
                    setTokenHint(LF(QStringLiteral("token_hint_format"), { estimate, maximum }));
            },
            foundation::AtProgramEnd::Drop);
    });
}

void ChatSessionViewModel::requestSignIn()
{
    foundation::NotificationCenter::defaultCenter().post(
        QString(foundation::Notifications::BetterAuthLoginRequestedFromChat));
}

void ChatSessionViewModel::withNewestAnswerText(std::function<void(const QString& text)> action)
{
    for (int row = m_messages->count() - 1; row >= 0; --row) {
        const ChatMessage& message = m_messages->at(row);
        if (message.sender == Sender::assistant && !message.text.isEmpty()) {
            action(message.text);
            return;
        }
    }
    // After a start the newest stored answer may be tens of megabytes, which the main thread does not
    // read: only its size here, the answer itself on a worker.
    const GPTAnswer newest = newestStoredAnswer({ QStringLiteral("timestamp_") });
    if (newest.isNull())
        return;
    storage::withWholeResponse(newest, this, [action = std::move(action)](foundation::Outcome<QString> whole) {
        if (!whole)
            qWarning("The newest answer could not be read: %s", qPrintable(whole.reason()));
        else if (!whole.value().isEmpty())
            action(whole.value());
    });
}

void ChatSessionViewModel::copyLastAnswer()
{
    withNewestAnswerText([](const QString& text) { desktop::Desktop::shared().clipboard().setText(text); });
}

void ChatSessionViewModel::pasteLastAnswer()
{
    withNewestAnswerText([this](const QString& text) {
        if (!AnswerPaster::installed().pasteIntoPreviousApplication(text))
            setError(L(QStringLiteral("paste_no_previous_window")));
    });
}
} // namespace velmora::chat
