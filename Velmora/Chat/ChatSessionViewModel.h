#pragma once

#include "Platform/Desktop/Scheduler.h"
#include "Platform/Store/ObjectID.h"
#include "Platform/Tokenizer/TokenEncoder.h"
#include "Velmora/Chat/APISendConfig.h"
#include "Velmora/Chat/ChatMessage.h"
#include "Velmora/Chat/ChatMessageListModel.h"
#include "Velmora/ModelAccess/ChatWireRecords.h"
#include "Velmora/Storage/Persistence.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace velmora::modelaccess {
class ChatGPTAPI;
}

namespace velmora::chat {

namespace detail {
class ChatRequest;
struct ErrorPresentation;
enum class ErrorRemedy;
} // namespace detail

// A stored exchange as the chat client's history takes it.
using HistoryPair = std::pair<QString, QString>; // (prompt, response)

// The observable state of the main window's chat screen: the bot being chatted with, its selected
// session, the live messages, the input, the sending and error state, the selected-text context of
// the chat and the chat client configured for the bot. Main thread only; no widgets.
//
// Every request (send, regenerate, agent run) keeps its own bot, client, target session and message:
// it writes only its own message, restores only its own client's system prompt and ends the sending
// state only while it owns it. A request outlives the view model: deleting the view model mid-stream
// still stores the exchange.
class ChatSessionViewModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(velmora::chat::ChatMessageListModel* messages READ messages CONSTANT)
    Q_PROPERTY(QString input READ input WRITE setInput NOTIFY inputChanged)
    Q_PROPERTY(bool isSending READ isSending NOTIFY isSendingChanged)
    // Empty when there is no error.
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    // What the error banner says: the error, less what the failure's row beside its question says
    // already (why a send got no answer); empty when the banner has nothing to add.
    Q_PROPERTY(QString errorBanner READ errorBanner NOTIFY errorChanged)
    Q_PROPERTY(QString errorPrimaryTitle READ errorPrimaryTitle NOTIFY errorChanged)
    Q_PROPERTY(QString errorSecondaryTitle READ errorSecondaryTitle NOTIFY errorChanged)
    Q_PROPERTY(bool hasErrorPrimaryAction READ hasErrorPrimaryAction NOTIFY errorChanged)
    Q_PROPERTY(bool hasErrorSecondaryAction READ hasErrorSecondaryAction NOTIFY errorChanged)
    Q_PROPERTY(QString modelLabel READ modelLabel NOTIFY modelLabelChanged)
    // Empty texts stand for "none".
    Q_PROPERTY(QString contextSnippet READ contextSnippetText NOTIFY contextChanged)
    Q_PROPERTY(QString contextSourceAppName READ contextSourceAppNameText NOTIFY contextChanged)
    Q_PROPERTY(QString contextSourceBundleId READ contextSourceBundleIdText NOTIFY contextChanged)
    Q_PROPERTY(bool contextPinned READ contextPinned WRITE setContextPinned NOTIFY contextPinnedChanged)
    // The selected session's object id as text ("" when none).
    Q_PROPERTY(QString selectedSessionId READ selectedSessionIdText NOTIFY selectedSessionChanged)
    Q_PROPERTY(QString tokenHint READ tokenHint NOTIFY tokenHintChanged)
    // The hint warns: the next request would not fit the token budget, so part of it will be left out.
    Q_PROPERTY(bool tokenHintOverBudget READ tokenHintOverBudget NOTIFY tokenHintChanged)
    // What the chat says about the exchange just sent that is neither an answer nor an error (its
    // question had to be cut to fit); empty when there is nothing to say.
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    Q_PROPERTY(bool pendingNewSession READ pendingNewSession WRITE setPendingNewSession NOTIFY
            pendingNewSessionChanged)
    Q_PROPERTY(QString lastTriggerId READ lastTriggerIdText NOTIFY lastTriggerIdChanged)
    // Empty when the bot's model is configured well enough to send.
    Q_PROPERTY(QString configHint READ configHintText NOTIFY configHintChanged)
    // The configuration sends nothing anywhere (its model instance or the default model is gone), and
    // the configuration hint says why: a send leaves the text where it is.
    Q_PROPERTY(bool sendRefused READ sendRefused NOTIFY sendRefusedChanged)
    // Why the last send left its text in the composer, for as long as that holds (an answer of this
    // chat still arriving, or the configuration's refusal, which points to the configuration hint
    // rather than repeat it); empty otherwise.
    Q_PROPERTY(QString sendRefusal READ sendRefusal NOTIFY sendRefusalChanged)
    // The name of the bot whose answer holds the sending state; empty while nothing is sent.
    Q_PROPERTY(QString answeringBotName READ answeringBotName NOTIFY isSendingChanged)

public:
    using Sender = ChatMessage::Sender;

