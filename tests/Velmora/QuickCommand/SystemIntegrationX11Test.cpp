// The system-wide features end to end on a real X server (run-under-x11.sh: Xvfb, openbox and the
// accessibility bus): the X11 backend, a fixture application as the other program, and for typing in
// place a local OpenAI-compatible server.

#include "Platform/Desktop/Desktop.h"
#include "Platform/Desktop/GlobalShortcuts.h"
#include "Platform/Desktop/KeyboardShortcuts.h"
#include "Platform/Desktop/QtScheduler.h"
#include "Platform/Desktop/X11ModifierMonitor.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Velmora/MainWindow/WindowBridge.h"
#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "Velmora/QuickCommand/HotKeyManager.h"
#include "Velmora/QuickCommand/KeyMonitor.h"
#include "Velmora/QuickCommand/StartupPasteboardManager.h"
#include "Velmora/QuickCommand/TypingInPlace.h"
#include "Velmora/Storage/ConversationViewModel.h"
#include "Velmora/Storage/HotKeyName.h"
#include "tests/fakes/FakeChatCompletionsServer.h"
#include "tests/support/TempHome.h"
#include "tests/x11/ClipboardOwner.h"
#include "tests/x11/X11TestSession.h"

#include <QMainWindow>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

// Xlib last: its macros clash with names in Qt's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// Xlib's macros clash with GoogleTest's names, so X11 comes last.
#include "tests/x11/XTestKeyboard.h"

using namespace std::chrono_literals;
using namespace velmora;
using foundation::Modifier;

namespace {

// Keeps half the cores (two at least) busy while it lives, so the target answers its clipboard requests
// late; the other half is left to the rest of the suite, which runs beside this test on CI.
class Load {
public:
    Load()
    {
        const unsigned n = std::max(2u, std::thread::hardware_concurrency() / 2);
        for (unsigned i = 0; i < n; ++i)
            m_threads.emplace_back([this] {
                volatile unsigned long sink = 0;
                while (!m_stop.load(std::memory_order_relaxed))
                    sink = sink + 1;
            });
    }
    ~Load()
    {
        m_stop = true;
        for (auto& thread : m_threads)
            thread.join();
    }

private:
    std::atomic<bool> m_stop { false };
    std::vector<std::thread> m_threads;
};

template <typename Predicate> bool waitFor(Predicate done, std::chrono::milliseconds timeout = 20s)
{
    return QTest::qWaitFor(done, int(timeout.count()));
}

class SystemIntegrationX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString why = test::x11Unavailable();
        if (!why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(keyboard.isOpen());
        QString whyNot;
        auto desktop = desktop::Desktop::createX11(&whyNot);
        ASSERT_TRUE(desktop) << whyNot.toStdString();
        desktop::Desktop::setShared(std::move(desktop));
        for (const char* name : { "QuickChatSelectedText", "QuickChatSendSelectedText" }) {
            const QString n = QString::fromLatin1(name);
            foundation::NotificationCenter::defaultCenter().addObserver(
                n, &context, [this, n](const QVariantMap& info) {
                    posted.push_back({ n, info });
                });
        }
    }
    void TearDown() override
    {
        mainwindow::WindowBridge::shared().openMainWindow = nullptr;
        qDeleteAll(windows);
        desktop::Desktop::setShared(nullptr);
    }

    // Runs one capture to its end; false when it never ended.
    bool captureSelection(std::optional<QString>& captured)
    {
        bool done = false;
        quickcommand::StartupPasteboardManager capture;
        capture.capture([&](std::optional<QString> text) {
            captured = text;
            done = true;
        });
        return waitFor([&] { return done; });
    }

    void startFixture(bool accessible, const QString& text, int from, int to)
    {
        QString error;
        ASSERT_TRUE(fixture.start(accessible, &error)) << error.toStdString();
        fixture.setText(text);
        fixture.select(from, to);
    }

    // Main windows opened through the bridge, as the application's open action does.
    void installOpenAction()
    {
        mainwindow::WindowBridge::shared().openMainWindow = mainwindow::makeOpenMainWindowAction([this] {
            auto* window = new QMainWindow;
            window->setWindowTitle(QStringLiteral("Velmora main window (test)"));
            windows.push_back(window);
            mainwindow::WindowBridge::shared().track(window);
            window->show();
        });
    }

    test::TempHome home;
    test::XTestKeyboard keyboard;
    test::FixtureApp fixture;
    QObject context;
    std::vector<std::pair<QString, QVariantMap>> posted;
    std::vector<QMainWindow*> windows;
};

