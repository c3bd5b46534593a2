#include "Platform/Desktop/InputTime.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QInputEvent>

#include <algorithm>
#include <array>
#include <cstring>

#include <xcb/xcb.h>

// Xlib last: its macros clash with names in Qt's headers.
#include <X11/Xlib.h>

namespace velmora::desktop::inputtime {

namespace {

// Set in the type of an event that another client made and sent (a SendEvent request).
constexpr quint8 kSentEvent = 0x80;

// The core protocol's presses carry the time right after their header; XInput 2's device events
// (which Qt asks for the pointer) after their longer one.
constexpr int kCoreTimeOffset = 4;
constexpr int kXInputTimeOffset = 12;
constexpr quint16 kXInputKeyPress = 2;
constexpr quint16 kXInputButtonPress = 4;
constexpr quint16 kXInputTouchBegin = 18;

quint32 timeAt(const void* event, int offset)
{
    quint32 time = 0;
    std::memcpy(&time, static_cast<const char*>(event) + offset, sizeof time);
    return time;
}

// Whether `a` comes after `b` on the server's clock, which wraps every 49 days.
bool later(quint32 a, quint32 b)
{
    return qint32(a - b) > 0;
}

class Follower final : public QAbstractNativeEventFilter {
public:
    explicit Follower(int xinputOpcode)
        : m_xinputOpcode(xinputOpcode)
    {
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // A press another client sent (XSendEvent) carries whatever time its sender wrote, often 0 or
        // one of its own making: taken for the server's, one such press could put the newest time ahead
        // of the server's clock and make every real click after it look older than a popup.
        if (event->response_type & kSentEvent)
            return false;
        switch (event->response_type) {
        case XCB_KEY_PRESS:
            heard(timeAt(event, kCoreTimeOffset), false);
            break;
        case XCB_BUTTON_PRESS:
            heard(timeAt(event, kCoreTimeOffset), true);
            break;
        case XCB_GE_GENERIC: {
            const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
            if (m_xinputOpcode < 0 || generic->extension != m_xinputOpcode)
                break;
            const quint16 type = generic->event_type;
            if (type == kXInputKeyPress || type == kXInputButtonPress || type == kXInputTouchBegin)
                heard(timeAt(event, kXInputTimeOffset), type != kXInputKeyPress);
            break;
        }
        default:
            break;
        }
        return false;
    }

    std::optional<quint32> latest;
    // The last few button presses the server sent: a press delivered with one of these times came from
    // the server, and Qt may still be about to deliver it.
    std::array<quint32, 16> presses {};
    std::size_t pressCount = 0;

private:
    void heard(quint32 time, bool button)
    {
        if (!latest || later(time, *latest))
            latest = time;
        if (button)
            presses[pressCount++ % presses.size()] = time;
    }

    int m_xinputOpcode;
};

Follower* g_follower = nullptr;

int xinputOpcode(Display* display)
{
    int opcode = -1, firstEvent = 0, firstError = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &firstEvent, &firstError))
        return -1;
    return opcode;
}

} // namespace

void follow()
{
    if (g_follower || !qGuiApp)
        return;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->display())
        return;
    // Lives as long as the process: the application's filters are dropped with the application.
    g_follower = new Follower(xinputOpcode(x11->display()));
    qGuiApp->installNativeEventFilter(g_follower);
}

std::optional<quint32> latest()
{
    return g_follower ? g_follower->latest : std::nullopt;
}

bool cameBefore(const QInputEvent& press, std::optional<quint32> openedAt)
{
    if (!g_follower || !openedAt)
        return false;
    const auto time = quint32(press.timestamp());
    const std::size_t kept = std::min(g_follower->pressCount, g_follower->presses.size());
    const auto end = g_follower->presses.begin() + kept;
    if (std::find(g_follower->presses.begin(), end, time) == end)
        return false;
    return later(*openedAt, time);
}

} // namespace velmora::desktop::inputtime
