#pragma once

#include "Platform/Foundation/KeyModifiers.h"

#include <QString>

#include <optional>

namespace velmora::storage {

// The chords the default hot keys were designed with on a Mac keyboard.
enum class MacChord {
    Option, // Option-letter
    OptionCommand, // Option-Command-letter
};

// One default hot key: a key and the modifiers it is stored with on Linux.
struct DefaultHotKey {
    char key; // an upper-case letter 'A'..'Z', or ' ' for the space bar
    MacChord designedAs;

    foundation::ModifierFlags modifiers() const;
    // The X11 key symbol of the key: XK_a .. XK_z for letters (the lower-case symbol, which every
    // layout with that letter types unshifted), XK_space for the space bar.
    quint32 keysym() const;
    // "Ctrl+Alt+Shift+M": for the README, log lines and tests.
    QString text() const;

    friend bool operator==(const DefaultHotKey&, const DefaultHotKey&) = default;
};

// How a chord designed for the Mac keyboard is held on Linux.
foundation::ModifierFlags linuxModifiers(MacChord chord);

// The defaults of the two application hot keys, by their shortcut names "quickAsk" and "menuBar";
// nothing for any other name.
std::optional<DefaultHotKey> applicationDefaultHotKey(const QString& name);

} // namespace velmora::storage
