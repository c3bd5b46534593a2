/*
 * Turns raw key events from the X server into changes of the set of held modifiers, plus Caps
 * Lock, and hands them to the thread the monitor object lives in. start() sets up the connection,
 * takes the current keyboard state as the baseline and passes it all to a thread, whose loop
 * drains events and sleeps in poll(). While that thread runs, the loop alone uses the connection
 * and key state, so they need no lock. stop() wakes the loop through an eventfd and joins it
 * before freeing anything.
 */
#include "Platform/Desktop/X11ModifierMonitor.h"

#include "Platform/Foundation/Log.h"

#include <QHash>
#include <QMetaObject>
#include <QSet>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// Xlib last: its macros clash with names in Qt's headers.
#include "Platform/Desktop/X11Keys.h"
#include "Platform/Desktop/X11Util.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>

namespace velmora::desktop {

using foundation::Modifier;
using foundation::ModifierFlags;

struct X11ModifierMonitor::Impl {
    Display* display = nullptr;
    // Raised by Xlib (on the monitor's thread) when the server went away.
    std::atomic<bool> lost { false };
    int xiOpcode = 0;
    int xkbEventBase = -1;
    // Stays -1 when no such device is found or synthetic keys are wanted; run() then filters
    // nothing.
    int xtestKeyboard = -1;
    QSet<int> down; // modifier keycodes now held
    QHash<int, Modifier> modifierOf; // keycode -> modifier, from the current mapping
    bool capsLock = false;
    ModifierFlags modifiers;
    // Server time is 32-bit milliseconds and wraps after 49 days.
    quint32 lastTime = 0;
    quint64 wraps = 0;

    ~Impl() { x11::closeDisplay(display); }

    // A step back of more than half the 32-bit range counts as a wrap: 4294967290 followed by 5
    // adds 2^32 and gives 4294967.301 seconds. A small step back, such as 1000 to 990, is only a
    // late event and adds nothing.
    double seconds(Time time)
    {
        const quint32 t = quint32(time);
        if (t < lastTime && lastTime - t > 0x80000000u)
            wraps += 1ull << 32;
        lastTime = t;
        return double(wraps + t) / 1000.0;
    }

    void readMapping()
    {
        modifierOf.clear();
        int minCode = 0;
        int maxCode = 0;
        XDisplayKeycodes(display, &minCode, &maxCode);
        for (int code = minCode; code <= maxCode; ++code) {
            if (const auto modifier = x11::modifierOfKeysym(XkbKeycodeToKeysym(display, KeyCode(code), 0, 0)))
                modifierOf.insert(code, *modifier);
        }
    }

