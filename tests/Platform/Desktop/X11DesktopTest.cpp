#include "Platform/Desktop/AtspiSelectedTextReader.h"
#include "Platform/Desktop/QtClipboard.h"
#include "Platform/Desktop/QtScheduler.h"
#include "Platform/Desktop/X11FrontmostApp.h"
#include "Platform/Desktop/X11HotKeyGrabber.h"
#include "Platform/Desktop/X11KeySynthesizer.h"
#include "Platform/Desktop/X11ModifierMonitor.h"
#include "tests/support/TempHome.h"
#include "tests/x11/ClipboardOwner.h"
#include "tests/x11/X11TestSession.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QThread>
#include <QWidget>

#include <gtest/gtest.h>

#include <csignal>

// Xlib last: its macros clash with names in Qt's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// Xlib's macros clash with GoogleTest's names, so X11 comes last.
#include "tests/x11/XTestKeyboard.h"

using namespace std::chrono_literals;
using namespace velmora::desktop;
using velmora::foundation::Modifier;
using velmora::foundation::ModifierFlags;
using velmora::test::FixtureApp;

namespace {

class X11Desktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString why = velmora::test::x11Unavailable();
        if (!why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_NE(keyboard.display(), nullptr);
    }

    void startFixture(bool accessible = true)
    {
        QString error;
        ASSERT_TRUE(fixture.start(accessible, &error)) << error.toStdString();
    }

    velmora::test::TempHome home;
    velmora::test::XTestKeyboard keyboard;
    QtScheduler scheduler;
    FixtureApp fixture;
};

const KeyChord kCtrlAltK { Qt::Key_K, ModifierFlags(Modifier::Control) | Modifier::Alt };
// Pressed after the keys under test: the grabber hears keys in order, so once it heard this one it has
// heard everything the earlier keys could bring.
const KeyChord kMarker { Qt::Key_M, ModifierFlags(Modifier::Control) | Modifier::Alt };

// Maps a window made on a connection of the test's own and waits until the server shows it: a request
// only flushed may still be on its way when another client acts on the window.
bool mapAndWait(Display* display, Window window)
{
    XSelectInput(display, window, StructureNotifyMask);
    XMapRaised(display, window);
    XSync(display, False);
    XEvent event;
    return QTest::qWaitFor([&] { return XCheckTypedWindowEvent(display, window, MapNotify, &event); }, 10000);
}

} // namespace

TEST_F(X11Desktop, HotKeyFiresOncePerPressWhateverTheLockKeys)
{
    auto grabber = X11HotKeyGrabber::create();
    ASSERT_TRUE(grabber);
    ASSERT_EQ(grabber->grab(kCtrlAltK), GrabStatus::Grabbed);
    ASSERT_EQ(grabber->grab(kMarker), GrabStatus::Grabbed);
    QList<KeyChord> presses;
    QObject::connect(grabber.get(), &HotKeyGrabber::pressed, [&](const KeyChord& c) { presses << c; });
    // The marker's press, and the presses of the hot key before it.
    const auto pressesUpToTheMarker = [&]() -> std::optional<qsizetype> {
        keyboard.chord(keyboard.code(XK_m));
        if (!QTest::qWaitFor([&] { return presses.contains(kMarker); }, 10000))
            return std::nullopt;
        const qsizetype count = presses.indexOf(kMarker);
        presses.removeAll(kMarker);
        return count;
    };

    struct Case {
        const char* locks;
        KeySym toggle; // lock key tapped before the press (0: none)
        std::chrono::milliseconds held;
    };
    // Held past the keyboard's auto-repeat delay first: the repeats must not fire again.
    const Case cases[] = { { "none, held long", 0, 900ms }, { "Caps Lock", XK_Caps_Lock, 20ms },
        { "Num Lock", XK_Num_Lock, 20ms }, { "Caps and Num Lock", XK_Caps_Lock, 20ms } };
    qsizetype expected = 0;
    for (const Case& c : cases) {
        if (c.toggle)
            keyboard.tap(c.toggle);
        keyboard.chord(keyboard.code(XK_k), c.held);
        ++expected;
        EXPECT_EQ(pressesUpToTheMarker(), expected) << c.locks;
    }
    EXPECT_TRUE(
        std::all_of(presses.begin(), presses.end(), [](const KeyChord& c) { return c == kCtrlAltK; }));
    // Caps Lock went on and off again; Num Lock is still on.
    keyboard.tap(XK_Num_Lock);

    // Without the modifiers it is an ordinary key again.
    keyboard.key(XK_k, true);
    keyboard.key(XK_k, false);
    EXPECT_EQ(pressesUpToTheMarker(), expected);
}

