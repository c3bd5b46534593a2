#include "Platform/Desktop/X11HotKeyGrabber.h"

#include "Platform/Foundation/Log.h"

#include <QMetaObject>
#include <QSocketNotifier>

// Xlib last: its macros clash with names in Qt's headers.
#include "Platform/Desktop/X11Keys.h"
#include "Platform/Desktop/X11Util.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>

namespace velmora::desktop {

struct X11HotKeyGrabber::Impl {
    Display* display = nullptr;
    Window root = 0;
    int xkbEventBase = 0;
    x11::ModifierMasks masks;
    // Per grabbed chord, the key and modifiers it was grabbed with (kept so the ungrab matches the grab
    // even after the mapping changed).
    struct Grab {
        KeyCode keycode = 0;
        unsigned modifiers = 0;
        unsigned locks = 0;
    };
    QHash<KeyChord, Grab> grabs;
    QSet<KeyCode> down; // keys of hot keys now held, so auto-repeat does not fire again
    int xiOpcode = -1;
    bool watchingReleases = false;

    // We let go of the keyboard at each press (below), so the release of a held hot key may reach
    // another window instead of us; raw release events tell us of it. Watched only while a hot key is
    // held, so ordinary typing never wakes the program.
    void watchReleases()
    {
        const bool wanted = !down.isEmpty() && xiOpcode >= 0;
        if (wanted == watchingReleases)
            return;
        watchingReleases = wanted;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        if (wanted)
            XISetMask(bits, XI_RawKeyRelease);
        XIEventMask mask { XIAllMasterDevices, int(sizeof(bits)), bits };
        XISelectEvents(display, root, &mask, 1);
        XFlush(display);
    }

    ~Impl() { x11::closeDisplay(display); }

    // Every combination of the lock bits, the empty one included.
    static QList<unsigned> lockCombinations(unsigned locks)
    {
        QList<unsigned> combinations { 0 };
        for (unsigned bit = 1; bit <= locks; bit <<= 1) {
            if (!(locks & bit))
                continue;
            const qsizetype count = combinations.size();
            for (qsizetype i = 0; i < count; ++i)
                combinations.append(combinations[i] | bit);
        }
        return combinations;
    }