    // Applies the bot's configuration and starts loading its sessions and history.
    explicit ChatSessionViewModel(const storage::GPTConversation& bot, QObject* parent = nullptr);
    ~ChatSessionViewModel() override;

    // --- state -------------------------------------------------------------------------------------
    ChatMessageListModel* messages() const { return m_messages; }
    QString input() const { return m_input; }
    void setInput(const QString& input);
    bool isSending() const { return m_isSending; }
    QString error() const { return m_error.value_or(QString()); }
    const std::optional<QString>& errorText() const { return m_error; }
    QString errorBanner() const;
    QString errorPrimaryTitle() const { return m_errorPrimaryTitle.value_or(QString()); }
    QString errorSecondaryTitle() const { return m_errorSecondaryTitle.value_or(QString()); }
    bool hasErrorPrimaryAction() const { return bool(m_errorPrimaryAction); }
    bool hasErrorSecondaryAction() const { return bool(m_errorSecondaryAction); }
    QString modelLabel() const { return m_modelLabel; }
    const std::optional<QString>& contextSnippet() const { return m_contextSnippet; }
    const std::optional<QString>& contextSourceAppName() const { return m_contextSourceAppName; }
    const std::optional<QString>& contextSourceBundleId() const { return m_contextSourceBundleId; }
    QString contextSnippetText() const { return m_contextSnippet.value_or(QString()); }
    QString contextSourceAppNameText() const { return m_contextSourceAppName.value_or(QString()); }
    QString contextSourceBundleIdText() const { return m_contextSourceBundleId.value_or(QString()); }
    // Sets the three context fields at once (a quick-chat event, a message used as context).
    void setContext(const std::optional<QString>& snippet, const std::optional<QString>& sourceAppName,
        const std::optional<QString>& sourceBundleId);
    void setContextSnippet(const std::optional<QString>& snippet);
    bool contextPinned() const { return m_contextPinned; }
    void setContextPinned(bool pinned);
    const std::optional<store::ObjectID>& selectedSessionID() const { return m_selectedSessionID; }
    QString selectedSessionIdText() const;
    QString tokenHint() const { return m_tokenHint; }
    bool tokenHintOverBudget() const { return m_tokenHintOverBudget; }
    QString notice() const { return m_notice; }
    bool pendingNewSession() const { return m_pendingNewSession; }
    void setPendingNewSession(bool pending);
    const std::optional<QString>& lastTriggerId() const { return m_lastTriggerId; }
    QString lastTriggerIdText() const { return m_lastTriggerId.value_or(QString()); }
    void setLastTriggerId(const std::optional<QString>& id);
    const std::optional<QString>& configHint() const { return m_configHint; }
    QString configHintText() const { return m_configHint.value_or(QString()); }
    bool sendRefused() const;
    QString sendRefusal() const { return m_sendRefusal; }
    QString answeringBotName() const;

    storage::GPTConversation conv() const { return m_conv; }
    std::shared_ptr<modelaccess::ChatGPTAPI> api() const { return m_api; }
    const std::optional<APISendConfig>& lastConfig() const { return m_lastConfig; }
    const tokenizer::TokenEncoder& encoder() const { return *m_encoder; }

    // --- send configuration ------------------------------------------------------------------------
    struct Resolved {
        std::shared_ptr<modelaccess::ChatGPTAPI> api;
        APISendConfig config;
        std::optional<QString> hint;
    };
    // A new client for the bot's model source, its configuration and its configuration hint. An
    // "instance" bot whose instance is gone gets a client that refuses to send (ChatRequestError).
    static Resolved resolveSendConfiguration(const storage::GPTConversation& bot);
    static std::optional<QString> configurationIssues(
        const storage::GPTConversation& bot, const APISendConfig& config);
    QString resolveModelLabel(const APISendConfig& config) const;

