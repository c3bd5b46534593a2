/*
 * Owns the X11 clipboard and answers other clients' requests for its content. The constructor
 * opens the connection and a window, take() claims the selection and starts a thread, and serve()
 * answers on it until the destructor stops it. From that start on the connection belongs to the
 * thread; the other methods reach it only through atomic flags and counters. The time of taking
 * ownership decides which requests are too old to be answered.
 */
#include "ClipboardOwner.h"

#include <vector>

#include <poll.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace velmora::test {

// Keeps the Xlib types out of the header. A null display means that the connection failed, and the
// other members then keep their zeros.
struct ClipboardOwner::X {
    Display* display = nullptr;
    Window window = 0;
    Atom clipboard = 0;
    Atom targets = 0;
    Atom timestamp = 0;
    // Filled before the serving thread starts and not changed afterwards, so the thread reads it
    // without a lock.
    std::vector<std::pair<Atom, QByteArray>> formats;
    Time ownedAt = CurrentTime;
};

namespace {

// The ICCCM way to learn the server's time: change a property of a window of ours (appending nothing)
// and read the time off the PropertyNotify that answers it.
Time currentTime(Display* display, Window window)
{
    const Atom probe = XInternAtom(display, "VELMORA_TEST_TIME", False);
    XChangeProperty(display, window, probe, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    XEvent event;
    // The window must have PropertyChangeMask selected, or this waits forever. Only property
    // events of this window are taken from the queue; others stay there for serve().
    do
        XWindowEvent(display, window, PropertyChangeMask, &event);
    while (event.xproperty.atom != probe);
    return event.xproperty.time;
}

} // namespace

ClipboardOwner::ClipboardOwner()
    : m_x(std::make_unique<X>())
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return;
    m_x->display = display;
    // The window is never mapped: it serves only as the selection's owner and for reading the
    // time.
    m_x->window = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(display, m_x->window, PropertyChangeMask);
    m_x->clipboard = XInternAtom(display, "CLIPBOARD", False);
    m_x->targets = XInternAtom(display, "TARGETS", False);
    m_x->timestamp = XInternAtom(display, "TIMESTAMP", False);
}

ClipboardOwner::~ClipboardOwner()
{
    // The thread is joined before the display is closed, because it uses the display until its
    // loop ends, which takes about 50 ms at most when it is idle.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_x->display) {
        XDestroyWindow(m_x->display, m_x->window);
        XCloseDisplay(m_x->display);
    }
}

unsigned long ClipboardOwner::window() const
{
    return m_x->window;
}

unsigned long ClipboardOwner::serverTime()
{
    // Its own connection: the owner's is the serving thread's once it took the clipboard.
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 0;
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(display, window, PropertyChangeMask);
    const Time now = currentTime(display, window);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return now;
}

// Works once per object: after a success the thread is running and a second call returns false.
bool ClipboardOwner::take(const Formats& formats, unsigned long after)
{
    Display* display = m_x->display;
    if (!display || m_thread.joinable())
        return false;
    for (const auto& [target, content] : formats)
        m_x->formats.emplace_back(XInternAtom(display, target.constData(), False), content);
    // The server counts milliseconds: wait for the next one when it still shows `after`.
    Time now = currentTime(display, m_x->window);
    // With `after` at 5000 and the server still at 5000, this asks again until it shows 5001. The
    // default 0 passes at the first reading.
    while (now <= after)
        now = currentTime(display, m_x->window);
    m_x->ownedAt = now;
    XSetSelectionOwner(display, m_x->clipboard, m_x->window, now);
    // XSetSelectionOwner reports no failure itself, so the owner is read back.
    if (XGetSelectionOwner(display, m_x->clipboard) != m_x->window)
        return false;
    // Set before the thread starts: a SelectionClear handled early by serve() would otherwise be
    // overwritten with true.
    m_owns = true;
    m_thread = std::thread([this] { serve(); });
    return true;
}

void ClipboardOwner::serve()
{
    Display* display = m_x->display;
    while (!m_stop) {
        // XPending comes before poll because events that Xlib has already read into its queue no
        // longer make the socket readable.
        if (!XPending(display)) {
            // Woken by the connection; the time-out only lets the destructor stop the thread.
            pollfd ready { ConnectionNumber(display), POLLIN, 0 };
            poll(&ready, 1, 50);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionClear) {
            // The loop goes on after the loss, so that late requests still get an answer, a
            // refusal.
            m_owns = false;
            continue;
        }
        if (event.type != SelectionRequest)
            continue;
        const XSelectionRequestEvent& request = event.xselectionrequest;
        XSelectionEvent reply {};
        reply.type = SelectionNotify;
        reply.display = display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        // None tells the requestor that it was refused; each branch that delivers something
        // replaces it.
        reply.property = None;
        // Clients older than the ICCCM name no property: the target stands in for it.
        const Atom property = request.property != None ? request.property : request.target;
        // Taken at 5001, a request stamped 5000 is refused and one stamped 5001 is answered.
        const bool tooOld = request.time != CurrentTime && request.time < m_x->ownedAt;
        if (m_answering && m_owns && !tooOld && request.selection == m_x->clipboard) {
            if (request.target == m_x->targets) {
                // Xlib expects 32-bit property data as an array of long, even where long has 64
                // bits.
                std::vector<long> atoms { long(m_x->targets), long(m_x->timestamp) };
                for (const auto& [atom, content] : m_x->formats)
                    atoms.push_back(long(atom));
                XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms.data()), int(atoms.size()));
                reply.property = property;
            } else if (request.target == m_x->timestamp) {
                const long time = long(m_x->ownedAt);
                XChangeProperty(display, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&time), 1);
                reply.property = property;
            } else {
                // There is no early exit, so when a target is listed twice the later content
                // replaces the earlier. A target not listed leaves the property None.
                for (const auto& [atom, content] : m_x->formats) {
                    if (atom != request.target)
                        continue;
                    XChangeProperty(display, request.requestor, property, atom, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(content.constData()), int(content.size()));
                    reply.property = property;
                }
            }
        }
        // Counted before the reply is sent, so a requestor that has its answer finds the counters
        // up to date.
        if (reply.property == None)
            ++m_refused;
        else
            ++m_answered;
        // Sent after the property is written, since the requestor reads the property as soon as
        // this event arrives.
        XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display);
    }
}

} // namespace velmora::test
