/*
 * Picks the platform services for the current session and keeps them in one shared slot.
 * Desktop::shared() fills the slot on first use: it detects the session, tries the X11 backend
 * where that fits, and otherwise falls back to inert services that answer at once with "nothing"
 * or "failed". Callers therefore get a complete bundle in either case and need no null checks. The
 * small parts of the service interfaces that do not depend on a backend are here too, such as the
 * copy and paste chords and the startup message text.
 */
#include "Platform/Desktop/Desktop.h"

#include "Platform/Desktop/QtClipboard.h"
#include "Platform/Desktop/QtScheduler.h"
#include "Platform/Foundation/Log.h"

#include <QCoreApplication>
#include <QKeySequence>

namespace velmora::desktop {

using foundation::Modifier;

// Modifiers come out in a fixed order whatever order they were set in: Shift and Control with
// Qt::Key_C gives "Ctrl+Shift+C". A chord without a key ends in "?".
QString describeChord(const KeyChord& chord)
{
    QStringList parts;
    if (chord.modifiers & Modifier::Control)
        parts << QStringLiteral("Ctrl");
    if (chord.modifiers & Modifier::Alt)
        parts << QStringLiteral("Alt");
    if (chord.modifiers & Modifier::Shift)
        parts << QStringLiteral("Shift");
    if (chord.modifiers & Modifier::Super)
        parts << QStringLiteral("Super");
    parts << (chord.key ? QKeySequence(chord.key).toString(QKeySequence::PortableText) : QStringLiteral("?"));
    return parts.join(QLatin1Char('+'));
}

// Takes the first format whose name is exactly one of these two and reads it as UTF-8. A snapshot
// holding only text/html, for example, gives none.
std::optional<QString> ClipboardSnapshot::text() const
{
    for (const auto& [format, data] : formats) {
        if (format == QLatin1String("text/plain") || format == QLatin1String("text/plain;charset=utf-8"))
            return QString::fromUtf8(data);
    }
    return std::nullopt;
}

bool KeySynthesizer::sendCopy()
{
    return send(KeyChord { Qt::Key_C, Modifier::Control });
}

bool KeySynthesizer::sendPaste()
{
    return send(KeyChord { Qt::Key_V, Modifier::Control });
}

SessionKind detectSession()
{
    // Wayland is tested before DISPLAY because a Wayland session usually sets DISPLAY as well, for
    // XWayland. With both variables set the answer is Wayland.
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        || qEnvironmentVariable("XDG_SESSION_TYPE").compare(QLatin1String("wayland"), Qt::CaseInsensitive)
            == 0)
        return SessionKind::Wayland;
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return SessionKind::NoDisplay;
    return SessionKind::X11;
}

namespace {

class InertHotKeyGrabber final : public HotKeyGrabber {
public:
    GrabStatus grab(const KeyChord&) override { return GrabStatus::Unavailable; }
    void ungrab(const KeyChord&) override { }
    void ungrabAll() override { }
    QList<KeyChord> grabbedChords() const override { return {}; }
    // Nothing is grabbed, but the flag is stored so that isPaused() reports what was last set.
    void setPaused(bool paused) override { m_paused = paused; }
    bool isPaused() const override { return m_paused; }

private:
    bool m_paused = false;
};

class InertModifierMonitor final : public ModifierMonitor {
public:
    bool start() override { return false; }
    void stop() override { }
    bool isRunning() const override { return false; }
};

class InertFrontmostApp final : public FrontmostApp {
public:
    std::optional<AppInfo> frontmostApp() override { return std::nullopt; }
    // 0 stands for no window, the same value that rememberActiveWindow() skips.
    WindowId activeWindow() override { return 0; }
};

class InertSelectedTextReader final : public SelectedTextReader {
public:
    explicit InertSelectedTextReader(Scheduler& scheduler)
        : m_scheduler(scheduler)
    {
    }
    bool isTrusted(bool) override { return false; }
    void readSelectedText(std::chrono::milliseconds, QObject* context,
        std::function<void(std::optional<QString>)> done) override
    {
        // The answer goes through the scheduler with no delay instead of calling `done` directly,
        // and it is tied to `context` like a real read.
        m_scheduler.after(
            std::chrono::milliseconds(0), context, [done = std::move(done)]() { done(std::nullopt); });
    }

private:
    Scheduler& m_scheduler;
};

class InertKeySynthesizer final : public KeySynthesizer {
public:
    bool send(const KeyChord&, std::chrono::milliseconds) override { return false; }
};

class InertDesktop final : public Desktop {
public:
    InertDesktop()
    {
        m_available = false;
        // Must come first: the text reader and the clipboard below are handed a reference to the
        // scheduler.
        m_scheduler = std::make_unique<QtScheduler>();
        m_hotKeys = std::make_unique<InertHotKeyGrabber>();
        m_modifierMonitor = std::make_unique<InertModifierMonitor>();
        m_frontmostApp = std::make_unique<InertFrontmostApp>();
        m_selectedText = std::make_unique<InertSelectedTextReader>(*m_scheduler);
        m_clipboard = std::make_unique<QtClipboard>(*m_scheduler);
        m_keys = std::make_unique<InertKeySynthesizer>();
    }
};

// Returns the pointer itself by reference, so shared() and setShared() work on the same slot. It
// is created on the first call.
std::unique_ptr<Desktop>& sharedSlot()
{
    static std::unique_ptr<Desktop> slot;
    return slot;
}

} // namespace

