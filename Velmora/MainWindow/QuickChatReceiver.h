#pragma once

#include "Velmora/Chat/ChatSessionViewModel.h"
#include "Velmora/MainWindow/BotStore.h"

#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <functional>

namespace velmora::mainwindow {

class BotStore;

// The main window's end of the system-wide paths: the selected text a bot's chat hot key captured
// ("QuickChatSelectedText" becomes the context of a new session, "QuickChatSendSelectedText" is sent at
// once) and the answer typing in place streams into another application, replayed in the chat. It
// listens for as long as it lives; quick-chat events count only in the window that is the main window,
// and only once each. Main thread.
class QuickChatReceiver final : public QObject {
    Q_OBJECT
public:
    // `isMainWindow` tells whether the window this receiver belongs to is the application's main window.
    QuickChatReceiver(BotStore& store, chat::ChatSessionViewModel& chat, std::function<bool()> isMainWindow,
        QObject* parent = nullptr);

    void quickChatSelectedText(const QVariantMap& userInfo);
    void quickChatSendSelectedText(const QVariantMap& userInfo);
    void mirrorStart(const QVariantMap& userInfo);
    void mirrorDelta(const QVariantMap& userInfo);
    void mirrorEnd(const QVariantMap& userInfo);

Q_SIGNALS:
    // A quick-chat event brought its bot's chat forward, with a new session for the user to type in.
    void chatBroughtForward();

private:
    void quickChat(const QVariantMap& userInfo, bool send);

    QPointer<BotStore> m_store;
    QPointer<chat::ChatSessionViewModel> m_chat;
    std::function<bool()> m_isMainWindow;
};

} // namespace velmora::mainwindow