    // --- history -------------------------------------------------------------------------------------
    // The full reload of sessions, selection, context and history. Never throws. A reload that a
    // newer action overtook (another reload or bot, a session chosen, a new session, a request, a
    // mirror) no longer clears the list or changes the selection; the history it loaded still
    // reaches the client while the session it selected is shown.
    QCoro::Task<> reloadSessionsAndHistory();
    // True while a reload or a history load of this chat runs (the chat starts with one).
    bool isLoading() const { return m_loads > 0; }
    // Loads and title requests of every chat still on their way, those of deleted chats too (they
    // end on the main thread's event loop).
    static int workInFlight();
    // The program is ending: every request still on its way, of every chat, ends as a stop ends it,
    // at once and stored (the question and what arrived of the answer).
    static void keepRequestsInFlight();
    QCoro::Task<> refreshHistoryForSelectedSession(storage::GPTSession session);
    bool isSelectedSession(const storage::GPTSession& session) const;

    // --- stored exchanges --------------------------------------------------------------------------
    QString lastStoredPrompt() const;
    // The input trimmed, else the newest user message, else the newest stored prompt.
    QString runnableInputText() const;
    std::optional<QString> buildContextBlock() const;

    // An agent run with another bot, on `text` (trimmed) or the runnable input.
    void runAgent(const storage::GPTConversation& bot, const std::optional<QString>& text = std::nullopt);
    // Selects a session of the bot (the sessions strip).
    void selectSession(const storage::GPTSession& session);
    void selectSessionByID(const store::ObjectID& id);
    // Deletes the session (its exchanges move to another session of the bot) and reloads.
    void deleteSession(const storage::GPTSession& session);

    // The mirror of typing in place: the answer that typing in place streams into another
    // application for `bot` (the chat's bot when null) is shown here and stored, when it ends, into a
    // new session of that bot.
    void mirrorStart(const QString& text, const storage::GPTConversation& bot = {});

public Q_SLOTS:
    // Sends the input. Nothing goes out while a send or regenerate runs, nor while the configuration
    // refuses (sendRefusal then says why); an input of blanks only is ignored.
    void send();
    // Ends the sending state and every request of this chat (agent runs too): a partial answer is
    // stored like a finished one; a request stopped before any answer ends silently.
    void stop();
    void regenerate();
    void rerunWithPrompt(const QString& systemPrompt);

    void applyBot(const velmora::storage::GPTConversation& bot);
    void adoptBot(const velmora::storage::GPTConversation& bot);
    void refreshConfiguration();

    void startNewSession();
    void clearCurrentSession();
    void persistContext();
    // Recounts the hint for `text` (the composer's draft; empty after an exchange) after a short pause.
    void scheduleTokenHint(const QString& text);
    void clearNotice();
    void requestSignIn();

    // Both take a long stored answer off the main thread: they act once it has been read.
    void copyLastAnswer();
    void pasteLastAnswer();

    void mirrorDelta(const QString& delta);
    // `failure`: why the run's answer did not complete, in the user's words (empty when it did); the
    // exchange is then kept as a failed one, the question with the reason below it.
    void mirrorEnd(bool persist = true, const QString& failure = QString());

    // Each runs the action the error offers and takes it away (see hasErrorPrimaryAction).
    void runErrorPrimaryAction();
    void runErrorSecondaryAction();
    void clearError();
    // A sign-in the chat asked for did not sign the account in: the reason, in words, and the sign-in
    // offered again.
    void signInFailed(const QString& message);

Q_SIGNALS:
    void inputChanged();
    void isSendingChanged();
    void errorChanged();
    void modelLabelChanged();
    void contextChanged();
    void contextPinnedChanged();
    void selectedSessionChanged();
    void tokenHintChanged();
    void noticeChanged();
    void pendingNewSessionChanged();
    void lastTriggerIdChanged();
    void configHintChanged();
    void sendRefusedChanged();
    void sendRefusalChanged();
    // conv changed (applyBot, adoptBot).
    void conversationChanged();
    // The client took a history (a reload or a selection).
    void historyLoaded();
    // isLoading changed.
    void loadingChanged();
    // An exchange of this chat was stored (send, regenerate, mirror), into `sessionID` when it has one.
    void exchangeStored(const velmora::store::ObjectID& answerID, const velmora::store::ObjectID& sessionID);
    // A session got its generated title.
    void sessionTitled(const velmora::store::ObjectID& sessionID, const QString& title);
    // A request (send, regenerate or agent run) ended, whatever the outcome.
    void requestEnded(const QUuid& messageId);
    // The error's action asks for the settings of the custom instance `id` (its key was refused, say).
    void instanceSettingsRequested(const QString& id);

private:
    friend class detail::ChatRequest;

