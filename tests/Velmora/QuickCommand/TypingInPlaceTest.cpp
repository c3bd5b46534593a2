/*
 * Drives typing in place against a fake desktop whose virtual clock moves only when a test moves
 * it. A test presses the hot key, advances past the capture delay until a client is built, plays
 * chunks or an end on that client's stream, then runs the clock to idle. It compares the target's
 * pastes and text, the keys sent, the mirror notifications and the log with what the run should
 * have left behind. The last fixture swaps the scripted client for a real one talking to a local
 * server, so there the waits take real time while the paste timing stays virtual.
 */
#include "Velmora/QuickCommand/TypingInPlace.h"

#include "BetterAuth/TokenAuth.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Security/InMemoryKeychain.h"
#include "Velmora/ModelAccess/ChatAPIError.h"
#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "Velmora/ModelAccess/ChatStream.h"
#include "tests/Velmora/QuickCommand/DesktopFixture.h"
#include "tests/fakes/FakeChatCompletionsServer.h"
#include "tests/fakes/PromptingKeychain.h"
#include "tests/support/OffMainThread.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;
using namespace velmora;
using modelaccess::ChatStream;
using modelaccess::ChatStreamResult;
using quickcommand::TypingInPlace;

namespace {

// A chat client whose answer the test plays on the virtual clock.
class ScriptedApi final : public modelaccess::ChatGPTAPI {
public:
    // The base class wants a full configuration, but the send is overridden below, so a send never
    // contacts this address. The prompt matters: the run extends it, and a test checks the result.
    ScriptedApi()
        : ChatGPTAPI(QString(), QStringLiteral("m"), QStringLiteral("Bot prompt"), 0.5, 4096, false,
            QStringLiteral("openai"), QStringLiteral("http://127.0.0.1:9"), false)
    {
    }

    // This is a coroutine, so the throw below is kept in the returned task and reaches the run
    // when it awaits the answer, as a refused request would.
    QCoro::Task<std::shared_ptr<ChatStream>> sendMessageStream(
        QString text, std::shared_ptr<modelaccess::DataTask> task) override
    {
        // Text and prompt are recorded before the failure check, so they can be inspected for a
        // failed request as well.
        sentText = text;
        sentSystemPrompt = systemPrompt;
        if (failRequest)
            throw modelaccess::ChatAPIError::unauthorized();
        // The stream carries the caller's task when there is one. That is how a test can see
        // through stream->task() that stopping the run cancelled its request.
        auto created = std::make_shared<ChatStream>(
            ChatStream::Form::Chunks, task ? std::move(task) : std::make_shared<modelaccess::DataTask>());
        stream = created;
        co_return created;
    }

    // Needs a stream, so it may be called only after a send has succeeded; before that the pointer
    // is null.
    void emitText(const QString& piece) { Q_EMIT stream->chunkReceived(chunk(piece)); }
    // With no piece the result has an empty list of choices, which stands for a chunk that brings
    // no text.
    static ChatStreamResult chunk(const std::optional<QString>& piece)
    {
        ChatStreamResult result;
        if (piece) {
            modelaccess::StreamChoice choice;
            choice.delta.content = piece;
            result.choices.push_back(choice);
        }
        return result;
    }

    // Must be set before the client is handed to the run, because the send follows without another
    // chance for the test to step in.
    bool failRequest = false;
    QString sentText;
    QString sentSystemPrompt;
    // Stays null until a send succeeds, so checking it also tells whether the run reached its
    // stream.
    std::shared_ptr<ChatStream> stream;
};

// Holds one run object and the clients built for it. The builder replaces api at each press, so a
// test that still needs the earlier client must copy the pointer before pressing again.
class TypingInPlaceTest : public test::DesktopFixture {
protected:
    void SetUp() override
    {
        DesktopFixture::SetUp();
        target().setText(QStringLiteral("Please fix: teh cat"), 12, 7); // "teh cat" selected
    }

    // The run gets a builder rather than a client, so clientsBuilt shows when, and whether, it
    // decided to ask. The builder refers to the fixture and must not outlive it.
    quickcommand::TypingRequest request(const QString& convId = QStringLiteral("CONV"))
    {
        return { convId, [this] {
                    ++clientsBuilt;
                    api = std::make_shared<ScriptedApi>();
                    apis.push_back(api);
                    return api;
                } };
    }

