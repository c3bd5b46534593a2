#pragma once

#include "Platform/Desktop/Desktop.h"
#include "Platform/Desktop/FakeScheduler.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QStringList>

#include <functional>
#include <vector>

// A scripted desktop for testing the system-wide features without a display: every service runs on the
// virtual clock of one FakeScheduler, and a FakeTargetApp plays the other application (a text field
// with a selection that copies and pastes like a real one, asynchronously).

namespace velmora::desktop {

class FakeHotKeyGrabber final : public HotKeyGrabber {
    Q_OBJECT
public:
    GrabStatus grab(const KeyChord& chord) override;
    void ungrab(const KeyChord& chord) override;
    void ungrabAll() override;
    QList<KeyChord> grabbedChords() const override { return m_grabbed; }
    void setPaused(bool paused) override { m_paused = paused; }
    bool isPaused() const override { return m_paused; }

    // Another program holds this chord: grabbing it answers Taken.
    void setTakenByOtherProgram(const KeyChord& chord, bool taken = true);
    // The user presses the chord: `pressed` when we hold it and are not paused. Answers whether it fired.
    bool press(const KeyChord& chord);

private:
    QList<KeyChord> m_grabbed;
    QSet<KeyChord> m_taken;
    bool m_paused = false;
};

class FakeModifierMonitor final : public ModifierMonitor {
    Q_OBJECT
public:
    explicit FakeModifierMonitor(FakeScheduler& clock)
        : m_clock(clock)
    {
    }

    bool start() override;
    void stop() override { m_running = false; }
    bool isRunning() const override { return m_running; }

    // The user presses or releases a modifier key (`right` for the right-hand one of the pair), or
    // toggles Caps Lock. Emits a change stamped with the virtual clock while running and the set changed.
    void press(foundation::Modifier modifier, bool right = false);
    void release(foundation::Modifier modifier, bool right = false);
    void toggleCapsLock();
    // A press and release of `modifier`, `held` apart, advancing the clock.
    void tap(foundation::Modifier modifier, std::chrono::milliseconds held = std::chrono::milliseconds(50));

    int startCount() const { return m_startCount; }

private:
    void publish();

    FakeScheduler& m_clock;
    bool m_running = false;
    int m_startCount = 0;
    QSet<int> m_down; // modifier * 2 + right
    bool m_capsLock = false;
    ModifierChange m_last;
};

class FakeFrontmostApp final : public FrontmostApp {
public:
    std::optional<AppInfo> frontmostApp() override { return m_app; }
    WindowId activeWindow() override { return m_app ? m_app->window : 0; }
    // Brings back a window that has been active before and is not closed.
    bool activate(WindowId window) override
    {
        ++m_activations;
        const auto it = m_windows.constFind(window);
        if (it == m_windows.constEnd())
            return false;
        m_app = *it;
        return true;
    }

    void setApp(std::optional<AppInfo> app)
    {
        if (app)
            m_windows.insert(app->window, *app);
        m_app = std::move(app);
    }
    // The window is gone: it can no longer be activated (and is no longer active).
    void closeWindow(WindowId window)
    {
        m_windows.remove(window);
        if (m_app && m_app->window == window)
            m_app.reset();
    }
    int activationCount() const { return m_activations; }

    void completeStartup(const QString& startupId, WindowId window) override { m_startups.append(startupId); }
    // The startup ids completed so far, oldest first.
    QStringList completedStartups() const { return m_startups; }

private:
    std::optional<AppInfo> m_app;
    QHash<WindowId, AppInfo> m_windows;
    int m_activations = 0;
    QStringList m_startups;
};

class FakeSelectedTextReader final : public SelectedTextReader {
public:
    explicit FakeSelectedTextReader(FakeScheduler& clock)
        : m_clock(clock)
    {
    }

    bool isTrusted(bool prompt) override;
    void readSelectedText(std::chrono::milliseconds timeout, QObject* context,
        std::function<void(std::optional<QString>)> done) override;
    void lookUp(std::chrono::milliseconds timeout, QObject* context, LookupJob job,
        std::function<void(std::optional<QVariant>)> done) override;

    void setTrusted(bool trusted) { m_trusted = trusted; }
    // The tree that lookups read (none: they answer none); lookups take the same delay as reads.
    void setSystemWide(AccessibilityElement::Ptr systemWide) { m_systemWide = std::move(systemWide); }
    // What a read answers (when trusted), and after how long; a delay beyond the time-out answers none.
    void setAnswer(std::function<std::optional<QString>()> answer) { m_answer = std::move(answer); }
    void setDelay(std::chrono::milliseconds delay) { m_delay = delay; }
    int promptCount() const { return m_promptCount; }
    int readCount() const { return m_readCount; }

private:
    FakeScheduler& m_clock;
    bool m_trusted = true;
    std::function<std::optional<QString>()> m_answer;
    std::chrono::milliseconds m_delay { 5 };
    AccessibilityElement::Ptr m_systemWide;
    int m_promptCount = 0;
    int m_readCount = 0;
};

class FakeClipboard final : public Clipboard {
    Q_OBJECT
public:
    explicit FakeClipboard(FakeScheduler& clock)
        : m_clock(clock)
    {
    }