Desktop::~Desktop() = default;

std::unique_ptr<Desktop> Desktop::createInert()
{
    return std::make_unique<InertDesktop>();
}

Desktop& Desktop::shared()
{
    auto& slot = sharedSlot();
    if (slot)
        return *slot;
    switch (detectSession()) {
    case SessionKind::Wayland:
        foundation::diag(QStringLiteral("[Desktop] Wayland session: global hot keys, the modifier double "
                                        "tap, selection capture and typing "
                                        "in place need an X11 session and are off; everything else works"));
        break;
    case SessionKind::NoDisplay:
        foundation::diag(QStringLiteral("[Desktop] no X11 display (DISPLAY is not set): global hot keys, the "
                                        "modifier double tap, selection "
                                        "capture and typing in place are off"));
        break;
    case SessionKind::X11: {
        QString whyNot;
        slot = createX11(&whyNot);
        if (!slot)
            foundation::diag(
                QStringLiteral("[Desktop] X11 display unusable (%1): global hot keys, the modifier "
                               "double tap, selection capture and typing in place are off")
                    .arg(whyNot));
        break;
    }
    }
    // Reached with an empty slot for Wayland, for no display and for a failed X11 start. The inert
    // bundle is stored too, so later calls neither detect the session nor log again.
    if (!slot)
        slot = createInert();
    return *slot;
}

void Desktop::setShared(std::unique_ptr<Desktop> desktop)
{
    // The previous bundle is destroyed here, so references obtained from the earlier shared() or
    // its services must not be used afterwards.
    sharedSlot() = std::move(desktop);
}

// Builds the "remove" message of the startup notification protocol. An id of a b gives remove:
// ID="a b", and a plain id stays unquoted. An id that is empty, longer than 1024 bytes in UTF-8 or
// contains a control character gives an empty array, which callers must take as no message.
QByteArray FrontmostApp::startupRemoveMessage(const QString& startupId)
{
    const QByteArray id = startupId.toUtf8();
    if (id.isEmpty() || id.size() > 1024)
        return {};
    bool quote = false;
    QByteArray value;
    for (const char c : id) {
        // Without the cast, bytes of 0x80 and above would be negative where char is signed, and
        // non-ASCII ids would be refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return {};
        if (c == ' ' || c == '"' || c == '\\')
            quote = true;
        if (c == '"' || c == '\\')
            value += '\\';
        value += c;
    }
    return "remove: ID=" + (quote ? '"' + value + '"' : value);
}

void FrontmostApp::rememberActiveWindow()
{
    const auto app = frontmostApp();
    // With no window to name, the one remembered earlier stays.
    if (!app || app->window == 0)
        return;
    if (app->pid && *app->pid == QCoreApplication::applicationPid())
        return; // our own window: keep the one before it
    // A window whose process is unknown is remembered as well, since only a pid known to be ours
    // is skipped above.
    m_rememberedWindow = app->window;
}

} // namespace velmora::desktop
