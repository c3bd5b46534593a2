#pragma once

// Include after GoogleTest and Qt: Xlib defines macros such as None and Bool.

#include "tests/x11/X11TestSession.h"

#include <QTest>
#include <QWindow>

#include <chrono>
#include <initializer_list>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace velmora::test {

// The user at the keyboard: XTEST key events on a connection of the test's own.
class XTestKeyboard {
public:
    XTestKeyboard()
        : m_display(XOpenDisplay(nullptr))
    {
    }
    ~XTestKeyboard()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    XTestKeyboard(const XTestKeyboard&) = delete;
    XTestKeyboard& operator=(const XTestKeyboard&) = delete;

    Display* display() const { return m_display; }
    bool isOpen() const { return m_display != nullptr; }

    void keycode(int code, bool down)
    {
        XTestFakeKeyEvent(m_display, unsigned(code), down ? True : False, CurrentTime);
        XSync(m_display, False);
    }
    int code(KeySym sym) const { return XKeysymToKeycode(m_display, sym); }
    void key(KeySym sym, bool down) { keycode(code(sym), down); }

    // Press and release, the key held for `held`. Not held: both go to the server in one request
    // buffer, since a busy machine can keep this process from sending the release for longer than the
    // server's auto-repeat delay, and the repeats would press the key again (Ctrl+K twice toggles the
    // palette shut).
    void tap(KeySym sym, std::chrono::milliseconds held = std::chrono::milliseconds(0))
    {
        if (held.count() <= 0) {
            const auto keyCode = unsigned(code(sym));
            XTestFakeKeyEvent(m_display, keyCode, True, CurrentTime);
            XTestFakeKeyEvent(m_display, keyCode, False, CurrentTime);
            XSync(m_display, False);
            return;
        }
        key(sym, true);
        QTest::qWait(int(held.count()));
        key(sym, false);
    }

    // Ctrl+Alt+<key> with the key held for `held`.
    void chord(int keyCode, std::chrono::milliseconds held = std::chrono::milliseconds(20))
    {
        key(XK_Control_L, true);
        key(XK_Alt_L, true);
        keycode(keyCode, true);
        QTest::qWait(int(held.count()));
        keycode(keyCode, false);
        key(XK_Alt_L, false);
        key(XK_Control_L, false);
    }
    void ctrlAlt(KeySym sym) { chord(code(sym), std::chrono::milliseconds(60)); }

    // Presses `sym` with the modifiers held once the server has the keyboard on `window`, and returns
    // once Qt has handled the keys; false when the keyboard never came or Qt never caught up.
    bool pressIn(QWindow* window, KeySym sym, std::initializer_list<KeySym> modifiers = {})
    {
        if (!window || !waitForInputFocus(m_display, window->winId()))
            return false;
        for (KeySym modifier : modifiers)
            key(modifier, true);
        tap(sym);
        for (KeySym modifier : modifiers)
            key(modifier, false);
        return waitForQtToCatchUp(m_display, window);
    }

private:
    Display* m_display;
};

} // namespace velmora::test
