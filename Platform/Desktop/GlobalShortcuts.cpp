/*
 * Keeps the chords held by the grabber in step with the shortcuts stored for a set of names, and
 * runs those names' actions when a chord is pressed. Adding an action or changing a stored
 * shortcut leads to updateGrabs, which works out the wanted chords afresh and grabs or releases
 * only the differences. A press goes the other way: its chord is matched against the shortcuts
 * currently stored for the entries.
 */
#include "Platform/Desktop/GlobalShortcuts.h"

#include "Platform/Desktop/Desktop.h"
#include "Platform/Desktop/HotKeyGrabber.h"
#include "Platform/Foundation/Log.h"

namespace velmora::desktop {

// Tries ranges first, then a table: 'm' (0x6d) becomes 0x4d, which is Qt::Key_M, and 0xffc1
// becomes Key_F1 + 3, which is F4. A symbol that fits nothing leaves key at 0, and updateGrabs
// skips chords that are not valid.
KeyChord chordForShortcut(const Shortcut& shortcut)
{
    const quint32 sym = shortcut.keysym;
    int key = 0;
    if (sym >= 'a' && sym <= 'z')
        key = int(sym - 'a' + 'A');
    else if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff))
        key = int(sym); // Latin-1 key symbols and Qt keys share their codes (letters upper-case)
    else if (sym >= 0xffbe && sym <= 0xffe0)
        key = Qt::Key_F1 + int(sym - 0xffbe); // F1 .. F35
    else {
        struct Pair {
            quint32 sym;
            int key;
        };
        static constexpr Pair kKeys[] = {
            { 0xff08, Qt::Key_Backspace },
            { 0xff09, Qt::Key_Tab },
            { 0xff0d, Qt::Key_Return },
            { 0xff1b, Qt::Key_Escape },
            { 0xffff, Qt::Key_Delete },
            { 0xff50, Qt::Key_Home },
            { 0xff51, Qt::Key_Left },
            { 0xff52, Qt::Key_Up },
            { 0xff53, Qt::Key_Right },
            { 0xff54, Qt::Key_Down },
            { 0xff55, Qt::Key_PageUp },
            { 0xff56, Qt::Key_PageDown },
            { 0xff57, Qt::Key_End },
            { 0xff63, Qt::Key_Insert },
            { 0xff8d, Qt::Key_Enter },
        };
        for (const auto& pair : kKeys) {
            if (pair.sym == sym)
                key = pair.key;
        }
    }
    return KeyChord { key, shortcut.modifiers };
}

GlobalShortcuts::GlobalShortcuts(KeyboardShortcuts& store, HotKeyGrabber& grabber, QObject* parent)
    : QObject(parent)
    , m_store(store)
    , m_grabber(&grabber)
{
    connect(&store, &KeyboardShortcuts::shortcutChanged, this, &GlobalShortcuts::shortcutChanged);
    connect(&store, &KeyboardShortcuts::recordingChanged, this, [this](bool recording) {
        if (m_grabber)
            m_grabber->setPaused(recording);
    });
    connect(&grabber, &HotKeyGrabber::pressed, this, &GlobalShortcuts::pressed);
    // Taking the chord out of m_grabbed makes the next updateGrabs see it as missing and try it
    // again.
    connect(&grabber, &HotKeyGrabber::grabLost, this, [this](const KeyChord& chord, GrabStatus status) {
        m_grabbed.remove(chord);
        m_failures.insert(chord, status);
        Q_EMIT grabFailed(chord, status);
    });
    // The signal tells only of later changes, so a recording already under way has to be picked up
    // here.
    if (store.isRecording())
        grabber.setPaused(true);
}

GlobalShortcuts& GlobalShortcuts::shared()
{
    static auto* shortcuts = new GlobalShortcuts(KeyboardShortcuts::shared(), Desktop::shared().hotKeys());
    return *shortcuts;
}

void GlobalShortcuts::onKeyDown(const QString& name, Action action)
{
    m_entries.push_back({ name, std::move(action) });
    updateGrabs();
}

void GlobalShortcuts::removeActions(const QString& name)
{
    std::erase_if(m_entries, [&](const Entry& entry) { return entry.name == name; });
}

void GlobalShortcuts::removeAllActions()
{
    // The stored names are cleared too; otherwise the next updateGrabs would take their chords
    // again though they have no action.
    m_entries.clear();
    m_storedSinceReset.clear();
    m_failures.clear();
    if (m_grabber)
        m_grabber->ungrabAll();
    m_grabbed.clear();
}

std::optional<GrabStatus> GlobalShortcuts::grabFailure(const KeyChord& chord) const
{
    const auto found = m_failures.constFind(chord);
    if (found == m_failures.constEnd())
        return std::nullopt;
    return *found;
}

int GlobalShortcuts::actionCount(const QString& name) const
{
    return int(
        std::count_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.name == name; }));
}

void GlobalShortcuts::shortcutChanged(const QString& name)
{
    // Noted even when the shortcut was turned off: the store then gives none for the name, so
    // updateGrabs lets its old chord go unless another name wants it.
    m_storedSinceReset.insert(name);
    updateGrabs();
}

void GlobalShortcuts::updateGrabs()
{
    if (!m_grabber)
        return;
    QSet<QString> names = m_storedSinceReset;
    for (const Entry& entry : m_entries)
        names.insert(entry.name);
    QSet<KeyChord> wanted;
    for (const QString& name : names) {
        if (const auto shortcut = m_store.shortcut(name)) {
            const KeyChord chord = chordForShortcut(*shortcut);
            if (chord.isValid())
                wanted.insert(chord);
        }
    }
    // With A and B held and B and C wanted, A is released, C is grabbed and B is not touched. The
    // loop walks a copy because it removes from m_grabbed.
    QSet<KeyChord> unwanted = m_grabbed;
    unwanted.subtract(wanted);
    for (const KeyChord& chord : unwanted) {
        m_grabber->ungrab(chord);
        m_grabbed.remove(chord);
    }
    QSet<KeyChord> missing = wanted;
    missing.subtract(m_grabbed);
    for (const KeyChord& chord : missing) {
        const GrabStatus status = m_grabber->grab(chord);
        if (status == GrabStatus::Grabbed) {
            m_grabbed.insert(chord);
            m_reportedFailures.remove(chord);
            m_failures.remove(chord);
        } else if (status != GrabStatus::Unavailable) {
            m_failures.insert(chord, status);
            Q_EMIT grabFailed(chord, status);
            // The signal goes out on each such failed attempt, but the log gets one line per chord
            // until a grab of it succeeds.
            if (m_reportedFailures.contains(chord))
                continue;
            m_reportedFailures.insert(chord);
            foundation::diag(
                QStringLiteral("[HotKey] %1 %2")
                    .arg(describeChord(chord),
                        status == GrabStatus::Taken ? QStringLiteral("is held by another program")
                                                    : QStringLiteral("has no key on this keyboard")));
        }
    }
}

void GlobalShortcuts::pressed(const KeyChord& chord)
{
    // Collected first: an action may register shortcuts again.
    std::vector<Action> actions;
    // Shortcuts are read at press time and converted just as updateGrabs does, so a match is
    // exact; names that share a chord all contribute their actions.
    for (const Entry& entry : m_entries) {
        const auto shortcut = m_store.shortcut(entry.name);
        if (shortcut && chordForShortcut(*shortcut) == chord)
            actions.push_back(entry.action);
    }
    for (const Action& action : actions)
        action();
}

} // namespace velmora::desktop