    void applyConfiguration();
    void scheduleConfigurationRefresh();
    // The banner's words for `config`: without the locked keyring while the error of a send says it.
    std::optional<QString> shownHint(const APISendConfig& config) const;
    // The error on screen says why the send's key could not be read from the keyring (a cancelled
    // unlock, say): the banner leaves that out until the error goes, so that it is said once.
    void noteErrorSaysTheKeyring();
    void forgetTheKeyringError();
    void showConfigHint(const std::optional<QString>& hint);
    QCoro::Task<> reload(bool botChanged);
    void setIsSending(bool sending);
    // Why a send left its text in the composer; refusals that no longer hold are taken back here.
    enum class RefusedSend { None, AnswerArriving, Configuration };
    void refuseSend(RefusedSend why);
    void updateSendRefusal();
    void setSelectedSessionID(const std::optional<store::ObjectID>& id);
    void setError(std::optional<QString> text, std::optional<QString> primaryTitle = std::nullopt,
        std::function<void()> primaryAction = {}, std::optional<QString> secondaryTitle = std::nullopt,
        std::function<void()> secondaryAction = {});
    // A request of this chat failed: `text` is the error, and the row the request put beside its
    // question says `presented.text`; the error offers what helps (presented.remedy).
    void setRequestError(const QString& text, const detail::ErrorPresentation& presented);
    // The error's primary action becomes `remedy`'s (none: the error offers none).
    void offerRemedy(detail::ErrorRemedy remedy, const QString& instanceId = QString());
    // The error said in a failure's row belongs to the exchange of that row: shown with it, not over
    // another session.
    void forgetErrorOfAnotherSession();
    // An exchange of `bot` could not be saved (`text` says so): said now when the chat shows that bot,
    // else once it comes back to it, unless a later save wrote the exchange (`answer`) meanwhile.
    void sayExchangeNotSaved(const storage::GPTConversation& bot,
        const std::optional<store::ObjectID>& answer, const QString& text);
    // Says what sayExchangeNotSaved kept for the bot on screen.
    void sayWhatWasNotSaved();
    // The banner on screen says that the exchange `answer` is not saved; `besides` is what it says
    // apart from that (empty for nothing).
    void noteBannerAboutUnsaved(const std::optional<store::ObjectID>& answer, const QString& besides);
    // A save that was said not to be written wrote its changes after all: what the chat says of
    // exchanges that are no longer waiting to be written is taken back.
    void takeBackWhatIsSaved();
    // From the first use of the store on: the selection follows a session that a save had to give
    // another key (store::ChangeSet::renamed).
    void followRenamedSessions();
    void setTokenHint(const QString& hint, bool overBudget = false);
    // The hint of another conversation no longer holds: it goes, and a count on its way is dropped.
    void resetTokenHint();
    void setNotice(const QString& notice);
    void restoreContext(const storage::GPTSession& session);
    bool newestMessageIsStreaming() const;
    void ensureSessionReady();
    QString triggerIdForLog() const;
    // The selected session's newest stored exchange, with the attributes named read (empty: all).
    storage::GPTAnswer newestStoredAnswer(const QStringList& propertiesToFetch) const;
    // Runs `action` with the newest answer, as copy and paste take it, unless it is empty: at once when
    // it is in memory or short, else once it has been read off the main thread (not when this is gone).
    void withNewestAnswerText(std::function<void(const QString& text)> action);
    void applyHistory(std::vector<modelaccess::Message> messages, qint64 tokenCount);
    // `reloadGeneration`: the reload it belongs to, if any.
    QCoro::Task<> loadHistory(storage::GPTSession session, bool emptyOnFailure,
        std::optional<quint64> reloadGeneration = std::nullopt);
    class LoadScope;
    // Tells a reload on its way that what the chat shows is newer than what it would set.
    void overtakeReload();
    void startRequest(std::shared_ptr<detail::ChatRequest> request);
    // Names the target session after the first exchange that `client`, the client of the send, has
    // under way: through the same endpoint, or the account's title service for the account gateway.
    void generateSessionTitle(const std::shared_ptr<modelaccess::ChatGPTAPI>& client,
        const QString& systemText, const QString& userText, const std::optional<store::ObjectID>& target);
    void finishMirror(bool persist, const QString& failure = QString());
    struct Mirror;
    // Stores the mirrored exchange in a new session of its own bot; the session (when one was made)
    // and the stored answer. Touches no state of this chat and emits nothing.
    std::pair<std::optional<store::ObjectID>, std::optional<store::ObjectID>> persistMirror(
        const Mirror& mirror, const QString& failure = QString()) const;