TEST_F(X11Desktop, ChordHeldByAnotherProgramIsReportedTakenAndLeavesNoPartialGrab)
{
    const KeyChord chord { Qt::Key_J, ModifierFlags(Modifier::Control) | Modifier::Alt };
    Display* other = keyboard.display();
    const int code = keyboard.code(XK_j);
    // The other program grabs only the plain combination (no locks), the common case.
    XGrabKey(other, unsigned(code), ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync,
        GrabModeAsync);
    XSync(other, False);

    auto grabber = X11HotKeyGrabber::create();
    ASSERT_TRUE(grabber);
    EXPECT_EQ(grabber->grab(chord), GrabStatus::Taken);
    EXPECT_TRUE(grabber->grabbedChords().isEmpty());

    // Once the other program lets go, nothing of ours is in the way of a clean grab.
    XUngrabKey(other, unsigned(code), ControlMask | Mod1Mask, DefaultRootWindow(other));
    XSync(other, False);
    EXPECT_EQ(grabber->grab(chord), GrabStatus::Grabbed);
    int presses = 0;
    QObject::connect(grabber.get(), &HotKeyGrabber::pressed, [&]() { ++presses; });
    keyboard.chord(code);
    EXPECT_TRUE(QTest::qWaitFor([&]() { return presses == 1; }, 20000));
}

TEST_F(X11Desktop, PausedGrabsLetTheKeysThroughUntilResumed)
{
    auto grabber = X11HotKeyGrabber::create();
    ASSERT_TRUE(grabber);
    ASSERT_EQ(grabber->grab(kCtrlAltK), GrabStatus::Grabbed);
    QList<KeyChord> presses;
    QObject::connect(grabber.get(), &HotKeyGrabber::pressed, [&](const KeyChord& c) { presses << c; });

    grabber->setPaused(true);
    const KeyChord ctrlAltL { Qt::Key_L, ModifierFlags(Modifier::Control) | Modifier::Alt };
    EXPECT_EQ(grabber->grab(ctrlAltL), GrabStatus::Grabbed); // taken on resume
    // Released at the server: another client (the recorder's window, say) can have the chord now.
    Display* other = keyboard.display();
    const int k = keyboard.code(XK_k);
    static int error = 0;
    XSetErrorHandler([](Display*, XErrorEvent* event) {
        error = event->error_code;
        return 0;
    });
    XGrabKey(other, unsigned(k), ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync,
        GrabModeAsync);
    XSync(other, False);
    XUngrabKey(other, unsigned(k), ControlMask | Mod1Mask, DefaultRootWindow(other));
    XSync(other, False);
    XSetErrorHandler(nullptr);
    EXPECT_EQ(error, 0);
    keyboard.chord(k); // while paused: not ours

    // Keys reach the grabber in order, so a press that leaked through the pause would come first.
    grabber->setPaused(false);
    keyboard.chord(k);
    keyboard.chord(keyboard.code(XK_l));
    EXPECT_TRUE(QTest::qWaitFor([&]() { return presses.contains(ctrlAltL); }, 10000));
    EXPECT_EQ(presses, (QList<KeyChord> { kCtrlAltK, ctrlAltL }));
    EXPECT_EQ(grabber->grabbedChords(), (QList<KeyChord> { kCtrlAltK, ctrlAltL }));
}

