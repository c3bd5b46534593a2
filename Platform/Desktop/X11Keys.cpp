/*
 * Translates between Qt's keys and modifiers and X11's keysyms and modifier bits. The two key
 * lookups mirror each other, trying letters, function keys, a table and then Latin-1 codes, and
 * give 0 when nothing fits. The bits for Alt, Super and some locks depend on the keyboard setup,
 * so readModifierMasks takes them from the server, and the ModifierMasks methods convert with what
 * it found.
 */
#include "Platform/Desktop/X11Keys.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <array>

namespace velmora::desktop::x11 {

using foundation::Modifier;
using foundation::ModifierFlags;

namespace {

struct KeyPair {
    int qt;
    KeySym sym;
};

// Searched in both directions, so a Qt key or keysym listed twice would resolve to its first row.
// Shift, Control and Alt appear with their left key only; the right-hand keysyms have no way back
// to a Qt key.
constexpr std::array<KeyPair, 28> kKeyTable { {
    { Qt::Key_Escape, XK_Escape },
    { Qt::Key_Tab, XK_Tab },
    { Qt::Key_Backtab, XK_ISO_Left_Tab },
    { Qt::Key_Backspace, XK_BackSpace },
    { Qt::Key_Return, XK_Return },
    { Qt::Key_Enter, XK_KP_Enter },
    { Qt::Key_Insert, XK_Insert },
    { Qt::Key_Delete, XK_Delete },
    { Qt::Key_Pause, XK_Pause },
    { Qt::Key_Print, XK_Print },
    { Qt::Key_Home, XK_Home },
    { Qt::Key_End, XK_End },
    { Qt::Key_Left, XK_Left },
    { Qt::Key_Up, XK_Up },
    { Qt::Key_Right, XK_Right },
    { Qt::Key_Down, XK_Down },
    { Qt::Key_PageUp, XK_Page_Up },
    { Qt::Key_PageDown, XK_Page_Down },
    { Qt::Key_Menu, XK_Menu },
    { Qt::Key_Help, XK_Help },
    { Qt::Key_Space, XK_space },
    { Qt::Key_Clear, XK_Clear },
    { Qt::Key_CapsLock, XK_Caps_Lock },
    { Qt::Key_NumLock, XK_Num_Lock },
    { Qt::Key_ScrollLock, XK_Scroll_Lock },
    { Qt::Key_Shift, XK_Shift_L },
    { Qt::Key_Control, XK_Control_L },
    { Qt::Key_Alt, XK_Alt_L },
} };

} // namespace

} // namespace velmora::desktop::x11

namespace velmora::desktop {

quint32 keysymForQtKey(int key)
{
    // Qt names letters by their capitals, while the keysym wanted is the lower-case one: Key_C is
    // 2 past Key_A and gives XK_a + 2, which is XK_c.
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return XK_a + quint32(key - Qt::Key_A);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return XK_F1 + quint32(key - Qt::Key_F1);
    // Space has to be found here, because the Latin-1 range below starts after 0x20.
    for (const auto& pair : x11::kKeyTable) {
        if (pair.qt == key)
            return quint32(pair.sym);
    }
    // Qt's Latin-1 upper-case letters are keys whose keysym is the lower-case letter.
    if (key >= 0xc0 && key <= 0xde && key != 0xd7)
        return quint32(key + 0x20);
    // Other printable Latin-1 keys share their code with the keysym.
    if ((key > 0x20 && key <= 0x7e) || (key >= 0xa0 && key <= 0xff))
        return quint32(key);
    return 0;
}

int qtKeyForKeysym(quint32 keysym)
{
    if (keysym >= XK_a && keysym <= XK_z)
        return Qt::Key_A + int(keysym - XK_a);
    if (keysym >= XK_F1 && keysym <= XK_F35)
        return Qt::Key_F1 + int(keysym - XK_F1);
    for (const auto& pair : x11::kKeyTable) {
        if (pair.sym == keysym)
            return pair.qt;
    }
    // Undoes the step of 0x20: 0xe4 becomes 0xc4. The division sign 0xf7 lies among the letters
    // without being one, and 0xff has no capital in Latin-1; both pass unchanged through the next
    // test.
    if (keysym >= 0xe0 && keysym <= 0xfe && keysym != 0xf7)
        return int(keysym - 0x20);
    // Capital keysyms also end up here: 0x41 is returned as it is and already equals Qt::Key_A.
    if ((keysym > 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff))
        return int(keysym);
    return 0;
}

} // namespace velmora::desktop

