/*
 * Checks how the selection of the front application is captured and then handed to quick chat. A
 * capture asks accessibility first; if that gives nothing it types Ctrl+C, reads the clipboard up
 * to four times until the text differs from the old one, and puts the user's content back. Since
 * the clipboard is shared, a capture is refused while another one runs or while typing in place is
 * using it. The hand-off opens the window at once and posts its notification a quarter second
 * later. A manual clock makes these delays exact.
 */
#include "Velmora/QuickCommand/QuickChatHandOff.h"
#include "Velmora/QuickCommand/StartupPasteboardManager.h"
#include "Velmora/QuickCommand/TypingInPlace.h"

#include "tests/Velmora/QuickCommand/DesktopFixture.h"

using namespace std::chrono_literals;
using namespace velmora;
using quickcommand::StartupPasteboardManager;

namespace {

class SelectionCaptureTest : public test::DesktopFixture {
protected:
    // Starts a capture and records when and with what it completed.
    bool capture()
    {
        // The result tells whether the capture started. A refused capture returns false and its
        // completion does not run, which the tests see as an unchanged count.
        return manager.capture([this](std::optional<QString> text) {
            ++completions;
            captured = std::move(text);
            completedAt = clock().now();
        });
    }

    quickcommand::TypingInPlace typing;
    // The manager gets the same typing object that the tests drive, which is how it can tell that
    // typing in place has the clipboard. It is declared after that object and so destroyed before
    // it, which keeps the pointer valid.
    StartupPasteboardManager manager { nullptr, &typing };
    // A count, not a flag, so that a capture completing twice would show.
    int completions = 0;
    std::optional<QString> captured;
    // Stays at -1 until a capture completes. Tests subtract the time of the Ctrl+C from it to get
    // the delay.
    std::chrono::milliseconds completedAt { -1 };
};

TEST_F(SelectionCaptureTest, AccessibleSelectionIsTakenWithoutTouchingKeysOrClipboard)
{
    // Start 6 and length 5 select "brave", as "hello " takes the first six characters.
    target().setText(QStringLiteral("hello brave world"), 6, 5);
    clipboard().setContentFromOtherApp(imageAndText());
    ASSERT_TRUE(capture());
    clock().runUntilIdle();

    EXPECT_EQ(completions, 1);
    EXPECT_EQ(captured, QStringLiteral("brave"));
    // Equal content alone would also pass if the clipboard had been overwritten and then restored,
    // so the typed keys and the restores are checked to be none.
    EXPECT_TRUE(fake->fakeKeys().sent().isEmpty());
    EXPECT_EQ(clipboard().content(), imageAndText());
    EXPECT_EQ(clipboard().restoreCount(), 0);
    EXPECT_EQ(manager.currentSourceBundleId, QStringLiteral("org.example.Editor"));
    EXPECT_EQ(manager.currentSourceAppName, QStringLiteral("Editor"));
}

TEST_F(SelectionCaptureTest, WithoutAccessibilityItCopiesReadsAfterTheFirstDelayAndPutsEveryFormatBack)
{
    target().exposesAccessibility = false;
    target().setText(QStringLiteral("hello brave world"), 6, 5);
    clipboard().setContentFromOtherApp(imageAndText());
    capture();

    // The accessibility answer comes first (the fake answers "nothing" after 5 ms), then Ctrl+C.
    clock().advance(5ms);
    ASSERT_EQ(fake->fakeKeys().sent().size(), 1);
    EXPECT_EQ(fake->fakeKeys().sent().first(),
        (desktop::KeyChord { Qt::Key_C, foundation::ModifierFlags(foundation::Modifier::Control) }));
    // The read delays count from the Ctrl+C, not from the start of the capture, which lies 5 ms
    // earlier.
    const auto copiedAt = clock().now();
    clock().advance(StartupPasteboardManager::kFirstRead - 1ms);
    EXPECT_EQ(completions, 0) << "no read before 0.12 s";
    clock().advance(1ms);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(completedAt - copiedAt, 120ms);
    EXPECT_EQ(captured, QStringLiteral("brave"));
    EXPECT_EQ(clipboard().content(), imageAndText()) << "the image and the text the user had are back";
    // The copied text goes to the completion only: it is not kept as the pasted texts.
    EXPECT_FALSE(manager.currentPasted);
    EXPECT_FALSE(manager.lastPasted);
}

TEST_F(SelectionCaptureTest, ReadsRetryUntilTheCopyArrives)
{
    target().exposesAccessibility = false;
    target().copyDelay = 250ms; // a slow application: read 0 (0.12 s) and read 1 (0.22 s) miss it
    target().setText(QStringLiteral("slow copy"), 0, 4);
    capture();
    clock().advance(5ms);
    const auto copiedAt = clock().now();
    clock().runUntilIdle();
    EXPECT_EQ(captured, QStringLiteral("slow"));
    // The completion time is that of the read that found the text: the copy lands at 250 ms, but
    // nobody looks before 320 ms.
    EXPECT_EQ(completedAt - copiedAt, 320ms) << "the third read, 0.12 + 2 x 0.1 s after the copy";
}

TEST_F(SelectionCaptureTest, SelectingTheClipboardsOwnTextReadsFourTimesAndFindsNothing)
{
    target().exposesAccessibility = false;
    target().setText(QStringLiteral("same"), 0, 4);
    // A copy equal to the old text cannot be told from a copy that has not arrived yet. Each read
    // therefore counts as a miss, and the capture gives up after the fourth, at 120 + 3 x 100 =
    // 420 ms.
    clipboard().setTextFromOtherApp(QStringLiteral("same"));
    testing::internal::CaptureStdout();
    capture();
    clock().advance(5ms);
    const auto copiedAt = clock().now();
    clock().runUntilIdle();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(captured.has_value());
    EXPECT_EQ(completedAt - copiedAt, 420ms);
    for (int attempt = 0; attempt < 4; ++attempt) {
        // The 4 after "got" is the length of "same". Attempts are numbered from 0, so the search
        // for "attempt=4" further down would find a fifth read.
        const std::string line = "[StartupPB] attempt=" + std::to_string(attempt) + " got=4 sameOld=true\n";
        EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
    }
    EXPECT_EQ(out.find("attempt=4"), std::string::npos);
    EXPECT_EQ(clipboard().text(), QStringLiteral("same"));
}

TEST_F(SelectionCaptureTest, TheUsersClipboardIsRestoredWhateverItHeld)
{
    struct Case {
        const char* name;
        desktop::ClipboardSnapshot before;
        bool appCopies;
    };
    // The image row would fail if only text were saved and put back. In the last row no copy
    // arrives, so the old text stays and the capture ends without a result.
    const Case cases[] = {
        { "empty clipboard, copy found", {}, true },
        { "image only, copy found", { { { QStringLiteral("image/png"), QByteArray("png") } } }, true },
        { "text, application copies nothing", imageAndText(), false },
    };
    for (const auto& c : cases) {
        target().exposesAccessibility = false;
        target().copies = c.appCopies;
        target().setText(QStringLiteral("picked"), 0, 6);
        clipboard().setContentFromOtherApp(c.before);
        // The count is reset for each row, but the captured text needs no reset: the completion
        // assigns it even when there is none.
        completions = 0;
        capture();
        clock().runUntilIdle();
        EXPECT_EQ(completions, 1) << c.name;
        EXPECT_EQ(captured.has_value(), c.appCopies) << c.name;
        EXPECT_EQ(clipboard().content(), c.before) << c.name;
    }
}

// The owner of the user's clipboard gave nothing (it refused or did not answer): what it held is
// unknown, and "restoring" nothing would wipe it.
TEST_F(SelectionCaptureTest, AClipboardThatCouldNotBeReadIsLeftAloneAndTheLogSaysSo)
{
    target().exposesAccessibility = false;
    target().setText(QStringLiteral("picked"), 0, 6);
    desktop::ClipboardSnapshot unknown;
    // This differs from the empty clipboard in the table above: that one is known to be empty and
    // is brought back to empty, while this one has unknown content.
    unknown.unreadable = true;
    clipboard().setContentFromOtherApp(unknown);
    testing::internal::CaptureStdout();
    capture();
    clock().runUntilIdle();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(captured, QStringLiteral("picked"));
    EXPECT_EQ(clipboard().restoreCount(), 0) << "nothing is put back over the user's clipboard";
    // The price of not restoring is that the copied text remains on the clipboard.
    EXPECT_EQ(clipboard().text(), QStringLiteral("picked"));
    const std::string line
        = "[StartupPB] the clipboard could not be read before the copy; it is left as it is\n";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    // First and last occurrence coincide, so the line was printed once. The check before it is
    // needed, because both searches would also agree if the line were absent.
    EXPECT_EQ(out.find(line), out.rfind(line)) << "one line";
}

TEST_F(SelectionCaptureTest, ASecondPressDuringACaptureIsDroppedAndTheClipboardStillComesBack)
{
    target().exposesAccessibility = false;
    target().setText(QStringLiteral("first"), 0, 5);
    clipboard().setContentFromOtherApp(imageAndText());
    ASSERT_TRUE(capture());
    // The accessibility answer takes 5 of the 60 ms, which leaves 55 ms since the Ctrl+C, well
    // before the first read at 120 ms.
    clock().advance(60ms); // Ctrl+C typed, the copy has landed, no read yet
    // If it could start now, it would take the copied "first" for the user's own content and put
    // that back at the end.
    EXPECT_FALSE(capture()) << "a capture is running";
    clock().runUntilIdle();

    EXPECT_EQ(completions, 1);
    EXPECT_EQ(captured, QStringLiteral("first"));
    // One key chord in all: the refused press typed no Ctrl+C.
    EXPECT_EQ(fake->fakeKeys().sent().size(), 1);
    EXPECT_EQ(clipboard().content(), imageAndText());
    EXPECT_TRUE(capture()) << "the next press after the capture works again";
    clock().runUntilIdle();
    EXPECT_EQ(completions, 2);
}

TEST_F(SelectionCaptureTest, APressWhileTypingInPlaceUsesTheClipboardIsDroppedAndLeavesItAlone)
{
    struct Case {
        const char* name;
        // Kept as a function and run inside the loop, because typing in place uses the clipboard
        // at once and the target and clipboard must be set up before it.
        std::function<void()> startTyping;
    };
    const Case cases[] = {
        { "an answer is being pasted", [this] { typing.pasteText(QStringLiteral("typed answer"), 0ms); } },
        { "an edit-mode press is copying its selection",
            [this] {
                typing.startTyping({ QStringLiteral("CONV"), [] { return nullptr; } });
                clock().advance(5ms); // Ctrl+C typed, the clipboard is read 0.18 s later
            } },
    };
    for (const auto& c : cases) {
        target().exposesAccessibility = false;
        target().setText(QStringLiteral("picked"), 0, 6);
        clipboard().setContentFromOtherApp(imageAndText());
        completions = 0;
        c.startTyping();
        // Only presses of C are counted, as a paste types keys too. The edit-mode case has already
        // typed its own Ctrl+C by now, so the check compares with a baseline and not with zero.
        const auto copies = [this] {
            const auto& sent = fake->fakeKeys().sent();
            return std::count_if(sent.begin(), sent.end(), [](const auto& k) { return k.key == Qt::Key_C; });
        };
        const auto copiesBefore = copies();
        const int restoresBefore = clipboard().restoreCount();

        testing::internal::CaptureStdout();
        EXPECT_FALSE(capture()) << c.name;
        // Moves on by the delay of a first read, so that a Ctrl+C or log line that came late would
        // still be noticed.
        clock().advance(StartupPasteboardManager::kFirstRead);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(copies(), copiesBefore) << c.name << ": no Ctrl+C of its own";
        EXPECT_NE(out.find("[StartupPB] typing in place is using the clipboard; this capture is dropped\n"),
            std::string::npos)
            << out;
        // Neither the answer being pasted nor the selection may appear in the output.
        EXPECT_EQ(out.find("typed answer"), std::string::npos) << out;
        EXPECT_EQ(out.find("picked"), std::string::npos) << out;

        // Typing in place has to finish first; the next capture is accepted only once the
        // clipboard is free again.
        clock().runUntilIdle();
        EXPECT_EQ(completions, 0) << c.name;
        EXPECT_EQ(clipboard().restoreCount(), restoresBefore) << c.name << ": nothing was put back over it";
        EXPECT_TRUE(capture()) << c.name << ": the next press after typing in place works again";
        clock().runUntilIdle();
        EXPECT_EQ(completions, 1) << c.name;
    }
}

// Switching accessibility on changes the whole desktop session: a hot key never does it behind the
// user's back (only the onboarding sheet's button does); the capture goes through the clipboard.
TEST_F(SelectionCaptureTest, WithoutAccessibilityItCapturesAndLeavesTheSessionAlone)
{
    // The other tests switch accessibility off for the target application; here the reader of
    // selections itself is not trusted.
    fake->fakeSelectedText().setTrusted(false);
    target().setText(QStringLiteral("text"), 0, 4);
    capture();
    clock().runUntilIdle();
    EXPECT_EQ(fake->fakeSelectedText().promptCount(), 0);
    EXPECT_EQ(captured, QStringLiteral("text"));
}

TEST_F(SelectionCaptureTest, LogLinesCarryLengthsNotTheUsersText)
{
    target().exposesAccessibility = false;
    target().setText(QStringLiteral("secret selection"), 0, 16);
    clipboard().setTextFromOtherApp(QStringLiteral("private clipboard"));
    testing::internal::CaptureStdout();
    capture();
    clock().runUntilIdle();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("private clipboard"), std::string::npos) << out;
    EXPECT_EQ(out.find("secret selection"), std::string::npos) << out;
    // "private clipboard" has 17 characters and "secret selection" 16, so this number can only be
    // the length of the old clipboard text.
    EXPECT_NE(out.find("oldClip <17 chars>"), std::string::npos) << out;
    EXPECT_NE(out.find("[StartupPB] frontmost before copy: org.example.Editor / Editor"), std::string::npos);
}

