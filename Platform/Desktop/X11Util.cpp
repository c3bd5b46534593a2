// Qt first: Xlib's macros clash with names in Qt's headers.
#include "Platform/Foundation/ProcessEnd.h"
#include "Platform/Foundation/UserDefaults.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QSet>
#include <QSocketNotifier>
#include <QThread>

#include <cstdio>
#include <cstdlib>

#include <poll.h>
#include <sys/socket.h>

#include "Platform/Desktop/X11Util.h"

#include <X11/Xatom.h>
#include <X11/extensions/XRes.h>

#include <mutex>

namespace velmora::desktop::x11 {

namespace {

// Xlib has one error handler per process; the trap is process-wide, so nested or concurrent traps
// (the backend uses connections on several threads) take turns.
std::recursive_mutex trapMutex;
thread_local int trappedError = 0;
thread_local int trapDepth = 0;
thread_local XErrorHandler previousHandler = nullptr;

int collectError(Display*, XErrorEvent* event)
{
    if (trappedError == 0)
        trappedError = event->error_code;
    return 0;
}

// Xlib calls the process-wide handler before a connection's own exit handler; the default one
// prints a line and exits at once, so it is replaced by one that leaves the decision to the latter.
int deferToExitHandler(Display*)
{
    return 0;
}

void installProcessHandler()
{
    static std::once_flag once;
    std::call_once(once, [] { XSetIOErrorHandler(deferToExitHandler); });
}

// Never destroyed: the program's X11 objects may be destroyed by exit() after static data.
std::mutex& lostMutex()
{
    static auto* mutex = new std::mutex;
    return *mutex;
}
QSet<Display*>& lostDisplays()
{
    static auto* displays = new QSet<Display*>;
    return *displays;
}

void markLost(Display* display)
{
    std::lock_guard lock(lostMutex());
    lostDisplays().insert(display);
}

void raiseLost(Display* display, void* lost)
{
    markLost(display);
    static_cast<std::atomic<bool>*>(lost)->store(true);
}

// Says so once, does what must be done however the program ends (an answer still arriving is kept)
// and writes the settings; true the first time.
bool announceLossAndSave()
{
    static std::atomic<bool> handled { false };
    if (handled.exchange(true))
        return false;
    std::fprintf(stderr, "velmora: the connection to the X display was lost; saving and quitting\n");
    std::fflush(stderr);
    foundation::runProcessEndWork();
    foundation::UserDefaults::standard().flush();
    return true;
}

void quitApplication(Display* display, void*)
{
    markLost(display);
    if (!announceLossAndSave())
        return;
    if (auto* app = QCoreApplication::instance()) {
        // Xlib is in the middle of a call here; the loop ends once it has returned.
        QMetaObject::invokeMethod(
            app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        return;
    }
    std::_Exit(EXIT_SUCCESS);
}

// Qt's platform plug-in ends the process with exit(1) and its own line ("The X11 connection broke")
// in the same round of the event loop in which its connection's end is seen, before a quit could
// return from the loop. Its socket's hang-up reaches the main thread's socket notifiers earlier in
// that round: the program says so, saves and ends with success there, as at any other loss.
void watchQtConnection()
{
    static bool watching = false;
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (watching || !app)
        return;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    Display* display = x11 ? x11->display() : nullptr;
    if (!display)
        return;
    watching = true;
    // An exception notifier: a local X socket never carries urgent data, so it wakes only for the
    // hang-up (the reads stay with Qt's own thread).
    auto* notifier = new QSocketNotifier(ConnectionNumber(display), QSocketNotifier::Exception, app);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, display] {
        if (!isConnectionLost(display))
            return;
        notifier->setEnabled(false);
        announceLossAndSave();
        std::exit(EXIT_SUCCESS);
    });
    // A main thread busy when the server went away reaches Qt's check before its next wait on the
    // sockets; Qt's line comes just before its exit(1), on the main thread, so the loss is taken there.
    static QtMessageHandler previous = nullptr;
    previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
            if (type == QtWarningMsg && message.startsWith(QLatin1String("The X11 connection broke"))) {
                announceLossAndSave();
                std::exit(EXIT_SUCCESS);
            }
            if (previous)
                previous(type, context, message);
        });
}

} // namespace

void endQuietlyOnConnectionLoss(Display* display, std::atomic<bool>* lost)
{
    installProcessHandler();
    XSetIOErrorExitHandler(display, raiseLost, lost);
}