namespace velmora::desktop::x11 {

unsigned ModifierMasks::forModifiers(ModifierFlags modifiers) const
{
    unsigned mask = 0;
    if (modifiers & Modifier::Shift)
        mask |= shift;
    if (modifiers & Modifier::Control)
        mask |= control;
    if (modifiers & Modifier::Alt)
        mask |= alt;
    if (modifiers & Modifier::Super)
        mask |= super;
    return mask;
}

// Lock and pointer button bits are dropped, so states that differ only in those compare equal.
// With control 4, alt 8 and numLock 16, a state of 28 gives Control and Alt.
ModifierFlags ModifierMasks::modifiersOf(unsigned state) const
{
    ModifierFlags modifiers;
    if (state & shift)
        modifiers |= Modifier::Shift;
    if (state & control)
        modifiers |= Modifier::Control;
    if (alt && (state & alt))
        modifiers |= Modifier::Alt;
    if (super && (state & super))
        modifiers |= Modifier::Super;
    return modifiers;
}

ModifierMasks readModifierMasks(Display* display)
{
    ModifierMasks masks;
    XModifierKeymap* map = XGetModifierMapping(display);
    // Without a mapping the caller gets the masks as default-constructed.
    if (!map)
        return masks;
    unsigned alt = 0;
    unsigned meta = 0;
    unsigned super = 0;
    // Rows 3..7 are Mod1..Mod5; each row lists the keycodes that set that bit.
    for (int row = 3; row < 8; ++row) {
        for (int i = 0; i < map->max_keypermod; ++i) {
            // The map is one flat array with max_keypermod slots per row; unused slots hold 0.
            const KeyCode code = map->modifiermap[row * map->max_keypermod + i];
            if (code == 0)
                continue;
            const KeySym sym = XkbKeycodeToKeysym(display, code, 0, 0);
            // Row numbers equal bit positions: row 3 gives 8, which is Mod1Mask, and row 6 gives
            // 64, Mod4Mask.
            const unsigned bit = 1u << row;
            switch (sym) {
            case XK_Num_Lock:
                masks.numLock = bit;
                break;
            case XK_Scroll_Lock:
                masks.scrollLock = bit;
                break;
            case XK_Alt_L:
            case XK_Alt_R:
                // The first row that has the key wins, so a second Alt on a higher row does not
                // move the bit.
                alt = alt ? alt : bit;
                break;
            case XK_Meta_L:
            case XK_Meta_R:
                meta = meta ? meta : bit;
                break;
            case XK_Super_L:
            case XK_Super_R:
                super = super ? super : bit;
                break;
            default:
                break;
            }
        }
    }
    XFreeModifiermap(map);
    // Decided only after all rows are read, since a Meta key may turn up before Alt. Meta's bit
    // serves if there is no Alt, and the conventional Mod1 and Mod4 are the last resort.
    masks.alt = alt ? alt : (meta ? meta : Mod1Mask);
    masks.super = super ? super : Mod4Mask;
    return masks;
}

std::optional<Modifier> modifierOfKeysym(KeySym keysym)
{
    switch (keysym) {
    case XK_Shift_L:
    case XK_Shift_R:
        return Modifier::Shift;
    case XK_Control_L:
    case XK_Control_R:
        return Modifier::Control;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
        // Not AltGr (ISO_Level3_Shift): it types characters, and taps of it are no wish to open anything.
        return Modifier::Alt;
    case XK_Super_L:
    case XK_Super_R:
    case XK_Hyper_L:
    case XK_Hyper_R:
        return Modifier::Super;
    default:
        // Lock keys end here as well, which keeps the synthesizer from releasing them as held
        // modifiers.
        return std::nullopt;
    }
}

} // namespace velmora::desktop::x11
