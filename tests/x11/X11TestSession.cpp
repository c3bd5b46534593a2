/*
 * Keeps a test in step with the X server, the window manager and a second process. The waiting
 * helpers poll through QTest::qWaitFor, so this process's Qt events keep being handled meanwhile,
 * and windowProperty32 supplies the window lists that other helpers search. The fixture must be
 * started first: its opening line gives the window and pid, and after that each command writes one
 * line and reads one line back, which keeps requests and answers paired.
 */
#include "X11TestSession.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTest>
#include <QWindow>

#include <algorithm>

#include <xcb/xproto.h>

// Xlib last: its macros clash with names in Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace velmora::test {

// Call this after the QGuiApplication exists: platformName() is empty before that, which would be
// reported as not running on xcb. A reason given in the environment wins over both checks.
QString x11Unavailable()
{
    const QString reason = qEnvironmentVariable("VELMORA_X11_UNAVAILABLE");
    if (!reason.isEmpty())
        return reason;
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return QStringLiteral("no DISPLAY: run through run-under-x11.sh");
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return QStringLiteral("Qt does not run on xcb");
    return {};
}

namespace {

// Latches `seen` when the given atom changes on the given window. It looks at raw xcb events as Qt
// takes them up, so a true value means Qt has worked through the queue to that point.
class PropertyWatch final : public QAbstractNativeEventFilter {
public:
    PropertyWatch(xcb_window_t window, xcb_atom_t atom)
        : m_window(window)
        , m_atom(atom)
    {
    }
    bool seen = false;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The top bit marks events sent by another client, so it is masked off: 0x9c and 0x1c both
        // count as property notify (28).
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
            return false;
        const auto* property = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        seen = seen || (property->window == m_window && property->atom == m_atom);
        // Even a match is passed on, so Qt still handles the event itself.
        return false;
    }

private:
    xcb_window_t m_window;
    xcb_atom_t m_atom;
};

} // namespace

bool waitForQtToCatchUp(Display* display, QWindow* window, int timeoutMs)
{
    if (!display || !window)
        return false;
    const Atom atom = XInternAtom(display, "VELMORA_TEST_CATCH_UP", False);
    PropertyWatch watch(xcb_window_t(window->winId()), xcb_atom_t(atom));
    // Installed before the property changes, so the notification cannot slip past unseen.
    QCoreApplication::instance()->installNativeEventFilter(&watch);
    // Everything the test asked for before is done at the server, then the change follows it.
    XSync(display, False);
    // Appending zero items leaves the value as it was, yet the server still sends a notification;
    // repeated calls therefore store nothing.
    XChangeProperty(display, Window(window->winId()), atom, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    XSync(display, False);
    const bool seen = QTest::qWaitFor([&] { return watch.seen; }, timeoutMs);
    // Done on timeout as well, since the filter is a local object.
    QCoreApplication::instance()->removeNativeEventFilter(&watch);
    // What the earlier events queued for the widgets is delivered too.
    QCoreApplication::processEvents();
    return seen;
}

bool waitForInputFocus(Display* display, unsigned long window, int timeoutMs)
{
    return display
        && QTest::qWaitFor(
            [&] {
                Window focus = 0;
                int revert = 0;
                XGetInputFocus(display, &focus, &revert);
                return focus == Window(window);
            },
            timeoutMs);
}

std::vector<unsigned long> windowProperty32(
    Display* display, unsigned long window, const char* name, unsigned long type, long most)
{
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    // When the type differs, the server reports the actual type with no items, so `count` stays 0
    // and the result is empty; an unset property leaves `data` null.
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, most, False, type, &actual,
            &format, &count, &after, &data)
            != Success
        || !data)
        return values;
    // Xlib hands 32-bit items over as longs.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    values.assign(items, items + count);
    XFree(data);
    return values;
}

std::vector<unsigned long> clientWindowsOf(Display* display, qint64 pid)
{
    std::vector<unsigned long> found;
    for (const unsigned long window :
        windowProperty32(display, DefaultRootWindow(display), "_NET_CLIENT_LIST", XA_WINDOW)) {
        const auto owner = windowProperty32(display, window, "_NET_WM_PID", XA_CARDINAL, 1);
        // Windows that carry no pid property are skipped.
        if (!owner.empty() && qint64(owner.front()) == pid)
            found.push_back(window);
    }
    return found;
}

bool hasInputFocus(Display* display, unsigned long window)
{
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    return focus == window;
}