void quitOnConnectionLoss(Display* display)
{
    installProcessHandler();
    XSetIOErrorExitHandler(display, quitApplication, nullptr);
    // Qt's own connection ends with the same one: in a program with windows it usually notices first.
    if (auto* app = QCoreApplication::instance()) {
        if (QThread::currentThread() == app->thread())
            watchQtConnection();
        else
            QMetaObject::invokeMethod(
                app, [] { watchQtConnection(); }, Qt::QueuedConnection);
    }
}

Display* openMainThreadDisplay(const QByteArray& displayName)
{
    Display* display = XOpenDisplay(displayName.isEmpty() ? nullptr : displayName.constData());
    if (display)
        quitOnConnectionLoss(display);
    return display;
}

void quitForLostConnection(Display* display)
{
    quitApplication(display, nullptr);
}

bool isConnectionLost(Display* display)
{
    {
        std::lock_guard lock(lostMutex());
        if (lostDisplays().contains(display))
            return true;
    }
    // Xlib may not have read from the socket since the server went away (Qt's own connection
    // often notices first and exits): the end of the stream tells without going through Xlib.
    const int fd = ConnectionNumber(display);
    pollfd poll { fd, POLLIN, 0 };
    if (::poll(&poll, 1, 0) <= 0)
        return false;
    char byte = 0;
    if ((poll.revents & (POLLHUP | POLLERR)) == 0 && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0)
        return false;
    markLost(display);
    return true;
}

void closeDisplay(Display* display)
{
    if (!display || isConnectionLost(display))
        return;
    XCloseDisplay(display);
}

namespace detail {

void beginTrap(Display* display)
{
    trapMutex.lock();
    if (trapDepth++ == 0) {
        XSync(display, False);
        trappedError = 0;
        previousHandler = XSetErrorHandler(collectError);
    }
}

int endTrap(Display* display)
{
    XSync(display, False);
    const int error = trappedError;
    if (--trapDepth == 0) {
        XSetErrorHandler(previousHandler);
        previousHandler = nullptr;
    }
    trapMutex.unlock();
    return error;
}

} // namespace detail

void drainEvents(Display* display)
{
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MappingNotify)
            XRefreshKeyboardMapping(&event.xmapping);
    }
}

std::optional<QByteArray> windowProperty(
    Display* display, Window window, Atom property, Atom type, int* format, unsigned long* items)
{
    Atom actualType = 0;
    int actualFormat = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    int status = 0;
    const int error = trapErrors(display, [&]() {
        status = XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actualType,
            &actualFormat, &count, &after, &data);
    });
    if (error != 0 || status != Success || !data || actualFormat == 0) {
        if (data)
            XFree(data);
        return std::nullopt;
    }
    // Xlib hands 32-bit items as longs.
    const int itemSize = actualFormat == 32 ? int(sizeof(long)) : actualFormat / 8;
    QByteArray bytes(reinterpret_cast<const char*>(data), int(count) * itemSize);
    XFree(data);
    if (format)
        *format = actualFormat;
    if (items)
        *items = count;
    return bytes;
}

std::optional<unsigned long> windowCardinal(Display* display, Window window, Atom property, Atom type)
{
    int format = 0;
    unsigned long items = 0;
    const auto bytes = windowProperty(display, window, property, type, &format, &items);
    if (!bytes || format != 32 || items < 1)
        return std::nullopt;
    return *reinterpret_cast<const unsigned long*>(bytes->constData());
}

std::optional<qint64> windowPid(Display* display, Window window)
{
    if (window == 0)
        return std::nullopt;
    int eventBase = 0;
    int errorBase = 0;
    if (XResQueryExtension(display, &eventBase, &errorBase)) {
        XResClientIdSpec spec { window, XRES_CLIENT_ID_PID_MASK };
        long count = 0;
        XResClientIdValue* values = nullptr;
        Status status = 0;
        const int error
            = trapErrors(display, [&]() { status = XResQueryClientIds(display, 1, &spec, &count, &values); });
        std::optional<qint64> pid;
        if (error == 0 && status == Success) {
            for (long i = 0; i < count && !pid; ++i) {
                if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) {
                    const pid_t p = XResGetClientPid(&values[i]);
                    if (p > 0)
                        pid = p;
                }
            }
        }
        if (values)
            XResClientIdsDestroy(count, values);
        if (pid)
            return pid;
    }
    const Atom netWmPid = XInternAtom(display, "_NET_WM_PID", False);
    if (const auto pid = windowCardinal(display, window, netWmPid, XA_CARDINAL); pid && *pid > 0)
        return qint64(*pid);
    return std::nullopt;
}

} // namespace velmora::desktop::x11
