/*
 * Drives a program's windows through the X server as a user would, and measures how long a window
 * leaves pings unanswered. X11User looks windows up by process id and sends key and button events
 * over its own connection. WindowPinger opens a second connection, which its thread uses alone
 * between start() and stop(). That thread sends numbered pings and matches the answers, while
 * begin(), end() and catchUp() read the same counters from the caller's thread under one mutex. A
 * measurement goes start(), begin(), the actions to be timed, end().
 */
#include "X11Driver.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace velmora::bench {

long long monotonicMs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole milliseconds, the rest cut off: 12 s and 345678901 ns give 12345. The starting point
    // is arbitrary, so just differences between two calls mean something.
    return static_cast<long long>(now.tv_sec) * 1000LL + now.tv_nsec / 1000000;
}

namespace {

// A window property of 32-bit items (CARDINAL, WINDOW ...), as longs.
std::vector<unsigned long> longsProperty(Display* display, Window window, const char* name, Atom type)
{
    std::vector<unsigned long> values;
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(display, name, False);
    if (XGetWindowProperty(
            display, window, property, 0, 1 << 20, False, type, &actualType, &format, &count, &after, &data)
            == Success
        && data && format == 32) {
        // Xlib hands out format 32 items as C longs, even where a long has 64 bits, so reading
        // them as 32-bit integers would split each value in two.
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        values.assign(items, items + count);
    }
    if (data)
        XFree(data);
    return values;
}

// A window that went away between a look-up and its use is no reason to end the benchmark.
int ignoreErrors(Display*, XErrorEvent*)
{
    // Xlib's default handler ends the process on a protocol error; with this one the failed call
    // merely returns its failure value.
    return 0;
}

} // namespace

// --- X11User ---------------------------------------------------------------------------------------------

X11User::X11User()
    : m_display(XOpenDisplay(nullptr))
{
    // The handler belongs to the whole process, not to this connection, so it covers the pinger's
    // connection too.
    XSetErrorHandler(ignoreErrors);
}

X11User::~X11User()
{
    if (m_display)
        XCloseDisplay(m_display);
}

// To be checked before the other calls: DefaultRootWindow and its like read straight from the
// display structure.
bool X11User::isOpen() const
{
    return m_display != nullptr;
}

std::optional<unsigned long> X11User::findWindow(qint64 pid) const
{
    const Window root = DefaultRootWindow(m_display);
    std::optional<unsigned long> best;
    long long bestArea = 0;
    for (unsigned long window : longsProperty(m_display, root, "_NET_CLIENT_LIST", XA_WINDOW)) {
        const auto pids = longsProperty(m_display, window, "_NET_WM_PID", XA_CARDINAL);
        if (pids.empty() || qint64(pids.front()) != pid)
            continue;
        XWindowAttributes attributes {};
        if (!XGetWindowAttributes(m_display, window, &attributes) || attributes.map_state != IsViewable)
            continue;
        const long long area = static_cast<long long>(attributes.width) * attributes.height;
        // With a 1200x800 window (960000) and a 300x200 dialog (60000) the first wins, in whatever
        // order they are listed. Of equal areas the one listed first stays.
        if (area > bestArea) {
            bestArea = area;
            best = window;
        }
    }
    return best;
}

std::optional<unsigned long> X11User::findWindowTitled(qint64 pid, const QString& prefix) const
{
    const Window root = DefaultRootWindow(m_display);
    for (unsigned long window : longsProperty(m_display, root, "_NET_CLIENT_LIST", XA_WINDOW)) {
        const auto pids = longsProperty(m_display, window, "_NET_WM_PID", XA_CARDINAL);
        // The title is fetched last, so windows of other processes cost no extra round trip.
        if (pids.empty() || qint64(pids.front()) != pid || !title(window).startsWith(prefix))
            continue;
        XWindowAttributes attributes {};
        if (XGetWindowAttributes(m_display, window, &attributes) && attributes.map_state == IsViewable)
            return window;
    }
    return std::nullopt;
}

