/*
 * Pins down the behaviour of the desktop fakes that other tests can build on, then checks key
 * conversion, session detection and startup messages. The fakes share the virtual clock of their
 * FakeDesktop: a request such as a copy, a paste or a selection read queues its work, and the
 * result appears when the test calls advance or runDue. Nothing here sleeps, so times are exact to
 * the millisecond. The session test instead changes the process environment and the shared
 * Desktop, and must put both back.
 */
#include "Platform/Desktop/FakeDesktop.h"
#include "Platform/Desktop/FrontmostApp.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace velmora::desktop;
using velmora::foundation::Modifier;
using velmora::foundation::ModifierFlags;

TEST(FakeScheduler, RunsCallbacksAtTheirVirtualTimesInOrder)
{
    FakeScheduler clock;
    QStringList log;
    // Logs the name with the virtual time in milliseconds, as in "read0@120".
    auto stamp = [&](const char* what) { log << QStringLiteral("%1@%2").arg(what).arg(clock.now().count()); };
    // The inner delay counts from the virtual time of the running callback: 120 + 100 = 220,
    // although a single advance covers both steps.
    clock.after(120ms, nullptr, [&]() {
        stamp("read0");
        clock.after(100ms, nullptr, [&]() { stamp("read1"); });
    });
    // The first run comes after one full period, then one each period: 333 and 666, while 999 lies
    // beyond the 700 ms advanced.
    const auto tick = clock.every(333ms, nullptr, [&]() { stamp("tick"); });
    // Due at the same moment as read0 but scheduled later, so it runs second; equal times keep the
    // order of scheduling.
    clock.after(120ms, nullptr, [&]() { stamp("sameTimeLater"); });
    const auto dropped = clock.after(50ms, nullptr, [&]() { stamp("cancelled"); });
    clock.cancel(dropped);

    clock.advance(700ms);
    // Once the repeating callback is gone nothing is left to run, which is why runUntilIdle below
    // can report true.
    clock.cancel(tick);
    EXPECT_EQ(log.join(' '), QStringLiteral("read0@120 sameTimeLater@120 read1@220 tick@333 tick@666"));
    EXPECT_EQ(clock.now(), 700ms);
    EXPECT_TRUE(clock.runUntilIdle());
}

TEST(FakeScheduler, DropsCallbacksOfDestroyedContexts)
{
    FakeScheduler clock;
    int runs = 0;
    auto context = std::make_unique<QObject>();
    clock.after(10ms, context.get(), [&]() { ++runs; });
    // The context dies before the callback is due at 10 ms; advancing to 20 ms would otherwise
    // raise runs to 1.
    context.reset();
    clock.advance(20ms);
    EXPECT_EQ(runs, 0);
}

TEST(FakeClipboard, AwaitRequestSeesOnlyFetchesOfTheLatestWrite)
{
    FakeDesktop desktop;
    FakeClipboard& clipboard = desktop.fakeClipboard();
    QList<bool> answers;
    auto record = [&](bool requested) { answers << requested; };

    clipboard.setText(QStringLiteral("one"));
    clipboard.awaitRequest(500ms, nullptr, record);
    clipboard.fetchByOtherApp(7);
    // Runs what is due without moving the clock, so the answer comes from the fetch and not from
    // the 500 ms limit.
    desktop.clock().runDue();
    ASSERT_EQ(answers, QList<bool> { true });

    // A fetch before the wait still counts.
    clipboard.awaitRequest(500ms, nullptr, record);
    desktop.clock().runDue();
    EXPECT_EQ(answers, (QList<bool> { true, true }));

    // A newer write ends a pending wait at once.
    clipboard.setText(QStringLiteral("two"));
    clipboard.awaitRequest(500ms, nullptr, record);
    clipboard.setText(QStringLiteral("three"));
    desktop.clock().runDue();
    EXPECT_EQ(answers, (QList<bool> { true, true, false }));

    // A wait for one process ignores the fetches of others (a clipboard manager) and times out.
    clipboard.awaitRequest(500ms, nullptr, record, qint64(9));
    clipboard.fetchByOtherApp(7);
    // One millisecond short of the limit the wait is still open and there are 3 answers; the next
    // millisecond completes 500 and brings the fourth, false.
    desktop.clock().advance(499ms);
    EXPECT_EQ(answers.size(), 3);
    desktop.clock().advance(1ms);
    EXPECT_EQ(answers, (QList<bool> { true, true, false, false }));
}

