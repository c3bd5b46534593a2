#pragma once

#include "Velmora/Chat/ChatSessionViewModel.h"
#include "Velmora/MainWindow/BotStore.h"
#include "Velmora/ModelAccess/CustomModelInstance.h"

#include "Velmora/Storage/Persistence.h"

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QVBoxLayout;

namespace velmora::mainwindow {

class BotStore;
class ChatBanner;
class ChatScreenInput;
class ContextCard;
class SessionList;
class SessionsStrip;
class UsageHintRow;

// The chat screen of one bot: from top to bottom the sessions strip, the context card, the token hint,
// the configuration banner, the error banner, the messages and the input bar. It holds no chat logic:
// it shows the chat view model's state and forwards the user's actions to it. A new screen is built for
// each bot shown. Main thread.
class ChatDetailView final : public QWidget {
    Q_OBJECT
public:
    ChatDetailView(chat::ChatSessionViewModel& chat, const storage::GPTConversation& bot, BotStore* store,
        std::function<void()> openBotSettings, QWidget* parent = nullptr);
    ~ChatDetailView() override;

    chat::ChatSessionViewModel& chat() const { return *m_chat; }
    storage::GPTConversation bot() const { return m_bot; }
    BotStore* store() const { return m_store; }
    SessionList& sessions() const { return *m_sessions; }

    // The bot's name, "chat" for a bot without one; the subtitle while a new session is pending.
    QString navigationTitle() const;
    QString navigationSubtitle() const;

    // Gives the composer the keys: the chat was brought forward for the user to type.
    void focusComposer();
    // Gives the keys to where the user types to the chat: the quick actions palette's field while the
    // palette shows over it (the user was choosing there), else the composer.
    void focusInput();
    // Closes the quick actions palette, should it show.
    void closeQuickActions();

    // Opens the bot's settings (the main window's sheet).
    void openBotSettings();
    // Asks whether to clear the chat (Cancel is the default); clears it when the user agrees.
    void requestClear();
    // Asks whether to delete the session (Cancel is the default); deletes it when the user agrees.
    void requestDelete(const storage::GPTSession& session);

    // The custom model instance in the editor sheet. Setting one opens the sheet for it (in place of
    // one that is open), none closes it; nothing on this screen sets it, the sheet opens for whoever
    // does. Closing the sheet without saving sets none.
    std::optional<modelaccess::CustomModelInstance> editingProvider() const { return m_editingProvider; }
    void setEditingProvider(const std::optional<modelaccess::CustomModelInstance>& instance);
    // The editor of the custom instance `id`, as setEditingProvider() opens it; the providers settings
    // when the instance is gone.
    void openInstanceSettings(const QString& id);
    // The editor's save: the instance replaces the shared provider list's one with its id in place, or
    // joins the end, and the list is saved. The sheet then closes itself, which ends the editing,
    // unless the rest of its save failed (the token), which it shows.
    void saveEditedProvider(const modelaccess::CustomModelInstance& instance);
    QDialog* providerEditor() const { return m_providerEditor; }

    // What the screen shows now (tests and screenshots).
    SessionsStrip* sessionsStrip() const { return m_strip; }
    ContextCard* contextCard() const { return m_contextCard; }
    UsageHintRow* usageHint() const { return m_usageHint; }
    ChatBanner* configBanner() const { return m_configBanner; }
    ChatBanner* errorBanner() const { return m_errorBanner; }
    ChatBanner* noticeBanner() const { return m_noticeBanner; }
    QWidget* messageArea() const { return m_messageArea; }
    QWidget* inputBar() const { return m_inputBar; }
    // The input side (input bar, palette, hidden shortcuts); none when a hook built the input bar.
    ChatScreenInput* input() const { return m_input; }

    // The screen's Tab stops in reading order: the session chips, the context card's buttons, the
    // banners' buttons, the message list, the input bar.
    QList<QWidget*> tabStops() const;

    // Confirmations answer without a dialog in tests: nothing (ask the user) or the answer to give.
    static void setConfirmationAnswerForTesting(std::optional<bool> answer);

Q_SIGNALS:
    void titleChanged();
    // Stops were made anew (the session chips): the window puts them in order again.
    void tabStopsChanged();

private:
    void updateRows();
    bool confirm(const QString& titleKey, const QString& messageKey, const QString& actionKey);

    QPointer<chat::ChatSessionViewModel> m_chat;
    storage::GPTConversation m_bot;
    QPointer<BotStore> m_store;
    std::function<void()> m_openBotSettings;
    SessionList* m_sessions;
    SessionsStrip* m_strip;
    QWidget* m_cardRow;
    ContextCard* m_contextCard;
    UsageHintRow* m_usageHint;
    ChatBanner* m_configBanner;
    ChatBanner* m_errorBanner;
    ChatBanner* m_noticeBanner;
    QWidget* m_messageArea = nullptr;
    QWidget* m_inputBar = nullptr;
    ChatScreenInput* m_input = nullptr;
    std::optional<modelaccess::CustomModelInstance> m_editingProvider;
    QPointer<QDialog> m_providerEditor;
};

} // namespace velmora::mainwindow
