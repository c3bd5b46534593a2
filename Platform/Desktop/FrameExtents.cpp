#include "Platform/Desktop/FrameExtents.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QPointer>
#include <QWindow>

#include <algorithm>
#include <vector>

#include <xcb/xcb.h>

// Xlib last: its macros clash with names in Qt's headers.
#include <X11/Xlib.h>

namespace velmora::desktop::frameextents {

namespace {

class Listener final : public QAbstractNativeEventFilter {
public:
    explicit Listener(xcb_atom_t extents)
        : m_extents(extents)
    {
    }

    void add(xcb_window_t window, QObject* context, std::function<void()> told)
    {
        forgetGone();
        m_watched.push_back({ window, context, std::move(told) });
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
            return false;
        const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (change->atom != m_extents)
            return false;
        forgetGone();
        for (const Watched& watched : m_watched) {
            // Qt marks the margins it knows as stale when it handles this event, after this filter:
            // queued, the call comes once it has.
            if (watched.window == change->window)
                QMetaObject::invokeMethod(watched.context.data(), watched.told, Qt::QueuedConnection);
        }
        return false;
    }

private:
    struct Watched {
        xcb_window_t window;
        QPointer<QObject> context;
        std::function<void()> told;
    };

    void forgetGone()
    {
        m_watched.erase(std::remove_if(m_watched.begin(), m_watched.end(),
                            [](const Watched& watched) { return !watched.context; }),
            m_watched.end());
    }

    xcb_atom_t m_extents;
    std::vector<Watched> m_watched;
};

Listener* g_listener = nullptr;

} // namespace

void whenTold(QWindow* window, QObject* context, std::function<void()> told)
{
    if (!window || !context || !qGuiApp)
        return;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->display())
        return;
    if (!g_listener) {
        const Atom extents = XInternAtom(x11->display(), "_NET_FRAME_EXTENTS", False);
        if (extents == None)
            return;
        // Lives as long as the process: the application's filters are dropped with the application.
        g_listener = new Listener(xcb_atom_t(extents));
        qGuiApp->installNativeEventFilter(g_listener);
    }
    g_listener->add(xcb_window_t(window->winId()), context, std::move(told));
}

} // namespace velmora::desktop::frameextents
