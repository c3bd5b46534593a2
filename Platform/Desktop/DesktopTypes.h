#pragma once

#include "Platform/Foundation/KeyModifiers.h"

#include <QHashFunctions>
#include <QMetaType>
#include <QString>

#include <optional>

namespace velmora::desktop {

// An X window id; 0 means none.
using WindowId = quint64;

// A key with its modifiers as the user records it. `key` is a Qt::Key value (letters as their upper-case
// key, Qt::Key_Space, Qt::Key_F1 ...), so a chord means the same key on every layout that has it.
struct KeyChord {
    int key = 0;
    foundation::ModifierFlags modifiers;

    bool isValid() const { return key != 0; }
    friend bool operator==(const KeyChord& a, const KeyChord& b)
    {
        return a.key == b.key && a.modifiers == b.modifiers;
    }
    friend bool operator!=(const KeyChord& a, const KeyChord& b) { return !(a == b); }
};

inline size_t qHash(const KeyChord& chord, size_t seed = 0)
{
    return qHashMulti(seed, chord.key, chord.modifiers.toInt());
}

// "Ctrl+Alt+C": for log lines and messages.
QString describeChord(const KeyChord& chord);

// Stored shortcuts name their key by X11 keysym (KeyboardShortcuts' Shortcut): the chord of a keysym
// (letters in either case give the same key; 0 when Qt has no key for it), and the keysym of a chord's
// key (0 when none).
int qtKeyForKeysym(quint32 keysym);
quint32 keysymForQtKey(int key);

// The modifier keys held after one change. Left and right keys of a modifier are the same modifier.
// `capsLock` is the keyboard's lock state, not whether the key is down.
struct ModifierChange {
    foundation::ModifierFlags modifiers;
    bool capsLock = false;
    // Seconds in the time base of the events themselves (the X server's clock), so the gap between two
    // changes is the gap the user made, whatever delays the delivery.
    double timestamp = 0;

    friend bool operator==(const ModifierChange& a, const ModifierChange& b)
    {
        return a.modifiers == b.modifiers && a.capsLock == b.capsLock && a.timestamp == b.timestamp;
    }
};

// The application that owns the active window.
struct AppInfo {
    // The .desktop entry's id ("org.kde.kate") where one matches the window's class, else the class.
    std::optional<QString> bundleId;
    // The .desktop entry's Name in the user's language, else the window's class.
    std::optional<QString> name;
    std::optional<qint64> pid;
    WindowId window = 0;

    friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

} // namespace velmora::desktop

Q_DECLARE_METATYPE(velmora::desktop::KeyChord)
Q_DECLARE_METATYPE(velmora::desktop::ModifierChange)
