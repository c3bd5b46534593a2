#include "Platform/Desktop/QtClipboard.h"
#include "Platform/Desktop/X11SelectionReader.h"

#include <QAbstractEventDispatcher>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QScreen>
#include <qpa/qplatformnativeinterface.h>

#include <xcb/xproto.h>

// Xlib last: its macros clash with names in Qt's headers.
#include "Platform/Desktop/X11Util.h"

namespace velmora::desktop {

namespace {

// Pseudo-targets of the X selection protocol: they describe the content rather than carry it.
bool isPseudoFormat(const QString& format)
{
    return format == QLatin1String("TARGETS") || format == QLatin1String("MULTIPLE")
        || format == QLatin1String("TIMESTAMP")
        || format == QLatin1String("SAVE_TARGETS")
        // Qt's in-process alias of an image; the image's real formats are kept beside it.
        || format == QLatin1String("application/x-qt-image");
}

QClipboard* systemClipboard()
{
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard()
                                                                        : nullptr;
}

} // namespace

QtClipboard::QtClipboard(Scheduler& scheduler)
    : m_scheduler(scheduler)
{
    if (auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
        auto* display = x11->display();
        if (display) {
            m_display = display;
            m_clipboardAtom = XInternAtom(display, "CLIPBOARD", False);
            const char* pseudo[] = { "TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS" };
            for (int i = 0; i < 4; ++i)
                m_pseudoTargets[i] = XInternAtom(display, pseudo[i], False);
            QCoreApplication::instance()->installNativeEventFilter(this);
        }
    }
    if (QClipboard* clipboard = systemClipboard()) {
        connect(clipboard, &QClipboard::changed, this, [this](QClipboard::Mode mode) {
            if (mode != QClipboard::Clipboard || m_writing)
                return;
            QClipboard* clipboard = systemClipboard();
            if (clipboard && !clipboard->ownsClipboard() && m_ownsContent) {
                // Another application took the clipboard: nobody will fetch our content any more.
                m_ownsContent = false;
                resolveAll(false);
            }
        });
    }
}

QtClipboard::~QtClipboard()
{
    if (m_display && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
    for (const auto& waiter : m_waiters)
        m_scheduler.cancel(waiter->timer);
}

void QtClipboard::stampWithTheServersTime()
{
    // Qt takes the clipboard with the latest event time it has seen; the server ignores a claim older
    // than the current owner's, so a write right after another application's copy would be lost. Qt's
    // backend reads the server's current time (a zero-length property change and its PropertyNotify)
    // and we make it Qt's own.
    if (!m_display)
        return;
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!native || !screen)
        return;
    using SetAppTime = void (*)(QScreen*, xcb_timestamp_t);
    const auto setAppTime
        = reinterpret_cast<SetAppTime>(native->nativeResourceFunctionForScreen("setapptime"));
    const auto now = xcb_timestamp_t(quintptr(native->nativeResourceForScreen("gettimestamp", screen)));
    if (setAppTime && now != XCB_CURRENT_TIME)
        setAppTime(screen, now);
}

X11SelectionReader* QtClipboard::otherOwnersReader()
{
    QClipboard* clipboard = systemClipboard();
    if (!m_display || !clipboard)
        return nullptr;
    if (!m_reader)
        m_reader = X11SelectionReader::create(kReadTimeout);
    if (!m_reader)
        return nullptr;
    // The server says who holds it: Qt learns of another application's copy only when it gets round
    // to the event.
    const unsigned long owner = m_reader->owner();
    const unsigned long qtOwner = qtOwnerWindow();
    const bool ours = owner != 0 && (owner == qtOwner || (qtOwner == 0 && clipboard->ownsClipboard()));
    return ours ? nullptr : m_reader.get();
}

unsigned long& QtClipboard::qtOwnerWindow()
{
    // One for the process, as Qt's clipboard is.
    static unsigned long window = 0;
    return window;
}

void QtClipboard::noteOwnerWindow()
{
    if (const Window owner = XGetSelectionOwner(static_cast<Display*>(m_display), m_clipboardAtom);
        owner != None && systemClipboard() && systemClipboard()->ownsClipboard())
        qtOwnerWindow() = owner;
}

std::optional<QString> QtClipboard::text()
{
    if (X11SelectionReader* reader = otherOwnersReader())
        return reader->readText();
    QClipboard* clipboard = systemClipboard();
    const QMimeData* data = clipboard ? clipboard->mimeData(QClipboard::Clipboard) : nullptr;
    if (!data || !data->hasText())
        return std::nullopt;
    return data->text();
}

void QtClipboard::setText(const QString& text)
{
    auto* data = new QMimeData;
    data->setText(text);
    if (QClipboard* clipboard = systemClipboard()) {
        stampWithTheServersTime();
        m_writing = true;
        clipboard->setMimeData(data, QClipboard::Clipboard);
        m_writing = false;
        if (m_display)
            noteOwnerWindow();
    } else {
        delete data;
    }
    wrote();
}

ClipboardSnapshot QtClipboard::snapshot()
{
    ClipboardSnapshot snapshot;
    if (X11SelectionReader* reader = otherOwnersReader()) {
        // An owner that gave nothing at all (it refused, or did not answer in time) is not an empty
        // clipboard.
        const auto formats = reader->readAll();
        const bool gaveAnything = formats
            && std::any_of(
                formats->cbegin(), formats->cend(), [](const auto& f) { return !f.second.isEmpty(); });
        if (gaveAnything)
            snapshot.formats = *formats;
        else
            snapshot.unreadable = reader->owner() != 0;
        return snapshot;
    }
    QClipboard* clipboard = systemClipboard();
    const QMimeData* data = clipboard ? clipboard->mimeData(QClipboard::Clipboard) : nullptr;
    if (!data)
        return snapshot;
    for (const QString& format : data->formats()) {
        if (isPseudoFormat(format))
            continue;
        snapshot.formats.append({ format, data->data(format) });
    }
    return snapshot;
}

void QtClipboard::restore(const ClipboardSnapshot& snapshot)
{
    if (snapshot.unreadable)
        return;
    QClipboard* clipboard = systemClipboard();
    if (clipboard) {
        stampWithTheServersTime();
        m_writing = true;
        if (snapshot.isEmpty()) {
            clipboard->clear(QClipboard::Clipboard);
        } else {
            auto* data = new QMimeData;
            for (const auto& [format, bytes] : snapshot.formats)
                data->setData(format, bytes);
            clipboard->setMimeData(data, QClipboard::Clipboard);
            if (m_display)
                noteOwnerWindow();
        }
        m_writing = false;
    }
    wrote();
    if (snapshot.isEmpty())
        m_ownsContent = false;
}

void QtClipboard::wrote()
{
    m_ownsContent = true;
    m_requestPids.clear();
    // A wait for the replaced content will never see its request.
    resolveAll(false);
}

void QtClipboard::awaitRequest(std::chrono::milliseconds timeout, QObject* context,
    std::function<void(bool)> done, std::optional<qint64> fromPid)
{
    auto waiter = std::make_shared<Waiter>();
    waiter->fromPid = fromPid;
    waiter->context = context;
    waiter->guarded = context != nullptr;
    waiter->done = std::move(done);
    const bool already = fromPid
        ? std::find(m_requestPids.begin(), m_requestPids.end(), *fromPid) != m_requestPids.end()
        : !m_requestPids.empty();
    if (already || !m_ownsContent || !m_display) {
        m_scheduler.after(std::chrono::milliseconds(0), nullptr,
            [this, waiter, already]() { resolve(waiter, already && m_ownsContent); });
        return;
    }
    m_waiters.push_back(waiter);
    std::weak_ptr<Waiter> weak = waiter;
    waiter->timer = m_scheduler.after(timeout, nullptr, [this, weak]() {
        // On a busy machine the request may already sit in Qt's event queue, behind this timer:
        // give it one turn of the event loop before calling the paste unfetched. Writing the next
        // chunk first would make Qt refuse that request as older than the new content, and the
        // chunk would be lost.
        auto pending = weak.lock();
        if (!pending)
            return;
        // Kept as the waiter's timer, so that the destructor still cancels it.
        pending->timer = m_scheduler.after(std::chrono::milliseconds(0), nullptr, [this, weak]() {
            auto w = weak.lock();
            if (!w || std::find(m_waiters.begin(), m_waiters.end(), w) == m_waiters.end())
                return;
            std::erase(m_waiters, w);
            resolve(w, false);
        });
    });
}

void QtClipboard::resolve(const std::shared_ptr<Waiter>& waiter, bool requested)
{
    if (!waiter->guarded || waiter->context)
        waiter->done(requested);
}

void QtClipboard::resolveAll(bool requested)
{
    auto waiters = std::move(m_waiters);
    m_waiters.clear();
    for (const auto& waiter : waiters) {
        m_scheduler.cancel(waiter->timer);
        // Never inside the write that caused it.
        m_scheduler.after(std::chrono::milliseconds(0), nullptr,
            [this, waiter, requested]() { resolve(waiter, requested); });
    }
}

void QtClipboard::requested(qint64 pid)
{
    m_requestPids.push_back(pid);
    std::vector<std::shared_ptr<Waiter>> resolved;
    std::erase_if(m_waiters, [&](const std::shared_ptr<Waiter>& waiter) {
        if (waiter->fromPid && *waiter->fromPid != pid)
            return false;
        resolved.push_back(waiter);
        return true;
    });
    for (const auto& waiter : resolved) {
        m_scheduler.cancel(waiter->timer);
        m_scheduler.after(std::chrono::milliseconds(0), nullptr, [this, waiter]() { resolve(waiter, true); });
    }
}

bool QtClipboard::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "xcb_generic_event_t" || !m_ownsContent)
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST)
        return false;
    const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event);
    // PRIMARY requests are the middle-click paste of whatever Qt owns there, not our paste.
    if (request->selection != m_clipboardAtom)
        return false;
    for (unsigned long pseudo : m_pseudoTargets) {
        // MULTIPLE carries real targets, so it counts as a fetch.
        if (request->target == pseudo && pseudo != m_pseudoTargets[1])
            return false;
    }
    const auto pid = x11::windowPid(static_cast<Display*>(m_display), request->requestor);
    requested(pid.value_or(-1));
    // Qt still answers the request.
    return false;
}

} // namespace velmora::desktop