    // Presses the hot key and runs the clock to the start of the stream (accessibility answer + 0.18 s).
    void startAndReachStream(const QString& convId = QStringLiteral("CONV"))
    {
        typing.startTyping(request(convId));
        clock().advance(5ms + TypingInPlace::kCaptureDelay);
        // The virtual clock does not run Qt's own event queue, so queued events get their turn
        // here before a test looks at the client.
        QCoreApplication::processEvents();
    }

    // Calls deliver() before counting, so tests that look into posted directly do it after a count
    // or a similar call.
    int count(const QString& name)
    {
        deliver();
        return int(
            std::count_if(posted.begin(), posted.end(), [&](const auto& p) { return p.first == name; }));
    }

    // Compares numbers only, not order. The test with two presses in a row checks the order of
    // starts and ends itself.
    void expectOneEndPerStart()
    {
        EXPECT_EQ(count(QStringLiteral("TypingInPlaceMirrorStart")),
            count(QStringLiteral("TypingInPlaceMirrorEnd")));
    }

    TypingInPlace typing;
    std::shared_ptr<ScriptedApi> api;
    // Keeps earlier clients alive after api has moved on, so a test can still emit on a replaced
    // stream.
    std::vector<std::shared_ptr<ScriptedApi>> apis;
    int clientsBuilt = 0;
};

TEST_F(TypingInPlaceTest, AnAnswerStreamingForASecondIsPastedInBatchesThatMakeUpTheWholeAnswer)
{
    startAndReachStream();
    ASSERT_TRUE(api && api->stream);
    EXPECT_EQ(api->sentText, QStringLiteral("teh cat"));
    QString answer;
    // Twenty pieces 50 ms apart make one second of streaming, long enough for several paste ticks.
    for (int i = 0; i < 20; ++i) {
        const QString piece = QStringLiteral("w%1 ").arg(i);
        answer += piece;
        api->emitText(piece);
        clock().advance(50ms);
    }
    // The end flushes what has gathered since the last tick; without it the tail of the answer
    // would be missing from the comparison below.
    Q_EMIT api->stream->finished();
    clock().runUntilIdle();

    const QStringList pasted = target().pastedTexts();
    // Ticks a third of a second apart give about three pastes in one second, and the end may add
    // one for the rest. The range leaves room for where the last tick falls, yet rules out one
    // paste per piece, which would be twenty.
    EXPECT_GE(pasted.size(), 3);
    EXPECT_LE(pasted.size(), 5) << pasted.join('|').toStdString();
    EXPECT_EQ(pasted.join(QString()), answer);
    // The first paste replaces the selected words and the later ones continue behind it, so the
    // unselected beginning has to survive.
    EXPECT_EQ(target().text(), QStringLiteral("Please fix: ") + answer)
        << "the answer took the selection's place";
    EXPECT_EQ(count(QStringLiteral("TypingInPlaceMirrorDelta")), 20);
    expectOneEndPerStart();
    EXPECT_FALSE(posted.back().second.contains(QStringLiteral("error"))) << "a finished run has none";
    EXPECT_FALSE(typing.typing());
}

TEST_F(TypingInPlaceTest, PastesKeepAThirdOfASecondApartAndTheFirstComesOnTheFirstTick)
{
    startAndReachStream();
    const auto streamStart = clock().now();
    std::vector<std::chrono::milliseconds> pasteTimes;
    // This handler takes the place of the one that feeds the target, so it must pass each chord
    // on; otherwise the target would paste nothing and the joined text below would be empty.
    fake->fakeKeys().setHandler([&](const desktop::KeyChord& chord) {
        if (chord.key == Qt::Key_V)
            pasteTimes.push_back(clock().now());
        target().handleKey(chord);
    });
    for (int i = 0; i < 40; ++i) {
        api->emitText(QStringLiteral("x"));
        clock().advance(25ms);
    }
    Q_EMIT api->stream->finished();
    clock().runUntilIdle();
    ASSERT_GE(pasteTimes.size(), 2u);
    // The first tick comes one full interval after the stream starts. It only writes the
    // clipboard; Ctrl+V follows after kWriteToPaste, hence the sum.
    EXPECT_EQ(pasteTimes.front() - streamStart, TypingInPlace::kPasteInterval + TypingInPlace::kWriteToPaste);
    for (size_t i = 1; i < pasteTimes.size(); ++i)
        EXPECT_GE(pasteTimes[i] - pasteTimes[i - 1], TypingInPlace::kPasteInterval) << "paste " << i;
    // Forty equal letters make the check independent of how the pieces were grouped: a lost or
    // doubled batch changes the length.
    EXPECT_EQ(target().pastedTexts().join(QString()), QString(40, QLatin1Char('x')));
}

TEST_F(TypingInPlaceTest, AnAnswerCompleteBeforeTheFirstTickIsPastedOnceAtTheEnd)
{
    startAndReachStream();
    // The clock stands still between these chunks and the end, so no tick can fire and the whole
    // answer has to come from the final flush.
    api->emitText(QStringLiteral("The "));
    api->emitText(QStringLiteral("cat"));
    Q_EMIT api->stream->chunkReceived(ScriptedApi::chunk(std::nullopt)); // the closing chunk carries nothing
    Q_EMIT api->stream->finished();
    clock().runUntilIdle();
    EXPECT_EQ(target().pastedTexts(), QStringList { QStringLiteral("The cat") });
    // Three chunks arrived but only two carried text, so the empty one must not be mirrored.
    EXPECT_EQ(count(QStringLiteral("TypingInPlaceMirrorDelta")), 2);
    expectOneEndPerStart();
}

TEST_F(TypingInPlaceTest, TheStartWaitsForTheCaptureAndPostsTheStartNotification)
{
    typing.startTyping(request());
    // Stops one millisecond short: 5 ms for the accessibility answer plus the capture delay, less
    // 1 ms. The next step lands exactly on the moment the client may be built.
    clock().advance(5ms + TypingInPlace::kCaptureDelay - 1ms);
    EXPECT_EQ(clientsBuilt, 0) << "nothing before 0.18 s";
    clock().advance(1ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(clientsBuilt, 1);
    ASSERT_EQ(count(QStringLiteral("TypingInPlaceMirrorStart")), 1);
    const QVariantMap& info = posted.front().second;
    EXPECT_EQ(info.value("convId").toString(), QStringLiteral("CONV"));
    EXPECT_EQ(info.value("text").toString(), QStringLiteral("teh cat"));
    EXPECT_EQ(info.value("sourceBundleId").toString(), QStringLiteral("org.example.Editor"));
    EXPECT_EQ(info.value("sourceAppName").toString(), QStringLiteral("Editor"));
    // The run appends its marker for the user's input directly to the bot's prompt, with no
    // separator between them.
    EXPECT_EQ(api->sentSystemPrompt, QStringLiteral("Bot prompt用户输入："));
    EXPECT_TRUE(fake->fakeKeys().sent().isEmpty()) << "the accessible selection needs no copy";
    clock().advance(1ms);
    EXPECT_TRUE(typing.typing());
}

TEST_F(TypingInPlaceTest, WithoutASelectionTheClipboardTextIsAnsweredAndWithNeitherNothingHappens)
{
    struct Case {
        const char* name;
        std::optional<QString> clipboardText;
        int expectedClients;
    };
    const Case cases[] = { { "clipboard holds a text", QStringLiteral("from the clipboard"), 1 },
        { "empty clipboard", std::nullopt, 0 } };
    for (const auto& c : cases) {
        // The cases share one fixture, so the counter and the notifications of the previous case
        // are cleared first.
        clientsBuilt = 0;
        posted.clear();
        target().setText(QStringLiteral("no selection"));
        if (c.clipboardText)
            clipboard().setTextFromOtherApp(*c.clipboardText);
        else
            clipboard().setContentFromOtherApp({});
        typing.startTyping(request());
        clock().advance(1s);
        QCoreApplication::processEvents();
        // Accessibility reports no selection, so the run tries a copy before it falls back on the
        // clipboard. No chunk was emitted, so no Ctrl+V can have followed and the copy is still
        // the last key.
        EXPECT_EQ(fake->fakeKeys().sent().last().key, int(Qt::Key_C)) << c.name;
        EXPECT_EQ(clientsBuilt, c.expectedClients) << c.name;
        if (c.clipboardText) {
            ASSERT_TRUE(api);
            EXPECT_EQ(api->sentText, *c.clipboardText);
            // The scripted stream does not finish by itself, so the run is stopped here before the
            // clock is run until nothing is pending.
            typing.cancelTyping();
        } else {
            EXPECT_TRUE(postedNames().isEmpty()) << c.name;
        }
        clock().runUntilIdle();
    }
}

TEST_F(TypingInPlaceTest, ARequestThatFailsEndsTheMirrorAndPastesNothing)
{
    testing::internal::CaptureStdout();
    // Uses its own builder because the failure has to be switched on before the run sends;
    // request() would hand over a client that succeeds.
    typing.startTyping({ QStringLiteral("CONV"), [this] {
                            api = std::make_shared<ScriptedApi>();
                            api->failRequest = true;
                            return api;
                        } });
    // Timers lead to queued events and these may set new timers, so the clock runs, then Qt's
    // queue, then the clock again.
    clock().runUntilIdle();
    QCoreApplication::processEvents();
    clock().runUntilIdle();
    const std::string out = testing::internal::GetCapturedStdout();
    // The start is posted before the request is known to fail, so the mirror needs its end even
    // though no text ever came.
    EXPECT_EQ(postedNames(), (QStringList { "TypingInPlaceMirrorStart", "TypingInPlaceMirrorEnd" }));
    // The chat that mirrors the run says why, in the client's own words.
    EXPECT_EQ(posted.back().second.value(QStringLiteral("error")).toString(),
        modelaccess::ChatAPIError::unauthorized().localizedDescription());
    EXPECT_FALSE(typing.typing());
    EXPECT_EQ(target().pasteCount(), 0);
    EXPECT_NE(out.find("[TIP] stream error: ChatAPIError.unauthorized"), std::string::npos) << out;
}

TEST_F(TypingInPlaceTest, AStreamThatBreaksDropsTheUnpastedRest)
{
    startAndReachStream();
    api->emitText(QStringLiteral("first "));
    clock().advance(400ms); // pasted by the first tick
    api->emitText(QStringLiteral("lost"));
    // The second piece arrived after the first tick and before the next, so it sits in the buffer
    // when the stream breaks. A failure discards that buffer, whereas a stop or a normal end
    // pastes it.
    Q_EMIT api->stream->failed(std::make_exception_ptr(std::runtime_error("connection reset")));
    clock().runUntilIdle();
    EXPECT_EQ(target().pastedTexts(), QStringList { QStringLiteral("first ") });
    expectOneEndPerStart();
    // An exception that is not a ChatAPIError is reported with the general localized message; its
    // own text, here "connection reset", does not reach the chat.
    EXPECT_EQ(posted.back().second.value(QStringLiteral("error")).toString(),
        foundation::L(QStringLiteral("typing_in_place_failed")));
}

TEST_F(TypingInPlaceTest, StoppingPastesWhatArrivedOnceAndNothingAfterwards)
{
    startAndReachStream();
    QSignalSpy typingChanges(&typing, &TypingInPlace::typingChanged);
    api->emitText(QStringLiteral("one "));
    clock().advance(400ms);
    api->emitText(QStringLiteral("two "));
    // A stop flushes the buffer at once: "one " went out with the first tick, "two " is still
    // waiting and must be pasted exactly once, and anything emitted later is ignored.
    typing.cancelTyping();
    api->emitText(QStringLiteral("three ")); // a late chunk of the cancelled stream
    clock().runUntilIdle();
    EXPECT_EQ(target().pastedTexts(), (QStringList { QStringLiteral("one "), QStringLiteral("two ") }));
    EXPECT_FALSE(typing.typing());
    EXPECT_TRUE(api->stream->task()->isCancelled());
    // A paste timer left behind would keep ticking for a run that no longer exists.
    EXPECT_EQ(clock().pendingCount(), 0) << "the paste timer is gone";
    expectOneEndPerStart();
}

TEST_F(TypingInPlaceTest, WhenTheFocusLeavesTheTargetNothingMoreIsPastedAnywhere)
{
    startAndReachStream();
    api->emitText(QStringLiteral("kept "));
    clock().advance(500ms); // first tick, Ctrl+V 65 ms later, fetched by the target 30 ms after that
    ASSERT_EQ(target().pastedTexts(), QStringList { QStringLiteral("kept ") });

    testing::internal::CaptureStdout();
    target().focusOtherWindow();
    api->emitText(QStringLiteral("not for the other window"));
    clock().advance(400ms);
    // Both the tick during the wait above and this end have a chance to paste the new text, and
    // neither may do so once the focus is elsewhere.
    Q_EMIT api->stream->finished(); // the normal end would paste its buffer
    clock().runUntilIdle();
    const std::string out = testing::internal::GetCapturedStdout();

    const auto& sent = fake->fakeKeys().sent();
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const auto& c) { return c.key == Qt::Key_V; }), 1)
        << "no Ctrl+V reached the other window";
    // Counts the log line instead of just finding it: the loss of focus ends the run once, so the
    // later end of the stream must not report it again.
    size_t mentions = 0;
    for (size_t at = out.find("lost the focus"); at != std::string::npos;
         at = out.find("lost the focus", at + 1))
        ++mentions;
    EXPECT_EQ(mentions, 1u) << out;
    EXPECT_EQ(count(QStringLiteral("TypingInPlaceMirrorEnd")), 1);
    EXPECT_FALSE(typing.typing());
}

