/*
 * Installs the factory that builds the chat screen's message area. When called, it creates the
 * list view, wraps the screen's bot store in callbacks and ties view, chat and callbacks together
 * with a controller.
 */
#include "Velmora/App/MessageListHooks.h"

#include "Velmora/MainWindow/BotStore.h"
#include "Velmora/MainWindow/ChatDetailView.h"
#include "Velmora/MainWindow/MessageList/MessageListController.h"
#include "Velmora/MainWindow/MessageList/MessageListView.h"
#include "Velmora/MainWindow/ShellHooks.h"

#include <QPointer>

namespace velmora::app {

void installMessageListHooks()
{
    mainwindow::ShellHooks::shared().makeMessageArea
        = [](QWidget* parent, mainwindow::ChatDetailView& screen) -> QWidget* {
        auto* view = new messagelist::MessageListView(parent);
        messagelist::BotDirectory bots;
        // The callbacks capture the QPointer by value, and it turns null when the store is
        // destroyed. Later calls then return an empty list or a default conversation, and a
        // selection is ignored.
        if (QPointer<mainwindow::BotStore> store = screen.store()) {
            bots.bots = [store] { return store ? store->bots() : std::vector<storage::GPTConversation> {}; };
            bots.select = [store](const QUuid& id) {
                if (store)
                    store->setSelectedID(id);
            };
            bots.selected = [store] { return store ? store->selectedBot() : storage::GPTConversation {}; };
        }
        // The controller lives as long as the view.
        new messagelist::MessageListController(view, &screen.chat(), std::move(bots), view);
        return view;
    };
}

} // namespace velmora::app