    ChatMessageListModel* m_messages;
    QString m_input;
    bool m_isSending = false;
    std::optional<QString> m_error;
    std::optional<QString> m_errorPrimaryTitle;
    std::optional<QString> m_errorSecondaryTitle;
    std::function<void()> m_errorPrimaryAction;
    std::function<void()> m_errorSecondaryAction;
    // Each error set or cleared takes a number: an action's answer that comes later finds its own.
    quint64 m_errorGeneration = 0;
    // What the failure's row beside the question says of the error on screen, in its session.
    struct ErrorSaidInTheList {
        QString text;
        std::optional<store::ObjectID> session;
    };
    std::optional<ErrorSaidInTheList> m_errorSaidInTheList;
    QString m_modelLabel;
    std::optional<QString> m_contextSnippet;
    std::optional<QString> m_contextSourceAppName;
    std::optional<QString> m_contextSourceBundleId;
    bool m_contextPinned = true;
    std::optional<store::ObjectID> m_selectedSessionID;
    QString m_tokenHint;
    bool m_tokenHintOverBudget = false;
    // The text the hint was last asked to count, counted again when another history arrives.
    QString m_tokenHintText;
    QString m_notice;
    bool m_pendingNewSession = false;
    std::optional<QString> m_lastTriggerId;
    std::optional<QString> m_configHint;
    bool m_errorSaysTheKeyring = false;
    RefusedSend m_refusedSend = RefusedSend::None;
    QString m_sendRefusal;
    // The bot of the send or regenerate that holds the sending state.
    storage::GPTConversation m_sendingBot;

    std::shared_ptr<modelaccess::ChatGPTAPI> m_api;
    storage::GPTConversation m_conv;
    std::shared_ptr<tokenizer::TokenEncoder> m_encoder;
    std::optional<APISendConfig> m_lastConfig;
    bool m_configurationRefreshQueued = false;

    // Requests of this chat that still run, by request id; and the one that owns isSending (0: none).
    std::map<quint64, std::shared_ptr<detail::ChatRequest>> m_requests;
    quint64 m_sendingRequest = 0;
    // Each history load takes a number; only the newest may apply its result.
    quint64 m_historyGeneration = 0;
    // Each reload takes a number; newer actions take one too, so a reload knows it was overtaken.
    quint64 m_reloadGeneration = 0;
    int m_loads = 0;
    desktop::Scheduler::TimerId m_tokenHintTimer = 0;
    quint64 m_tokenHintGeneration = 0;

    struct Mirror {
        storage::GPTConversation bot;
        QUuid userMessageId;
        QUuid answerMessageId;
        QString prompt;
        QString answer;
    };
    std::optional<Mirror> m_mirror;

    // What the chat has to say about exchanges of bots other than the one on screen that could not
    // be saved, said when the chat comes back to their bot.
    struct UnsavedExchange {
        storage::GPTConversation bot;
        std::optional<store::ObjectID> answer;
        QString text;
    };
    std::vector<UnsavedExchange> m_unsavedExchanges;
    // The exchange the banner says is not saved, and what the banner says apart from that.
    struct UnsavedBanner {
        store::ObjectID answer;
        QString besides;
    };
    std::optional<UnsavedBanner> m_unsavedBanner;
    QMetaObject::Connection m_renamedSessions;
};

} // namespace velmora::chat