std::optional<WindowGeometry> X11User::geometry(unsigned long window) const
{
    XWindowAttributes attributes {};
    if (!XGetWindowAttributes(m_display, window, &attributes))
        return std::nullopt;
    int x = 0;
    int y = 0;
    Window child = 0;
    // The attributes' own x and y are relative to the parent, which may be a window manager's
    // frame; translating the window's corner (0, 0) gives its place on the root.
    XTranslateCoordinates(m_display, window, DefaultRootWindow(m_display), 0, 0, &x, &y, &child);
    return WindowGeometry { x, y, attributes.width, attributes.height };
}

QString X11User::title(unsigned long window) const
{
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    QString result;
    if (XGetWindowProperty(m_display, window, XInternAtom(m_display, "_NET_WM_NAME", False), 0, 4096, False,
            XInternAtom(m_display, "UTF8_STRING", False), &actualType, &format, &count, &after, &data)
            == Success
        && data && format == 8)
        result = QString::fromUtf8(reinterpret_cast<const char*>(data), int(count));
    if (data)
        XFree(data);
    return result;
}

bool X11User::hasInputFocus(unsigned long window) const
{
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(m_display, &focus, &revert);
    // The focus may sit on a child of the top-level window (Qt's own focus proxy).
    for (Window at = focus; at != 0 && at != PointerRoot;) {
        if (at == window)
            return true;
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(m_display, at, &root, &parent, &children, &count))
            return false;
        if (children)
            XFree(children);
        if (parent == root)
            return false;
        at = parent;
    }
    return false;
}

// Goes to whatever holds the keyboard focus. A keycode names a key without its shift level, so the
// keysym for "A" presses the same key as "a". XSync returns once the server has processed the
// event.
void X11User::key(unsigned long keysym, bool down)
{
    XTestFakeKeyEvent(m_display, XKeysymToKeycode(m_display, keysym), down ? True : False, CurrentTime);
    XSync(m_display, False);
}

void X11User::type(const QString& text)
{
    for (const QChar c : text) {
        // Letters and digits are their own keysym names, but the space is called "space".
        // Characters whose name differs, such as "-", yield NoSymbol and are skipped.
        const KeySym sym
            = c == QLatin1Char(' ') ? XK_space : XStringToKeysym(QString(c).toLatin1().constData());
        if (sym == NoSymbol)
            continue;
        key(sym, true);
        key(sym, false);
    }
}

void X11User::tapKey(const char* keysym, bool control, bool shift)
{
    const KeySym sym = XStringToKeysym(keysym);
    if (control)
        key(XK_Control_L, true);
    if (shift)
        key(XK_Shift_L, true);
    key(sym, true);
    key(sym, false);
    if (shift)
        key(XK_Shift_L, false);
    if (control)
        key(XK_Control_L, false);
}

// Takes root coordinates: for a window at (100, 50), the point (20, 10) inside it is (120, 60).
// The pointer moves first because a button event acts where the pointer is.
void X11User::click(int x, int y, unsigned int button)
{
    XTestFakeMotionEvent(m_display, DefaultScreen(m_display), x, y, CurrentTime);
    XTestFakeButtonEvent(m_display, button, True, CurrentTime);
    XTestFakeButtonEvent(m_display, button, False, CurrentTime);
    XSync(m_display, False);
}

// --- WindowPinger ----------------------------------------------------------------------------------------

WindowPinger::WindowPinger()
    : m_sentAt(new long long[kRing])
{
}

WindowPinger::~WindowPinger()
{
    stop();
}

bool WindowPinger::start(unsigned long window, int intervalMs)
{
    m_display = XOpenDisplay(nullptr);
    if (!m_display)
        return false;
    m_window = window;
    m_intervalMs = intervalMs;
    // The program answers a ping by sending it back to the root window for the window manager: Qt
    // sends it to every client that listens for the root's structure (or redirects its substructure),
    // this one among them.
    XSelectInput(m_display, DefaultRootWindow(m_display), StructureNotifyMask);
    XSync(m_display, False);
    // Started last, since run() reads the display, window and interval without the lock.
    m_thread = std::thread([this] { run(); });
    return true;
}

void WindowPinger::stop()
{
    // Covers a pinger never started or already stopped, so the destructor may follow an explicit
    // stop().
    if (!m_thread.joinable())
        return;
    m_stopping = true;
    // The thread must be gone before its connection is closed.
    m_thread.join();
    XCloseDisplay(m_display);
    m_display = nullptr;
}

