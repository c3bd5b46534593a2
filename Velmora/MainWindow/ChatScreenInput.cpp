/*
 * Ties the input side of a chat screen to one chat view model: the input bar, the quick actions
 * palette, the sign-in helper and the window shortcuts all act on it. The palette reaches the chat
 * only through Host, which forwards to the view model, the bot store, the composer's text view or
 * back to ChatScreenInput. Shortcuts close an open palette before acting, except the one that
 * toggles it. Clearing goes through the screen's own confirmation when one is supplied, otherwise
 * through a message box built here. The Ctrl+N action may be replaced later by one found in the
 * window.
 */
#include "Velmora/MainWindow/ChatScreenInput.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/UnboundComposer.h"
#include "Velmora/Chat/ChatSessionViewModel.h"
#include "Velmora/MainWindow/BotStore.h"
#include "Velmora/MainWindow/ChatSignIn.h"
#include "Velmora/MainWindow/InputBar.h"
#include "Velmora/MainWindow/QuickActionsHost.h"
#include "Velmora/MainWindow/QuickActionsModel.h"
#include "Velmora/MainWindow/QuickActionsOverlay.h"
#include "Velmora/MainWindow/UnboundComposerController.h"

#include <QAction>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

namespace velmora::mainwindow {

using foundation::L;

// The palette's view of the chat: the view model, the window's bot store and the composer.
class ChatScreenInput::Host final : public QuickActionsHost {
public:
    explicit Host(ChatScreenInput& owner)
        : m_owner(owner)
    {
    }

    QString input() const override { return vm().input(); }
    void setInput(const QString& input) override { vm().setInput(input); }
    void send() override { vm().send(); }
    void regenerate() override { vm().regenerate(); }
    void runAgent(const storage::GPTConversation& bot, const std::optional<QString>& text) override
    {
        vm().runAgent(bot, text);
    }
    void copyLastAnswer() override { vm().copyLastAnswer(); }
    void pasteLastAnswer() override { vm().pasteLastAnswer(); }
    void startNewSession() override { vm().startNewSession(); }
    QString runnableInputText() const override { return vm().runnableInputText(); }
    void applyBot(const storage::GPTConversation& bot) override { vm().applyBot(bot); }
    storage::GPTConversation currentBot() const override
    {
        // The screen's callback wins, so the palette works with the bot the screen shows; the view
        // model's conv() is only the fallback when no callback was given.
        return m_owner.m_options.bot ? m_owner.m_options.bot() : vm().conv();
    }
    bool hasStore() const override { return m_owner.m_options.store; }
    std::vector<storage::GPTConversation> bots() const override
    {
        return m_owner.m_options.store ? m_owner.m_options.store->bots()
                                       : std::vector<storage::GPTConversation> {};
    }
    storage::GPTConversation selectBot(const QUuid& id) override
    {
        // Without a store the result is a default-constructed conversation, so callers must be
        // ready for one. With a store, the bot is read back after the selection is set. The chat
        // is not touched here; applyBot() is the call that hands it a bot.
        if (!m_owner.m_options.store)
            return {};
        m_owner.m_options.store->setSelectedID(id);
        return m_owner.m_options.store->selectedBot();
    }
    std::optional<QString> draftText() const override
    {
        if (auto* view = m_owner.m_controller->textView())
            return view->toPlainText();
        // No value means there is no text view at all, which differs from an empty string, a
        // composer with nothing typed.
        return std::nullopt;
    }
    void requestClear() override { m_owner.requestClear(); }

private:
    chat::ChatSessionViewModel& vm() const { return m_owner.m_viewModel; }
    ChatScreenInput& m_owner;
};

// Host receives this object while it is still being built, which works because its constructor
// only stores the reference. The palette model takes the host by reference, so the host must exist
// first and outlive it.
ChatScreenInput::ChatScreenInput(QWidget* chatScreen, chat::ChatSessionViewModel& viewModel, Options options)
    : QObject(chatScreen)
    , m_chatScreen(chatScreen)
    , m_viewModel(viewModel)
    , m_options(std::move(options))
    , m_controller(std::make_unique<UnboundComposerController>())
    , m_host(std::make_unique<Host>(*this))
    , m_palette(std::make_unique<QuickActionsModel>(*m_host))
{
    m_inputBar = new InputBar(
        viewModel, [this] { return m_host->currentBot(); }, *m_controller, [this] { openQuickActions(); },
        chatScreen);
    m_overlay = new QuickActionsOverlay(*m_palette, chatScreen);
    m_signIn = new ChatSignIn(this);
    // Said where the user asked for it: on the chat's error banner, with the sign-in offered again.
    connect(m_signIn, &ChatSignIn::failed, &m_viewModel, &chat::ChatSessionViewModel::signInFailed);

    // Every one of these first closes an open palette; the palette itself takes these keys while it
    // shows, so they act here only while it is closed or while another window of ours has the keys.
    m_regenerate = addHiddenAction(QKeySequence(Qt::CTRL | Qt::Key_R), [this] {
        closePaletteIfOpen();
        m_viewModel.regenerate();
    });
    m_clear = addHiddenAction(QKeySequence(Qt::CTRL | Qt::Key_D), [this] {
        closePaletteIfOpen();
        if (m_options.showClearConfirm)
            m_options.showClearConfirm();
        else
            requestClear();
    });
    if (m_options.newSessionAction) {
        adoptNewSessionAction(m_options.newSessionAction);
    } else {
        m_newSession = addHiddenAction(QKeySequence(Qt::CTRL | Qt::Key_N), [this] {
            closePaletteIfOpen();
            m_viewModel.startNewSession();
        });
        // Two enabled shortcuts on one sequence make Qt fire neither: once the screen is in its window,
        // a window action of its own on Ctrl+N (the toolbar's new session) takes the place of ours.
        chatScreen->installEventFilter(this);
    }
    m_copy = addHiddenAction(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C), [this] {
        closePaletteIfOpen();
        m_viewModel.copyLastAnswer();
    });
    m_paste = addHiddenAction(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_V), [this] {
        closePaletteIfOpen();
        m_viewModel.pasteLastAnswer();
    });
    // Does not close the palette first as the others do: toggle() would then find it closed and
    // open it again, and Ctrl+K could never dismiss it.
    m_toggle = addHiddenAction(QKeySequence(Qt::CTRL | Qt::Key_K), [this] { m_palette->toggle(); });
}