TEST_F(X11Desktop, GrabsFollowTheKeyAfterAKeyboardMappingChange)
{
    auto grabber = X11HotKeyGrabber::create();
    ASSERT_TRUE(grabber);
    ASSERT_EQ(grabber->grab(kCtrlAltK), GrabStatus::Grabbed);
    int presses = 0;
    QObject::connect(grabber.get(), &HotKeyGrabber::pressed, [&]() { ++presses; });

    // Move "k" to a key that had no symbol.
    Display* display = keyboard.display();
    int minCode = 0;
    int maxCode = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    int spare = 0;
    for (int code = maxCode; code > minCode && !spare; --code) {
        int perCode = 0;
        KeySym* syms = XGetKeyboardMapping(display, KeyCode(code), 1, &perCode);
        bool empty = true;
        for (int i = 0; i < perCode; ++i)
            empty = empty && syms[i] == NoSymbol;
        XFree(syms);
        if (empty)
            spare = code;
    }
    ASSERT_NE(spare, 0);
    const int oldCode = keyboard.code(XK_k);
    KeySym none[2] = { XK_F35, XK_F35 };
    XChangeKeyboardMapping(display, oldCode, 2, none, 1);
    KeySym k[2] = { XK_k, XK_K };
    XChangeKeyboardMapping(display, spare, 2, k, 1);
    XSync(display, False);

    // The grabber takes its grabs again when the change reaches it; press until it has.
    const bool fired = QTest::qWaitFor(
        [&]() {
            keyboard.chord(spare);
            return QTest::qWaitFor([&]() { return presses > 0; }, 200);
        },
        10000);
    EXPECT_TRUE(fired);
    EXPECT_EQ(grabber->grabbedChords(), QList<KeyChord> { kCtrlAltK });

    // The display outlives this test: "k" goes back where the other tests expect it.
    KeySym nothing[2] = { NoSymbol, NoSymbol };
    XChangeKeyboardMapping(display, spare, 2, nothing, 1);
    XChangeKeyboardMapping(display, oldCode, 2, k, 1);
    XSync(display, False);
}

TEST_F(X11Desktop, RawModifierEventsBecomeModifierChanges)
{
    X11ModifierMonitor::Options options;
    options.ignoreSyntheticKeys = false; // the test's keys come from XTEST too
    X11ModifierMonitor monitor(options);
    X11ModifierMonitor strict; // as in the program: XTEST keys are ours and ignored
    QList<ModifierChange> changes;
    QList<ModifierChange> strictChanges;
    QObject::connect(
        &monitor, &ModifierMonitor::modifiersChanged, [&](const ModifierChange& c) { changes << c; });
    QObject::connect(
        &strict, &ModifierMonitor::modifiersChanged, [&](const ModifierChange& c) { strictChanges << c; });
    ASSERT_TRUE(monitor.start());
    ASSERT_TRUE(strict.start());

    keyboard.key(XK_Alt_L, true);
    keyboard.key(XK_Shift_L, true);
    keyboard.key(XK_Shift_L, false);
    keyboard.key(XK_Alt_L, false);
    keyboard.key(XK_Alt_L, false); // a duplicate release
    keyboard.key(XK_Alt_R, true); // the right Alt is the same modifier
    keyboard.key(XK_Alt_R, false);
    keyboard.tap(XK_Caps_Lock);
    keyboard.key(XK_Control_R, true);
    keyboard.key(XK_Control_R, false);
    keyboard.tap(XK_Caps_Lock);
    // Last, so that a change the keys above brought too many shows before its two changes.
    keyboard.tap(XK_Shift_L);

    struct Expected {
        ModifierFlags modifiers;
        bool capsLock;
    };
    const Expected expected[] = { { Modifier::Alt, false },
        { ModifierFlags(Modifier::Alt) | Modifier::Shift, false }, { Modifier::Alt, false }, { {}, false },
        { Modifier::Alt, false }, { {}, false }, { {}, true }, { Modifier::Control, true }, { {}, true },
        { {}, false }, { Modifier::Shift, false }, { {}, false } };
    const qsizetype count = std::size(expected);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return changes.size() >= count; }, 10000))
        << "got " << changes.size();
    for (qsizetype i = 0; i < count; ++i) {
        EXPECT_EQ(changes[i].modifiers, expected[i].modifiers) << "change " << i;
        EXPECT_EQ(changes[i].capsLock, expected[i].capsLock) << "change " << i;
        if (i > 0)
            EXPECT_GE(changes[i].timestamp, changes[i - 1].timestamp) << "change " << i;
    }
    EXPECT_GT(changes[0].timestamp, 0.0);
    // Only the Caps Lock state reaches the strict monitor: it comes from the keyboard's lock state.
    for (const ModifierChange& change : strictChanges)
        EXPECT_EQ(change.modifiers, ModifierFlags()) << "an XTEST key reached the strict monitor";
}

