/*
 * Plays a desktop in memory: callers act as the user or as another program, and the fakes answer
 * by return value, by signal or by a callback on the shared virtual clock. A synthesized chord
 * passes from the key synthesizer through its handler to the target application, which schedules
 * its copy or paste. The copy replaces the clipboard's content; the paste fetches it, which also
 * resolves waits for a request. Delayed results arrive only when the clock is advanced. The active
 * window decides whether the target reacts to keys and whether its selection can be read.
 */
#include "Platform/Desktop/FakeDesktop.h"

namespace velmora::desktop {

using foundation::Modifier;
using foundation::ModifierFlags;

// --- FakeHotKeyGrabber

GrabStatus FakeHotKeyGrabber::grab(const KeyChord& chord)
{
    if (!chord.isValid())
        return GrabStatus::NoSuchKey;
    if (m_taken.contains(chord))
        return GrabStatus::Taken;
    // Grabbing a chord we already hold succeeds again without a second entry.
    if (!m_grabbed.contains(chord))
        m_grabbed.append(chord);
    return GrabStatus::Grabbed;
}

void FakeHotKeyGrabber::ungrab(const KeyChord& chord)
{
    m_grabbed.removeAll(chord);
}

void FakeHotKeyGrabber::ungrabAll()
{
    m_grabbed.clear();
}

// Affects later grabs only: a chord already held stays in the grabbed list and still fires.
void FakeHotKeyGrabber::setTakenByOtherProgram(const KeyChord& chord, bool taken)
{
    if (taken)
        m_taken.insert(chord);
    else
        m_taken.remove(chord);
}

bool FakeHotKeyGrabber::press(const KeyChord& chord)
{
    if (m_paused || !m_grabbed.contains(chord))
        return false;
    emit pressed(chord);
    return true;
}

// --- FakeModifierMonitor

bool FakeModifierMonitor::start()
{
    ++m_startCount;
    m_running = true;
    return true;
}

void FakeModifierMonitor::press(Modifier modifier, bool right)
{
    // Left and right keys get separate slots, so a modifier with value 4 uses 8 and 9. With both
    // keys of a pair down, releasing one leaves the modifier held and publishes nothing.
    m_down.insert(int(modifier) * 2 + (right ? 1 : 0));
    publish();
}

void FakeModifierMonitor::release(Modifier modifier, bool right)
{
    m_down.remove(int(modifier) * 2 + (right ? 1 : 0));
    publish();
}

void FakeModifierMonitor::toggleCapsLock()
{
    m_capsLock = !m_capsLock;
    publish();
}

void FakeModifierMonitor::tap(Modifier modifier, std::chrono::milliseconds held)
{
    press(modifier);
    // Runs whatever falls due during the hold, and makes the two changes' timestamps differ by
    // `held`.
    m_clock.advance(held);
    release(modifier);
}

void FakeModifierMonitor::publish()
{
    ModifierFlags flags;
    for (const Modifier m : { Modifier::Shift, Modifier::Control, Modifier::Alt, Modifier::Super }) {
        if (m_down.contains(int(m) * 2) || m_down.contains(int(m) * 2 + 1))
            flags |= m;
    }
    if (flags == m_last.modifiers && m_capsLock == m_last.capsLock)
        return;
    // The state is recorded even while stopped, so start() does not replay a key pressed earlier,
    // but its later release is still seen as a change. Milliseconds become seconds: 1250 gives
    // 1.25.
    m_last = ModifierChange { flags, m_capsLock, double(m_clock.now().count()) / 1000.0 };
    if (m_running)
        emit modifiersChanged(m_last);
}

// --- FakeSelectedTextReader

bool FakeSelectedTextReader::isTrusted(bool prompt)
{
    if (!m_trusted && prompt)
        ++m_promptCount;
    return m_trusted;
}

void FakeSelectedTextReader::readSelectedText(
    std::chrono::milliseconds timeout, QObject* context, std::function<void(std::optional<QString>)> done)
{
    ++m_readCount;
    // The selection as it is when the read starts.
    std::optional<QString> text;
    if (m_trusted && m_delay <= timeout && m_answer)
        text = m_answer();
    // An empty selection is reported as none, the same as no answer.
    if (text && text->isEmpty())
        text.reset();
    const bool answers = m_trusted && m_delay <= timeout;
    QPointer<QObject> guard(context);
    const bool guarded = context != nullptr;
    // Without an answer, `done` gets none when the time-out ends: a delay of 300 ms against a
    // time-out of 200 ms calls back at 200. The guard drops the call if a given context has died
    // by then; a null context means no such check.
    m_clock.after(answers ? m_delay : timeout, nullptr, [text, guard, guarded, done]() {
        if (guarded && !guard)
            return;
        done(text);
    });
}

void FakeSelectedTextReader::lookUp(std::chrono::milliseconds timeout, QObject* context, LookupJob job,
    std::function<void(std::optional<QVariant>)> done)
{
    std::optional<QVariant> result;
    const bool answers = m_trusted && m_systemWide && m_delay <= timeout;
    // The job runs here, inside the call, and sees the tree as it is now; only the delivery of its
    // result is delayed.
    if (answers)
        result = job(*m_systemWide);
    QPointer<QObject> guard(context);
    const bool guarded = context != nullptr;
    m_clock.after(answers ? m_delay : timeout, nullptr, [result, guard, guarded, done]() {
        if (guarded && !guard)
            return;
        done(result);
    });
}

// --- FakeClipboard

std::optional<QString> FakeClipboard::text()
{
    return m_content.text();
}

void FakeClipboard::ownNewContent(const ClipboardSnapshot& content)
{
    m_content = content;
    m_ownedByUs = true;
    ++m_generation;
    // Requests count for the current content only, so a fetch of the previous text cannot satisfy
    // a wait for this one.
    m_requestedBy.clear();
    // A wait for the replaced content will never see its request.
    resolveWaiters(false);
}

void FakeClipboard::setText(const QString& text)
{
    m_writtenTexts.append(text);
    ownNewContent(ClipboardSnapshot { { { QStringLiteral("text/plain"), text.toUtf8() } } });
}

void FakeClipboard::restore(const ClipboardSnapshot& snapshot)
{
    ++m_restoreCount;
    // An unreadable snapshot is counted as a restore but leaves content, ownership and pending
    // waits as they were.
    if (snapshot.unreadable)
        return;
    ownNewContent(snapshot);
}

void FakeClipboard::setContentFromOtherApp(const ClipboardSnapshot& content)
{
    m_content = content;
    m_ownedByUs = false;
    ++m_generation;
    m_requestedBy.clear();
    resolveWaiters(false);
}

void FakeClipboard::setTextFromOtherApp(const QString& text)
{
    setContentFromOtherApp(ClipboardSnapshot { { { QStringLiteral("text/plain"), text.toUtf8() } } });
}

std::optional<QString> FakeClipboard::fetchByOtherApp(qint64 pid)
{
    if (m_ownedByUs) {
        // Remembered as well as announced, so that a wait begun after the fetch still learns of
        // it. Content owned by another application records no request.
        m_requestedBy.insert(pid);
        resolveWaiters(true, pid);
    }
    return m_content.text();
}

void FakeClipboard::awaitRequest(std::chrono::milliseconds timeout, QObject* context,
    std::function<void(bool)> done, std::optional<qint64> fromPid)
{
    auto waiter = std::make_shared<Waiter>();
    waiter->generation = m_generation;
    waiter->fromPid = fromPid;
    waiter->context = context;
    waiter->guarded = context != nullptr;
    waiter->done = std::move(done);
    // If only process 4242 has fetched, a wait for 4242 or for anyone is already met, while a wait
    // for 5151 stays pending.
    const bool alreadyRequested = fromPid ? m_requestedBy.contains(*fromPid) : !m_requestedBy.isEmpty();
    if (!m_ownedByUs || alreadyRequested) {
        const bool requested = m_ownedByUs && alreadyRequested;
        // Even an answer known at once comes through the clock, so `done` never runs before this
        // call has returned.
        m_clock.after(std::chrono::milliseconds(0), nullptr, [waiter, requested]() {
            if (!waiter->guarded || waiter->context)
                waiter->done(requested);
        });
        return;
    }
    m_waiters.push_back(waiter);
    // The list owns the waiter and the timer only observes it, so a waiter that is gone makes the
    // time-out do nothing.
    std::weak_ptr<Waiter> weak = waiter;
    waiter->timer = m_clock.after(timeout, nullptr, [this, weak]() {
        auto w = weak.lock();
        if (!w)
            return;
        // Removed before `done` runs, so a callback that writes to the clipboard cannot resolve
        // this wait a second time.
        std::erase(m_waiters, w);
        if (!w->guarded || w->context)
            w->done(false);
    });
}

void FakeClipboard::resolveWaiters(bool requested, std::optional<qint64> pid)
{
    std::vector<std::shared_ptr<Waiter>> resolved;
    std::erase_if(m_waiters, [&](const std::shared_ptr<Waiter>& waiter) {
        // A request from another process leaves a wait for a particular one pending.
        if (requested && waiter->fromPid && pid != waiter->fromPid)
            return false;
        resolved.push_back(waiter);
        return true;
    });
    for (const auto& waiter : resolved) {
        // The queued call below keeps the waiter alive, so a time-out due at this same moment
        // could otherwise still find it and answer as well.
        m_clock.cancel(waiter->timer);
        // Resolved on the next turn, never inside the write or fetch that caused it.
        m_clock.after(std::chrono::milliseconds(0), nullptr, [waiter, requested]() {
            if (!waiter->guarded || waiter->context)
                waiter->done(requested);
        });
    }
}

// --- FakeKeySynthesizer

bool FakeKeySynthesizer::send(const KeyChord& chord, std::chrono::milliseconds)
{
    if (m_failing || !chord.isValid())
        return false;
    m_sent.append(chord);
    // The handler runs before send() returns, with the chord already recorded. The hold time is
    // ignored.
    if (m_handler)
        m_handler(chord);
    return true;
}

// --- FakeTargetApp

FakeTargetApp::FakeTargetApp(FakeScheduler& clock, FakeClipboard& clipboard, FakeFrontmostApp& frontmost)
    : m_clock(clock)
    , m_clipboard(clipboard)
    , m_frontmost(frontmost)
{
}

void FakeTargetApp::setText(const QString& text, int selectionStart, int selectionLength)
{
    m_text = text;
    // The selection is forced inside the text: start 3 and length 10 in "hello" become start 3 and
    // length 2.
    m_selectionStart = std::clamp(selectionStart, 0, int(text.size()));
    m_selectionLength = std::clamp(selectionLength, 0, int(text.size()) - m_selectionStart);
}

void FakeTargetApp::activate()
{
    // Hands over `info` as it is now; after changing its window id, activate again or keys will be
    // ignored.
    m_frontmost.setApp(info);
}

void FakeTargetApp::focusOtherWindow(WindowId other)
{
    m_frontmost.setApp(AppInfo { QStringLiteral("org.example.Other"), QStringLiteral("Other"), 5151, other });
}

void FakeTargetApp::handleKey(const KeyChord& chord)
{
    if (m_frontmost.activeWindow() != info.window)
        return;
    // Control must be the only modifier: Ctrl+Shift+V does nothing here.
    if (chord.modifiers != ModifierFlags(Modifier::Control))
        return;
    if (chord.key == Qt::Key_C && copies) {
        m_clock.after(copyDelay, nullptr, [this]() {
            // The selection is read when the delay ends, not at the key press. An empty one leaves
            // the clipboard untouched.
            if (m_selectionLength > 0)
                m_clipboard.setTextFromOtherApp(selectedText());
        });
    } else if (chord.key == Qt::Key_V) {
        m_clock.after(pasteFetchDelay, nullptr, [this]() {
            if (m_frontmost.activeWindow() != info.window)
                return;
            const std::optional<QString> fetched = m_clipboard.fetchByOtherApp(info.pid.value_or(0));
            // Counts the attempt even when the clipboard holds no text; the field and the list of
            // pasted texts then stay unchanged.
            ++m_pasteCount;
            if (!fetched)
                return;
            m_pasted.append(*fetched);
            m_text.replace(m_selectionStart, m_selectionLength, *fetched);
            // The cursor lands after the inserted text: pasting "Qt" over "world" in "hello world"
            // gives "hello Qt" with the cursor at 8.
            m_selectionStart += int(fetched->size());
            m_selectionLength = 0;
        });
    }
}

// --- FakeDesktop

FakeDesktop::FakeDesktop()
{
    auto clock = std::make_unique<FakeScheduler>();
    // Moving the unique_ptr leaves the scheduler itself in place, so this reference stays valid
    // for the services below.
    FakeScheduler& c = *clock;
    m_scheduler = std::move(clock);
    m_available = true;
    m_hotKeys = std::make_unique<FakeHotKeyGrabber>();
    m_modifierMonitor = std::make_unique<FakeModifierMonitor>(c);
    m_frontmostApp = std::make_unique<FakeFrontmostApp>();
    m_selectedText = std::make_unique<FakeSelectedTextReader>(c);
    m_clipboard = std::make_unique<FakeClipboard>(c);
    m_keys = std::make_unique<FakeKeySynthesizer>();
    // Built after the clipboard and the frontmost application because it keeps references to both.
    m_target = std::make_unique<FakeTargetApp>(c, fakeClipboard(), fakeFrontmostApp());
    m_target->activate();
    fakeSelectedText().setAnswer([this]() -> std::optional<QString> {
        if (!m_target->exposesAccessibility || fakeFrontmostApp().activeWindow() != m_target->info.window)
            return std::nullopt;
        return m_target->selectedText();
    });
    fakeKeys().setHandler([this](const KeyChord& chord) { m_target->handleKey(chord); });
}

FakeDesktop::~FakeDesktop() = default;

} // namespace velmora::desktop