TEST_F(SystemIntegrationX11, AChatHotKeyPressedOnceCapturesTheSelectionOnceThroughAccessibility)
{
    startFixture(true, QStringLiteral("alpha beta gamma"), 6, 10);
    storage::resetSharedPersistenceForTesting();
    storage::ConversationViewModel::resetSharedForTesting();
    auto bot = storage::GPTConversation::insert(storage::sharedPersistentContainer().viewContext());
    bot.setName_(QStringLiteral("e2e"));
    bot.setUuid_(QUuid::createUuid());
    EXPECT_TRUE(bot.save());
    storage::ConversationViewModel::shared().loadCommands();

    auto& store = desktop::KeyboardShortcuts::shared();
    desktop::GlobalShortcuts shortcuts(store, desktop::Desktop::shared().hotKeys());
    quickcommand::HotKeyManager manager(shortcuts, store);
    store.setShortcut(
        storage::HotKeyName::chatMode(bot), desktop::Shortcut { XK_k, Modifier::Control | Modifier::Alt });
    manager.registerAllHotKeys();

    // Every press the grabber hears, in order; a chord of no action after the hot key marks the end of
    // what the hot key's press and release could still bring.
    QList<desktop::KeyChord> presses;
    QObject::connect(&desktop::Desktop::shared().hotKeys(), &desktop::HotKeyGrabber::pressed, &context,
        [&](const desktop::KeyChord& chord) { presses << chord; });
    const desktop::KeyChord marker { Qt::Key_M,
        foundation::ModifierFlags(Modifier::Control) | Modifier::Alt };
    ASSERT_EQ(desktop::Desktop::shared().hotKeys().grab(marker), desktop::GrabStatus::Grabbed);

    keyboard.ctrlAlt(XK_k);
    ASSERT_TRUE(waitFor([&] { return !posted.empty(); })) << "the hot key reached its action";
    keyboard.ctrlAlt(XK_m);
    ASSERT_TRUE(waitFor([&] { return presses.contains(marker); }));
    EXPECT_EQ(presses.size(), 2) << "the hot key fired once";
    desktop::Desktop::shared().hotKeys().ungrab(marker);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].first, QStringLiteral("QuickChatSelectedText"));
    EXPECT_EQ(posted[0].second.value("text").toString(), QStringLiteral("beta"));
    EXPECT_EQ(posted[0].second.value("convId").toString(), store::uuidText(bot.uuid()));

    shortcuts.removeAllActions();
    storage::ConversationViewModel::resetSharedForTesting();
    storage::resetSharedPersistenceForTesting();
}

TEST_F(SystemIntegrationX11, CaptureReadsTheSelectionThroughAccessibilityWithoutTouchingTheClipboard)
{
    startFixture(true, QStringLiteral("one two three"), 4, 7);
    fixture.ownClipboard(QStringLiteral("user text"), QStringLiteral("<b>user text</b>"));
    std::optional<QString> captured;
    ASSERT_TRUE(captureSelection(captured));
    EXPECT_EQ(captured, QStringLiteral("two"));
    const auto [text, formats] = fixture.clipboard();
    EXPECT_EQ(text, QStringLiteral("user text"));
    EXPECT_TRUE(formats.contains(QStringLiteral("text/html"))) << formats.join(',').toStdString();
}

TEST_F(SystemIntegrationX11, WithAccessibilityOffTheCaptureCopiesAndPutsTheUsersClipboardBack)
{
    startFixture(false, QStringLiteral("alpha beta"), 6, 10);
    fixture.ownClipboard(QStringLiteral("the user's own text"), QStringLiteral("<i>the user's own text</i>"));
    std::optional<QString> captured;
    ASSERT_TRUE(captureSelection(captured));
    EXPECT_EQ(captured, QStringLiteral("beta"));
    const auto [text, formats] = fixture.clipboard();
    EXPECT_EQ(text, QStringLiteral("the user's own text"));
    EXPECT_TRUE(formats.contains(QStringLiteral("text/html"))) << formats.join(',').toStdString();
}

