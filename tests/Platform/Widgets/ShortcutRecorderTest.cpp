/*
 * Drives a shortcut recorder with synthetic clicks and keys against a fake hot key grabber.
 * Starting a recording pauses the grabber; a key then changes or clears the stored chord, is
 * refused with a message, or cancels, and the end of the recording resumes the grabs. The tests
 * compare three places that must agree: the recorder, the shared shortcut store and the grabber.
 * Since the store outlives each test, the names used in it are reset afterwards.
 */
#include "Platform/Widgets/ShortcutRecorder.h"

#include "Platform/Desktop/FakeDesktop.h"
#include "Platform/Desktop/GlobalShortcuts.h"
#include "tests/support/TempHome.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>

using namespace velmora;
using desktop::KeyboardShortcuts;
using desktop::KeyChord;
using desktop::Shortcut;
using foundation::Modifier;
using widgets::ShortcutRecorder;

namespace {

const QString kName = QStringLiteral("bot.edit");

class ShortcutRecorderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        shortcuts = std::make_unique<desktop::GlobalShortcuts>(store(), grabber);
        window.resize(300, 120);
        auto* layout = new QVBoxLayout(&window);
        recorder = new ShortcutRecorder(kName, &window, &store(), shortcuts.get());
        other = new QLineEdit(&window);
        layout->addWidget(recorder);
        layout->addWidget(other);
        window.show();
        QApplication::setActiveWindow(&window);
        // Another hot key the recorder must let go of while it records.
        store().setShortcut(QStringLiteral("quickAsk"), Shortcut { ' ', Modifier::Alt });
        // The store names a key by its symbol, the grabber by its Qt key: ' ' there is
        // Qt::Key_Space here.
        ASSERT_TRUE(grabber.grabbedChords().contains(KeyChord { Qt::Key_Space, Modifier::Alt }));
    }
    void TearDown() override
    {
        // The recorder goes first, so resetting the store cannot reach it. A test that has already
        // deleted it sets the pointer to null, which makes this delete a no-op.
        delete recorder;
        store().reset(kName);
        store().reset(QStringLiteral("quickAsk"));
        // A recording left open would stay set in the shared store and carry over into the next
        // test.
        ASSERT_FALSE(store().isRecording());
    }

    static KeyboardShortcuts& store() { return KeyboardShortcuts::shared(); }
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // The button is what receives the keys while recording, so events go there and not to the
        // recorder itself.
        QTest::keyClick(recorder->button(), key, modifiers);
    }

    // Declaration order matters: members are destroyed in reverse, so the window and its child
    // widgets go before the shortcuts, and the shortcuts before the grabber they were built with.
    test::TempHome home;
    desktop::FakeHotKeyGrabber grabber;
    std::unique_ptr<desktop::GlobalShortcuts> shortcuts;
    QWidget window;
    ShortcutRecorder* recorder = nullptr;
    QLineEdit* other = nullptr;
};

} // namespace