// ---- Hand-off -------------------------------------------------------------------------------------

TEST_F(SelectionCaptureTest, HandOffBringsTheWindowUpAndPostsAQuarterSecondLater)
{
    struct Case {
        bool send;
        std::optional<QString> text;
        const char* name;
        QStringList keys;
        QString postedText;
    };
    const QString selected = QStringLiteral("selected");
    // The sending form leaves out the source application. The other form carries both source
    // fields even without a selection, and then posts an empty text. The key lists are compared in
    // order, so a new key has to go into its sorted place.
    const Case cases[] = {
        { true, selected, "QuickChatSendSelectedText", { "convId", "eventId", "text" }, selected },
        { false, selected, "QuickChatSelectedText",
            { "convId", "eventId", "sourceAppName", "sourceBundleId", "text" }, selected },
        { false, std::nullopt, "QuickChatSelectedText",
            { "convId", "eventId", "sourceAppName", "sourceBundleId", "text" }, QString() },
    };
    for (const auto& c : cases) {
        // The fixture's records grow with each hand-off, so they are emptied to let each row
        // expect exactly one entry.
        posted.clear();
        postedAt.clear();
        windowOpenedAt.clear();
        testing::internal::CaptureStdout();
        quickcommand::openQuickChat(c.text, c.send, QStringLiteral("BOT-UUID"));
        EXPECT_EQ(windowOpenedAt.size(), 1u) << c.name;
        // The window is already open here, before the clock has moved. The notification is still
        // missing at 249 ms and arrives with the next millisecond.
        clock().advance(249ms);
        EXPECT_TRUE(posted.empty()) << c.name;
        clock().advance(1ms);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(posted.size(), 1u) << c.name;
        EXPECT_EQ(posted[0].first, QLatin1String(c.name));
        EXPECT_EQ(posted[0].second.keys(), c.keys) << c.name;
        EXPECT_EQ(posted[0].second.value("text").toString(), c.postedText);
        EXPECT_EQ(posted[0].second.value("convId").toString(), QStringLiteral("BOT-UUID"));
        // Only the end of the line is matched. Its length is 8 for "selected" and 0 when there was
        // no selection.
        const std::string tail = std::string(" name=") + c.name
            + " conv=BOT-UUID len=" + std::to_string(c.postedText.size()) + "\n";
        EXPECT_NE(out.find(tail), std::string::npos) << out;
    }
}

TEST_F(SelectionCaptureTest, HandOffCarriesTheCapturedSourceApplicationAndFreshEventIds)
{
    target().setText(QStringLiteral("abc"), 0, 3);
    // The hand-off reads the source application of the shared manager's latest capture.
    StartupPasteboardManager::shared().capture([this](std::optional<QString> text) { captured = text; });
    // The capture has to complete before the hand-off, which takes the text as an argument but the
    // source application from the shared manager.
    clock().runUntilIdle();
    quickcommand::openQuickChat(captured, false, QStringLiteral("B"));
    // The same text and bot a second time, so that a differing event id can come only from the
    // call itself.
    quickcommand::openQuickChat(captured, false, QStringLiteral("B"));
    clock().runUntilIdle();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].second.value("sourceBundleId").toString(), QStringLiteral("org.example.Editor"));
    EXPECT_EQ(posted[0].second.value("sourceAppName").toString(), QStringLiteral("Editor"));
    EXPECT_NE(posted[0].second.value("eventId"), posted[1].second.value("eventId"));
}

} // namespace