TEST_F(X11Desktop, FrontmostAppIsTheFocusedApplicationWithItsDesktopEntry)
{
    const QString applications = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications");
    ASSERT_TRUE(QDir().mkpath(applications));
    QFile entry(applications + QStringLiteral("/org.velmora.Fixture.desktop"));
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    entry.write("[Desktop Entry]\nType=Application\nName=Fixture Editor\nExec=true\n"
                "StartupWMClass=velmora-x11-fixture\n");
    entry.close();
    startFixture();

    auto frontmost = X11FrontmostApp::create();
    ASSERT_TRUE(frontmost);
    const std::optional<AppInfo> app = frontmost->frontmostApp();
    ASSERT_TRUE(app);
    EXPECT_EQ(app->pid, fixture.pid());
    EXPECT_EQ(app->window, fixture.window());
    EXPECT_EQ(app->bundleId, QStringLiteral("org.velmora.Fixture"));
    EXPECT_EQ(app->name, QStringLiteral("Fixture Editor"));
    EXPECT_EQ(frontmost->activeWindow(), fixture.window());
}

TEST_F(X11Desktop, CopyReachesTheTargetEvenWhileTheUserHoldsTheHotKeyModifiers)
{
    startFixture();
    QtClipboard clipboard(scheduler);
    auto keys = X11KeySynthesizer::create();
    ASSERT_TRUE(keys);
    fixture.setText(QStringLiteral("hello world"));
    fixture.select(6, 11);

    // Still holding Alt (and Shift) of the hot key: without releasing them the target would see
    // Ctrl+Alt+Shift+C, which copies nothing.
    keyboard.key(XK_Alt_L, true);
    keyboard.key(XK_Shift_L, true);
    ASSERT_TRUE(keys->sendCopy());
    EXPECT_TRUE(QTest::qWaitFor([&]() { return clipboard.text() == QStringLiteral("world"); }, 20000))
        << "clipboard: " << clipboard.text().value_or(QStringLiteral("<none>")).toStdString();
    keyboard.key(XK_Shift_L, false);
    keyboard.key(XK_Alt_L, false);
}

TEST_F(X11Desktop, CopySynthesizedWhileTheHotKeyIsStillHeldReachesTheTarget)
{
    startFixture();
    QtClipboard clipboard(scheduler);
    auto keys = X11KeySynthesizer::create();
    auto grabber = X11HotKeyGrabber::create();
    ASSERT_TRUE(keys && grabber);
    ASSERT_EQ(grabber->grab(kCtrlAltK), GrabStatus::Grabbed);
    int presses = 0;
    QObject::connect(grabber.get(), &HotKeyGrabber::pressed, [&]() {
        ++presses;
        keys->sendCopy();
    });

    for (const char* word : { "first", "second" }) {
        fixture.setText(QStringLiteral("take the %1 word").arg(QLatin1String(word)));
        fixture.select(9, 9 + int(qstrlen(word)));
        // The user is slow to let go: the copy happens while K and the modifiers are still down.
        keyboard.key(XK_Control_L, true);
        keyboard.key(XK_Alt_L, true);
        keyboard.key(XK_k, true);
        EXPECT_TRUE(QTest::qWaitFor([&]() { return clipboard.text() == QLatin1String(word); }, 20000))
            << word << ": clipboard " << clipboard.text().value_or(QStringLiteral("<none>")).toStdString();
        keyboard.key(XK_k, false);
        keyboard.key(XK_Alt_L, false);
        keyboard.key(XK_Control_L, false);
    }
    // Each press fired once, and the release (which went to the fixture) was noticed in between.
    EXPECT_EQ(presses, 2);
}

