#include "Platform/Desktop/X11SelectionReader.h"

#include <QDeadlineTimer>
#include <QtEndian>

#include <poll.h>

// Xlib last: its macros clash with names in Qt's headers.
#include "Platform/Desktop/X11Util.h"

#include <X11/Xatom.h>

namespace velmora::desktop {

struct X11SelectionReader::Impl {
    Display* display = nullptr;
    Window window = 0;
    std::chrono::milliseconds timeout { 0 };
    Atom clipboard = 0;
    Atom targets = 0;
    Atom incr = 0;
    Atom property = 0;
    Atom probe = 0;
    Atom utf8 = 0;
    Atom plainUtf8 = 0;
    Atom plain = 0;
    // An owner that did not answer in time may still write its answer into our property later: no
    // further request of this read is made, since it could take that late answer for its own.
    bool timedOut = false;

    ~Impl()
    {
        if (!display)
            return;
        if (!x11::isConnectionLost(display))
            XDestroyWindow(display, window);
        x11::closeDisplay(display);
    }

    // Waits for an event on our connection that `match` accepts; the others are of no use.
    template <typename Match> bool waitFor(XEvent& event, const QDeadlineTimer& deadline, Match match)
    {
        for (;;) {
            while (XPending(display)) {
                XNextEvent(display, &event);
                if (match(event))
                    return true;
            }
            if (x11::isConnectionLost(display))
                return false;
            const qint64 left = deadline.remainingTime();
            if (left == 0)
                return false;
            pollfd ready { ConnectionNumber(display), POLLIN, 0 };
            poll(&ready, 1, left < 0 ? -1 : int(left));
        }
    }

    // The server's current time: a zero-length change of a property of our window, and the time its
    // PropertyNotify carries.
    Time now()
    {
        XChangeProperty(display, window, probe, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
        XFlush(display);
        XEvent event;
        const bool answered = waitFor(event, QDeadlineTimer(timeout), [this](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == probe;
        });
        return answered ? event.xproperty.time : CurrentTime;
    }

    // Our property read whole and deleted (which also asks an incremental sender for its next piece),
    // 32-bit items packed as 32 bits (Xlib hands them over as longs).
    std::optional<QByteArray> takeProperty(Atom* type)
    {
        Atom actualType = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, property, 0, 0x1fffffff, True, AnyPropertyType, &actualType,
                &format, &items, &after, &data)
            != Success)
            return std::nullopt;
        QByteArray bytes;
        if (data) {
            if (format == 32) {
                const auto* values = reinterpret_cast<const long*>(data);
                for (unsigned long i = 0; i < items; ++i) {
                    const quint32 value = qToLittleEndian(quint32(values[i]));
                    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
                }
            } else {
                bytes = QByteArray(reinterpret_cast<const char*>(data), qsizetype(items) * (format / 8));
            }
            XFree(data);
        }
        if (type)
            *type = actualType;
        return bytes;
    }

    // The owner's content in `target`; none when it refused it or did not answer in time.
    std::optional<QByteArray> convert(Atom target, Time time)
    {
        if (timedOut)
            return std::nullopt;
        XDeleteProperty(display, window, property);
        XConvertSelection(display, clipboard, target, property, window, time);
        XFlush(display);
        XEvent event;
        const bool answered = waitFor(event, QDeadlineTimer(timeout), [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == window
                && e.xselection.selection == clipboard && e.xselection.target == target;
        });
        if (!answered) {
            timedOut = true;
            return std::nullopt;
        }
        if (event.xselection.property == 0)
            return std::nullopt; // refused
        Atom type = 0;
        std::optional<QByteArray> bytes = takeProperty(&type);
        if (!bytes || type != incr)
            return bytes;
        // Sent in pieces: each deletion asks for the next one, an empty piece ends it.
        QByteArray whole;
        for (;;) {
            const bool more = waitFor(event, QDeadlineTimer(timeout), [this](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == window
                    && e.xproperty.atom == property && e.xproperty.state == PropertyNewValue;
            });
            if (!more) {
                timedOut = true;
                return std::nullopt;
            }
            const std::optional<QByteArray> piece = takeProperty(nullptr);
            if (!piece)
                return std::nullopt;
            if (piece->isEmpty())
                return whole;
            whole += *piece;
        }
    }