TEST_F(TypingInPlaceTest, FocusLeavingBetweenClipboardWriteAndCtrlVStopsThePaste)
{
    startAndReachStream();
    api->emitText(QStringLiteral("chunk"));
    // Lands between the two halves of a paste. Checking the focus only before the clipboard write
    // would miss this change, so it has to be checked again just before the keystroke.
    clock().advance(TypingInPlace::kPasteInterval + 10ms); // written, Ctrl+V due 65 ms later
    target().focusOtherWindow();
    clock().runUntilIdle();
    EXPECT_EQ(target().pasteCount(), 0);
    EXPECT_TRUE(fake->fakeKeys().sent().isEmpty());
    expectOneEndPerStart();
}

TEST_F(TypingInPlaceTest, ANewPressEndsTheRunningRunWithoutDisturbingTheNewOne)
{
    startAndReachStream(QStringLiteral("FIRST"));
    auto first = api;
    // Stays in the first run's buffer: the second press advances the clock by less than one paste
    // interval, so no tick of the first run intervenes.
    first->emitText(QStringLiteral("old remainder"));

    target().setText(QStringLiteral("second selection"), 0, 6);
    startAndReachStream(QStringLiteral("SECOND"));
    auto second = api;
    ASSERT_NE(first, second);
    // The replaced stream's own end arrives late; it must not touch the new run.
    Q_EMIT first->stream->finished();
    // Were the late end above taken for the new run's, this chunk would find no run and nothing
    // would be pasted.
    second->emitText(QStringLiteral("new"));
    Q_EMIT second->stream->finished();
    clock().runUntilIdle();

    EXPECT_EQ(target().pastedTexts(), QStringList { QStringLiteral("new") })
        << "the old remainder is not pasted";
    EXPECT_EQ(target().text(), QStringLiteral("new selection"));
    deliver();
    // The shared prefix "TypingInPlaceMirror" has 19 characters, so mid(19) leaves "Start" or
    // "End", and adding the conversation gives entries such as "Start:FIRST".
    QStringList sequence;
    for (const auto& [name, info] : posted)
        if (name != QLatin1String("TypingInPlaceMirrorDelta"))
            sequence << name.mid(19) + QLatin1Char(':') + info.value("convId").toString();
    // The old run's end must come before the new run's start, so that a mirror never has two runs
    // open.
    EXPECT_EQ(sequence, (QStringList { "Start:FIRST", "End:FIRST", "Start:SECOND", "End:SECOND" }));
}