    void ungrab(const Grab& grab)
    {
        x11::trapErrors(display, [&]() {
            for (unsigned locks : lockCombinations(grab.locks))
                XUngrabKey(display, grab.keycode, grab.modifiers | locks, root);
        });
    }
};

std::unique_ptr<X11HotKeyGrabber> X11HotKeyGrabber::create(const QByteArray& displayName)
{
    auto impl = std::make_unique<Impl>();
    impl->display = x11::openMainThreadDisplay(displayName);
    if (!impl->display)
        return nullptr;
    impl->root = DefaultRootWindow(impl->display);
    int opcode = 0;
    int errorBase = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    if (XkbQueryExtension(impl->display, &opcode, &impl->xkbEventBase, &errorBase, &major, &minor)) {
        // Held keys then repeat as presses alone, without releases in between.
        Bool supported = False;
        XkbSetDetectableAutoRepeat(impl->display, True, &supported);
        XkbSelectEvents(impl->display, XkbUseCoreKbd, XkbMapNotifyMask | XkbNewKeyboardNotifyMask,
            XkbMapNotifyMask | XkbNewKeyboardNotifyMask);
    } else {
        impl->xkbEventBase = -1;
    }
    int xiEvent = 0;
    int xiError = 0;
    int xiMajor = 2;
    int xiMinor = 2;
    if (!XQueryExtension(impl->display, "XInputExtension", &impl->xiOpcode, &xiEvent, &xiError)
        || XIQueryVersion(impl->display, &xiMajor, &xiMinor) != Success)
        impl->xiOpcode = -1;
    impl->masks = x11::readModifierMasks(impl->display);
    XFlush(impl->display);
    return std::unique_ptr<X11HotKeyGrabber>(new X11HotKeyGrabber(std::move(impl)));
}

X11HotKeyGrabber::X11HotKeyGrabber(std::unique_ptr<Impl> impl)
    : d(std::move(impl))
{
    m_notifier = new QSocketNotifier(ConnectionNumber(d->display), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &X11HotKeyGrabber::readEvents);
}

X11HotKeyGrabber::~X11HotKeyGrabber()
{
    delete m_notifier;
    if (x11::isConnectionLost(d->display))
        return;
    for (const auto& grab : std::as_const(d->grabs))
        d->ungrab(grab);
}

GrabStatus X11HotKeyGrabber::grabAtServer(const KeyChord& chord)
{
    const KeySym keysym = x11::keysymForQtKey(chord.key);
    const KeyCode keycode = keysym ? XKeysymToKeycode(d->display, keysym) : 0;
    if (keycode == 0)
        return GrabStatus::NoSuchKey;
    Impl::Grab grab { keycode, d->masks.forModifiers(chord.modifiers), d->masks.locks() };
    int firstError = 0;
    const int error = x11::trapErrors(d->display, [&]() {
        for (unsigned locks : Impl::lockCombinations(grab.locks))
            XGrabKey(
                d->display, keycode, grab.modifiers | locks, d->root, False, GrabModeAsync, GrabModeAsync);
    });
    firstError = error;
    scheduleRead();
    if (firstError != 0) {
        // Release the combinations that did succeed: half a hot key would fire only with some locks on.
        d->ungrab(grab);
        return firstError == BadAccess ? GrabStatus::Taken : GrabStatus::NoSuchKey;
    }
    d->grabs.insert(chord, grab);
    return GrabStatus::Grabbed;
}

void X11HotKeyGrabber::ungrabAtServer(const KeyChord& chord)
{
    const auto it = d->grabs.constFind(chord);
    if (it == d->grabs.constEnd())
        return;
    d->ungrab(*it);
    d->down.remove(it->keycode);
    d->grabs.erase(it);
    d->watchReleases();
    scheduleRead();
}

GrabStatus X11HotKeyGrabber::grab(const KeyChord& chord)
{
    if (!chord.isValid())
        return GrabStatus::NoSuchKey;
    if (m_chords.contains(chord))
        return GrabStatus::Grabbed;
    if (m_paused) {
        m_chords.append(chord);
        return GrabStatus::Grabbed;
    }
    const GrabStatus status = grabAtServer(chord);
    if (status == GrabStatus::Grabbed)
        m_chords.append(chord);
    else
        foundation::diag(QStringLiteral("[HotKey] cannot grab %1: %2")
                             .arg(describeChord(chord),
                                 status == GrabStatus::Taken ? QStringLiteral("another program holds it")
                                                             : QStringLiteral("no key types it")));
    return status;
}

void X11HotKeyGrabber::ungrab(const KeyChord& chord)
{
    m_chords.removeAll(chord);
    ungrabAtServer(chord);
}

void X11HotKeyGrabber::ungrabAll()
{
    m_chords.clear();
    for (const KeyChord& chord : d->grabs.keys())
        ungrabAtServer(chord);
}

void X11HotKeyGrabber::setPaused(bool paused)
{
    if (paused == m_paused)
        return;
    m_paused = paused;
    if (paused) {
        for (const KeyChord& chord : d->grabs.keys())
            ungrabAtServer(chord);
        return;
    }
    const QList<KeyChord> chords = m_chords;
    for (const KeyChord& chord : chords) {
        const GrabStatus status = grabAtServer(chord);
        if (status != GrabStatus::Grabbed) {
            m_chords.removeAll(chord);
            emit grabLost(chord, status);
        }
    }
}

void X11HotKeyGrabber::remap()
{
    m_remapScheduled = false;
    d->masks = x11::readModifierMasks(d->display);
    if (m_paused)
        return;
    // The server also announces a "new keyboard" whenever input switches between devices (a real
    // keyboard and XTEST, for one) with nothing changed; only grabs whose key or bits moved are redone,
    // so a held hot key stays held.
    const QList<KeyChord> chords = m_chords;
    for (const KeyChord& chord : chords) {
        const KeySym keysym = x11::keysymForQtKey(chord.key);
        const KeyCode keycode = keysym ? XKeysymToKeycode(d->display, keysym) : 0;
        const auto it = d->grabs.constFind(chord);
        if (it != d->grabs.constEnd() && it->keycode == keycode
            && it->modifiers == d->masks.forModifiers(chord.modifiers) && it->locks == d->masks.locks())
            continue;
        ungrabAtServer(chord);
        const GrabStatus status = grabAtServer(chord);
        if (status != GrabStatus::Grabbed) {
            m_chords.removeAll(chord);
            foundation::diag(
                QStringLiteral("[HotKey] lost %1 after a keyboard mapping change").arg(describeChord(chord)));
            emit grabLost(chord, status);
        }
    }
}

void X11HotKeyGrabber::scheduleRead()
{
    // Round trips (the syncs of a grab) can pull events into Xlib's queue, where the socket notifier no
    // longer sees them.
    if (m_readScheduled)
        return;
    m_readScheduled = true;
    QMetaObject::invokeMethod(this, &X11HotKeyGrabber::readEvents, Qt::QueuedConnection);
}

void X11HotKeyGrabber::readEvents()
{
    m_readScheduled = false;
    Display* display = d->display;
    if (x11::isConnectionLost(display)) {
        // The socket stays readable at its end; nothing more will come.
        m_notifier->setEnabled(false);
        x11::quitForLostConnection(display);
        return;
    }
    while (!x11::isConnectionLost(display) && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == KeyPress) {
            const KeyCode keycode = event.xkey.keycode;
            // The press made our passive grab an active grab of the whole keyboard, which would hold
            // on to it until the key is released: the Ctrl+C we synthesize next would come to us
            // instead of the application. Let go at once; the passive grab stays.
            XUngrabKeyboard(display, CurrentTime);
            XFlush(display);
            if (d->down.contains(keycode))
                continue; // auto-repeat of a held hot key
            const foundation::ModifierFlags modifiers = d->masks.modifiersOf(event.xkey.state);
            for (auto it = d->grabs.cbegin(); it != d->grabs.cend(); ++it) {
                if (it->keycode == keycode && d->masks.modifiersOf(it->modifiers) == modifiers) {
                    // A copy: a handler may ungrab and so drop the entry.
                    const KeyChord chord = it.key();
                    d->down.insert(keycode);
                    d->watchReleases();
                    emit pressed(chord);
                    break;
                }
            }
        } else if (event.type == KeyRelease) {
            // Without detectable auto-repeat a held key sends release+press pairs with one time stamp.
            if (XEventsQueued(display, QueuedAfterReading) > 0) {
                XEvent next;
                XPeekEvent(display, &next);
                if (next.type == KeyPress && next.xkey.keycode == event.xkey.keycode
                    && next.xkey.time == event.xkey.time)
                    continue;
            }
            d->down.remove(KeyCode(event.xkey.keycode));
            d->watchReleases();
        } else if (event.type == GenericEvent && event.xcookie.extension == d->xiOpcode
            && XGetEventData(display, &event.xcookie)) {
            if (event.xcookie.evtype == XI_RawKeyRelease) {
                const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
                d->down.remove(KeyCode(raw->detail));
            }
            XFreeEventData(display, &event.xcookie);
            d->watchReleases();
        } else if (event.type == MappingNotify) {
            if (event.xmapping.request != MappingPointer) {
                XRefreshKeyboardMapping(&event.xmapping);
                if (!m_remapScheduled) {
                    m_remapScheduled = true;
                    // Mapping changes come in bursts; take the grabs again once per burst.
                    QMetaObject::invokeMethod(this, &X11HotKeyGrabber::remap, Qt::QueuedConnection);
                }
            }
        } else if (d->xkbEventBase >= 0 && event.type == d->xkbEventBase) {
            XkbEvent* xkb = reinterpret_cast<XkbEvent*>(&event);
            if (xkb->any.xkb_type == XkbMapNotify || xkb->any.xkb_type == XkbNewKeyboardNotify) {
                if (xkb->any.xkb_type == XkbMapNotify)
                    XkbRefreshKeyboardMapping(&xkb->map);
                if (!m_remapScheduled) {
                    m_remapScheduled = true;
                    QMetaObject::invokeMethod(this, &X11HotKeyGrabber::remap, Qt::QueuedConnection);
                }
            }
        }
    }
}

} // namespace velmora::desktop