    // Keys are tracked by keycode, so with both Shift keys down, releasing one still leaves Shift
    // in the result.
    ModifierFlags heldModifiers() const
    {
        ModifierFlags flags;
        for (int code : down)
            flags |= modifierOf.value(code);
        return flags;
    }
};

X11ModifierMonitor::X11ModifierMonitor()
    : X11ModifierMonitor(Options {})
{
}

X11ModifierMonitor::X11ModifierMonitor(Options options)
    : m_options(std::move(options))
{
}

X11ModifierMonitor::~X11ModifierMonitor()
{
    stop();
}

bool X11ModifierMonitor::start()
{
    if (m_running)
        return true;
    // Held in a local until everything has succeeded: an early return destroys it, which closes
    // the display.
    auto impl = std::make_unique<Impl>();
    impl->display
        = XOpenDisplay(m_options.displayName.isEmpty() ? nullptr : m_options.displayName.constData());
    if (!impl->display) {
        foundation::diag(QStringLiteral("[KeyMonitor] cannot open the X display"));
        return false;
    }
    // The flag's address stays valid when the pointer moves to the member below, since the Impl
    // itself does not move.
    x11::endQuietlyOnConnectionLoss(impl->display, &impl->lost);
    int event = 0;
    int error = 0;
    int major = 2;
    int minor = 2;
    if (!XQueryExtension(impl->display, "XInputExtension", &impl->xiOpcode, &event, &error)
        || XIQueryVersion(impl->display, &major, &minor) != Success) {
        foundation::diag(
            QStringLiteral("[KeyMonitor] the X server has no XInput 2: the modifier double tap is off"));
        return false;
    }
    int xkbOpcode = 0;
    int xkbError = 0;
    int xkbMajor = XkbMajorVersion;
    int xkbMinor = XkbMinorVersion;
    if (XkbQueryExtension(impl->display, &xkbOpcode, &impl->xkbEventBase, &xkbError, &xkbMajor, &xkbMinor)) {
        // Only changes of the locked modifiers are asked for, so ordinary modifier presses cause
        // no state events.
        XkbSelectEventDetails(
            impl->display, XkbUseCoreKbd, XkbStateNotify, XkbModifierLockMask, XkbModifierLockMask);
        XkbSelectEvents(impl->display, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
        XkbStateRec state;
        if (XkbGetState(impl->display, XkbUseCoreKbd, &state) == Success)
            impl->capsLock = state.locked_mods & LockMask;
    } else {
        impl->xkbEventBase = -1;
    }

    if (m_options.ignoreSyntheticKeys) {
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(impl->display, XIAllDevices, &count);
        for (int i = 0; i < count; ++i) {
            if (devices[i].use == XISlaveKeyboard && QByteArray(devices[i].name).contains("XTEST"))
                impl->xtestKeyboard = devices[i].deviceid;
        }
        XIFreeDeviceInfo(devices);
    }
    impl->readMapping();
    // Keys already held when we start count as held, so their release is no change out of nothing.
    char keys[32] = {};
    // One bit per keycode: code 50 is bit 2 of byte 6. The mapping must have been read by now, as
    // it decides which held keys count.
    XQueryKeymap(impl->display, keys);
    for (int code = 8; code < 256; ++code) {
        if ((keys[code / 8] & (1 << (code % 8))) && impl->modifierOf.contains(code))
            impl->down.insert(code);
    }
    impl->modifiers = impl->heldModifiers();

    unsigned char maskBits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask { XIAllMasterDevices, int(sizeof(maskBits)), maskBits };
    XISetMask(maskBits, XI_RawKeyPress);
    XISetMask(maskBits, XI_RawKeyRelease);
    XISelectEvents(impl->display, DefaultRootWindow(impl->display), &mask, 1);
    // Waits until the server has processed the selection, so key events from here on are reported;
    // those already queued are kept.
    XSync(impl->display, False);

    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0)
        return false;
    // Cleared before the thread starts, or a restart after stop() would end the loop at once.
    m_stopping = false;
    d = std::move(impl);
    m_running = true;
    m_thread = std::thread([this, impl = d.get()]() { run(impl); });
    return true;
}

void X11ModifierMonitor::stop()
{
    if (!m_running)
        return;
    // Cleared first, so changes still queued for this object are dropped when their turn comes.
    m_running = false;
    m_stopping = true;
    const quint64 one = 1;
    [[maybe_unused]] const auto written = write(m_wakeFd, &one, sizeof(one));
    if (m_thread.joinable())
        m_thread.join();
    // Only after the join, since the loop polls this descriptor until it ends.
    close(m_wakeFd);
    m_wakeFd = -1;
    d.reset();
}

void X11ModifierMonitor::deliver(const ModifierChange& change)
{
    // Called on the monitor's thread. The check of m_running is queued to the object's own thread,
    // where it needs no lock.
    QMetaObject::invokeMethod(
        this,
        [this, change]() {
            if (m_running)
                emit modifiersChanged(change);
        },
        Qt::QueuedConnection);
}

void X11ModifierMonitor::run(Impl* impl)
{
    Display* display = impl->display;
    const int xfd = ConnectionNumber(display);
    while (!m_stopping && !impl->lost) {
        // Events Xlib has already read into its queue no longer make the socket readable, so the
        // queue must be empty before poll().
        while (!impl->lost && XPending(display) > 0 && !m_stopping) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == GenericEvent && event.xcookie.extension == impl->xiOpcode
                && XGetEventData(display, &event.xcookie)) {
                const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
                const bool press = event.xcookie.evtype == XI_RawKeyPress;
                const bool ours = impl->xtestKeyboard >= 0 && raw->sourceid == impl->xtestKeyboard;
                const int code = raw->detail;
                // Taken before the filter below, so that events of other keys also keep the wrap
                // detection up to date.
                const double time = impl->seconds(raw->time);
                // raw points into this data, so everything needed is copied out before it is
                // freed.
                XFreeEventData(display, &event.xcookie);
                if (ours || !impl->modifierOf.contains(code))
                    continue;
                // A release of a key that is not held (a duplicate) changes nothing.
                if (press)
                    impl->down.insert(code);
                else
                    impl->down.remove(code);
                const ModifierFlags held = impl->heldModifiers();
                // A second key of the same modifier leaves the flags equal and sends nothing.
                if (held != impl->modifiers) {
                    impl->modifiers = held;
                    deliver(ModifierChange { held, impl->capsLock, time });
                }
            } else if (impl->xkbEventBase >= 0 && event.type == impl->xkbEventBase) {
                auto* xkb = reinterpret_cast<XkbEvent*>(&event);
                if (xkb->any.xkb_type == XkbStateNotify) {
                    const bool capsLock = xkb->state.locked_mods & LockMask;
                    if (capsLock != impl->capsLock) {
                        impl->capsLock = capsLock;
                        deliver(ModifierChange { impl->modifiers, capsLock, impl->seconds(xkb->state.time) });
                    }
                } else if (xkb->any.xkb_type == XkbMapNotify) {
                    // Xlib's cached keymap must be refreshed first, because readMapping() looks
                    // keysyms up in it.
                    XkbRefreshKeyboardMapping(&xkb->map);
                    impl->readMapping();
                }
            }
        }
        if (impl->lost)
            break;
        // Without a timeout, only the X socket or the write in stop() ends the wait. The eventfd
        // is never read, as each start() makes a new one.
        pollfd fds[2] = { { xfd, POLLIN, 0 }, { m_wakeFd, POLLIN, 0 } };
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
    }
}

} // namespace velmora::desktop
