#include "Velmora/MainWindow/ChatDetailView.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Notifications.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Widgets/UnboundComposer.h"
#include "Velmora/Chat/ChatSessionViewModel.h"
#include "Velmora/MainWindow/ChatBanners.h"
#include "Velmora/MainWindow/ChatScreenInput.h"
#include "Velmora/MainWindow/ContextCard.h"
#include "Velmora/MainWindow/InputBar.h"
#include "Velmora/MainWindow/QuickActionsModel.h"
#include "Velmora/MainWindow/QuickActionsOverlay.h"
#include "Velmora/MainWindow/SessionList.h"
#include "Velmora/MainWindow/SessionsStrip.h"
#include "Velmora/MainWindow/ShellHooks.h"
#include "Velmora/MainWindow/TabOrder.h"
#include "Velmora/ModelAccess/ModelSelectionManager.h"
#include "Velmora/ModelAccess/ProviderStore.h"

#include <QFrame>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include <cstdio>

namespace velmora::mainwindow {

using foundation::L;
using storage::GPTSession;

namespace {

std::optional<bool> g_confirmationAnswer;

// Until the message list is installed: the selected session's stored exchanges and the live messages
// as plain text.
class PlainTranscript final : public QPlainTextEdit {
public:
    PlainTranscript(chat::ChatSessionViewModel& chat, const storage::GPTConversation& bot, QWidget* parent)
        : QPlainTextEdit(parent)
        , m_chat(&chat)
        , m_bot(bot)
    {
        setObjectName(QStringLiteral("messageArea"));
        setAccessibleName(L(QStringLiteral("message_area")));
        setReadOnly(true);
        setFrameShape(QFrame::NoFrame);
        auto* model = chat.messages();
        for (auto signal : { &QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved })
            connect(model, signal, this, &PlainTranscript::refresh);
        connect(model, &QAbstractItemModel::dataChanged, this, &PlainTranscript::refresh);
        connect(model, &QAbstractItemModel::modelReset, this, &PlainTranscript::refresh);
        connect(&chat, &chat::ChatSessionViewModel::selectedSessionChanged, this, &PlainTranscript::refresh);
        connect(
            &chat, &chat::ChatSessionViewModel::pendingNewSessionChanged, this, &PlainTranscript::refresh);
        connect(&chat, &chat::ChatSessionViewModel::exchangeStored, this, &PlainTranscript::refresh);
        refresh();
    }

private:
    void refresh()
    {
        if (!m_chat)
            return;
        QStringList parts;
        const auto& selected = m_chat->selectedSessionID();
        if (!m_chat->pendingNewSession() && selected) {
            auto& view = storage::sharedPersistentContainer().viewContext();
            const GPTSession session(view.existingObject(*selected));
            if (!session.isNull() && session.agent() == m_bot) {
                const auto answers = storage::GPTAnswer::fetch(view,
                    { storage::GPTAnswer::kEntityName, storage::Predicates::session(session),
                        { { QStringLiteral("timestamp_"), true } } });
                for (const auto& answer : answers)
                    parts << QStringLiteral("» ") + answer.prompt_().value_or(QString())
                          << answer.response_().value_or(QString());
            }
        }
        const auto* model = m_chat->messages();
        for (int row = 0; row < model->rowCount(); ++row) {
            const QModelIndex index = model->index(row, 0);
            if (index.data(chat::ChatMessageListModel::StoredRole).toBool() && !m_chat->pendingNewSession())
                continue;
            const bool user
                = index.data(chat::ChatMessageListModel::RoleRole).toString() == QStringLiteral("user");
            parts << (user ? QStringLiteral("» ") : QString())
                    + index.data(chat::ChatMessageListModel::TextRole).toString();
        }
        const QString text = parts.join(QStringLiteral("\n\n"));
        if (text == toPlainText())
            return;
        setPlainText(text);
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    }