TEST_F(ShortcutRecorderTest, RecordsTheKeysOwnSymbolAndRestoresTheGrabs)
{
    QSignalSpy changed(recorder, &ShortcutRecorder::shortcutChanged);
    QTest::mouseClick(recorder->button(), Qt::LeftButton);
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_TRUE(grabber.isPaused());

    key(Qt::Key_J, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_FALSE(grabber.isPaused());
    // The store keeps the unshifted symbol 'j', while the button shows a capital J.
    EXPECT_EQ(store().shortcut(kName), (Shortcut { 'j', Modifier::Control | Modifier::Alt }));
    EXPECT_EQ(recorder->button()->text(), QStringLiteral("Ctrl+Alt+J"));
    ASSERT_EQ(changed.size(), 1);
    // Stored shortcuts are held at once.
    EXPECT_TRUE(grabber.grabbedChords().contains(KeyChord { Qt::Key_J, Modifier::Control | Modifier::Alt }));

    // Shift changes the event's symbol but not the stored key.
    recorder->startRecording();
    key(Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(store().shortcut(kName), (Shortcut { 'k', Modifier::Control | Modifier::Shift }));
    recorder->startRecording();
    key(Qt::Key_F5);
    // F5 has no printable character, so its stored symbol is the X keysym 0xffc2.
    EXPECT_EQ(store().shortcut(kName), (Shortcut { 0xffc2, {} })) << "a function key alone is allowed";

    recorder->startRecording();
    key(Qt::Key_Backspace);
    EXPECT_EQ(store().shortcut(kName), std::nullopt);
    // J, K and F5 were stored and Backspace cleared the name: four changes, the last one carrying
    // no shortcut.
    EXPECT_EQ(changed.size(), 4);
    EXPECT_EQ(changed.last().at(0).value<std::optional<Shortcut>>(), std::nullopt);
    EXPECT_FALSE(grabber.isPaused());
}

TEST_F(ShortcutRecorderTest, RefusesBareKeysAndKeepsRecording)
{
    store().setShortcut(kName, Shortcut { 'q', Modifier::Super });
    recorder->startRecording();
    // Shift alone does not turn a letter into a chord, so Shift+J is refused like a bare J. The
    // loop never restarts the recording: the second key relies on the first refusal having left it
    // running.
    for (const auto modifiers :
        { Qt::KeyboardModifiers(Qt::NoModifier), Qt::KeyboardModifiers(Qt::ShiftModifier) }) {
        key(Qt::Key_J, modifiers);
        EXPECT_TRUE(recorder->isRecording());
        EXPECT_FALSE(recorder->message().isEmpty());
    }
    EXPECT_EQ(store().shortcut(kName), (Shortcut { 'q', Modifier::Super }));
    key(Qt::Key_Escape);
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(store().shortcut(kName), (Shortcut { 'q', Modifier::Super })) << "Escape only cancels";
    EXPECT_EQ(recorder->button()->text(), QStringLiteral("Super+Q"));
}

TEST_F(ShortcutRecorderTest, EveryWayOutEndsTheRecording)
{
    const std::pair<const char*, std::function<void()>> ways[] = {
        { "Escape", [this] { key(Qt::Key_Escape); } },
        { "focus lost", [this] { other->setFocus(); } },
        { "hidden", [this] { window.hide(); } },
        { "click again", [this] { QTest::mouseClick(recorder->button(), Qt::LeftButton); } },
    };
    for (const auto& [name, leave] : ways) {
        // “hidden” leaves the window hidden and “focus lost” leaves the focus in the other field,
        // so each round starts by showing and activating the window again.
        window.show();
        QApplication::setActiveWindow(&window);
        recorder->startRecording();
        ASSERT_TRUE(grabber.isPaused()) << name;
        leave();
        // Handles whatever the way out left in the event queue before the state is read.
        QApplication::processEvents();
        EXPECT_FALSE(recorder->isRecording()) << name;
        EXPECT_FALSE(grabber.isPaused()) << name;
        EXPECT_FALSE(store().isRecording()) << name;
    }
    window.show();
    recorder->startRecording();
    // Destruction in the middle of a recording must give the grabs back as well. The null pointer
    // keeps TearDown from deleting twice.
    delete recorder;
    recorder = nullptr;
    EXPECT_FALSE(grabber.isPaused()) << "destroyed";
}

TEST_F(ShortcutRecorderTest, AChordHeldElsewhereIsShown)
{
    grabber.setTakenByOtherProgram(KeyChord { Qt::Key_J, Modifier::Control | Modifier::Alt });
    recorder->startRecording();
    key(Qt::Key_J, Qt::ControlModifier | Qt::AltModifier);
    // The chord is stored although another program holds it; the message is a warning, not a
    // refusal.
    EXPECT_EQ(store().shortcut(kName), (Shortcut { 'j', Modifier::Control | Modifier::Alt }));
    EXPECT_FALSE(recorder->message().isEmpty());
    recorder->startRecording();
    EXPECT_TRUE(recorder->message().isEmpty());
    key(Qt::Key_L, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_TRUE(recorder->message().isEmpty());

    // A recorder made later for a name whose chord is held elsewhere says so at once.
    store().setShortcut(QStringLiteral("other"), Shortcut { 'j', Modifier::Control | Modifier::Alt });
    ShortcutRecorder later(QStringLiteral("other"), &window, &store(), shortcuts.get());
    EXPECT_FALSE(later.message().isEmpty());
    store().reset(QStringLiteral("other"));
}

// A chord refused while recording is said under the button; giving the recording up, whichever way,
// takes that line back, and what the line says of the stored chord stays.
TEST_F(ShortcutRecorderTest, GivingUpARecordingTakesBackWhatItRefused)
{
    const KeyChord held { Qt::Key_H, Modifier::Control | Modifier::Alt };
    // Naming a holder for Ctrl+Alt+H makes the recorder refuse that chord; nullopt means that
    // nobody holds it.
    recorder->setHolderLookup([](const Shortcut& shortcut) -> std::optional<QString> {
        if (shortcut == Shortcut { 'h', Modifier::Control | Modifier::Alt })
            return QStringLiteral("the bot “Chef”");
        return std::nullopt;
    });
    const std::pair<const char*, std::function<void()>> ways[] = {
        { "Escape", [this] { key(Qt::Key_Escape); } },
        { "click again", [this] { QTest::mouseClick(recorder->button(), Qt::LeftButton); } },
        { "focus lost", [this] { other->setFocus(); } },
    };
    // The first round has no stored chord and so no line under the button. The second stores
    // Ctrl+Alt+J, which another program holds, so a line is there before recording starts and must
    // come back afterwards.
    for (const bool storedHeldElsewhere : { false, true }) {
        if (storedHeldElsewhere) {
            grabber.setTakenByOtherProgram(KeyChord { Qt::Key_J, Modifier::Control | Modifier::Alt });
            store().setShortcut(kName, Shortcut { 'j', Modifier::Control | Modifier::Alt });
        }
        const QString before = recorder->message();
        EXPECT_EQ(before.isEmpty(), !storedHeldElsewhere);
        for (const auto& [name, leave] : ways) {
            SCOPED_TRACE(std::string(name) + (storedHeldElsewhere ? ", stored chord held elsewhere" : ""));
            QApplication::setActiveWindow(&window);
            recorder->startRecording();
            key(Qt::Key(held.key), Qt::ControlModifier | Qt::AltModifier);
            ASSERT_TRUE(recorder->isRecording());
            EXPECT_TRUE(recorder->message().contains(QStringLiteral("Chef")))
                << recorder->message().toStdString();
            leave();
            QApplication::processEvents();
            EXPECT_FALSE(recorder->isRecording());
            EXPECT_EQ(recorder->message(), before);
        }
    }
}
