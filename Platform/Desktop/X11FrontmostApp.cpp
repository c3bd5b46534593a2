/*
 * Finds the window and application in front on an X11 display, brings a window forward, and
 * announces that a launch has finished. Requests go over one display connection, owned by Impl and
 * opened in create(). A lookup takes the active window first, then its process id and class
 * strings, and finally matches those strings against the installed desktop entries, caching the
 * outcome. Requests on other programs' windows run under x11::trapErrors, because such a window
 * can vanish between two calls.
 */
#include "Platform/Desktop/X11FrontmostApp.h"

#include "Platform/Desktop/DesktopEntryFile.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QStandardPaths>
#include <QTextStream>

#include <cstring>

// Xlib last: its macros clash with names in Qt's headers.
#include "Platform/Desktop/X11Util.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace velmora::desktop {

struct X11FrontmostApp::Impl {
    Display* display = nullptr;
    Window root = 0;
    Atom netActiveWindow = 0;
    Atom netSupportingWmCheck = 0;

    // Also runs with a null display, when create() could not open one.
    ~Impl() { x11::closeDisplay(display); }

    bool hasClass(Window window)
    {
        // Both strings start as null so that the frees below touch only what Xlib allocated.
        XClassHint hint { nullptr, nullptr };
        Status status = 0;
        x11::trapErrors(display, [&]() { status = XGetClassHint(display, window, &hint); });
        if (hint.res_name)
            XFree(hint.res_name);
        if (hint.res_class)
            XFree(hint.res_class);
        return status != 0;
    }

    // From the focused window (often a child of the application's window) up to the one with WM_CLASS.
    Window climbToClassWindow(Window window)
    {
        // The tree belongs to other clients and can change between requests, so the climb is
        // capped at 32 steps. The root is not tested: reaching it, or 0, means that no class was
        // found.
        for (int depth = 0; window != 0 && window != root && depth < 32; ++depth) {
            if (hasClass(window))
                return window;
            Window rootReturn = 0;
            Window parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            Status status = 0;
            x11::trapErrors(display,
                [&]() { status = XQueryTree(display, window, &rootReturn, &parent, &children, &count); });
            // Only the parent is wanted, but Xlib allocates the child list too, and it must be
            // freed before the early return below.
            if (children)
                XFree(children);
            if (!status)
                return 0;
            window = parent;
        }
        return 0;
    }

    Window active()
    {
        x11::drainEvents(display);
        // A missing property and one that holds 0 are treated alike: both fall through to the
        // input focus.
        if (const auto window = x11::windowCardinal(display, root, netActiveWindow, XA_WINDOW);
            window && *window)
            return Window(*window);
        Window focus = 0;
        int revert = 0;
        x11::trapErrors(display, [&]() { XGetInputFocus(display, &focus, &revert); });
        // These two are special focus values and not real windows, so there is nothing to climb
        // from.
        if (focus == PointerRoot || focus == 0)
            return 0;
        return climbToClassWindow(focus);
    }
};

std::unique_ptr<X11FrontmostApp> X11FrontmostApp::create(const QByteArray& displayName)
{
    auto impl = std::make_unique<Impl>();
    impl->display = x11::openMainThreadDisplay(displayName);
    if (!impl->display)
        return nullptr;
    impl->root = DefaultRootWindow(impl->display);
    // False lets the server create the atom if it does not exist yet. activate() needs a valid one
    // even without a window manager, since it then writes the property itself.
    impl->netActiveWindow = XInternAtom(impl->display, "_NET_ACTIVE_WINDOW", False);
    impl->netSupportingWmCheck = XInternAtom(impl->display, "_NET_SUPPORTING_WM_CHECK", False);
    return std::unique_ptr<X11FrontmostApp>(new X11FrontmostApp(std::move(impl)));
}

X11FrontmostApp::X11FrontmostApp(std::unique_ptr<Impl> impl)
    : d(std::move(impl))
{
}

X11FrontmostApp::~X11FrontmostApp() = default;

WindowId X11FrontmostApp::activeWindow()
{
    return d->active();
}

