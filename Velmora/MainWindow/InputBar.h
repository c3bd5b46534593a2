#pragma once

#include "Velmora/Storage/Persistence.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QAbstractButton;
class QAction;
class QLabel;
class QToolButton;

namespace velmora::chat {
class ChatSessionViewModel;
}
namespace velmora::widgets {
class AnchoredPopover;
class UnboundComposer;
} // namespace velmora::widgets

namespace velmora::mainwindow {

class ModelButton;
class UnboundComposerController;

// The strip at the bottom of the chat screen: the composer, the send button (a stop button while an
// answer streams), the quick actions button, and below them the bot's model button with its picker
// popover and the keyboard hint. The bar keeps no chat state: it drives the chat view model and the
// bot's record. Main thread.
class InputBar final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMinComposerHeight = 32;
    static constexpr int kMaxComposerHeight = 140;

    // `bot` answers the bot shown now; `openQuickActions` opens the palette in its root level.
    InputBar(chat::ChatSessionViewModel& viewModel, std::function<storage::GPTConversation()> bot,
        UnboundComposerController& composer, std::function<void()> openQuickActions,
        QWidget* parent = nullptr);
    ~InputBar() override;

    widgets::UnboundComposer* composer() const { return m_composer; }
    QToolButton* sendButton() const { return m_sendButton; }
    QToolButton* stopButton() const { return m_stopButton; }
    QToolButton* actionsButton() const { return m_actionsButton; }
    QAbstractButton* modelButton() const;
    widgets::AnchoredPopover* modelPopover() const { return m_popover; }
    // The keys' hint under the composer; while a send's text waits there, why it does.
    QLabel* keyboardHint() const { return m_hint; }
    // Grows by one each time the model popover opens.
    int sessionPickerResetKey() const { return m_sessionPickerResetKey; }

    // Ctrl+Return, and Ctrl+Period while an answer streams. The composer takes Ctrl+Return itself
    // while it has the focus. A send the chat refuses (an answer still arriving, a configuration that
    // sends nothing) keeps the text, and the keyboard hint says why.
    QAction* sendAction() const { return m_sendAction; }
    QAction* stopAction() const { return m_stopAction; }

    // The send: the composer's text becomes the chat's input and is sent. When the send took the text,
    // the composer is emptied once the answer ends, unless the user changed it meanwhile.
    void send();

private:
    void updateSending();
    void updateHint();
    void updateModelLabel();
    void popoverPresentedChanged(bool presented);
    QWidget* makePicker();

    chat::ChatSessionViewModel& m_viewModel;
    std::function<storage::GPTConversation()> m_bot;
    UnboundComposerController& m_controller;
    std::function<void()> m_openQuickActions;
    widgets::UnboundComposer* m_composer;
    QToolButton* m_sendButton;
    QToolButton* m_stopButton;
    QToolButton* m_actionsButton;
    ModelButton* m_modelButton;
    QLabel* m_hint;
    widgets::AnchoredPopover* m_popover;
    QAction* m_sendAction;
    QAction* m_stopAction;
    int m_sessionPickerResetKey = 0;
};

} // namespace velmora::mainwindow