TEST_F(X11Desktop, ClipboardRouteGivesTheSelectionAndPutsEveryFormatBack)
{
    startFixture();
    QtClipboard clipboard(scheduler);
    auto keys = X11KeySynthesizer::create();
    ASSERT_TRUE(keys);
    fixture.ownClipboard(QStringLiteral("the user's own text"), QStringLiteral("<b>the user's own</b>"));
    // The new owner reaches us through the X server: on a loaded machine that can take a moment.
    ASSERT_TRUE(
        QTest::qWaitFor([&]() { return clipboard.text() == QStringLiteral("the user's own text"); }, 20000));

    const ClipboardSnapshot snapshot = clipboard.snapshot();
    QStringList formats;
    for (const auto& [format, data] : snapshot.formats)
        formats << format;
    EXPECT_TRUE(formats.contains(QStringLiteral("text/html"))) << formats.join(' ').toStdString();
    for (const char* pseudo : { "TARGETS", "MULTIPLE", "TIMESTAMP" })
        EXPECT_FALSE(formats.contains(QLatin1String(pseudo))) << pseudo;
    EXPECT_EQ(snapshot.text(), QStringLiteral("the user's own text"));

    fixture.setText(QStringLiteral("alpha beta"));
    fixture.select(6, 10);
    ASSERT_TRUE(keys->sendCopy());
    EXPECT_TRUE(QTest::qWaitFor([&]() { return clipboard.text() == QStringLiteral("beta"); }, 20000));

    clipboard.restore(snapshot);
    const auto [text, restoredFormats] = fixture.clipboard();
    EXPECT_EQ(text, QStringLiteral("the user's own text"));
    EXPECT_TRUE(restoredFormats.contains(QStringLiteral("text/html")))
        << restoredFormats.join(' ').toStdString();
}

// The user copies in another application and the clipboard is read a moment later, before this process
// has seen an event that late. The owner, as strict as real toolkits are, refuses requests stamped
// before its copy; one that gives nothing at all must not read as an empty clipboard.
TEST_F(X11Desktop, AClipboardTakenAMomentAgoIsReadAndOneThatGivesNothingIsNeverPutBackEmpty)
{
    // A window of ours: Qt has seen events of its own, so its requests no longer say "current time".
    QWidget window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 20000));
    QtClipboard clipboard(scheduler);
    velmora::test::ClipboardOwner owner;
    ASSERT_TRUE(owner.take({ { "UTF8_STRING", "just copied" }, { "text/html", "<b>just copied</b>" } },
        velmora::test::ClipboardOwner::serverTime()));

    const ClipboardSnapshot snapshot = clipboard.snapshot();
    QStringList formats;
    for (const auto& [format, data] : snapshot.formats)
        formats << format;
    EXPECT_FALSE(snapshot.unreadable);
    EXPECT_EQ(snapshot.text(), QStringLiteral("just copied")) << formats.join(' ').toStdString();
    EXPECT_TRUE(formats.contains(QStringLiteral("text/html"))) << formats.join(' ').toStdString();
    EXPECT_EQ(owner.refused(), 0) << "requests stamped before the copy";
    EXPECT_EQ(clipboard.text(), QStringLiteral("just copied"));

    // Hung or broken: it holds the clipboard and answers nothing.
    owner.setAnswering(false);
    const ClipboardSnapshot unknown = clipboard.snapshot();
    EXPECT_TRUE(unknown.unreadable);
    EXPECT_TRUE(unknown.isEmpty());
    clipboard.restore(unknown);
    const Atom clipboardAtom = XInternAtom(keyboard.display(), "CLIPBOARD", False);
    EXPECT_EQ(XGetSelectionOwner(keyboard.display(), clipboardAtom), owner.window())
        << "putting back what could not be read took the clipboard from its owner";
}

