#pragma once

#include <QString>

#include <optional>

namespace velmora::desktop {

// The command key of a menu item, in the form menu lookups compare: the key's character (upper case for
// letters), the modifier mask (kMenuItem* bits of AccessibilityElement.h; 0 is Ctrl alone) and the key
// as a Qt key code.
struct MenuItemKey {
    QString character;
    int modifiers = 0;
    int virtualKey = 0;
    friend bool operator==(const MenuItemKey&, const MenuItemKey&) = default;
};

// Reads the key binding that toolkits put on a menu item's action: GTK's "mnemonic;sequence;shortcut"
// triple with accelerators such as "<Control>v", or Qt's "Ctrl+V". The shortcut part counts; a
// mnemonic alone is not a command key. None when no key can be read from it.
std::optional<MenuItemKey> menuItemKeyFromBinding(const QString& binding);

} // namespace velmora::desktop
