/*
 * Turns key presses on a button into one stored chord. The button's events pass through
 * eventFilter, which hands key presses to keyPressed while m_recording is set; a refused chord
 * leaves a message and keeps recording, an accepted one goes through finish into the store.
 * startRecording and stopRecording bracket the store's recording state, so a way out of recording
 * has to pass through stopRecording. The button's text follows the recording state and the store
 * through refresh, while the label reports refusals, holders inside the program and failed grabs.
 */
#include "Platform/Widgets/ShortcutRecorder.h"

#include "Platform/Desktop/DesktopTypes.h"
#include "Platform/Desktop/GlobalShortcuts.h"
#include "Platform/Foundation/Localizer.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora::widgets {

using desktop::GrabStatus;
using desktop::KeyChord;
using desktop::Shortcut;
using foundation::L;
using foundation::Modifier;
using foundation::ModifierFlags;

namespace {

// Holding Ctrl for Ctrl+J sends a press of Ctrl itself first; keyPressed skips such presses and
// waits for the key that completes the chord.
bool isModifierKey(int key)
{
    switch (key) {
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Shift:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_ScrollLock:
        return true;
    default:
        return false;
    }
}

// Drops the flags it does not map, such as the keypad's, so a keypad key pressed alone yields
// empty flags and counts as unmodified in keyPressed.
ModifierFlags modifiersOf(Qt::KeyboardModifiers qt)
{
    ModifierFlags flags;
    if (qt & Qt::ControlModifier)
        flags |= Modifier::Control;
    if (qt & Qt::AltModifier)
        flags |= Modifier::Alt;
    if (qt & Qt::ShiftModifier)
        flags |= Modifier::Shift;
    // Qt reports the Super ("Windows") key as Meta under X11.
    if (qt & Qt::MetaModifier)
        flags |= Modifier::Super;
    return flags;
}

} // namespace

// The store is kept as a reference and must outlive the recorder, whose destructor may still call
// it. The shortcut facility is held by a QPointer that turns null when it is destroyed, hence the
// checks before its use.
ShortcutRecorder::ShortcutRecorder(const QString& name, QWidget* parent, desktop::KeyboardShortcuts* store,
    desktop::GlobalShortcuts* shortcuts)
    : QWidget(parent)
    , m_name(name)
    , m_store(store ? *store : desktop::KeyboardShortcuts::shared())
    , m_shortcuts(shortcuts ? shortcuts : &desktop::GlobalShortcuts::shared())
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_button = new QPushButton(this);
    m_button->setCheckable(false);
    m_button->setFocusPolicy(Qt::StrongFocus);
    m_button->installEventFilter(this);
    m_button->setToolTip(L(QStringLiteral("shortcut_recorder_tooltip")));
    setFocusProxy(m_button);
    m_message = new QLabel(this);
    m_message->setWordWrap(true);
    m_message->setForegroundRole(QPalette::PlaceholderText);
    m_message->hide();
    layout->addWidget(m_button);
    layout->addWidget(m_message);

    connect(m_button, &QPushButton::clicked, this, [this] {
        if (m_recording)
            cancelRecording();
        else
            startRecording();
    });
    // A change made elsewhere shows at once, except while recording: the button then holds the
    // prompt, and the refresh in stopRecording catches up.
    connect(&m_store, &desktop::KeyboardShortcuts::shortcutChanged, this, [this](const QString& changed) {
        if (changed == m_name && !m_recording)
            refresh();
    });
    const auto showFailure = [this](const KeyChord& chord, GrabStatus status) {
        // The signal carries a chord, not a name, so only a failure of the chord stored now under
        // this name is shown.
        const auto stored = m_store.shortcut(m_name);
        if (!stored || desktop::chordForShortcut(*stored) != chord)
            return;
        setMessage(status == GrabStatus::Taken ? L(QStringLiteral("shortcut_taken"))
                                               : L(QStringLiteral("shortcut_no_key")));
    };
    if (m_shortcuts) {
        connect(m_shortcuts, &desktop::GlobalShortcuts::grabFailed, this, showFailure);
        // A stored chord that another program already held when it was taken.
        if (const auto stored = m_store.shortcut(m_name)) {
            const KeyChord chord = desktop::chordForShortcut(*stored);
            if (const auto failure = m_shortcuts->grabFailure(chord))
                showFailure(chord, *failure);
        }
    }
    refresh();
}

ShortcutRecorder::~ShortcutRecorder()
{
    // The hot keys stay off while any recorder records: never leave with the grabs let go.
    stopRecording();
}

QString ShortcutRecorder::describe(const Shortcut& shortcut)
{
    return desktop::describeChord(desktop::chordForShortcut(shortcut));
}

void ShortcutRecorder::setHolderLookup(HolderLookup lookup)
{
    m_holderLookup = std::move(lookup);
    if (const auto stored = m_store.shortcut(m_name)) {
        if (const auto taken = takenMessage(*stored))
            setMessage(*taken);
    }
}

std::optional<QString> ShortcutRecorder::takenMessage(const Shortcut& shortcut) const
{
    if (!m_holderLookup)
        return std::nullopt;
    const auto holder = m_holderLookup(shortcut);
    if (!holder)
        return std::nullopt;
    return foundation::LF(QStringLiteral("shortcut_taken_by"), { describe(shortcut), *holder });
}