TEST_F(X11Desktop, AwaitRequestEndsWhenThePasteTargetFetchesTheClipboard)
{
    startFixture();
    QtClipboard clipboard(scheduler);
    auto keys = X11KeySynthesizer::create();
    ASSERT_TRUE(keys);
    fixture.setText(QString());

    std::optional<bool> fetched;
    clipboard.setText(QStringLiteral("first chunk"));
    clipboard.awaitRequest(
        10s, nullptr, [&](bool requested) { fetched = requested; }, fixture.pid());
    ASSERT_TRUE(keys->sendPaste());
    ASSERT_TRUE(QTest::qWaitFor([&]() { return fetched.has_value(); }, 15000));
    EXPECT_TRUE(*fetched);
    EXPECT_EQ(fixture.text(), QStringLiteral("first chunk"));

    // A wait for another process (a clipboard manager fetching is not the paste) sees no request.
    fetched.reset();
    clipboard.setText(QStringLiteral("second chunk"));
    clipboard.awaitRequest(
        1s, nullptr, [&](bool requested) { fetched = requested; }, fixture.pid() + 1000000);
    ASSERT_TRUE(keys->sendPaste());
    ASSERT_TRUE(QTest::qWaitFor([&]() { return fetched.has_value(); }, 20000));
    EXPECT_FALSE(*fetched);
    EXPECT_EQ(fixture.text(), QStringLiteral("first chunksecond chunk"));

    // Nobody pastes: the wait ends with its time-out.
    fetched.reset();
    clipboard.setText(QStringLiteral("never fetched"));
    clipboard.awaitRequest(
        300ms, nullptr, [&](bool requested) { fetched = requested; }, fixture.pid());
    ASSERT_TRUE(QTest::qWaitFor([&]() { return fetched.has_value(); }, 20000));
    EXPECT_FALSE(*fetched);
}

TEST_F(X11Desktop, AFetchThatArrivedWhileTheProgramWasBusyStillCounts)
{
    QtClipboard clipboard(scheduler);
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    const Window requestor = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);

    std::optional<bool> fetched;
    clipboard.setText(QStringLiteral("a chunk"));
    QElapsedTimer sinceWait;
    sinceWait.start();
    clipboard.awaitRequest(300ms, nullptr, [&](bool requested) { fetched = requested; });
    // The paste target asks at once, but the program's UI thread stays busy until after the wait's
    // time-out: the request and the time-out are both due when it comes back.
    XConvertSelection(other, XInternAtom(other, "CLIPBOARD", False), XInternAtom(other, "UTF8_STRING", False),
        XInternAtom(other, "VELMORA_PASTE", False), requestor, CurrentTime);
    XSync(other, False);
    while (sinceWait.elapsed() < 1300)
        QThread::msleep(20);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return fetched.has_value(); }, 20000));
    EXPECT_TRUE(*fetched) << "a fetch already received was taken for none";
    XDestroyWindow(other, requestor);
    XCloseDisplay(other);
}

TEST_F(X11Desktop, AtspiReadsTheSelectionOfTheFocusedTextField)
{
    startFixture();
    auto frontmost = X11FrontmostApp::create();
    ASSERT_TRUE(frontmost);
    AtspiSelectedTextReader reader(*frontmost, scheduler);
    EXPECT_TRUE(reader.isTrusted(false));
    fixture.setText(QStringLiteral("one two three"));
    fixture.select(4, 7);

    // The application registers with the accessibility bus shortly after it starts.
    std::optional<QString> selection;
    const bool read = QTest::qWaitFor(
        [&]() {
            bool answered = false;
            reader.readSelectedText(2s, nullptr, [&](std::optional<QString> text) {
                selection = text;
                answered = true;
            });
            (void)QTest::qWaitFor([&]() { return answered; }, 5000);
            return selection.has_value();
        },
        15000);
    ASSERT_TRUE(read);
    EXPECT_EQ(selection, QStringLiteral("two"));

    // A hung application: the answer is none, on time, and the main thread never waited for it.
    ::kill(pid_t(fixture.pid()), SIGSTOP);
    bool answered = false;
    selection = QStringLiteral("unset");
    reader.readSelectedText(300ms, nullptr, [&](std::optional<QString> text) {
        selection = text;
        answered = true;
    });
    const bool answeredInTime = QTest::qWaitFor([&]() { return answered; }, 5000);
    ::kill(pid_t(fixture.pid()), SIGCONT);
    ASSERT_TRUE(answeredInTime);
    EXPECT_EQ(selection, std::nullopt);
}

