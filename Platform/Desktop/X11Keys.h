#pragma once

// Key and modifier translation between the chords of this program and X11. Include only from the
// backend's .cpp files (Xlib's macros).

#include "Platform/Desktop/DesktopTypes.h"

#include <X11/Xlib.h>

namespace velmora::desktop::x11 {

// The keysym of a Qt::Key (letters give their lower-case keysym, which XKeysymToKeycode finds on every
// Latin layout); 0 when there is none.
inline KeySym keysymForQtKey(int key)
{
    return KeySym(desktop::keysymForQtKey(key));
}

// Which X modifier bits the keyboard's current modifier mapping gives each modifier and lock key. Alt
// and Super are not fixed bits: they are wherever Alt_L/Meta_L and Super_L sit in the mapping.
struct ModifierMasks {
    unsigned shift = ShiftMask;
    unsigned control = ControlMask;
    unsigned alt = Mod1Mask;
    unsigned super = Mod4Mask;
    unsigned capsLock = LockMask;
    unsigned numLock = 0;
    unsigned scrollLock = 0;

    unsigned forModifiers(foundation::ModifierFlags modifiers) const;
    foundation::ModifierFlags modifiersOf(unsigned state) const;
    unsigned locks() const { return capsLock | numLock | scrollLock; }
};

ModifierMasks readModifierMasks(Display* display);

// Which modifier a key of the keyboard is (both the left and the right key of a pair); none for other
// keys. Caps Lock is not a modifier here: its state is the lock, not the key.
std::optional<foundation::Modifier> modifierOfKeysym(KeySym keysym);

} // namespace velmora::desktop::x11