// Opens its own connection, so the caller needs none; false also when that fails. An empty client
// list counts as released.
bool waitUntilUnmanaged(unsigned long window, int timeoutMs)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    const bool released = QTest::qWaitFor(
        [&] {
            const auto windows
                = windowProperty32(display, DefaultRootWindow(display), "_NET_CLIENT_LIST", XA_WINDOW);
            return std::find(windows.begin(), windows.end(), window) == windows.end();
        },
        timeoutMs);
    XCloseDisplay(display);
    return released;
}

// Asks politely first, then kills after 3 seconds. This also ends a process left running by a
// start that failed halfway.
FixtureApp::~FixtureApp()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.write("quit\n");
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
}

bool FixtureApp::start(bool accessible, QString* error)
{
    return start(accessible ? QStringList {} : QStringList { QStringLiteral("--no-accessibility") }, error);
}

bool FixtureApp::startWithMenuBar(QString* error)
{
    return start(QStringList { QStringLiteral("--menu-bar") }, error);
}

bool FixtureApp::start(const QStringList& arguments, QString* error)
{
    const QString program = QStringLiteral(VELMORA_X11_FIXTURE);
    // The fixture's errors go to the test's own error stream, leaving standard output to the
    // replies.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(program, arguments);
    if (!m_process.waitForStarted(10000)) {
        if (error)
            *error = QStringLiteral("cannot start %1").arg(program);
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    // Data may arrive without a full line, hence the loop. An exit of the fixture ends the wait
    // early, with the same error.
    while (!m_process.canReadLine()) {
        if (timer.elapsed() > 20000 || !m_process.waitForReadyRead(20000)) {
            if (error)
                *error = QStringLiteral("the fixture window never got the focus");
            return false;
        }
    }
    // Expects three words, such as "ready 4194311 5120": window id, then pid.
    const QList<QByteArray> ready = m_process.readLine().trimmed().split(' ');
    if (ready.size() != 3 || ready[0] != "ready") {
        if (error)
            *error = QStringLiteral("unexpected first line from the fixture");
        return false;
    }
    m_window = ready[1].toULongLong();
    m_pid = ready[2].toLongLong();
    // Qt calls a window active once it has heard of the focus; the keys of the test go wherever the
    // server has it.
    Display* display = XOpenDisplay(nullptr);
    const bool focused = display && waitForInputFocus(display, m_window);
    if (display)
        XCloseDisplay(display);
    if (!focused && error)
        *error = QStringLiteral("the server never gave the fixture window the keyboard");
    return focused;
}

// Gives an empty answer when nothing arrives within 10 seconds.
QByteArray FixtureApp::command(const QByteArray& line)
{
    m_process.write(line + '\n');
    // The fixture may need our event loop (it fetches our clipboard, for one), so keep it turning.
    QElapsedTimer timer;
    timer.start();
    while (!m_process.canReadLine() && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        m_process.waitForReadyRead(20);
    }
    return m_process.readLine().trimmed();
}

// Encoding keeps spaces and newlines from splitting the command: "a b" travels as "a%20b". An
// empty text arrives as a bare "set", which clears the field.
void FixtureApp::setText(const QString& text)
{
    command("set " + text.toUtf8().toPercentEncoding());
}

void FixtureApp::select(int start, int end)
{
    command("select " + QByteArray::number(start) + ' ' + QByteArray::number(end));
}

// Skips the five characters of "text ". For an empty field the trimmed answer is just "text", and
// mid(5) yields an empty string.
QString FixtureApp::text()
{
    const QByteArray answer = command("text");
    return QString::fromUtf8(QByteArray::fromPercentEncoding(answer.mid(5)));
}

// `html` must not be empty: the trimmed line would have two words, and the fixture refuses it
// without touching the clipboard.
void FixtureApp::ownClipboard(const QString& text, const QString& html)
{
    command("own " + text.toUtf8().toPercentEncoding() + ' ' + html.toUtf8().toPercentEncoding());
}

std::pair<std::optional<QString>, QStringList> FixtureApp::clipboard()
{
    const QList<QByteArray> words = command("clipboard").split(' ');
    std::optional<QString> text;
    if (words.size() > 1 && words[1] != "-")
        text = QString::fromUtf8(QByteArray::fromPercentEncoding(words[1]));
    QStringList formats;
    // Decoded before splitting, because the commas are encoded too: "text%2Fplain%2Ctext%2Fhtml"
    // becomes two formats.
    if (words.size() > 2)
        formats = QString::fromUtf8(QByteArray::fromPercentEncoding(words[2]))
                      .split(QLatin1Char(','), Qt::SkipEmptyParts);
    return { text, formats };
}

// The answer means the request was made, not that the focus has arrived; use waitForInputFocus
// before sending keys.
void FixtureApp::activate()
{
    command("activate");
}

} // namespace velmora::test