// The user copies and presses the hot key at once: the owner of their copy refuses requests stamped
// before it (as real toolkits do), and this process has seen no event since. Their copy comes back
// after the capture; a clipboard that gave nothing is left as it is rather than wiped.
TEST_F(SystemIntegrationX11, ACaptureRightAfterTheUsersCopyPutsTheirClipboardBack)
{
    struct Case {
        const char* name;
        bool ownerAnswers;
        QString afterwards; // the clipboard's text after the capture
        bool saysSo; // the log line about a clipboard left alone
    };
    const Case cases[] = {
        { "the owner answers", true, QStringLiteral("the user's copy"), false },
        { "the owner gives nothing", false, QStringLiteral("beta"), true },
    };
    startFixture(false, QStringLiteral("alpha beta"), 6, 10);
    // A window of ours: Qt has seen events of its own, so its requests no longer say "current time".
    QWidget window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 20000));
    for (const Case& c : cases) {
        fixture.activate();
        fixture.select(6, 10);
        test::ClipboardOwner owner;
        ASSERT_TRUE(
            owner.take({ { "UTF8_STRING", "the user's copy" }, { "text/html", "<i>the user's copy</i>" } },
                test::ClipboardOwner::serverTime()))
            << c.name;
        owner.setAnswering(c.ownerAnswers);

        testing::internal::CaptureStdout();
        std::optional<QString> captured;
        const bool ended = captureSelection(captured);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ended) << c.name;
        EXPECT_EQ(captured, QStringLiteral("beta")) << c.name;
        const auto [text, formats] = fixture.clipboard();
        EXPECT_EQ(text, c.afterwards) << c.name;
        if (c.ownerAnswers)
            EXPECT_TRUE(formats.contains(QStringLiteral("text/html"))) << formats.join(',').toStdString();
        EXPECT_EQ(out.find("the clipboard could not be read") != std::string::npos, c.saysSo)
            << c.name << ":\n"
            << out;
    }
}

TEST_F(SystemIntegrationX11, TypingInPlaceLeavesExactlyTheStreamedAnswerInTheTargetUnderLoad)
{
    startFixture(true, QStringLiteral("Fix: teh quick fox"), 5, 18);
    // An answer of many small pieces streamed over about two seconds.
    QStringList pieces;
    for (int i = 0; i < 40; ++i)
        pieces << QStringLiteral("w%1 ").arg(i);
    pieces << QStringLiteral("done.");
    test::FakeChatCompletionsServer server;
    server.setScript(test::FakeChatCompletionsServer::eventStream(pieces, 50));

    quickcommand::TypingInPlace typing;
    std::unique_ptr<Load> load = std::make_unique<Load>();
    typing.startTyping({ QStringLiteral("E2E"), [&] {
                            return modelaccess::ChatGPTAPI::create(QStringLiteral("sk-test"),
                                QStringLiteral("gpt-test"), QStringLiteral("Fix typos."), 0.5, 4096, false,
                                QStringLiteral("openai"), server.baseURL(), false);
                        } });
    const QString expected = QStringLiteral("Fix: ") + pieces.join(QString());
    const bool complete = waitFor([&] { return fixture.text() == expected; }, 30s);
    load.reset();
    EXPECT_TRUE(complete) << "target holds: " << fixture.text().toStdString();
    // Done once the run has ended and its last paste was fetched: nothing is left to paste.
    EXPECT_TRUE(waitFor([&] { return !typing.typing() && !typing.usesClipboard(); }));
    EXPECT_EQ(fixture.text(), expected) << "nothing pasted twice afterwards";
}

TEST_F(SystemIntegrationX11, ADoubleTapOfAltOpensTheMainWindowAndSlowTapsDoNot)
{
    installOpenAction();
    desktop::QtScheduler scheduler;
    // The test's keys come from XTEST, which the program's own monitor ignores.
    desktop::X11ModifierMonitor monitor(desktop::X11ModifierMonitor::Options { {}, false });
    quickcommand::KeyMonitorManager manager(&scheduler, &monitor);
    manager.arm();
    ASSERT_TRUE(monitor.isRunning());
    // Connected after the manager, so a change counted here has been handled there.
    int changes = 0;
    int altPresses = 0;
    bool released = false;
    QObject::connect(&monitor, &desktop::ModifierMonitor::modifiersChanged, &context,
        [&](const desktop::ModifierChange& change) {
            ++changes;
            altPresses += change.modifiers == foundation::ModifierFlags(Modifier::Alt) ? 1 : 0;
            released = change.modifiers == foundation::ModifierFlags();
        });
    // The monitor hears the keyboard once its selection reached the server: tap Shift until it does.
    ASSERT_TRUE(waitFor([&] {
        keyboard.tap(XK_Shift_L);
        return waitFor([&] { return changes >= 2; }, 200ms);
    }));

    // The user's pace is what is tested here: half a second between the presses.
    keyboard.tap(XK_Alt_L, 40ms);
    QTest::qWait(500);
    keyboard.tap(XK_Alt_L, 40ms);
    ASSERT_TRUE(waitFor([&] { return altPresses == 2 && released; })) << "both taps reached the monitor";
    EXPECT_TRUE(windows.empty()) << "taps 0.5 s apart are no double tap";

    keyboard.tap(XK_Alt_L);
    keyboard.tap(XK_Alt_R);
    ASSERT_TRUE(waitFor([&] { return !windows.empty(); }, 3s));
    EXPECT_TRUE(windows.front()->isVisible());
    EXPECT_EQ(mainwindow::WindowBridge::shared().mainWindow, windows.front());
}

} // namespace
