#pragma once

#include "Platform/Desktop/KeyboardShortcuts.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace velmora::desktop {
class GlobalShortcuts;
}

namespace velmora::widgets {

// Records the global shortcut stored under one name. Click (or Space) to record, then press the
// chord: it is stored at once and shown as "Ctrl+Alt+J". Escape cancels, Backspace or Delete clears.
// A chord needs Ctrl, Alt or Super (function keys aside): a bare key would be taken from every
// application. While it records every system-wide grab is let go, so the chord reaches it even when
// a hot key holds it; the grabs come back on every way out. A chord another program holds is said
// under the button; one that another of this program's own names holds is refused there, naming
// the holder, since a press would run both.
class ShortcutRecorder : public QWidget {
    Q_OBJECT
public:
    // Who else in this program holds a chord, in words for a sentence ("the bot “Chef”"); none when
    // nobody does.
    using HolderLookup = std::function<std::optional<QString>(const desktop::Shortcut&)>;

    // Over the shared shortcut store and facility unless given.
    explicit ShortcutRecorder(const QString& name, QWidget* parent = nullptr,
        desktop::KeyboardShortcuts* store = nullptr, desktop::GlobalShortcuts* shortcuts = nullptr);
    ~ShortcutRecorder() override;

    QString name() const { return m_name; }
    bool isRecording() const { return m_recording; }
    // The line under the button: a refused chord, a chord held elsewhere; empty when all is well.
    QString message() const;
    QPushButton* button() const { return m_button; }

    // Asked before a recorded chord is stored; a stored chord that it names is said at once.
    void setHolderLookup(HolderLookup lookup);

    void startRecording();
    void cancelRecording();

    // The shortcut text of a stored shortcut: "Ctrl+Alt+J".
    static QString describe(const desktop::Shortcut& shortcut);

Q_SIGNALS:
    // The user recorded (a shortcut) or cleared (none) the name's shortcut; the store holds it already.
    void shortcutChanged(const std::optional<velmora::desktop::Shortcut>& shortcut);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void keyPressed(QKeyEvent* event);
    void stopRecording();
    void finish(const std::optional<desktop::Shortcut>& shortcut);
    void setMessage(const QString& text);
    void refresh();
    std::optional<QString> takenMessage(const desktop::Shortcut& shortcut) const;
    // What the line says of the stored chord: held by another of our names or by another program.
    QString storedChordMessage() const;

    QString m_name;
    desktop::KeyboardShortcuts& m_store;
    QPointer<desktop::GlobalShortcuts> m_shortcuts;
    HolderLookup m_holderLookup;
    QPushButton* m_button = nullptr;
    QLabel* m_message = nullptr;
    bool m_recording = false;
};

} // namespace velmora::widgets
