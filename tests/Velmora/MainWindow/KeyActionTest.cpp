/*
 * Checks the mapping from key presses to KeyAction cases, and the integer raw value that stands
 * for each case. A table covers chosen presses, a loop then takes each case to its raw value and
 * back, and a last list holds integers that must match no case. The keypad flag is part of a key's
 * identity, both in a press and in a raw value.
 */
#include "Velmora/MainWindow/KeyAction.h"

#include <QKeyEvent>
#include <QSet>

#include <gtest/gtest.h>

using namespace velmora::mainwindow;

TEST(KeyActionTest, KeyPressesMapToTheirCases)
{
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        std::optional<KeyAction> expected;
        const char* what;
    };
    // The keypad flag separates keypad 1 from main-row 1, but End with that flag is still the
    // plain end case. Plus has a case on the keypad alone, so the main-row one gives none.
    const Case cases[] = {
        { Qt::Key_Return, Qt::NoModifier, KeyAction::enter, "Return" },
        { Qt::Key_Enter, Qt::KeypadModifier, KeyAction::keypadEnter, "keypad Enter" },
        { Qt::Key_Escape, Qt::NoModifier, KeyAction::escape, "Esc" },
        { Qt::Key_Space, Qt::NoModifier, std::nullopt, "Space" },
        { Qt::Key_Backspace, Qt::NoModifier, std::nullopt, "Backspace" },
        { Qt::Key_Shift, Qt::ShiftModifier, std::nullopt, "Shift" },
        { Qt::Key_Exclam, Qt::ShiftModifier, std::nullopt, "a key outside the table" },
        { Qt::Key_K, Qt::ControlModifier, KeyAction::k, "Ctrl+K: other modifiers are ignored" },
        { Qt::Key_1, Qt::NoModifier, KeyAction::one, "main-row 1" },
        { Qt::Key_1, Qt::KeypadModifier, KeyAction::keypad1, "keypad 1" },
        { Qt::Key_Plus, Qt::KeypadModifier, KeyAction::keypadPlus, "keypad +" },
        { Qt::Key_Plus, Qt::ShiftModifier, std::nullopt, "main-row + (Shift+=)" },
        { Qt::Key_End, Qt::KeypadModifier, KeyAction::end, "keypad 1 with Num Lock off" },
        { Qt::Key_Backtab, Qt::ShiftModifier, KeyAction::tab, "Shift+Tab" },
        { Qt::Key_Delete, Qt::NoModifier, KeyAction::forwardDelete, "Delete" },
        { Qt::Key_QuoteLeft, Qt::NoModifier, KeyAction::grave, "`" },
        { Qt::Key_F15, Qt::NoModifier, KeyAction::f15, "F15" },
        { Qt::Key_F16, Qt::NoModifier, std::nullopt, "F16" },
        { Qt::Key_Up, Qt::NoModifier, KeyAction::upArrow, "Up" },
    };
    for (const auto& c : cases) {
        QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers);
        EXPECT_EQ(keyActionFrom(event), c.expected) << c.what;
    }
}

TEST(KeyActionTest, EveryCaseRoundTripsThroughItsRawValue)
{
    QSet<int> seen;
    for (int i = 0; i < kKeyActionCount; ++i) {
        // The cast relies on the cases being numbered from 0 without gaps, up to kKeyActionCount.
        const auto action = KeyAction(i);
        // The raw value is a Qt key code, joined with the keypad flag where needed: 0x31 |
        // 0x20000000 gives 0x20000031 for keypad 1. The masks below take it apart again.
        const int raw = rawValue(action);
        EXPECT_FALSE(seen.contains(raw)) << "raw value used twice: " << raw;
        seen.insert(raw);
        EXPECT_EQ(keyActionFromRawValue(raw), action) << i;
        // A press of that key (with the keypad flag where the raw value has it) gives the case back.
        EXPECT_EQ(keyActionFrom(
                      raw & ~int(Qt::KeypadModifier), Qt::KeyboardModifiers(raw & int(Qt::KeypadModifier))),
            action)
            << i;
    }
    // Adding or removing a case changes this total, so the number has to be updated with the enum.
    EXPECT_EQ(seen.size(), 93);
}

TEST(KeyActionTest, RawValuesWithoutACaseGiveNone)
{
    // Raw values must match exactly. Key_Enter fails without its keypad flag, and a Control bit is
    // not ignored here as it is for a press.
    for (int raw : { 0, int(Qt::Key_Space), int(Qt::Key_Backspace), int(Qt::Key_Enter),
             int(Qt::KeypadModifier) | Qt::Key_A, int(Qt::ControlModifier) | Qt::Key_A, -1, 0x7fffffff })
        EXPECT_EQ(keyActionFromRawValue(raw), std::nullopt) << raw;
}