TEST_F(TypingInPlaceTest, ANewPressStopsTheOldRunsPasteThatIsQueuedOrAboutToBeTyped)
{
    // Each case brings the first run to a different stage of a paste, then lets a second press
    // interrupt it there.
    struct Case {
        const char* name;
        // Played from the start of the first stream; ends with a chunk of it on its way.
        std::function<void(ScriptedApi&)> play;
        QStringList expectedPastes;
    };
    const Case cases[] = {
        { "chunk written, Ctrl+V due",
            [this](ScriptedApi& first) {
                first.emitText(QStringLiteral("old "));
                clock().advance(TypingInPlace::kPasteInterval + 10ms);
            },
            { QStringLiteral("new") } },
        { "chunk queued behind the previous paste",
            [this](ScriptedApi& first) {
                first.emitText(QStringLiteral("old1 "));
                clock().advance(500ms); // pasted by the first tick and fetched
                first.emitText(QStringLiteral("old2 "));
                // Together with the 500 ms above this is two intervals plus 10 ms after the stream
                // began, just past the second tick whatever the interval's exact length.
                clock().advance(2 * TypingInPlace::kPasteInterval - 500ms + 10ms); // second tick: queued
            },
            { QStringLiteral("old1 "), QStringLiteral("new") } },
    };
    for (const auto& c : cases) {
        // Each case has a run object of its own, so a paste left from one case cannot carry into
        // the next.
        TypingInPlace tip;
        // The target's list of pastes grows across the cases, so only the entries after this
        // position belong to the current one.
        const qsizetype pastedBefore = target().pastedTexts().size();
        target().exposesAccessibility = true;
        target().setText(QStringLiteral("Please fix: teh cat"), 12, 7);
        tip.startTyping(request());
        clock().advance(5ms + TypingInPlace::kCaptureDelay);
        QCoreApplication::processEvents();
        auto first = api;
        ASSERT_TRUE(first && first->stream) << c.name;
        c.play(*first);

        // The second selection is copied, so whatever sits on the clipboard by the read is answered.
        target().exposesAccessibility = false;
        target().setText(QStringLiteral("second selection"), 0, 6);
        tip.startTyping(request());
        first->emitText(QStringLiteral("late")); // the old stream is gone: nothing more of it arrives
        clock().advance(5ms + TypingInPlace::kCaptureDelay);
        QCoreApplication::processEvents();
        ASSERT_NE(api, first) << c.name;
        // Had the old run written its chunk to the clipboard after the second press, the copy
        // would read that chunk and the model would be asked about the old answer.
        EXPECT_EQ(api->sentText, QStringLiteral("second")) << c.name;
        api->emitText(QStringLiteral("new"));
        Q_EMIT api->stream->finished();
        clock().runUntilIdle();

        EXPECT_EQ(target().pastedTexts().mid(pastedBefore), c.expectedPastes) << c.name;
        EXPECT_EQ(target().text(), QStringLiteral("new selection")) << c.name;
    }
}

