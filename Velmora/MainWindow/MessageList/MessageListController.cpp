/*
 * Chooses what the message list shows, either the live chat or a stored session, and connects the
 * bubbles' actions to the chat and the bots. Changes of the selection, the pending new session or
 * the conversation, and saves of the store, all lead to updateForm, which asks sessionToShow and
 * swaps the model only when the answer differs. followMessages watches the live messages in both
 * forms and keeps the end in view. The view may die before or after this object, so m_viewAlive is
 * checked before it is used, and the destructor detaches what would point back here.
 */
#include "Velmora/MainWindow/MessageList/MessageListController.h"

#include "Platform/Desktop/Desktop.h"
#include "Velmora/Chat/ChatSessionViewModel.h"
#include "Velmora/MainWindow/MessageList/ChatMessagesModel.h"
#include "Velmora/MainWindow/MessageList/MessageBubbleDelegate.h"
#include "Velmora/MainWindow/MessageList/MessageListView.h"
#include "Velmora/MainWindow/MessageList/SessionMessagesModel.h"

#include <QItemSelectionModel>

namespace velmora::messagelist {

MessageListController::MessageListController(
    MessageListView* view, chat::ChatSessionViewModel* chat, BotDirectory bots, QObject* parent)
    : QObject(parent)
    , m_view(view)
    , m_chat(chat)
    , m_bots(std::move(bots))
{
    connect(view, &QObject::destroyed, this, [this] { m_viewAlive = false; });
    buildHandler();
    view->setActionHandler(m_handler);
    view->setActionContextProvider([this](const MessageItem&) {
        MessageActionContext context;
        context.inMemoryList = m_session.isNull();
        if (m_chat)
            context.ownBot = m_chat->conv().uuid_().value_or(QUuid());
        // Without a bot source context.bots is left as it was made, which differs from setting an
        // empty list.
        if (m_bots.bots) {
            std::vector<BotEntry> entries;
            for (const auto& bot : m_bots.bots()) {
                // A bot without a uuid gets one when it is read.
                QUuid id = bot.uuid_().value_or(QUuid());
                // The new id is written back to the bot because findBot later looks the bot up by
                // it; an id kept only in the entry would match nothing.
                if (id.isNull()) {
                    id = QUuid::createUuid();
                    bot.setUuid_(id);
                }
                entries.push_back({ id, bot.name_().value_or(QString()) });
            }
            context.bots = std::move(entries);
        }
        return context;
    });
    connect(
        chat, &chat::ChatSessionViewModel::selectedSessionChanged, this, &MessageListController::updateForm);
    connect(chat, &chat::ChatSessionViewModel::pendingNewSessionChanged, this,
        &MessageListController::updateForm);
    connect(chat, &chat::ChatSessionViewModel::conversationChanged, this, &MessageListController::updateForm);
    auto& viewContext = storage::sharedPersistentContainer().viewContext();
    // A save can change what sessionToShow answers, for example when the shown session was
    // archived, so the form is checked again. If it stays, a reader at the end is still taken to
    // the new end.
    connect(&viewContext, &store::Context::didSave, this, [this] {
        updateForm();
        if (m_viewAlive && m_view->isFollowingEnd())
            m_view->scrollToBottomSoon();
    });
    followMessages();
    updateForm();
}

MessageListController::~MessageListController()
{
    // A view that was destroyed first has nothing left to detach, and m_view must not be used.
    if (!m_viewAlive)
        return;
    // The view outlives this controller: leave it nothing that points here.
    m_view->setActionContextProvider({});
    m_view->setActionHandler({});
    // Members are destroyed after this body, so the view lets go of the model while it still
    // exists.
    m_view->setModel(nullptr);
}

storage::GPTSession MessageListController::sessionToShow() const
{
    // An empty session means the live list: a new session is pending, or none is selected.
    if (!m_chat || m_chat->pendingNewSession() || !m_chat->selectedSessionID())
        return {};
    auto& context = storage::sharedPersistentContainer().viewContext();
    const storage::GPTSession session(context.existingObject(*m_chat->selectedSessionID()));
    // The selected id can outlast its use: the session may be gone, archived, or belong to another
    // bot than the chat's present one. Each of these falls back to the live list.
    if (session.isNull() || session.archived_() || !(session.agent() == m_chat->conv()))
        return {};
    return session;
}

void MessageListController::updateForm()
{
    if (!m_chat || !m_viewAlive)
        return;
    const storage::GPTSession session = sessionToShow();
    // m_hasModel matters on the first call: with no session to show, the null session would equal
    // the initial m_session and the view would get no model at all.
    if (m_hasModel && session == m_session)
        return;
    m_session = session;
    m_hasModel = true;
    std::unique_ptr<QAbstractItemModel> next;
    if (session.isNull())
        next = std::make_unique<ChatMessagesModel>(m_chat->messages());
    else
        next = std::make_unique<SessionMessagesModel>(session, m_chat->messages());
    // Fetched before setModel, which gives the view another selection model; afterwards the old
    // one could no longer be reached through the view.
    QItemSelectionModel* oldSelection = m_view->selectionModel();
    // The view lets its text view go of the old rows first, and holds the document it shows: the
    // cleared cache below frees nothing the view can still reach.
    m_view->setModel(next.get());
    delete oldSelection; // the view makes a new one and leaves the old to its caller
    // The old model is destroyed by this assignment, so it must come after the view has taken the
    // new one.
    m_model = std::move(next);
    m_view->bubbleDelegate()->cache().clear();
    m_view->scrollToBottomSoon();
}

void MessageListController::followMessages()
{
    // A new message or a change of the last one's text shows the end, as long as the reader is
    // there: one who scrolled up to read stays put until they scroll back down or send.
    auto* messages = m_chat->messages();
    const auto toEnd = [this] {
        if (m_viewAlive && m_view->isFollowingEnd())
            m_view->scrollToBottomSoon();
    };
    connect(messages, &QAbstractItemModel::rowsInserted, this,
        [this, messages](const QModelIndex&, int first, int last) {
            if (!m_viewAlive)
                return;
            const LiveMessageRoles roles(messages);
            // One user row in the range is enough. If rows 4 and 5 arrive as a question and its
            // answer, row 4 scrolls to the end without asking isFollowingEnd.
            for (int row = first; row <= last; ++row) {
                // The user's own message: what they sent, and its answer, is what they look at now.
                if (roles.isUser(row)) {
                    m_view->scrollToBottomSoon();
                    return;
                }
            }
            if (m_view->isFollowingEnd())
                m_view->scrollToBottomSoon();
        });
    connect(messages, &QAbstractItemModel::rowsRemoved, this, toEnd);
    connect(messages, &QAbstractItemModel::dataChanged, this,
        [this, toEnd](const QModelIndex&, const QModelIndex& bottomRight) {
            // Only a change that reaches the last row counts: with 6 rows, bottomRight must be row
            // 5. The changed roles are not looked at.
            if (m_chat && bottomRight.row() == m_chat->messages()->rowCount() - 1)
                toEnd();
        });
}

void MessageListController::buildHandler()
{
    // The handlers capture this guarded pointer and a copy of the bot functions instead of `this`,
    // so they do nothing, or give an empty result, once the chat is gone.
    QPointer<chat::ChatSessionViewModel> chat = m_chat;
    const BotDirectory bots = m_bots;
    auto findBot = [bots](const QUuid& id) -> storage::GPTConversation {
        if (!bots.bots)
            return {};
        for (const auto& bot : bots.bots())
            if (bot.uuid_() == id)
                return bot;
        return {};
    };
    m_handler.copyText = [](const QString& text) { desktop::Desktop::shared().clipboard().setText(text); };
    m_handler.useAsContext = [chat](const QString& text) {
        if (!chat)
            return;
        chat->setContextSnippet(text);
        chat->persistContext();
    };
    m_handler.rerunWithPrompt = [chat](const QString& text) {
        if (chat)
            chat->rerunWithPrompt(text);
    };
    m_handler.runAgent = [chat, findBot](const QUuid& id, const std::optional<QString>& text) {
        // Looked up when the action runs, not when the bots were listed: a bot removed in between
        // gives a null object and nothing runs.
        const auto bot = findBot(id);
        if (chat && !bot.isNull())
            chat->runAgent(bot, text);
    };
    m_handler.selectBot = [bots](const QUuid& id) {
        if (!bots.select || !bots.selected)
            return false;
        bots.select(id);
        // Reports whether a bot is selected after the call, read back from the directory rather
        // than assumed.
        return !bots.selected().isNull();
    };
    m_handler.input = [chat] { return chat ? chat->input() : QString(); };
    m_handler.newestUserText = [chat]() -> std::optional<QString> {
        if (!chat)
            return std::nullopt;
        const auto* messages = chat->messages();
        // Searched from the end: with question, answer, question, answer in rows 0 to 3, row 2 is
        // returned. No user message gives nullopt, which differs from an empty text.
        for (int row = messages->rowCount() - 1; row >= 0; --row)
            if (messages->at(row).sender == chat::ChatMessage::Sender::user)
                return messages->at(row).text;
        return std::nullopt;
    };
    m_handler.setInput = [chat](const QString& text) {
        if (chat)
            chat->setInput(text);
    };
    // Read from the store the list was built on; nothing when the list or this controller is gone.
    m_handler.wholeText = [self = QPointer<MessageListController>(this)](
                              const MessageItem& item, std::function<void(const QString&)> then) {
        // The cast also tells the forms apart: it is null for the live list, whose items carry
        // their text themselves.
        auto* model = self ? qobject_cast<SessionMessagesModel*>(self->m_model.get()) : nullptr;
        if (!model) {
            // `then` runs only with a whole text. For a part without its stored model, or when the
            // read fails, it is not called, so a caller must not depend on being called back.
            if (!item.isPart())
                then(item.text);
            return;
        }
        model->readWholeText(item, [then = std::move(then)](foundation::Outcome<QString> whole) {
            if (whole)
                then(whole.value());
            else
                qWarning("The whole answer could not be read: %s", qPrintable(whole.reason()));
        });
    };
    m_handler.applySelectedBot = [chat, bots] {
        if (chat && bots.selected)
            if (const auto bot = bots.selected(); !bot.isNull())
                chat->applyBot(bot);
    };
}

} // namespace velmora::messagelist