    QPointer<chat::ChatSessionViewModel> m_chat;
    storage::GPTConversation m_bot;
};

} // namespace

ChatDetailView::ChatDetailView(chat::ChatSessionViewModel& chat, const storage::GPTConversation& bot,
    BotStore* store, std::function<void()> openBotSettings, QWidget* parent)
    : QWidget(parent)
    , m_chat(&chat)
    , m_bot(bot)
    , m_store(store)
    , m_openBotSettings(std::move(openBotSettings))
{
    setObjectName(QStringLiteral("chatScreen"));
    // The screen appears: the chat takes this bot, and the selection is checked once.
    chat.applyBot(bot);
    m_sessions = new SessionList(chat, bot, this);
    m_sessions->syncSelection(std::nullopt);

    m_strip = new SessionsStrip(
        *m_sessions, [this](const GPTSession& session) { requestDelete(session); }, this);
    m_contextCard = new ContextCard(this);
    m_usageHint = new UsageHintRow(this);
    m_configBanner = new ChatBanner(ChatBanner::Kind::Configuration, this);
    m_errorBanner = new ChatBanner(ChatBanner::Kind::Error, this);
    m_noticeBanner = new ChatBanner(ChatBanner::Kind::Notice, this);

    const auto& hooks = ShellHooks::shared();
    m_messageArea = hooks.makeMessageArea ? hooks.makeMessageArea(this, *this) : nullptr;
    if (!m_messageArea)
        m_messageArea = new PlainTranscript(chat, bot, this);
    // The input side: composer, send and stop, the model picker, the quick actions palette over the
    // screen, the hidden shortcuts and the sign-in the chat asks for.
    ChatScreenInput::Options options;
    options.store = store;
    options.bot = [bot] { return bot; };
    options.showClearConfirm = [this] { requestClear(); };
    m_input = new ChatScreenInput(this, chat, std::move(options));
    m_inputBar = m_input->inputBar();

    const int unit = fontMetrics().height();
    // The card's margins go with it when it hides.
    m_cardRow = new QWidget(this);
    auto* cardRow = new QVBoxLayout(m_cardRow);
    cardRow->setContentsMargins(unit * 3 / 4, unit / 2, unit * 3 / 4, 0);
    cardRow->addWidget(m_contextCard);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    auto* inputRow = new QVBoxLayout;
    inputRow->setContentsMargins(unit * 3 / 4, unit * 3 / 4, unit * 3 / 4, unit * 3 / 4);
    inputRow->addWidget(m_inputBar);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_strip);
    layout->addWidget(m_cardRow);
    layout->addWidget(m_usageHint);
    layout->addWidget(m_configBanner);
    layout->addWidget(m_errorBanner);
    layout->addWidget(m_noticeBanner);
    layout->addWidget(m_messageArea, 1);
    layout->addWidget(divider);
    layout->addLayout(inputRow);

    // The error banner's buttons run the chat's actions once; its close button clears the error.
    connect(m_errorBanner, &ChatBanner::primaryClicked, &chat,
        &chat::ChatSessionViewModel::runErrorPrimaryAction);
    connect(m_errorBanner, &ChatBanner::secondaryClicked, &chat,
        &chat::ChatSessionViewModel::runErrorSecondaryAction);
    connect(m_errorBanner, &ChatBanner::closeClicked, &chat, &chat::ChatSessionViewModel::clearError);
    connect(m_noticeBanner, &ChatBanner::closeClicked, &chat, &chat::ChatSessionViewModel::clearNotice);