TEST_F(TypingInPlaceTest, AStopBeforeTheStreamStartsStillEndsTheMirror)
{
    // The builder gives no client, so the run ends before any stream exists. The mirror was
    // already told of the start and still has to get its end.
    typing.startTyping({ QStringLiteral("CONV"), [] { return std::shared_ptr<modelaccess::ChatGPTAPI>(); } });
    clock().runUntilIdle();
    EXPECT_EQ(postedNames(), (QStringList { "TypingInPlaceMirrorStart", "TypingInPlaceMirrorEnd" }));
}

TEST_F(TypingInPlaceTest, ASlowTargetGetsEachChunkBeforeTheNextIsWritten)
{
    // Under load the target fetches the clipboard long after Ctrl+V; with a fixed interval the next
    // write would overtake that fetch and the same chunk would be pasted twice, another lost.
    target().pasteFetchDelay = 700ms;
    startAndReachStream();
    QString answer;
    // Thirty pieces 60 ms apart stream for 1.8 s while each fetch takes 0.7 s, so several ticks
    // fall due while a paste is still outstanding.
    for (int i = 0; i < 30; ++i) {
        const QString piece = QStringLiteral("%1,").arg(i);
        answer += piece;
        api->emitText(piece);
        clock().advance(60ms);
    }
    Q_EMIT api->stream->finished();
    clock().runUntilIdle();
    // Only the final text is compared, because waiting for the target makes the batches larger and
    // their number is not fixed.
    EXPECT_EQ(target().text(), QStringLiteral("Please fix: ") + answer);
}

