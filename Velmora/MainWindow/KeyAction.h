#pragma once

#include <Qt>

#include <cstdint>
#include <optional>

class QKeyEvent;

namespace velmora::mainwindow {

// The keys the program's key handlers react to. The raw value is Qt's key code; the keypad's own keys
// carry Qt::KeypadModifier in it as well, so that the keypad's "1" and the main row's "1" stay apart.
// Space, Backspace and the modifier keys have no case.
enum class KeyAction : std::uint8_t {
    // clang-format off
    a, s, d, f, h, g, z, x, c, v, b, q, w, e, r, y, t,
    one, two, three, four, six, five, equal, nine, seven, minus, eight, zero, rightBracket,
    o, u, leftBracket, i, p, enter, l, j, quote, k, semicolon, backslash, comma, slash, n, m, period, tab,
    grave, escape,
    keypadDecimal, keypadMultiply, keypadPlus, keypadClear, keypadDivide, keypadEnter, keypadMinus,
    keypadEquals, keypad0, keypad1, keypad2, keypad3, keypad4, keypad5, keypad6, keypad7, keypad8, keypad9,
    f5, f6, f7, f3, f8, f9, f11, f13, f14, f10, f12, f15,
    help, home, pageUp, forwardDelete, f4, end, f2, pageDown, f1,
    leftArrow, rightArrow, downArrow, upArrow,
    // clang-format on
};

inline constexpr int kKeyActionCount = int(KeyAction::upArrow) + 1;

// Qt's key code of the case, with Qt::KeypadModifier for the keypad's keys.
int rawValue(KeyAction action);

// The case whose raw value this is; none for every other value.
std::optional<KeyAction> keyActionFromRawValue(int raw);

// The case of a key press: `key` as QKeyEvent::key() reports it, the keypad told by
// Qt::KeypadModifier among `modifiers` (the others are ignored). Return gives enter, the keypad's
// Enter keypadEnter; Shift+Tab (Qt's Backtab) counts as tab. A table lookup, no allocation.
std::optional<KeyAction> keyActionFrom(int key, Qt::KeyboardModifiers modifiers);
std::optional<KeyAction> keyActionFrom(const QKeyEvent& event);

} // namespace velmora::mainwindow