    QByteArray atomName(Atom atom)
    {
        char* name = XGetAtomName(display, atom);
        const QByteArray result(name ? name : "");
        if (name)
            XFree(name);
        return result;
    }

    // The text in the first of its text forms the owner gives, as UTF-8.
    std::optional<QByteArray> text(Time time, const QList<Atom>& offered)
    {
        for (const Atom target : { utf8, plainUtf8, plain, Atom(XA_STRING) }) {
            if (!offered.isEmpty() && !offered.contains(target))
                continue;
            const std::optional<QByteArray> bytes = convert(target, time);
            if (bytes)
                return target == XA_STRING ? QString::fromLatin1(*bytes).toUtf8() : *bytes;
        }
        return std::nullopt;
    }
};

std::unique_ptr<X11SelectionReader> X11SelectionReader::create(std::chrono::milliseconds timeout)
{
    auto impl = std::make_unique<Impl>();
    impl->display = x11::openMainThreadDisplay(QByteArray());
    if (!impl->display)
        return nullptr;
    Display* display = impl->display;
    impl->timeout = timeout;
    impl->window = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(display, impl->window, PropertyChangeMask);
    impl->clipboard = XInternAtom(display, "CLIPBOARD", False);
    impl->targets = XInternAtom(display, "TARGETS", False);
    impl->incr = XInternAtom(display, "INCR", False);
    impl->property = XInternAtom(display, "VELMORA_SELECTION", False);
    impl->probe = XInternAtom(display, "VELMORA_TIME", False);
    impl->utf8 = XInternAtom(display, "UTF8_STRING", False);
    impl->plainUtf8 = XInternAtom(display, "text/plain;charset=utf-8", False);
    impl->plain = XInternAtom(display, "text/plain", False);
    return std::unique_ptr<X11SelectionReader>(new X11SelectionReader(std::move(impl)));
}

X11SelectionReader::X11SelectionReader(std::unique_ptr<Impl> impl)
    : d(std::move(impl))
{
}

X11SelectionReader::~X11SelectionReader() = default;

unsigned long X11SelectionReader::owner()
{
    if (x11::isConnectionLost(d->display))
        return 0;
    return XGetSelectionOwner(d->display, d->clipboard);
}

std::optional<QList<QPair<QString, QByteArray>>> X11SelectionReader::readAll()
{
    QList<QPair<QString, QByteArray>> formats;
    if (owner() == 0)
        return formats;
    d->timedOut = false;
    const Time time = d->now();
    const std::optional<QByteArray> list = d->convert(d->targets, time);
    if (!list)
        return std::nullopt;
    QList<Atom> offered;
    for (qsizetype i = 0; i + 4 <= list->size(); i += 4)
        offered.append(Atom(qFromLittleEndian<quint32>(list->constData() + i)));

    if (const std::optional<QByteArray> text = d->text(time, offered))
        formats.append({ QStringLiteral("text/plain"), *text });
    // Descriptions of the content rather than content, the text's other forms (taken above), and Qt's
    // in-process alias of an image, whose real formats come beside it.
    static const QByteArrayList skipped { "TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE",
        "INSERT_SELECTION", "INSERT_PROPERTY", "UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT",
        "application/x-qt-image" };
    for (const Atom atom : std::as_const(offered)) {
        const QByteArray name = d->atomName(atom);
        if (name.isEmpty() || skipped.contains(name) || name.startsWith("text/plain"))
            continue;
        const QString format = QString::fromUtf8(name);
        if (std::any_of(formats.cbegin(), formats.cend(), [&](const auto& f) { return f.first == format; }))
            continue;
        if (const std::optional<QByteArray> bytes = d->convert(atom, time))
            formats.append({ format, *bytes });
    }
    return formats;
}

std::optional<QString> X11SelectionReader::readText()
{
    if (owner() == 0)
        return std::nullopt;
    d->timedOut = false;
    const std::optional<QByteArray> text = d->text(d->now(), {});
    if (!text)
        return std::nullopt;
    return QString::fromUtf8(*text);
}

} // namespace velmora::desktop