    std::optional<QString> text() override;
    void setText(const QString& text) override;
    ClipboardSnapshot snapshot() override { return m_content; }
    void restore(const ClipboardSnapshot& snapshot) override;
    void awaitRequest(std::chrono::milliseconds timeout, QObject* context, std::function<void(bool)> done,
        std::optional<qint64> fromPid = std::nullopt) override;

    // Another application took the clipboard (the user copied, or the target answered Ctrl+C).
    void setContentFromOtherApp(const ClipboardSnapshot& content);
    void setTextFromOtherApp(const QString& text);
    // Another application (process `pid`) fetches the content now: pending waits for our latest write
    // resolve. Answers the text fetched (none when the clipboard holds no text).
    std::optional<QString> fetchByOtherApp(qint64 pid = 0);

    const ClipboardSnapshot& content() const { return m_content; }
    bool ownedByUs() const { return m_ownedByUs; }
    // Every text and snapshot this program wrote, in order.
    const QList<QString>& writtenTexts() const { return m_writtenTexts; }
    int restoreCount() const { return m_restoreCount; }

private:
    struct Waiter {
        quint64 generation;
        std::optional<qint64> fromPid;
        Scheduler::TimerId timer;
        QPointer<QObject> context;
        bool guarded;
        std::function<void(bool)> done;
    };
    void ownNewContent(const ClipboardSnapshot& content);
    void resolveWaiters(bool requested, std::optional<qint64> pid = std::nullopt);

    FakeScheduler& m_clock;
    ClipboardSnapshot m_content;
    bool m_ownedByUs = false;
    quint64 m_generation = 0;
    QSet<qint64> m_requestedBy; // processes that fetched our latest write
    QList<QString> m_writtenTexts;
    int m_restoreCount = 0;
    std::vector<std::shared_ptr<Waiter>> m_waiters;
};

class FakeKeySynthesizer final : public KeySynthesizer {
public:
    bool send(const KeyChord& chord, std::chrono::milliseconds hold = kDefaultHold) override;

    // What each typed chord does (the FakeDesktop routes it to its target application).
    void setHandler(std::function<void(const KeyChord&)> handler) { m_handler = std::move(handler); }
    // Typing fails (no keyboard access).
    void setFailing(bool failing) { m_failing = failing; }
    const QList<KeyChord>& sent() const { return m_sent; }

private:
    std::function<void(const KeyChord&)> m_handler;
    bool m_failing = false;
    QList<KeyChord> m_sent;
};

// The other application: a focused text field with a selection. Ctrl+C copies the selection to the
// clipboard `copyDelay` later; Ctrl+V fetches the clipboard `pasteFetchDelay` later (its content at that
// moment, as real applications do) and puts it in place of the selection, if its window is still the
// active one by then.
class FakeTargetApp {
public:
    FakeTargetApp(FakeScheduler& clock, FakeClipboard& clipboard, FakeFrontmostApp& frontmost);

    AppInfo info { QStringLiteral("org.example.Editor"), QStringLiteral("Editor"), 4242, 0x3a00007 };

    // Text and selection; the cursor sits at the end of the selection.
    void setText(const QString& text, int selectionStart = 0, int selectionLength = 0);
    QString text() const { return m_text; }
    QString selectedText() const { return m_text.mid(m_selectionStart, m_selectionLength); }

    // Whether AT-SPI shows its selection (answered by the FakeDesktop's selected-text reader).
    bool exposesAccessibility = true;
    // Whether Ctrl+C does anything (some applications copy nothing).
    bool copies = true;
    std::chrono::milliseconds copyDelay { 40 };
    std::chrono::milliseconds pasteFetchDelay { 30 };

    // Makes this application frontmost (again), or another window active.
    void activate();
    void focusOtherWindow(WindowId other = 0x5c00003);

    void handleKey(const KeyChord& chord);
    int pasteCount() const { return m_pasteCount; }
    const QList<QString>& pastedTexts() const { return m_pasted; }

private:
    FakeScheduler& m_clock;
    FakeClipboard& m_clipboard;
    FakeFrontmostApp& m_frontmost;
    QString m_text;
    int m_selectionStart = 0;
    int m_selectionLength = 0;
    int m_pasteCount = 0;
    QList<QString> m_pasted;
};

class FakeDesktop final : public Desktop {
public:
    // The target application is frontmost with an empty text field.
    FakeDesktop();
    ~FakeDesktop() override;

    FakeScheduler& clock() const { return static_cast<FakeScheduler&>(*m_scheduler); }
    FakeHotKeyGrabber& fakeHotKeys() const { return static_cast<FakeHotKeyGrabber&>(*m_hotKeys); }
    FakeModifierMonitor& fakeModifierMonitor() const
    {
        return static_cast<FakeModifierMonitor&>(*m_modifierMonitor);
    }
    FakeFrontmostApp& fakeFrontmostApp() const { return static_cast<FakeFrontmostApp&>(*m_frontmostApp); }
    FakeSelectedTextReader& fakeSelectedText() const
    {
        return static_cast<FakeSelectedTextReader&>(*m_selectedText);
    }
    FakeClipboard& fakeClipboard() const { return static_cast<FakeClipboard&>(*m_clipboard); }
    FakeKeySynthesizer& fakeKeys() const { return static_cast<FakeKeySynthesizer&>(*m_keys); }
    FakeTargetApp& target() const { return *m_target; }

private:
    std::unique_ptr<FakeTargetApp> m_target;
};

} // namespace velmora::desktop