    for (auto signal : { &chat::ChatSessionViewModel::contextChanged,
             &chat::ChatSessionViewModel::tokenHintChanged, &chat::ChatSessionViewModel::configHintChanged,
             &chat::ChatSessionViewModel::errorChanged, &chat::ChatSessionViewModel::noticeChanged,
             // What the error banner adds to a failure's row depends on the session on screen.
             &chat::ChatSessionViewModel::selectedSessionChanged,
             &chat::ChatSessionViewModel::pendingNewSessionChanged })
        connect(&chat, signal, this, &ChatDetailView::updateRows);
    // The error's action asks for an instance's settings: its editor, as a sheet over this screen.
    connect(&chat, &chat::ChatSessionViewModel::instanceSettingsRequested, this,
        &ChatDetailView::openInstanceSettings);
    connect(
        &chat, &chat::ChatSessionViewModel::pendingNewSessionChanged, this, &ChatDetailView::titleChanged);

    // Sign-in changes: the account may now reach the models it could not.
    auto& center = foundation::NotificationCenter::defaultCenter();
    center.addObserver(foundation::Notifications::BetterAuthSessionChanged, this, [this](const QVariantMap&) {
        if (m_chat)
            m_chat->clearError();
        modelaccess::ModelSelectionManager::shared().refresh();
    });
    // The sign-in the chat asks for ("BetterAuthLoginRequestedFromChat") is the input side's ChatSignIn.

    connect(m_strip, &SessionsStrip::chipsChanged, this, &ChatDetailView::tabStopsChanged);

    updateRows();
}

ChatDetailView::~ChatDetailView() = default;

void ChatDetailView::setConfirmationAnswerForTesting(std::optional<bool> answer)
{
    g_confirmationAnswer = answer;
}

QString ChatDetailView::navigationTitle() const
{
    const QString name = m_bot.name_().value_or(QString());
    return name.isEmpty() ? L(QStringLiteral("chat")) : name;
}

QString ChatDetailView::navigationSubtitle() const
{
    return m_chat && m_chat->pendingNewSession() ? L(QStringLiteral("temporary_session_not_started"))
                                                 : QString();
}

void ChatDetailView::updateRows()
{
    if (!m_chat)
        return;
    const auto& snippet = m_chat->contextSnippet();
    const bool hasContext = snippet && !snippet->isEmpty();
    if (hasContext)
        m_contextCard->setContext(*snippet, m_chat->contextSourceAppName(), m_chat->contextSourceBundleId());
    m_contextCard->setVisible(hasContext);
    m_cardRow->setVisible(hasContext);
    m_usageHint->setHint(m_chat->tokenHint(), m_chat->tokenHintOverBudget());
    m_usageHint->setVisible(!m_chat->tokenHint().isEmpty());
    // A hint that is set but empty still shows the banner, with its settings button.
    const auto& hint = m_chat->configHint();
    m_configBanner->setText(hint.value_or(QString()));
    m_configBanner->setVisible(hint.has_value());
    const QString error = m_chat->errorBanner();
    m_errorBanner->setText(error);
    m_errorBanner->setActions(m_chat->errorPrimaryTitle().isEmpty()
            ? std::nullopt
            : std::optional<QString>(m_chat->errorPrimaryTitle()),
        m_chat->errorSecondaryTitle().isEmpty() ? std::nullopt
                                                : std::optional<QString>(m_chat->errorSecondaryTitle()));
    // An action that ran (a sign-in waiting for the browser) leaves its button in place, inactive.
    m_errorBanner->primaryButton()->setEnabled(m_chat->hasErrorPrimaryAction());
    m_errorBanner->secondaryButton()->setEnabled(m_chat->hasErrorSecondaryAction());
    m_errorBanner->setVisible(!error.isEmpty());
    m_noticeBanner->setText(m_chat->notice());
    m_noticeBanner->setVisible(!m_chat->notice().isEmpty());
}

QList<QWidget*> ChatDetailView::tabStops() const
{
    QList<QWidget*> stops;
    for (QWidget* part : { static_cast<QWidget*>(m_strip), m_cardRow, static_cast<QWidget*>(m_usageHint),
             static_cast<QWidget*>(m_configBanner), static_cast<QWidget*>(m_errorBanner), m_messageArea,
             m_inputBar })
        stops << tabStopsIn(part);
    return stops;
}