TEST_F(TypingInPlaceTest, LogLinesCarryLengthsNotTheTexts)
{
    // With accessibility off the selection travels through the clipboard, so the log lines of the
    // copy are covered as well as those of the request and the paste.
    target().exposesAccessibility = false;
    target().setText(QStringLiteral("confidential words"), 0, 18);
    testing::internal::CaptureStdout();
    startAndReachStream();
    api->emitText(QStringLiteral("private answer"));
    Q_EMIT api->stream->finished();
    clock().runUntilIdle();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("confidential"), std::string::npos) << out;
    EXPECT_EQ(out.find("private answer"), std::string::npos) << out;
    // The lengths are those of the texts used here: "confidential words" is 12 + 1 + 5 = 18
    // characters, and "private answer" below is 7 + 1 + 6 = 14.
    EXPECT_NE(out.find("newClip <18 chars>"), std::string::npos) << out;
    EXPECT_NE(out.find("asking api <18 chars>"), std::string::npos) << out;
    EXPECT_NE(out.find("paste -> frontmost: org.example.Editor / Editor len=14"), std::string::npos) << out;
}

TEST_F(TypingInPlaceTest, PasteTextPastesAfterItsDelayIntoWhateverIsFrontmost)
{
    target().setText(QString());
    // Called without a run: it waits the given delay, writes the clipboard and types Ctrl+V
    // kWriteToPaste later, so one millisecond before that sum no key may have been sent.
    typing.pasteText(QStringLiteral("answer"), 100ms);
    clock().advance(100ms + TypingInPlace::kWriteToPaste - 1ms);
    EXPECT_TRUE(fake->fakeKeys().sent().isEmpty());
    clock().runUntilIdle();
    EXPECT_EQ(target().text(), QStringLiteral("answer"));
}

} // namespace

