#pragma once

#include <QFlags>

namespace velmora::foundation {

// Modifier keys of a keyboard shortcut or a double-tap gesture.
//
// The stored settings and built-in shortcuts were first described with the Apple keyboard in mind.
// On a PC keyboard under X11 they map as follows:
//   Command  -> Super   (the "Windows" key, X11 Mod4)
//   Option   -> Alt     (X11 Mod1)
//   Control  -> Control
//   Shift    -> Shift
//   Function -> no counterpart: the Fn key never reaches X11 clients, so a setting that names it
//               selects no modifier at all.
enum class Modifier : unsigned {
    Shift = 1u << 0,
    Control = 1u << 1,
    Alt = 1u << 2,
    Super = 1u << 3,
};
Q_DECLARE_FLAGS(ModifierFlags, Modifier)
Q_DECLARE_OPERATORS_FOR_FLAGS(ModifierFlags)

} // namespace velmora::foundation