TEST_F(X11Desktop, AtspiAnswersNoneForAnApplicationWithoutAccessibility)
{
    startFixture(false);
    auto frontmost = X11FrontmostApp::create();
    ASSERT_TRUE(frontmost);
    AtspiSelectedTextReader reader(*frontmost, scheduler);
    fixture.setText(QStringLiteral("one two three"));
    fixture.select(4, 7);

    bool answered = false;
    std::optional<QString> selection = QStringLiteral("unset");
    reader.readSelectedText(2s, nullptr, [&](std::optional<QString> text) {
        selection = text;
        answered = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&]() { return answered; }, 20000));
    EXPECT_EQ(selection, std::nullopt);
}

TEST_F(X11Desktop, ActivatingARememberedWindowBringsItBackToTheFront)
{
    startFixture();
    auto frontmost = X11FrontmostApp::create();
    ASSERT_TRUE(frontmost);
    const WindowId editor = frontmost->activeWindow();
    ASSERT_EQ(editor, fixture.window());
    frontmost->rememberActiveWindow();
    ASSERT_EQ(frontmost->rememberedWindow(), editor);

    // Another window takes the front, as our main window would.
    Display* display = keyboard.display();
    const Window other = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0);
    ASSERT_TRUE(mapAndWait(display, other));
    auto waitForActive = [&](WindowId expected) {
        return QTest::qWaitFor([&] { return frontmost->activeWindow() == expected; }, 10000);
    };
    ASSERT_TRUE(frontmost->activate(other));
    ASSERT_TRUE(waitForActive(other));

    EXPECT_TRUE(frontmost->activate(frontmost->rememberedWindow()));
    EXPECT_TRUE(waitForActive(editor)) << "the editor is active again";
    EXPECT_FALSE(frontmost->activate(0x7ffffff0)) << "a window that does not exist";
    XDestroyWindow(display, other);
    XFlush(display);
}

// A later start hands its launch over: the launcher hears "remove" for its id on the root window, in
// the protocol's pieces, and the window it names comes forward.
TEST_F(X11Desktop, CompletingAHandedOverStartTellsTheLauncherAndFrontsTheWindow)
{
    startFixture();
    auto frontmost = X11FrontmostApp::create();
    ASSERT_TRUE(frontmost);
    Display* display = keyboard.display();
    const Window root = DefaultRootWindow(display);
    // A launcher listens for start-up messages on the root window.
    Display* launcher = XOpenDisplay(nullptr);
    ASSERT_NE(launcher, nullptr);
    XSelectInput(launcher, DefaultRootWindow(launcher), PropertyChangeMask);
    const Atom begin = XInternAtom(launcher, "_NET_STARTUP_INFO_BEGIN", False);
    const Atom more = XInternAtom(launcher, "_NET_STARTUP_INFO", False);
    XSync(launcher, False);

    const Window ours = XCreateSimpleWindow(display, root, 0, 0, 200, 100, 0, 0, 0);
    ASSERT_TRUE(mapAndWait(display, ours));
    // Long enough to take three pieces, with a space that has to be quoted.
    const QString id = QStringLiteral("launcher-4242-host-velmora 0_TIME12345");
    frontmost->completeStartup(id, ours);

    QByteArray heard;
    (void)QTest::qWaitFor(
        [&] {
            while (XPending(launcher)) {
                XEvent event;
                XNextEvent(launcher, &event);
                if (event.type != ClientMessage || event.xclient.format != 8)
                    continue;
                if (event.xclient.message_type == begin)
                    heard.clear();
                else if (event.xclient.message_type != more)
                    continue;
                heard.append(event.xclient.data.b, 20);
            }
            return heard.contains('\0');
        },
        10000);
    EXPECT_EQ(heard.left(heard.indexOf('\0')), FrontmostApp::startupRemoveMessage(id));
    EXPECT_TRUE(QTest::qWaitFor([&] { return frontmost->activeWindow() == ours; }, 10000));

    XCloseDisplay(launcher);
    XDestroyWindow(display, ours);
    XFlush(display);
}
