#pragma once

#include "Velmora/Storage/Persistence.h"

#include <QPointer>
#include <QUuid>
#include <QWidget>

class QAction;
#include <QDialog>
class QLabel;
class QStackedWidget;

namespace velmora::chat {
class ChatSessionViewModel;
}

namespace velmora::mainwindow {

class BotStore;
class ChatDetailView;
class QuickChatReceiver;
class Sidebar;

// The content of the main window: the bots sidebar beside the chat screen of the selected bot. It owns
// what the whole window shares (the bot store, and the chat) for as long as the window lives, carries
// the window's two toolbar actions and opens its sheets. Main thread.
class MainSplitView final : public QWidget {
    Q_OBJECT
public:
    explicit MainSplitView(QWidget* parent = nullptr);
    ~MainSplitView() override;

    BotStore* store() const { return m_store; }
    chat::ChatSessionViewModel* chat() const { return m_chat; }
    // The chat screen of the selected bot; null while no bot is selected.
    ChatDetailView* chatScreen() const { return m_chatScreen; }
    Sidebar* sidebar() const { return m_sidebar; }
    // Command-N: a new session of the shown bot. Always enabled.
    QAction* newSessionAction() const { return m_newSession; }
    // The bot editor for the selected bot; disabled while no bot is selected.
    QAction* botSettingsAction() const { return m_botSettings; }

    // The window title's parts: the shown bot's name and the chat's subtitle.
    QString navigationTitle() const;
    QString navigationSubtitle() const;

    // The shown bot's chat was brought forward for the user to type (the tray, a later launch, the double
    // tap): its composer takes the keys, or the quick actions palette's field while the palette shows.
    void focusChat();

    void openBotSettings();
    void openTemplatePicker();
    // Opens the accessibility onboarding when the desktop does not let us read other applications'
    // text. Whether it does is asked on the session bus: while the bus does not answer that is not
    // known, and the question waits until it answers.
    void checkAccessibilityTrust();

    // Tab stops in reading order: the bot list's, then the chat screen's.
    QList<QWidget*> tabStops() const;

    // The sheet open now, if any (tests and screenshots).
    QDialog* openSheet() const { return m_sheet; }

Q_SIGNALS:
    void titleChanged();
    // Stops were made anew (another chat screen, new session chips).
    void tabStopsChanged();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void selectionChanged();
    void showSheet(QDialog* sheet, QSize minimum);
    void askAccessibilityTrust();

    BotStore* m_store;
    Sidebar* m_sidebar;
    QStackedWidget* m_detail;
    QLabel* m_placeholder;
    chat::ChatSessionViewModel* m_chat;
    QuickChatReceiver* m_receiver;
    ChatDetailView* m_chatScreen = nullptr;
    QUuid m_shownBot;
    QAction* m_newSession;
    QAction* m_botSettings;
    QPointer<QDialog> m_sheet;
    int m_templateResetKey = 0;
    // A trust check waits for the session bus to answer.
    bool m_trustCheckWaits = false;
};

} // namespace velmora::mainwindow