bool X11FrontmostApp::activate(WindowId window)
{
    if (window == 0)
        return false;
    XWindowAttributes attributes;
    // The attributes go unused; the request only tests whether the window still exists, as alive
    // stays 0 when it fails.
    Status alive = 0;
    x11::trapErrors(
        d->display, [&]() { alive = XGetWindowAttributes(d->display, Window(window), &attributes); });
    if (!alive)
        return false;
    const auto manager = x11::windowCardinal(d->display, d->root, d->netSupportingWmCheck, XA_WINDOW);
    if (manager && *manager) {
        // Source indication 2 (a pager acting for the user): window managers grant it even where they
        // hold back an application's own request to steal the focus.
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = Window(window);
        event.xclient.message_type = d->netActiveWindow;
        // Format 32 means that the payload is read from data.l: the source, a time stamp, and the
        // requester's own active window, 0 for none.
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;
        event.xclient.data.l[1] = CurrentTime;
        event.xclient.data.l[2] = 0;
        x11::trapErrors(d->display, [&]() {
            XSendEvent(d->display, d->root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        });
    } else {
        // No window manager to ask: move the focus ourselves and say so where readers look for it.
        const unsigned long value = window;
        // Xlib expects format 32 data as an array of longs, even where a long has 64 bits, hence
        // the type of value. Writing the property matters to active(), which reads it before it
        // asks for the focus.
        x11::trapErrors(d->display, [&]() {
            XRaiseWindow(d->display, Window(window));
            XSetInputFocus(d->display, Window(window), RevertToParent, CurrentTime);
            XChangeProperty(d->display, d->root, d->netActiveWindow, XA_WINDOW, 32, PropModeReplace,
                reinterpret_cast<const unsigned char*>(&value), 1);
        });
    }
    XFlush(d->display);
    // True says that the request went out for an existing window; a window manager may still
    // decline it.
    return true;
}

void X11FrontmostApp::completeStartup(const QString& startupId, WindowId window)
{
    QByteArray message = startupRemoveMessage(startupId);
    if (message.isEmpty())
        return;
    // Sent to the root window in pieces of 20 bytes, the first as _NET_STARTUP_INFO_BEGIN, with its
    // terminating nul, from a window of the sender's own.
    message.append('\0');
    const Atom begin = XInternAtom(d->display, "_NET_STARTUP_INFO_BEGIN", False);
    const Atom more = XInternAtom(d->display, "_NET_STARTUP_INFO", False);
    x11::trapErrors(d->display, [&]() {
        // Never mapped: the window only lends its id, by which a receiver can tell which pieces
        // belong together.
        const Window sender = XCreateSimpleWindow(d->display, d->root, -100, -100, 1, 1, 0, 0, 0);
        // A message of 45 bytes, nul included, leaves as pieces of 20, 20 and 5 bytes, with at
        // being 0, 20 and 40.
        for (qsizetype at = 0; at < message.size(); at += 20) {
            XEvent event {};
            event.xclient.type = ClientMessage;
            event.xclient.window = sender;
            event.xclient.message_type = at == 0 ? begin : more;
            event.xclient.format = 8;
            // mid() stops at the end of the message, so the last piece may be shorter; the rest of
            // its payload stays zero from the initialization above.
            const QByteArray piece = message.mid(at, 20);
            std::memcpy(event.xclient.data.b, piece.constData(), size_t(piece.size()));
            XSendEvent(d->display, d->root, False, PropertyChangeMask, &event);
        }
        XDestroyWindow(d->display, sender);
    });
    XFlush(d->display);
    if (window != 0)
        activate(window);
}

std::optional<AppInfo> X11FrontmostApp::frontmostApp()
{
    const Window window = d->active();
    if (window == 0)
        return std::nullopt;
    AppInfo info;
    info.window = window;
    info.pid = x11::windowPid(d->display, window);
    // _NET_ACTIVE_WINDOW names the top-level frame the WM manages; WM_CLASS may sit on it or below.
    const Window classWindow = d->hasClass(window) ? window : d->climbToClassWindow(window);
    XClassHint hint { nullptr, nullptr };
    Status status = 0;
    if (classWindow)
        x11::trapErrors(d->display, [&]() { status = XGetClassHint(d->display, classWindow, &hint); });
    // Without a class the result still carries the window and pid, and the id and name keep their
    // defaults.
    if (status) {
        const QString instance = QString::fromLocal8Bit(hint.res_name ? hint.res_name : "");
        const QString windowClass = QString::fromLocal8Bit(hint.res_class ? hint.res_class : "");
        // If no entry matches, the class string stands in for both id and name.
        if (const auto entry = desktopEntryFor(instance, windowClass)) {
            info.bundleId = entry->id;
            info.name = entry->name;
        } else if (!windowClass.isEmpty()) {
            info.bundleId = windowClass;
            info.name = windowClass;
        }
    }
    if (hint.res_name)
        XFree(hint.res_name);
    if (hint.res_class)
        XFree(hint.res_class);
    return info;
}

std::optional<X11FrontmostApp::DesktopEntry> X11FrontmostApp::desktopEntryFor(
    const QString& instance, const QString& windowClass)
{
    // The newline keeps pairs apart that would otherwise join to the same text, such as "ab" + "c"
    // and "a" + "bc".
    const QString cacheKey = instance + QLatin1Char('\n') + windowClass;
    // A search without a match is cached as nullopt too, so it does not scan the folders again.
    if (const auto it = m_entries.constFind(cacheKey); it != m_entries.constEnd())
        return *it;
    const QString locale = QLocale().name(); // de_DE
    const QString language = locale.section(u'_', 0, 0); // de
    std::optional<DesktopEntry> byFileName;
    std::optional<DesktopEntry> found;
    const QStringList dirs = QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
    for (const QString& dirPath : dirs) {
        QDir dir(dirPath);
        for (const QFileInfo& file : dir.entryInfoList({ QStringLiteral("*.desktop") }, QDir::Files)) {
            const QString id = file.completeBaseName();
            // A file org.example.Editor.desktop has the id "org.example.Editor"; its last part,
            // "Editor", matches the class "editor" because case is ignored.
            const bool nameMatches = id.compare(windowClass, Qt::CaseInsensitive) == 0
                || id.compare(instance, Qt::CaseInsensitive) == 0
                || id.section(u'.', -1).compare(windowClass, Qt::CaseInsensitive) == 0;
            // Read even when the file name does not match, since only the content can reveal a
            // StartupWMClass.
            const DesktopEntryFile entry = DesktopEntryFile::read(file.absoluteFilePath(), language, locale);
            if (entry.name.isEmpty())
                continue;
            // StartupWMClass is the entry's own claim to the window, the strongest match.
            if (!entry.wmClass.isEmpty() && (entry.wmClass == windowClass || entry.wmClass == instance)) {
                found = DesktopEntry { id, entry.localizedName };
                break;
            }
            // Only remembered, because a later file may still claim the window outright. The first
            // such match wins, and Qt lists the folders by descending priority. Hidden entries are
            // excluded here but not from the stronger match above.
            if (nameMatches && !byFileName && !entry.hidden && !entry.noDisplay)
                byFileName = DesktopEntry { id, entry.localizedName };
        }
        if (found)
            break;
    }
    if (!found)
        found = byFileName;
    m_entries.insert(cacheKey, found);
    return found;
}

} // namespace velmora::desktop
