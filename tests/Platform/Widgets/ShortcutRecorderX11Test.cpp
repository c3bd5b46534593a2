// The shortcut recorder on a real X server (run-under-x11.sh): while it records, a chord that a hot
// key holds reaches it instead of the hot key's action, and once it is done the hot key works again.

#include "Platform/Desktop/Desktop.h"
#include "Platform/Desktop/GlobalShortcuts.h"
#include "Platform/Desktop/KeyboardShortcuts.h"
#include "Platform/Widgets/ShortcutRecorder.h"
#include "tests/support/TempHome.h"
#include "tests/x11/X11TestSession.h"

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

template <typename Predicate> bool waitFor(Predicate done, std::chrono::milliseconds timeout = 20s)
{
    return QTest::qWaitFor(done, int(timeout.count()));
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
        // Pressed after the chord under test: the grabber hears keys in order, so once this one's action
        // ran, every action the earlier keys could bring has run.
        const QString markerName = QStringLiteral("marker.edit");
        store.setShortcut(markerName, Shortcut { XK_m, Modifier::Control | Modifier::Alt });
        int markers = 0;
        shortcuts.onKeyDown(markerName, [&markers] { ++markers; });
        keyboard.ctrlAlt(XK_j);
        ASSERT_TRUE(waitFor([&] { return actions == 1; })) << "the hot key is held";

        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* recorder
            = new widgets::ShortcutRecorder(QStringLiteral("other.chat"), &window, &store, &shortcuts);
        layout->addWidget(recorder);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 20000));
        ASSERT_TRUE(test::waitForInputFocus(keyboard.display(), window.winId()))
            << "the server never gave the window the keyboard";
        // Recording releases the grabs at the server before it returns.
        recorder->startRecording();
        ASSERT_TRUE(recorder->button()->hasFocus());

        keyboard.ctrlAlt(XK_j);
        ASSERT_TRUE(waitFor([&] { return !recorder->isRecording(); })) << "the chord reached the recorder";
        EXPECT_EQ(store.shortcut(QStringLiteral("other.chat")), ctrlAltJ);

        keyboard.ctrlAlt(XK_j);
        keyboard.ctrlAlt(XK_m);
        ASSERT_TRUE(waitFor([&] { return markers == 1; })) << "the grabs came back";
        EXPECT_EQ(actions, 2) << "one action for the press after recording, none while recording";
        store.reset(markerName);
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