TEST(FakeTargetApp, CopiesAndPastesAsynchronouslyLikeARealApplication)
{
    FakeDesktop desktop;
    FakeTargetApp& target = desktop.target();
    // Selects 5 characters from offset 6, which is "world". The copy takes them and the paste
    // later replaces them.
    target.setText(QStringLiteral("hello world"), 6, 5);
    desktop.fakeClipboard().setTextFromOtherApp(QStringLiteral("old"));

    desktop.keys().sendCopy();
    // Sending the keys changes nothing yet; the clipboard gets the new text after copyDelay.
    EXPECT_EQ(desktop.clipboard().text(), QStringLiteral("old"));
    desktop.clock().advance(target.copyDelay);
    EXPECT_EQ(desktop.clipboard().text(), QStringLiteral("world"));

    // The paste takes whatever the clipboard holds when the target fetches it.
    desktop.clipboard().setText(QStringLiteral("first"));
    desktop.keys().sendPaste();
    // Replaced before pasteFetchDelay has passed, so "second" and not "first" takes the place of
    // the selection.
    desktop.clipboard().setText(QStringLiteral("second"));
    desktop.clock().advance(target.pasteFetchDelay);
    EXPECT_EQ(target.text(), QStringLiteral("hello second"));

    // A paste into a window that lost the focus does nothing.
    target.focusOtherWindow();
    desktop.keys().sendPaste();
    desktop.clock().advance(1s);
    EXPECT_EQ(target.text(), QStringLiteral("hello second"));
}

TEST(FakeModifierMonitor, EmitsOnlyRealChangesStampedWithTheVirtualClock)
{
    FakeDesktop desktop;
    FakeModifierMonitor& monitor = desktop.fakeModifierMonitor();
    QList<ModifierChange> changes;
    // Connected before start, so that the first change cannot be missed.
    QObject::connect(
        &monitor, &ModifierMonitor::modifiersChanged, [&](const ModifierChange& c) { changes << c; });
    monitor.start();

    monitor.press(Modifier::Alt);
    desktop.clock().advance(30ms);
    monitor.press(Modifier::Alt, true); // the right Alt: still just Alt
    // The left Alt goes up while the right one is held, so Alt as a whole is still down and
    // nothing is emitted. The change comes with the next release, at 30 ms, which is the 0.03
    // seconds expected below.
    monitor.release(Modifier::Alt);
    monitor.release(Modifier::Alt, true);
    monitor.release(Modifier::Alt, true); // a duplicate release
    monitor.toggleCapsLock();

    ASSERT_EQ(changes.size(), 3);
    EXPECT_EQ(changes[0], (ModifierChange { Modifier::Alt, false, 0.0 }));
    EXPECT_EQ(changes[1], (ModifierChange { ModifierFlags(), false, 0.03 }));
    EXPECT_EQ(changes[2], (ModifierChange { ModifierFlags(), true, 0.03 }));
}

TEST(FakeSelectedTextReader, AnswersTheTargetsSelectionOrNoneAfterTheTimeOut)
{
    FakeDesktop desktop;
    desktop.target().setText(QStringLiteral("abc def"), 4, 3);
    QList<std::optional<QString>> answers;
    auto record = [&](std::optional<QString> text) { answers << text; };

    desktop.selectedText().readSelectedText(200ms, nullptr, record);
    // The answer never arrives inside the call, even when the selection is known.
    EXPECT_TRUE(answers.isEmpty());
    desktop.clock().advance(200ms);
    desktop.target().exposesAccessibility = false;
    // The flag is off just during this call and on again before the clock moves; the expected
    // answer is still none.
    desktop.selectedText().readSelectedText(200ms, nullptr, record);
    desktop.target().exposesAccessibility = true;
    // An answer that needs 300 ms misses the 200 ms limit, so the third read ends with none as
    // well.
    desktop.fakeSelectedText().setDelay(300ms);
    desktop.selectedText().readSelectedText(200ms, nullptr, record);
    desktop.clock().advance(1s);
    EXPECT_EQ(answers, (QList<std::optional<QString>> { QStringLiteral("def"), std::nullopt, std::nullopt }));
}

TEST(KeyChord, StoredKeysymsAndQtKeysNameTheSameKeys)
{
    // Goes from keysym to Qt key and back. The way back can differ, since a Qt key holds no letter
    // case: 0x4d gives Key_M, which gives 0x6d.
    struct Case {
        quint32 keysym;
        int key;
        quint32 keysymBack; // the keysym the key gives back
    };
    const Case cases[] = {
        { 0x6d, Qt::Key_M, 0x6d }, // m
        { 0x4d, Qt::Key_M, 0x6d }, // M: the same key
        { 0x20, Qt::Key_Space, 0x20 }, // space
        { 0x31, Qt::Key_1, 0x31 }, // 1
        { 0x2c, Qt::Key_Comma, 0x2c }, // comma
        { 0xffbe, Qt::Key_F1, 0xffbe }, // F1
        { 0xff1b, Qt::Key_Escape, 0xff1b }, // Escape
        { 0xff0d, Qt::Key_Return, 0xff0d }, // Return
        { 0xe9, Qt::Key_Eacute, 0xe9 }, // é
        { 0x10000e9, 0, 0 }, // a keysym Qt has no key for
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qtKeyForKeysym(c.keysym), c.key) << std::hex << c.keysym;
        // Key 0 means that there is no Qt key, so there is nothing to convert back.
        if (c.key)
            EXPECT_EQ(keysymForQtKey(c.key), c.keysymBack) << std::hex << c.keysym;
    }
}

