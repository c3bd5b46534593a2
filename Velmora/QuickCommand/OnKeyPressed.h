#pragma once

#include "Velmora/MainWindow/KeyAction.h"
#include "Velmora/MainWindow/Navigation.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

class QKeyEvent;
class QWidget;

namespace velmora::quickcommand {

// Reacts to a key pressed anywhere in the program while a widget is on screen. Each key press that
// matches the key (and, when bound to one, the kind of page on top of the main window's navigation) is
// handed to the callback; when it answers true the press is consumed and no widget sees it.
struct OnKeyPressed {
    std::optional<mainwindow::KeyAction> keyAction; // none: every key
    std::function<bool(QKeyEvent&)> callback;

    // Applies the listener to `view`: it listens while `view` is shown and stops when it is hidden or
    // destroyed. The listener belongs to `view`.
    class KeyboardListener* applyTo(QWidget* view) const;
};

// The listener behind OnKeyPressed: one per view. It works with the values it was made with.
class KeyboardListener final : public QObject {
    Q_OBJECT
public:
    KeyboardListener(QWidget* view, std::optional<mainwindow::Target::Kind> target,
        std::optional<mainwindow::KeyAction> keyAction, std::function<bool(QKeyEvent&)> callback);
    ~KeyboardListener() override;

    bool isListening() const { return m_listening; }

    // The decision for one key press, as the application filter takes it.
    bool handleKeyDown(QKeyEvent& event) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void startListening();
    void stopListening();

    QPointer<QWidget> m_view;
    std::optional<mainwindow::Target::Kind> m_target;
    std::optional<mainwindow::KeyAction> m_keyAction;
    std::function<bool(QKeyEvent&)> m_callback;
    bool m_listening = false;
};

} // namespace velmora::quickcommand