// Typing in place with a real chat client that goes through the account gateway (a chat-completions
// server on 127.0.0.1) with the signed-in account's token, which the send reads from the keyring.
class TypingInPlaceOverTheNetwork : public TypingInPlaceTest {
protected:
    void SetUp() override
    {
        TypingInPlaceTest::SetUp();
        // The keychain is replaced before the token store is reset and the token saved, so the
        // token ends up in the in-memory keychain.
        security::Keychain::setSharedForTesting(keychain);
        betterauth::TokenAuth::resetSharedForTesting();
        modelaccess::ChatGPTAPI::setFixedBaseURLsForTesting(
            server.websiteURL(), server.websiteURL(), server.baseURL());
        const QDateTime created = QDateTime::fromString(QStringLiteral("2025-03-01T10:00:00Z"), Qt::ISODate);
        test::offMainThread([&] {
            betterauth::TokenAuth::shared().save(QStringLiteral("account-token"),
                { QStringLiteral("u1"), QStringLiteral("a@example.com"), QStringLiteral("Ada"), std::nullopt,
                    true, created, created });
        });
    }

    void TearDown() override
    {
        // These settings are process-wide while the server and the keychain belong to this
        // fixture, so they are undone before the members are destroyed.
        modelaccess::ChatGPTAPI::setFixedBaseURLsForTesting({}, {}, {});
        betterauth::TokenAuth::resetSharedForTesting();
        security::Keychain::setSharedForTesting(nullptr);
        TypingInPlaceTest::TearDown();
    }

    // From now on the account token is read again at the next send, and that read waits behind the
    // keyring's unlock prompt until the test opens it.
    std::shared_ptr<test::PromptingKeychain> holdTheKey()
    {
        // Wraps the same keychain, so the saved token is still there once the prompt is opened. It
        // is closed before it becomes the shared one, so no read can slip past it.
        auto gated = std::make_shared<test::PromptingKeychain>(keychain);
        gated->setOpen(false);
        security::Keychain::setSharedForTesting(gated);
        // Drops the token already held in memory; otherwise the next send would not have to read
        // the keychain and would never wait.
        betterauth::TokenAuth::resetSharedForTesting();
        return gated;
    }

    // Presses the hot key over the current selection; the client the run builds is recorded weakly,
    // so the test sees when every send of it is over.
    void press()
    {
        typing.startTyping({ QStringLiteral("CONV"), [this] {
                                auto client = modelaccess::ChatGPTAPI::create(QString(), QStringLiteral("m"),
                                    QStringLiteral("Bot prompt"), 0.5, 4096, false, QStringLiteral("openai"),
                                    QString(), true);
                                // A strong pointer here would keep the client alive for good, and
                                // expired() could never show that the run and its send have let go
                                // of it.
                                clients.push_back(client);
                                return client;
                            } });
        clock().advance(5ms + TypingInPlace::kCaptureDelay);
        QCoreApplication::processEvents();
    }