void WindowPinger::begin()
{
    std::lock_guard lock(m_mutex);
    // A ping still open is kept, and its whole wait counts: sent at 1000, begin() at 1200,
    // answered at 1300, it adds 300.
    m_spanLongest = 0;
}

long long WindowPinger::end()
{
    std::lock_guard lock(m_mutex);
    long long longest = m_spanLongest;
    if (m_oldestOpenSentAt >= 0)
        longest = std::max(longest, monotonicMs() - m_oldestOpenSentAt);
    return longest;
}

bool WindowPinger::catchUp(int timeoutMs)
{
    std::uint32_t target = 0;
    {
        std::lock_guard lock(m_mutex);
        // The next serial is not yet sent. If 41 was the last, the wait is for 42, because 41 may
        // have reached the window ahead of the input.
        target = m_nextSerial;
    }
    const long long deadline = monotonicMs() + timeoutMs;
    while (monotonicMs() < deadline) {
        {
            std::lock_guard lock(m_mutex);
            if (m_lastAnswered >= target)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void WindowPinger::note(std::uint32_t serial, long long now)
{
    std::lock_guard lock(m_mutex);
    if (serial <= m_lastAnswered || serial >= m_nextSerial)
        return; // another client's ping, or one answered twice
    m_lastAnswered = serial;
    // Answers come in order: every ping up to this one is answered, the oldest waited longest.
    if (m_oldestOpenSentAt >= 0)
        m_spanLongest = std::max(m_spanLongest, now - m_oldestOpenSentAt);
    if (serial + 1 < m_nextSerial) {
        m_oldestOpenSerial = serial + 1;
        // A slot is reused after 65536 pings, about 262 seconds at 4 ms apart; the oldest ping's
        // time is held outside the ring.
        m_oldestOpenSentAt = m_sentAt[m_oldestOpenSerial % kRing];
    } else {
        m_oldestOpenSentAt = -1;
    }
    ++m_answered;
}

void WindowPinger::run()
{
    const Atom protocols = XInternAtom(m_display, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(m_display, "_NET_WM_PING", False);
    long long nextPing = 0;
    while (!m_stopping) {
        long long now = monotonicMs();
        if (now >= nextPing) {
            std::uint32_t serial = 0;
            {
                std::lock_guard lock(m_mutex);
                serial = m_nextSerial++;
                m_sentAt[serial % kRing] = now;
                // While an older ping is open, it stays the one the wait is measured from.
                if (m_oldestOpenSentAt < 0) {
                    m_oldestOpenSerial = serial;
                    m_oldestOpenSentAt = now;
                }
            }
            XEvent event {};
            event.xclient.type = ClientMessage;
            event.xclient.window = m_window;
            event.xclient.message_type = protocols;
            event.xclient.format = 32;
            event.xclient.data.l[0] = long(ping);
            // The client sends this field back unchanged, which lets note() tell which ping was
            // answered.
            event.xclient.data.l[1] = long(serial);
            event.xclient.data.l[2] = long(m_window);
            XSendEvent(m_display, m_window, False, NoEventMask, &event);
            XFlush(m_display);
            // Counted from this send, so a late round is not followed by a burst of pings.
            nextPing = now + m_intervalMs;
        }
        pollfd fd { ConnectionNumber(m_display), POLLIN, 0 };
        // Events Xlib has already read into its queue would not wake poll(), hence XPending first.
        // The wait ends when the next ping is due, and at 50 ms at the latest so that stop() is
        // noticed.
        if (!XPending(m_display))
            poll(&fd, 1, int(std::max(0LL, std::min(nextPing - monotonicMs(), 50LL))));
        while (XPending(m_display)) {
            XEvent event {};
            XNextEvent(m_display, &event);
            // The root also delivers structure events and other clients' messages; an answer names
            // the pinged window in its third field.
            if (event.type != ClientMessage || event.xclient.message_type != protocols
                || Atom(event.xclient.data.l[0]) != ping || Window(event.xclient.data.l[2]) != m_window)
                continue;
            note(std::uint32_t(event.xclient.data.l[1]), monotonicMs());
        }
    }
}

} // namespace velmora::bench
