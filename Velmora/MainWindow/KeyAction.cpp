/*
 * Translates between Qt key codes and KeyAction cases in both directions, with no state beyond
 * constant tables. The hand-ordered list of raw values is the single source: a case's number
 * indexes it directly, and the compiler inverts it into lookup tables for the way back. Raw values
 * are matched exactly, while key presses are first normalised and may fall back from the keypad's
 * cases to the plain ones. Both paths end in the same bounds-checked lookup.
 */
#include "Velmora/MainWindow/KeyAction.h"

#include <QKeyEvent>

#include <array>

namespace velmora::mainwindow {

namespace {

constexpr int kKeypad = int(Qt::KeypadModifier);

// The raw value of each case, in the order of the enumeration.
constexpr std::array<int, kKeyActionCount> kRawValues = { Qt::Key_A, Qt::Key_S, Qt::Key_D, Qt::Key_F,
    Qt::Key_H, Qt::Key_G, Qt::Key_Z, Qt::Key_X, Qt::Key_C, Qt::Key_V, Qt::Key_B, Qt::Key_Q, Qt::Key_W,
    Qt::Key_E, Qt::Key_R, Qt::Key_Y, Qt::Key_T, Qt::Key_1, Qt::Key_2, Qt::Key_3, Qt::Key_4, Qt::Key_6,
    Qt::Key_5, Qt::Key_Equal, Qt::Key_9, Qt::Key_7, Qt::Key_Minus, Qt::Key_8, Qt::Key_0, Qt::Key_BracketRight,
    Qt::Key_O, Qt::Key_U, Qt::Key_BracketLeft, Qt::Key_I, Qt::Key_P, Qt::Key_Return, Qt::Key_L, Qt::Key_J,
    Qt::Key_Apostrophe, Qt::Key_K, Qt::Key_Semicolon, Qt::Key_Backslash, Qt::Key_Comma, Qt::Key_Slash,
    Qt::Key_N, Qt::Key_M, Qt::Key_Period, Qt::Key_Tab, Qt::Key_QuoteLeft, Qt::Key_Escape,
    // The keypad.
    kKeypad | Qt::Key_Period, kKeypad | Qt::Key_Asterisk, kKeypad | Qt::Key_Plus, kKeypad | Qt::Key_Clear,
    kKeypad | Qt::Key_Slash, kKeypad | Qt::Key_Enter, kKeypad | Qt::Key_Minus, kKeypad | Qt::Key_Equal,
    kKeypad | Qt::Key_0, kKeypad | Qt::Key_1, kKeypad | Qt::Key_2, kKeypad | Qt::Key_3, kKeypad | Qt::Key_4,
    kKeypad | Qt::Key_5, kKeypad | Qt::Key_6, kKeypad | Qt::Key_7, kKeypad | Qt::Key_8, kKeypad | Qt::Key_9,
    // Function and navigation keys.
    Qt::Key_F5, Qt::Key_F6, Qt::Key_F7, Qt::Key_F3, Qt::Key_F8, Qt::Key_F9, Qt::Key_F11, Qt::Key_F13,
    Qt::Key_F14, Qt::Key_F10, Qt::Key_F12, Qt::Key_F15, Qt::Key_Help, Qt::Key_Home, Qt::Key_PageUp,
    Qt::Key_Delete, Qt::Key_F4, Qt::Key_End, Qt::Key_F2, Qt::Key_PageDown, Qt::Key_F1, Qt::Key_Left,
    Qt::Key_Right, Qt::Key_Down, Qt::Key_Up };

// Qt's printable keys are Latin-1 code points below 0x80 here; its other keys start at 0x01000000.
constexpr int kSpecialBase = 0x01000000;
constexpr int kTableSize = 0x100;
// Marks an empty slot. It can't collide with a case, whose numbers run from 0 to 92.
constexpr std::uint8_t kNone = 0xff;

struct Tables {
    // [0] without, [1] with the keypad modifier; printable keys then special keys.
    std::array<std::array<std::uint8_t, kTableSize>, 2> printable {};
    std::array<std::array<std::uint8_t, kTableSize>, 2> special {};
};

// Inverts kRawValues. For example, Key_1 (0x31) puts 17, the number of `one`, into
// printable[0][0x31], while the keypad's 1 puts 59 into printable[1][0x31].
constexpr Tables makeTables()
{
    Tables tables;
    // Zero is the number of KeyAction::a, so slots left at their initial zero would read as that
    // key.
    for (auto* table : { &tables.printable, &tables.special })
        for (auto& half : *table)
            half.fill(kNone);
    for (int i = 0; i < kKeyActionCount; ++i) {
        const int raw = kRawValues[std::size_t(i)];
        const int keypad = (raw & kKeypad) ? 1 : 0;
        const int key = raw & ~kKeypad;
        if (key >= kSpecialBase)
            tables.special[std::size_t(keypad)][std::size_t(key - kSpecialBase)] = std::uint8_t(i);
        else
            tables.printable[std::size_t(keypad)][std::size_t(key)] = std::uint8_t(i);
    }
    return tables;
}

// Built during compilation, so a key code that falls outside its half stops the build.
constexpr Tables kTables = makeTables();
// The size follows the enumeration, so adding or removing a case fails here until the count is
// updated; kRawValues needs the same change at the same position.
static_assert(kRawValues.size() == 93);

std::optional<KeyAction> lookUp(int key, bool keypad)
{
    std::uint8_t found = kNone;
    // Codes outside both ranges, such as Key_unknown or a Cyrillic letter, keep kNone and never
    // index a table.
    if (key >= 0 && key < kTableSize)
        found = kTables.printable[keypad ? 1 : 0][std::size_t(key)];
    else if (key >= kSpecialBase && key < kSpecialBase + kTableSize)
        found = kTables.special[keypad ? 1 : 0][std::size_t(key - kSpecialBase)];
    if (found == kNone)
        return std::nullopt;
    return KeyAction(found);
}

} // namespace

int rawValue(KeyAction action)
{
    return kRawValues[std::size_t(action)];
}

// Stricter than keyActionFrom: a Key_Enter without the keypad flag, or Home with it, gives none
// here.
std::optional<KeyAction> keyActionFromRawValue(int raw)
{
    const bool keypad = raw & kKeypad;
    const int key = raw & ~kKeypad;
    if ((raw & ~kKeypad & int(Qt::KeyboardModifierMask)) != 0)
        return std::nullopt;
    const auto action = lookUp(key, keypad);
    if (action && rawValue(*action) != raw)
        return std::nullopt;
    return action;
}

std::optional<KeyAction> keyActionFrom(int key, Qt::KeyboardModifiers modifiers)
{
    // Backtab has no slot of its own, so it must become Tab before the lookup.
    if (key == Qt::Key_Backtab)
        key = Qt::Key_Tab;
    // Qt reports the keypad's Enter as Key_Enter, with or without the keypad flag.
    if (key == Qt::Key_Enter)
        return KeyAction::keypadEnter;
    // The keypad half goes first, or the keypad's 1 would come out as `one`.
    if (modifiers & Qt::KeypadModifier) {
        if (auto action = lookUp(key, true))
            return action;
        // With Num Lock off the keypad sends Home, End, arrows...: those keys' own cases.
    }
    return lookUp(key, false);
}

std::optional<KeyAction> keyActionFrom(const QKeyEvent& event)
{
    return keyActionFrom(event.key(), event.modifiers());
}

} // namespace velmora::mainwindow
