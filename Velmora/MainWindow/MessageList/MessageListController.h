#pragma once

#include "Velmora/MainWindow/MessageList/MessageActions.h"
#include "Velmora/Storage/Persistence.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

class QAbstractItemModel;

namespace velmora::chat {
class ChatSessionViewModel;
}

namespace velmora::messagelist {

class MessageListView;

// The bots the message actions offer and the selection they change: the main window's bot store.
// Leave `bots` empty for a chat screen built without a store (no bot submenus).
struct BotDirectory {
    std::function<std::vector<storage::GPTConversation>()> bots;
    std::function<void(const QUuid&)> select;
    std::function<storage::GPTConversation()> selected;
};

// Binds the message list to the chat view model: shows the session form for the chat's selected
// session (one of the bot's sessions that are not archived, while no new session is pending), else
// the in-memory form; scrolls as the chat screen does; carries out the message actions through the
// view model, the bot store and the desktop clipboard.
class MessageListController : public QObject {
    Q_OBJECT
public:
    MessageListController(MessageListView* view, chat::ChatSessionViewModel* chat, BotDirectory bots = {},
        QObject* parent = nullptr);
    ~MessageListController() override;

    // The session the list shows, or a null handle for the in-memory form.
    const storage::GPTSession& shownSession() const { return m_session; }
    QAbstractItemModel* model() const { return m_model.get(); }
    const MessageActionHandler& handler() const { return m_handler; }

    // Chooses the form again (the chat's selection, pending state or bot changed).
    void updateForm();

private:
    storage::GPTSession sessionToShow() const;
    void buildHandler();
    void followMessages();

    // Not a QPointer: the controller may be the view's child, deleted while the view is half destroyed.
    MessageListView* m_view;
    bool m_viewAlive = true;
    QPointer<chat::ChatSessionViewModel> m_chat;
    BotDirectory m_bots;
    MessageActionHandler m_handler;
    storage::GPTSession m_session;
    std::unique_ptr<QAbstractItemModel> m_model;
    bool m_hasModel = false;
};

} // namespace velmora::messagelist