// The deletes must stay in the destructor body, since the members holding the palette model, host
// and controller are destroyed only after it returns.
ChatScreenInput::~ChatScreenInput()
{
    // The overlay and the bar are the chat screen's children; they must not outlive the palette model
    // and the controller they use.
    delete m_overlay;
    delete m_inputBar;
}

void ChatScreenInput::adoptNewSessionAction(QAction* action)
{
    // Only an action parented to the chat screen, as addHiddenAction() makes them, is deleted; one
    // owned elsewhere is left alone, as is the action being adopted.
    if (m_newSession && m_newSession != action && m_newSession->parent() == m_chatScreen) {
        m_chatScreen->removeAction(m_newSession);
        delete m_newSession;
    }
    m_newSession = action;
    // Only the closing of the palette is added here. Starting the session is left to the adopted
    // action's own handlers, and those connected earlier run before the palette closes.
    connect(action, &QAction::triggered, this, &ChatScreenInput::closePaletteIfOpen);
}

bool ChatScreenInput::eventFilter(QObject* watched, QEvent* event)
{
    // Searching waits for Show because window() gives the real top-level window only once the
    // screen has been placed in it. If no match is found the filter stays, and the next Show
    // searches again.
    if (watched == m_chatScreen && event->type() == QEvent::Show && !m_options.newSessionAction) {
        const QKeySequence keys(Qt::CTRL | Qt::Key_N);
        for (QAction* action : m_chatScreen->window()->findChildren<QAction*>()) {
            if (action != m_newSession && action->shortcut() == keys) {
                m_chatScreen->removeEventFilter(this);
                m_options.newSessionAction = action;
                adoptNewSessionAction(action);
                // The loop must end here: adopting may have deleted our hidden action, and the
                // list being walked can still hold its pointer.
                break;
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

QAction* ChatScreenInput::addHiddenAction(const QKeySequence& keys, std::function<void()> action)
{
    auto* hidden = new QAction(m_chatScreen);
    hidden->setShortcut(keys);
    hidden->setShortcutContext(Qt::WindowShortcut);
    connect(hidden, &QAction::triggered, this, std::move(action));
    // A shortcut works only once its action is added to a widget; being a child of the screen is
    // not enough.
    m_chatScreen->addAction(hidden);
    return hidden;
}

void ChatScreenInput::openQuickActions()
{
    m_palette->setMode(QuickActionsModel::Mode::Root);
    m_palette->setPresented(true);
}

void ChatScreenInput::closePaletteIfOpen()
{
    if (m_palette->isPresented())
        m_palette->close();
}

void ChatScreenInput::botChanged()
{
    // Hides the overlay at once instead of going through the model's close() as
    // closePaletteIfOpen() does.
    if (m_palette->isPresented())
        m_overlay->hideImmediately();
}

void ChatScreenInput::requestClear()
{
    closePaletteIfOpen();
    // The callback must not lead back to this method, or the two would call each other without
    // end.
    if (m_options.showClearConfirm) {
        m_options.showClearConfirm();
        return;
    }
    // The chat screen brings no confirmation of its own: ask here, Cancel by default.
    auto* box = new QMessageBox(QMessageBox::Warning, L(QStringLiteral("confirm_clear_chat")),
        L(QStringLiteral("clear_chat_message")), QMessageBox::NoButton, m_chatScreen);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    QPushButton* clear = box->addButton(L(QStringLiteral("clear")), QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(L(QStringLiteral("cancel")), QMessageBox::RejectRole);
    box->setDefaultButton(cancel);
    // open() returns at once and the answer comes later, so the view model is watched in case it
    // is gone by then. Any button other than clear leaves the chat as it is.
    QPointer<chat::ChatSessionViewModel> viewModel(&m_viewModel);
    connect(box, &QMessageBox::buttonClicked, box, [clear, viewModel](QAbstractButton* button) {
        if (button == clear && viewModel)
            viewModel->clearCurrentSession();
    });
    box->open();
}

} // namespace velmora::mainwindow