QString ShortcutRecorder::message() const
{
    // isHidden reads the label's own flag, so the message is reported even while the window around
    // it is not shown.
    return m_message->isHidden() ? QString() : m_message->text();
}

void ShortcutRecorder::setMessage(const QString& text)
{
    m_message->setText(text);
    m_message->setHidden(text.isEmpty());
}

void ShortcutRecorder::refresh()
{
    if (m_recording) {
        m_button->setText(L(QStringLiteral("shortcut_recorder_recording")));
        m_button->setAccessibleName(L(QStringLiteral("shortcut_recorder_recording")));
        return;
    }
    const auto stored = m_store.shortcut(m_name);
    const QString text = stored ? describe(*stored) : L(QStringLiteral("shortcut_recorder_record"));
    m_button->setText(text);
    m_button->setAccessibleName(text);
}

void ShortcutRecorder::startRecording()
{
    if (m_recording)
        return;
    m_recording = true;
    m_store.beginRecording();
    setMessage(QString());
    m_button->setDown(true);
    // Keys, and the FocusOut that cancels, reach the filter through the button, so it needs the
    // focus even when recording was started from code.
    m_button->setFocus(Qt::OtherFocusReason);
    refresh();
}

void ShortcutRecorder::cancelRecording()
{
    if (!m_recording)
        return;
    stopRecording();
    // What was refused belongs to the recording just given up; the line goes back to what it says
    // of the stored chord.
    setMessage(storedChordMessage());
}

QString ShortcutRecorder::storedChordMessage() const
{
    const auto stored = m_store.shortcut(m_name);
    if (!stored)
        return {};
    if (const auto taken = takenMessage(*stored))
        return *taken;
    if (m_shortcuts) {
        if (const auto failure = m_shortcuts->grabFailure(desktop::chordForShortcut(*stored)))
            return *failure == GrabStatus::Taken ? L(QStringLiteral("shortcut_taken"))
                                                 : L(QStringLiteral("shortcut_no_key"));
    }
    return {};
}

// The guard pairs each beginRecording with one endRecording, though the destructor, the hide paths
// and finish may call this one after another.
void ShortcutRecorder::stopRecording()
{
    if (!m_recording)
        return;
    m_recording = false;
    // The key whose press ended the recording is released afterwards; with the button up,
    // releasing Space after Ctrl+Space does not click it and record again.
    m_button->setDown(false);
    m_store.endRecording();
    refresh();
}

void ShortcutRecorder::finish(const std::optional<Shortcut>& shortcut)
{
    // The grabs come back first, so the new chord is taken (or found held elsewhere) as it is stored.
    stopRecording();
    m_store.setShortcut(m_name, shortcut);
    refresh();
    Q_EMIT shortcutChanged(shortcut);
}

// Plain J and Shift+J are refused for want of a modifier, F5 passes bare, and Ctrl+Alt+J goes on
// to the holder check and finish. Refusals return without stopping, so the next press is tried
// afresh.
void ShortcutRecorder::keyPressed(QKeyEvent* event)
{
    const int key = event->key();
    const ModifierFlags modifiers = modifiersOf(event->modifiers());
    if (isModifierKey(key) || key == 0 || key == Qt::Key_unknown)
        return;
    // Only unmodified presses cancel or clear; Ctrl+Backspace falls through and can be recorded as
    // a chord.
    if (modifiers == ModifierFlags()) {
        if (key == Qt::Key_Escape) {
            cancelRecording();
            return;
        }
        if (key == Qt::Key_Backspace || key == Qt::Key_Delete) {
            finish(std::nullopt);
            return;
        }
    }
    const bool functionKey = key >= Qt::Key_F1 && key <= Qt::Key_F35;
    if (!functionKey && !(modifiers & (Modifier::Control | Modifier::Alt | Modifier::Super))) {
        setMessage(L(QStringLiteral("shortcut_needs_modifier")));
        return;
    }
    // The key's own symbol, not the event's: that one changes with Shift and the layout.
    const quint32 keysym = desktop::keysymForQtKey(key);
    if (keysym == 0) {
        setMessage(L(QStringLiteral("shortcut_no_key")));
        return;
    }
    const Shortcut shortcut { keysym, modifiers };
    // Refused, and the recorder keeps listening for another chord.
    if (const auto taken = takenMessage(shortcut)) {
        setMessage(*taken);
        return;
    }
    // Cleared before finish, because storing the chord can report a failed grab, and clearing
    // afterwards would wipe that message.
    setMessage(QString());
    finish(shortcut);
}

bool ShortcutRecorder::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_button)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        // While recording every key is ours, Return and the window's shortcuts included.
        if (m_recording) {
            // Accepting the override makes Qt deliver the key as a KeyPress, handled below,
            // instead of triggering a shortcut.
            event->accept();
            return true;
        }
        break;
    case QEvent::KeyPress:
        if (m_recording) {
            keyPressed(static_cast<QKeyEvent*>(event));
            return true;
        }
        break;
    case QEvent::KeyRelease:
        // The button is held down while recording, so a Space release reaching it would click it
        // and cancel.
        if (m_recording)
            return true;
        break;
    case QEvent::FocusOut:
        cancelRecording();
        break;
    case QEvent::Hide:
        stopRecording();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void ShortcutRecorder::hideEvent(QHideEvent* event)
{
    stopRecording();
    QWidget::hideEvent(event);
}

} // namespace velmora::widgets
