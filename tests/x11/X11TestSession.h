#pragma once

#include <QProcess>
#include <QString>
#include <QtGlobal>

#include <chrono>
#include <optional>
#include <vector>

class QWindow;
// Xlib's own declaration; its header comes last in the tests (its macros clash with others' names).
typedef struct _XDisplay Display;

// Helpers of the tests that run under run-under-x11.sh (a private Xvfb, openbox and D-Bus session).
namespace velmora::test {

// Returns once Qt in this process has handled every event the X server had sent it when this was called
// (false after `timeoutMs`): a property change on one of its windows, made on `display` after the
// test's own requests, reaches Qt behind them. What a fixed pause after a synthesized click or key stood
// for.
bool waitForQtToCatchUp(Display* display, QWindow* window, int timeoutMs = 20000);

// Returns once the X server has the keyboard focus on `window`. Qt calls a window active once it has
// heard of the focus, but the focus can still be on its way (a dialog just closed, the window manager
// handing it back): keys typed meanwhile go wherever the server has it, not to the window.
bool waitForInputFocus(Display* display, unsigned long window, int timeoutMs = 20000);

// Returns once the window manager no longer manages `window` (it is gone from the root's client list):
// by then it has also moved the focus elsewhere, which a window shown next would otherwise lose again.
bool waitUntilUnmanaged(unsigned long window, int timeoutMs = 20000);

// A window's property of 32-bit items (windows, atoms, cardinals) of the X type `type` (XA_WINDOW ...),
// at most `most` of them; none when it is not set or holds another type.
std::vector<unsigned long> windowProperty32(
    Display* display, unsigned long window, const char* name, unsigned long type, long most = 0x1fffffff);

// The top-level windows of process `pid` (their _NET_WM_PID) that the window manager manages, in the
// order of its client list.
std::vector<unsigned long> clientWindowsOf(Display* display, qint64 pid);

// Whether the X server has the keyboard focus on `window` now.
bool hasInputFocus(Display* display, unsigned long window);

// Why the X11 tests cannot run here (empty when they can): for GTEST_SKIP.
QString x11Unavailable();

// The fixture application (another process, with a text field), driven over its standard streams.
class FixtureApp {
public:
    ~FixtureApp();

    // Starts it and waits until its window has the focus. False (with the reason in `error`) on failure.
    bool start(bool accessible = true, QString* error = nullptr);
    // The same, with the field in a main window whose Edit menu has Copy (Ctrl+C) and Paste (Ctrl+V).
    bool startWithMenuBar(QString* error = nullptr);

    qint64 pid() const { return m_pid; }
    quint64 window() const { return m_window; }

    void setText(const QString& text);
    void select(int start, int end);
    QString text();
    // Puts text/plain and text/html on the clipboard from this process, as a user's copy would.
    void ownClipboard(const QString& text, const QString& html);
    // The clipboard as this process sees it: its text (none when it holds none) and its formats.
    std::pair<std::optional<QString>, QStringList> clipboard();
    void activate();

private:
    bool start(const QStringList& arguments, QString* error);
    QByteArray command(const QByteArray& line);

    QProcess m_process;
    qint64 m_pid = 0;
    quint64 m_window = 0;
};

} // namespace velmora::test
