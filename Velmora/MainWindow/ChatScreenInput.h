#pragma once

#include "Velmora/Storage/Persistence.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class QAction;
class QWidget;

namespace velmora::chat {
class ChatSessionViewModel;
}

namespace velmora::mainwindow {

class BotStore;
class ChatSignIn;
class InputBar;
class QuickActionsModel;
class QuickActionsOverlay;
class UnboundComposerController;

// What the chat screen hosts on its input side: the composer controller, the input bar, the quick
// actions palette over the screen, the hidden keyboard shortcuts and the sign-in the chat asks for.
// The chat screen places `inputBar()` at its bottom (and pads it); the palette covers the screen by
// itself.
//
// One action per key sequence: the palette's Ctrl+K toggle, Ctrl+R, Ctrl+D, Ctrl+Shift+C/V and (unless
// the window's toolbar brings its own) Ctrl+N live here; the input bar holds Ctrl+Return and Ctrl+Period.
class ChatScreenInput final : public QObject {
    Q_OBJECT
public:
    struct Options {
        // The bot store of the window, when there is one: the palette's bot lists.
        BotStore* store = nullptr;
        // The bot shown now.
        std::function<storage::GPTConversation()> bot;
        // Shows the clear-chat confirmation; without it a confirmation of our own asks.
        std::function<void()> showClearConfirm;
        // The window's own Ctrl+N (the toolbar's new session): used instead of a hidden one, and made
        // to close the palette first.
        QAction* newSessionAction = nullptr;
    };

    ChatScreenInput(QWidget* chatScreen, chat::ChatSessionViewModel& viewModel, Options options);
    ~ChatScreenInput() override;

    InputBar* inputBar() const { return m_inputBar; }
    QuickActionsModel& palette() const { return *m_palette; }
    QuickActionsOverlay* paletteOverlay() const { return m_overlay; }
    UnboundComposerController& composerController() const { return *m_controller; }

    // The hidden shortcuts, for tooltips and tests.
    QAction* regenerateAction() const { return m_regenerate; }
    QAction* clearAction() const { return m_clear; }
    QAction* newSessionAction() const { return m_newSession; }
    QAction* copyAction() const { return m_copy; }
    QAction* pasteAction() const { return m_paste; }
    QAction* paletteAction() const { return m_toggle; }

    // Opens the palette in its root level (the bar's button, the composer's Ctrl+K).
    void openQuickActions();
    // The chat screen's bot changed: the palette closes at once.
    void botChanged();
    // Closes the palette (with its fade), should it show.
    void closePaletteIfOpen();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Host;
    void adoptNewSessionAction(QAction* action);
    QAction* addHiddenAction(const QKeySequence& keys, std::function<void()> action);
    void requestClear();

    QWidget* m_chatScreen;
    chat::ChatSessionViewModel& m_viewModel;
    Options m_options;
    std::unique_ptr<UnboundComposerController> m_controller;
    std::unique_ptr<Host> m_host;
    std::unique_ptr<QuickActionsModel> m_palette;
    QuickActionsOverlay* m_overlay = nullptr;
    InputBar* m_inputBar = nullptr;
    ChatSignIn* m_signIn = nullptr;
    QAction* m_regenerate = nullptr;
    QAction* m_clear = nullptr;
    QAction* m_newSession = nullptr;
    QAction* m_copy = nullptr;
    QAction* m_paste = nullptr;
    QAction* m_toggle = nullptr;
};

} // namespace velmora::mainwindow
