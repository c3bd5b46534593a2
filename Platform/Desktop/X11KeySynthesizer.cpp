/*
 * Types a key chord by faking key events through XTEST. send() resolves the chord to keycodes
 * before it touches the keyboard, so an untypable chord fails with nothing pressed. It then
 * releases the modifiers already down, presses the chord, holds it and lets go. A mutex keeps
 * concurrent calls from interleaving their events.
 */
#include "Platform/Desktop/X11KeySynthesizer.h"

#include "Platform/Foundation/Log.h"

#include <QList>

#include <thread>

// Xlib last: its macros clash with names in Qt's headers.
#include "Platform/Desktop/X11Keys.h"
#include "Platform/Desktop/X11Util.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace velmora::desktop {

using foundation::Modifier;

struct X11KeySynthesizer::Impl {
    Display* display = nullptr;

    ~Impl() { x11::closeDisplay(display); }

    KeyCode keycodeOf(KeySym sym) const { return XKeysymToKeycode(display, sym); }

    void key(KeyCode code, bool down) { XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime); }

    // The modifier keys that are down right now (the user may still hold the hot key's modifiers).
    QList<KeyCode> heldModifierKeys() const
    {
        // One bit per keycode, 256 in all: keycode 37 is bit 5 of byte 4. The scan starts at 8,
        // the lowest keycode X allows.
        char keys[32] = {};
        XQueryKeymap(display, keys);
        QList<KeyCode> held;
        for (int code = 8; code < 256; ++code) {
            if (!(keys[code / 8] & (1 << (code % 8))))
                continue;
            // AltGr needs its own test because modifierOfKeysym leaves it out, yet holding it
            // could change what the chord types.
            const KeySym sym = XkbKeycodeToKeysym(display, KeyCode(code), 0, 0);
            if (x11::modifierOfKeysym(sym) || sym == XK_ISO_Level3_Shift)
                held.append(KeyCode(code));
        }
        return held;
    }
};

std::unique_ptr<X11KeySynthesizer> X11KeySynthesizer::create(const QByteArray& displayName)
{
    auto impl = std::make_unique<Impl>();
    impl->display = x11::openMainThreadDisplay(displayName);
    if (!impl->display)
        return nullptr;
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(impl->display, &eventBase, &errorBase, &major, &minor))
        return nullptr;
    return std::unique_ptr<X11KeySynthesizer>(new X11KeySynthesizer(std::move(impl)));
}

X11KeySynthesizer::X11KeySynthesizer(std::unique_ptr<Impl> impl)
    : d(std::move(impl))
{
}

X11KeySynthesizer::~X11KeySynthesizer() = default;

bool X11KeySynthesizer::send(const KeyChord& chord, std::chrono::milliseconds hold)
{
    std::lock_guard lock(m_mutex);
    x11::drainEvents(d->display);
    const KeySym sym = x11::keysymForQtKey(chord.key);
    const KeyCode code = sym ? d->keycodeOf(sym) : 0;
    if (code == 0) {
        foundation::diag(QStringLiteral("[Keys] no key types %1").arg(describeChord(chord)));
        return false;
    }
    QList<KeyCode> modifiers;
    const std::pair<Modifier, KeySym> modifierKeys[] = { { Modifier::Control, XK_Control_L },
        { Modifier::Shift, XK_Shift_L }, { Modifier::Alt, XK_Alt_L }, { Modifier::Super, XK_Super_L } };
    for (const auto& [modifier, modifierSym] : modifierKeys) {
        if (!(chord.modifiers & modifier))
            continue;
        const KeyCode modifierCode = d->keycodeOf(modifierSym);
        // Nothing has been pressed yet, so there is nothing to undo.
        if (modifierCode == 0)
            return false;
        modifiers.append(modifierCode);
    }

    // The user may still hold the hot key's modifiers (Ctrl+Alt+E): the target would see Ctrl+Alt+C.
    for (KeyCode held : d->heldModifierKeys())
        d->key(held, false);
    for (KeyCode modifier : modifiers)
        d->key(modifier, true);
    d->key(code, true);
    // Pushes the presses out to the server before the sleep; left in Xlib's buffer, they could
    // arrive together with the releases and the hold would be lost.
    XSync(d->display, False);
    // Blocks the calling thread with the mutex held, so another send() waits at least this long.
    std::this_thread::sleep_for(hold);
    d->key(code, false);
    // Releases mirror the presses: Control, Shift, V down becomes V, Shift, Control up.
    for (auto it = modifiers.crbegin(); it != modifiers.crend(); ++it)
        d->key(*it, false);
    XSync(d->display, False);
    return true;
}

} // namespace velmora::desktop