    // Waits in real time, for the network and the keychain's thread, and does not advance the
    // virtual clock, so paste ticks still come only when the test asks for them.
    static bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s)
    {
        // Qt's own wait runs deferred deletes too, as the program's event loop does: an ended stream
        // lets go of its client through deleteLater.
        return QTest::qWaitFor(condition, int(limit.count()));
    }

    bool anyRequestCarries(const QString& text) const
    {
        // Kept in a local so that both iterators below belong to the same list.
        const auto requests = server.requests();
        return std::any_of(requests.begin(), requests.end(),
            [&](const test::FakeHttpServer::Request& r) { return r.body.contains(text.toUtf8()); });
    }

    std::shared_ptr<security::InMemoryKeychain> keychain = std::make_shared<security::InMemoryKeychain>();
    test::FakeChatCompletionsServer server;
    std::vector<std::weak_ptr<modelaccess::ChatGPTAPI>> clients;
};

// A run that ends while its send still waits for the account token (the keyring's unlock prompt is
// open) never sends the selected text once the token is read: not after the user stopped, nor after a
// new press took over, whose own text does go out.
TEST_F(TypingInPlaceOverTheNetwork, ARunEndedWhileItsKeyIsReadSendsNothing)
{
    struct Case {
        const char* name;
        bool byNewPress;
    };
    const Case cases[] = { { "stopped", false }, { "a new press", true } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.http().clearRequests();
        posted.clear();
        clients.clear();
        target().setText(QStringLiteral("Please fix: teh cat"), 12, 7);
        server.setScript(test::FakeChatCompletionsServer::eventStream({ QStringLiteral("the cat") }));
        // Done anew for each case: the previous one opened its prompt, and the token may have been
        // read since.
        auto gated = holdTheKey();

        press();
        // The run must be ended while its send is blocked on the key. Ending it earlier would only
        // show that a send which never began sends nothing.
        ASSERT_TRUE(waitFor([&] { return gated->waiting(); })) << "the send never asked for its key";
        ASSERT_EQ(clients.size(), 1u);
        if (c.byNewPress) {
            target().setText(QStringLiteral("Also fix: teh dog"), 10, 7);
            press();
        } else {
            typing.cancelTyping();
        }
        // Lets the blocked read return, so the ended run's send continues and has to notice by
        // itself that it is no longer wanted.
        gated->setOpen(true);
        // Once the client is gone no send of it can still be under way, so a request missing
        // afterwards is missing for good and not just late.
        ASSERT_TRUE(waitFor([&] { return clients.front().expired(); })) << "the first send never ended";

        EXPECT_FALSE(anyRequestCarries(QStringLiteral("teh cat"))) << "the ended run's text went out";
        if (c.byNewPress) {
            ASSERT_TRUE(waitFor([&] { return anyRequestCarries(QStringLiteral("teh dog")); }))
                << "the new press's text never went out";
            // The second run has proved its point once its text is out, so it is stopped and its
            // client awaited before the fixture goes away.
            typing.cancelTyping();
            ASSERT_TRUE(waitFor([&] { return clients.back().expired(); }));
            clock().runUntilIdle();
            continue;
        }
        clock().runUntilIdle();
        EXPECT_TRUE(server.requests().isEmpty());
        // The stopped case runs first, so the target's list holds nothing from another case and
        // can be expected to be empty.
        EXPECT_TRUE(target().pastedTexts().isEmpty()) << target().pastedTexts().join('|').toStdString();
        EXPECT_EQ(target().text(), QStringLiteral("Please fix: teh cat"));
        EXPECT_EQ(count(QStringLiteral("TypingInPlaceMirrorDelta")), 0);
        ASSERT_EQ(count(QStringLiteral("TypingInPlaceMirrorEnd")), 1);
        EXPECT_FALSE(posted.back().second.contains(QStringLiteral("error"))) << "a stop is no failure";
        EXPECT_FALSE(typing.typing());
    }
}