void ChatDetailView::focusComposer()
{
    if (m_input)
        m_input->inputBar()->composer()->setFocus(Qt::OtherFocusReason);
}

void ChatDetailView::focusInput()
{
    if (m_input && m_input->palette().isPresented())
        m_input->paletteOverlay()->searchField()->setFocus(Qt::OtherFocusReason);
    else
        focusComposer();
}

void ChatDetailView::closeQuickActions()
{
    if (m_input)
        m_input->closePaletteIfOpen();
}

void ChatDetailView::openBotSettings()
{
    if (m_openBotSettings)
        m_openBotSettings();
}

bool ChatDetailView::confirm(const QString& titleKey, const QString& messageKey, const QString& actionKey)
{
    if (g_confirmationAnswer)
        return *g_confirmationAnswer;
    // The box's own event loop may delete this screen (a hot key that switches the bot replaces it),
    // and the box with it as its child: so it lives on the heap and is watched, and a box that went
    // away counts as no answer.
    QPointer<QMessageBox> box
        = new QMessageBox(QMessageBox::Warning, L(titleKey), L(messageKey), QMessageBox::NoButton, this);
    box->setWindowModality(Qt::WindowModal);
    QPushButton* action = box->addButton(L(actionKey), QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(L(QStringLiteral("cancel")), QMessageBox::RejectRole);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->exec();
    if (!box)
        return false;
    const bool agreed = box->clickedButton() == action;
    delete box.data();
    return agreed;
}

void ChatDetailView::setEditingProvider(const std::optional<modelaccess::CustomModelInstance>& instance)
{
    m_editingProvider = instance;
    if (QDialog* open = m_providerEditor) {
        m_providerEditor = nullptr;
        open->close();
    }
    if (!instance)
        return;
    const auto& make = ShellHooks::shared().makeProviderEditor;
    QDialog* sheet = make
        ? make(this, *instance,
            [this](const modelaccess::CustomModelInstance& edited) { saveEditedProvider(edited); })
        : nullptr;
    if (!sheet) {
        std::fprintf(stderr, "ChatDetailView: no editor for custom model instances is installed\n");
        m_editingProvider.reset();
        return;
    }
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setMinimumSize(sheet->minimumSize().expandedTo(QSize(460, 420)));
    m_providerEditor = sheet;
    // Closed after a save, or without one (Cancel, Esc): the editing ends.
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        if (m_providerEditor == sheet) {
            m_providerEditor = nullptr;
            m_editingProvider.reset();
        }
    });
    sheet->open();
}

void ChatDetailView::openInstanceSettings(const QString& id)
{
    for (const auto& instance : modelaccess::ProviderStore::shared().providers()) {
        if (instance.id == id) {
            setEditingProvider(instance);
            return;
        }
    }
    // Deleted meanwhile: the list of instances is where the user goes on.
    openSettingsSection(QStringLiteral("providers"));
}

void ChatDetailView::saveEditedProvider(const modelaccess::CustomModelInstance& instance)
{
    modelaccess::ProviderStore::shared().upsert(instance);
    // The sheet closes itself once the rest of its save (the token) has gone through, which ends the
    // editing; one that could not store the token stays open with the error. Without a sheet the
    // editing ends here.
    if (!m_providerEditor)
        m_editingProvider.reset();
}

void ChatDetailView::requestClear()
{
    if (m_chat
        && confirm(QStringLiteral("confirm_clear_chat"), QStringLiteral("clear_chat_message"),
            QStringLiteral("clear")))
        m_chat->clearCurrentSession();
}

void ChatDetailView::requestDelete(const GPTSession& session)
{
    if (session.isNull() || !m_chat)
        return;
    if (confirm(QStringLiteral("confirm_delete_session"), QStringLiteral("delete_session_message"),
            QStringLiteral("delete")))
        m_chat->deleteSession(session);
}

} // namespace velmora::mainwindow
