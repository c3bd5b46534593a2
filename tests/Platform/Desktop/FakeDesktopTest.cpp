#include "Platform/Desktop/FakeDesktop.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace velmora::desktop;
using velmora::foundation::Modifier;
using velmora::foundation::ModifierFlags;

TEST(FakeScheduler, RunsCallbacksAtTheirVirtualTimesInOrder)
{
    FakeScheduler clock;
    QStringList log;
    auto stamp = [&](const char* what) { log << QStringLiteral("%1@%2").arg(what).arg(clock.now().count()); };
    clock.after(120ms, nullptr, [&]() {
        stamp("read0");
        clock.after(100ms, nullptr, [&]() { stamp("read1"); });
    });
    const auto tick = clock.every(333ms, nullptr, [&]() { stamp("tick"); });
    clock.after(120ms, nullptr, [&]() { stamp("sameTimeLater"); });
    const auto dropped = clock.after(50ms, nullptr, [&]() { stamp("cancelled"); });
    clock.cancel(dropped);

    clock.advance(700ms);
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
    desktop.clock().advance(499ms);
    EXPECT_EQ(answers.size(), 3);
    desktop.clock().advance(1ms);
    EXPECT_EQ(answers, (QList<bool> { true, true, false, false }));
}

TEST(FakeTargetApp, CopiesAndPastesAsynchronouslyLikeARealApplication)
{
    FakeDesktop desktop;
    FakeTargetApp& target = desktop.target();
    target.setText(QStringLiteral("hello world"), 6, 5);
    desktop.fakeClipboard().setTextFromOtherApp(QStringLiteral("old"));

    desktop.keys().sendCopy();
    EXPECT_EQ(desktop.clipboard().text(), QStringLiteral("old"));
    desktop.clock().advance(target.copyDelay);
    EXPECT_EQ(desktop.clipboard().text(), QStringLiteral("world"));

    // The paste takes whatever the clipboard holds when the target fetches it.
    desktop.clipboard().setText(QStringLiteral("first"));
    desktop.keys().sendPaste();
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
    QObject::connect(
        &monitor, &ModifierMonitor::modifiersChanged, [&](const ModifierChange& c) { changes << c; });
    monitor.start();

    monitor.press(Modifier::Alt);
    desktop.clock().advance(30ms);
    monitor.press(Modifier::Alt, true); // the right Alt: still just Alt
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
    EXPECT_TRUE(answers.isEmpty());
    desktop.clock().advance(200ms);
    desktop.target().exposesAccessibility = false;
    desktop.selectedText().readSelectedText(200ms, nullptr, record);
    desktop.target().exposesAccessibility = true;
    desktop.fakeSelectedText().setDelay(300ms);
    desktop.selectedText().readSelectedText(200ms, nullptr, record);
    desktop.clock().advance(1s);
    EXPECT_EQ(answers, (QList<std::optional<QString>> { QStringLiteral("def"), std::nullopt, std::nullopt }));
}