TEST(Desktop, WaylandSessionsGetTheInertServicesAndTheProgramGoesOn)
{
    // A null pointer stands for a variable that is not set, which differs from an empty one.
    struct Case {
        const char* waylandDisplay;
        const char* sessionType;
        const char* display;
        SessionKind expected;
    };
    const Case cases[] = { { "wayland-0", "wayland", ":0", SessionKind::Wayland },
        { nullptr, "wayland", ":0", SessionKind::Wayland }, { nullptr, "x11", ":0", SessionKind::X11 },
        { nullptr, nullptr, nullptr, SessionKind::NoDisplay } };
    // Kept in the same order as names, since the two are paired by index when the values are put
    // back.
    const QByteArray saved[]
        = { qgetenv("WAYLAND_DISPLAY"), qgetenv("XDG_SESSION_TYPE"), qgetenv("DISPLAY") };
    const char* names[] = { "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DISPLAY" };
    auto set = [](const char* name, const char* value) {
        if (value)
            qputenv(name, value);
        else
            qunsetenv(name);
    };
    for (const Case& c : cases) {
        set(names[0], c.waylandDisplay);
        set(names[1], c.sessionType);
        set(names[2], c.display);
        EXPECT_EQ(detectSession(), c.expected) << c.sessionType;
    }

    set(names[0], "wayland-0");
    // Drops the shared desktop, so that the next call of shared() makes one for the environment
    // set here. WAYLAND_DISPLAY stands alone now, as the last case unset the other two.
    Desktop::setShared(nullptr);
    Desktop& desktop = Desktop::shared();
    EXPECT_FALSE(desktop.isAvailable());
    // Each service still exists and answers that it can do nothing, so callers need no separate
    // check for Wayland.
    EXPECT_EQ(desktop.hotKeys().grab(KeyChord { Qt::Key_K, Modifier::Control }), GrabStatus::Unavailable);
    EXPECT_FALSE(desktop.modifierMonitor().start());
    EXPECT_EQ(desktop.frontmostApp().frontmostApp(), std::nullopt);
    EXPECT_FALSE(desktop.keys().sendCopy());
    EXPECT_EQ(&Desktop::shared(), &desktop); // made once, so the notice is printed once
    Desktop::setShared(nullptr);
    // qgetenv gives a null array for an unset variable, so it is unset again and not left empty.
    // The checks above are EXPECTs because an ASSERT would return before this point.
    for (int i = 0; i < 3; ++i)
        saved[i].isNull() ? qunsetenv(names[i]) : qputenv(names[i], saved[i]);
}

TEST(StartupNotification, RemoveMessagesQuoteWhatTheProtocolAsksAndRefuseWhatItCannotCarry)
{
    // An empty message means that the id is refused.
    struct Case {
        const char* what;
        QString id;
        QByteArray message;
    };
    // A blank or a special character puts the id in quotes, with a backslash before each quote and
    // backslash inside: a"b\c becomes "a\"b\\c". Unquoted, the blank in "x SCREEN=9" would end the
    // id and start a second key. A line break and an id of 1025 characters give no message at all.
    const Case cases[] = {
        { "a plain id", QStringLiteral("openbox-123-host-velmora-0_TIME4711"),
            "remove: ID=openbox-123-host-velmora-0_TIME4711" },
        { "a space", QStringLiteral("my id_TIME1"), "remove: ID=\"my id_TIME1\"" },
        { "a quote and a backslash", QStringLiteral("a\"b\\c"), "remove: ID=\"a\\\"b\\\\c\"" },
        { "another key smuggled in", QStringLiteral("x SCREEN=9"), "remove: ID=\"x SCREEN=9\"" },
        { "empty", QString(), {} },
        { "a line break", QStringLiteral("x\nremove: ID=y"), {} },
        { "too long", QString(1025, QLatin1Char('a')), {} },
    };
    for (const Case& c : cases)
        EXPECT_EQ(FrontmostApp::startupRemoveMessage(c.id), c.message) << c.what;
}
