// The shortcut recorder on a real X server (run-under-x11.sh): while it records, a chord that a hot
// key holds reaches it instead of the hot key's action, and once it is done the hot key works again.

#include "Platform/Desktop/Desktop.h"
#include "Platform/Desktop/GlobalShortcuts.h"
#include "Platform/Desktop/KeyboardShortcuts.h"
#include "Platform/Widgets/ShortcutRecorder.h"
#include "tests/support/TempHome.h"
#include "tests/x11/X11TestSession.h"

#include <QDeadlineTimer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

// Xlib's macros clash with GoogleTest's names, so X11 comes last.
#include "tests/x11/XTestKeyboard.h"

using namespace std::chrono_literals;
using namespace velmora;
using desktop::Shortcut;
using foundation::Modifier;

namespace {

template <typename Predicate> bool waitFor(Predicate done, std::chrono::milliseconds timeout = 5s)
{
    QDeadlineTimer deadline(timeout);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(20);
    }
    return true;
}

} // namespace

TEST(ShortcutRecorderX11, AHeldChordReachesTheRecorderAndWorksAgainAfterwards)
{
    const QString why = test::x11Unavailable();
    if (!why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    test::TempHome home;
    test::XTestKeyboard keyboard;
    ASSERT_TRUE(keyboard.isOpen());
    QString whyNot;
    auto x11 = desktop::Desktop::createX11(&whyNot);
    ASSERT_TRUE(x11) << whyNot.toStdString();
    desktop::Desktop::setShared(std::move(x11));
    {
        auto& store = desktop::KeyboardShortcuts::shared();
        desktop::GlobalShortcuts shortcuts(store, desktop::Desktop::shared().hotKeys());
        const Shortcut ctrlAltJ { XK_j, Modifier::Control | Modifier::Alt };
        const QString botName = QStringLiteral("bot.edit");
        store.setShortcut(botName, ctrlAltJ);
        int actions = 0;
        shortcuts.onKeyDown(botName, [&actions] { ++actions; });
        keyboard.ctrlAlt(XK_j);
        ASSERT_TRUE(waitFor([&] { return actions == 1; })) << "the hot key is held";

        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* recorder
            = new widgets::ShortcutRecorder(QStringLiteral("other.chat"), &window, &store, &shortcuts);
        layout->addWidget(recorder);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        recorder->startRecording();
        ASSERT_TRUE(recorder->button()->hasFocus());
        QTest::qWait(100);

        keyboard.ctrlAlt(XK_j);
        ASSERT_TRUE(waitFor([&] { return !recorder->isRecording(); })) << "the chord reached the recorder";
        EXPECT_EQ(store.shortcut(QStringLiteral("other.chat")), ctrlAltJ);
        QTest::qWait(100);
        EXPECT_EQ(actions, 1) << "no action ran while recording";

        keyboard.ctrlAlt(XK_j);
        EXPECT_TRUE(waitFor([&] { return actions == 2; })) << "the grab came back";
        store.reset(botName);
        store.reset(QStringLiteral("other.chat"));

        // Another program holds Ctrl+Alt+K: a name given that chord shows it in its recorder.
        Display* other = keyboard.display();
        const int keyK = keyboard.code(XK_k);
        XGrabKey(other, keyK, ControlMask | Mod1Mask, DefaultRootWindow(other), True, GrabModeAsync,
            GrabModeAsync);
        XSync(other, False);
        store.setShortcut(QStringLiteral("taken.edit"), Shortcut { XK_k, Modifier::Control | Modifier::Alt });
        widgets::ShortcutRecorder taken(QStringLiteral("taken.edit"), &window, &store, &shortcuts);
        EXPECT_FALSE(taken.message().isEmpty()) << "the chord another program holds is shown";
        XUngrabKey(other, keyK, ControlMask | Mod1Mask, DefaultRootWindow(other));
        XSync(other, False);
        store.reset(QStringLiteral("taken.edit"));
    }
    desktop::Desktop::setShared(nullptr);
}
