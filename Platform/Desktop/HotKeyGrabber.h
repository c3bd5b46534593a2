#pragma once

#include "Platform/Desktop/DesktopTypes.h"

#include <QList>
#include <QObject>

namespace velmora::desktop {

enum class GrabStatus {
    Grabbed,
    Taken, // another program holds this chord
    NoSuchKey, // no key of the current keyboard mapping types it
    Unavailable, // no system-wide hot keys in this session (Wayland, no display)
};

// System-wide hot keys. Main thread only; `pressed` is emitted on the main thread when the key goes
// down, once per physical press (holding the key does not repeat it).
class HotKeyGrabber : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Takes the chord for this program. Grabbing a chord that is already ours answers Grabbed again.
    // Lock keys (Caps Lock, Num Lock, Scroll Lock) never change which chord is pressed.
    virtual GrabStatus grab(const KeyChord& chord) = 0;
    virtual void ungrab(const KeyChord& chord) = 0;
    virtual void ungrabAll() = 0;
    virtual QList<KeyChord> grabbedChords() const = 0;

    // While paused (a shortcut recorder is open) no chord is held system-wide, so the recorder gets the
    // keys; grabs and ungrabs made meanwhile take effect on resume.
    virtual void setPaused(bool paused) = 0;
    virtual bool isPaused() const = 0;

signals:
    void pressed(const velmora::desktop::KeyChord& chord);
    // A chord we held could not be taken again (after a keyboard mapping change, or on resume).
    void grabLost(const velmora::desktop::KeyChord& chord, velmora::desktop::GrabStatus status);
};

} // namespace velmora::desktop
