/*
 * Tests three multi-line text widgets and a set of metric functions. The height functions turn a
 * used text height, an inset and a line height into a widget height within given bounds; the
 * widget tests send Qt key and input method events and read back text, callbacks, signals and
 * height. Timing sets the widgets apart: the composer measures later, after a burst of changes,
 * the growing view measures at once, and the custom editor passes typed text on in the next event
 * loop turn. Composer tests therefore wait for the measurement before they read a height.
 */
#include "Platform/Widgets/CustomTextEditor.h"
#include "Platform/Widgets/GrowingTextView.h"
#include "Platform/Widgets/TextViewMetrics.h"
#include "Platform/Widgets/UnboundComposer.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QInputMethodEvent>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>

using namespace velmora::widgets;

// The height is the used height plus the inset above and below, rounded up to whole lines and then
// held within the bounds: 51 + 12 = 63 becomes 68, four lines of 17. Twenty lines give 340 + 12 =
// 352, far past 140. Empty text ends at the minimum of 32, not at the 34 of one line.
TEST(TextViewMetricsTest, ComposerHeightSnapsToLinesWithinTheBounds)
{
    struct Case {
        qreal used, line, expected;
    };
    // inset 6, bounds 32..140
    const Case cases[] = {
        { 17, 17, 34 }, // 17 + 12 = 29, snapped to two lines' 34
        { 0, 17, 32 }, // empty: one line (29) is less than the minimum
        { 34, 17, 51 }, // 46 -> 51
        { 51, 17, 68 },
        { 340, 17, 140 }, // twenty lines stop at the maximum
        { 17, 1, 32 }, // a line of 1 or less does not snap: 29 -> minimum
        { 10.2, 0.5, 32 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(textmetrics::composerTargetHeight(c.used, 6, c.line, 32, 140), c.expected)
            << "used " << c.used << " line " << c.line;
}

// The growing view adds the two insets and rounds up to a whole pixel only: 34 + 14 = 48 stays 48,
// where whole lines of 17 would give 51. A used height of 0 counts as one line, so an empty view
// is as tall as a view with one line.
TEST(TextViewMetricsTest, GrowingHeightIsNotSnappedAndCentresOneLine)
{
    struct Case {
        qreal used, inset, line, expected;
    };
    const Case cases[] = {
        { 17, 7, 17, 32 }, // 31 -> the minimum
        { 34, 7, 17, 48 },
        { 35.2, 7, 17, 50 }, // ceil(49.2)
        { 0, 20, 17, 57 }, // one line: ceil(40 + 17)
        { 500, 7, 17, 140 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(textmetrics::growingTargetHeight(c.used, c.inset, c.line, 32, 140), c.expected)
            << "used " << c.used;

    // The inset puts one line in the middle of the minimum height, at least 4.
    EXPECT_EQ(textmetrics::growingVerticalInset(32, 17), 7);
    // Half the space the line leaves, rounded down: (32 - 16.5) / 2 = 7.75 gives 7, and (60 - 17)
    // / 2 = 21.5 gives 21 below.
    EXPECT_EQ(textmetrics::growingVerticalInset(32, 16.5), 7);
    EXPECT_EQ(textmetrics::growingVerticalInset(24, 17), 4); // less than line + 8
    EXPECT_EQ(textmetrics::growingVerticalInset(60, 17), 21);

    // The scroller is wanted from half a pixel below the maximum on, so a height that came out
    // slightly low still counts as full.
    EXPECT_TRUE(textmetrics::showsScroller(140, 140));
    EXPECT_TRUE(textmetrics::showsScroller(139.5, 140));
    EXPECT_FALSE(textmetrics::showsScroller(139.4, 140));
}

// The left edge of 14 is 8 + 6, taken off both sides: 300 - 28 = 272 wide. A height of 29 is
// exactly one line with its insets, 17 + 12, so the top stays at 6.
TEST(TextViewMetricsTest, PlaceholderSitsOnTheFirstLineOrTheMiddle)
{
    // A view one line high: at the inset. A taller one: centred, one pixel up.
    EXPECT_EQ(textmetrics::placeholderRect(300, 29, 8, 6, 6, 17), QRectF(14, 6, 272, 17));
    // (49 - 17) / 2 = 16, less one pixel.
    EXPECT_EQ(textmetrics::placeholderRect(300, 49, 8, 6, 6, 17), QRectF(14, 15, 272, 17));
}

namespace {

// A composer in an active window that has its own shortcuts on Ctrl+Return and Ctrl+K. The
// counters tell who got a chord, the composer's callback or the window. The lambdas capture this,
// so a fixture must not be copied or moved.
struct ComposerFixture {
    QWidget window;
    UnboundComposer* composer = nullptr;
    int commandEnter = 0;
    int commandK = 0;
    int windowShortcuts = 0;

    ComposerFixture()
    {
        auto* layout = new QVBoxLayout(&window);
        composer = new UnboundComposer(&window);
        composer->setPlaceholder(QStringLiteral("Send a message…"));
        composer->setHeightBounds(32, 140);
        composer->setOnCommandEnter([this] { ++commandEnter; });
        composer->setOnCommandK([this] { ++commandK; });
        layout->addWidget(composer);
        layout->addStretch();
        // The window's own shortcuts on the same chords (a send button, the palette's hidden key).
        for (const QKeySequence& keys :
            { QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_K) }) {
            auto* shortcut = new QShortcut(keys, &window);
            QObject::connect(shortcut, &QShortcut::activated, &window, [this] { ++windowShortcuts; });
        }
        window.resize(420, 300);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        composer->setFocus();
    }

    void preedit(const QString& text)
    {
        // The cursor attribute puts a visible cursor after the last letter of the composition: for
        // “ni hao” at position 6.
        QInputMethodEvent event(text, { { QInputMethodEvent::Cursor, int(text.size()), 1, {} } });
        QApplication::sendEvent(composer, &event);
    }
    void commit(const QString& text)
    {
        // The event carries no preedit text, so it ends the composition and inserts the committed
        // text in one step.
        QInputMethodEvent event;
        event.setCommitString(text);
        QApplication::sendEvent(composer, &event);
    }
    // Until the measurement of the last change has run and the layout gave the composer its height.
    void waitForMeasurement()
    {
        // A measured height of NaN counts as not measured yet. The widget height is a whole
        // number, so the measured value is rounded up before the two are compared.
        const bool settled = QTest::qWaitFor(
            [this] {
                return !composer->isMeasurementPending() && !std::isnan(composer->measuredHeight())
                    && composer->height() == int(std::ceil(composer->measuredHeight()));
            },
            kWaitMs);
        EXPECT_TRUE(settled) << "pending " << composer->isMeasurementPending() << ", measured "
                             << composer->measuredHeight() << ", height " << composer->height();
    }

    // Generous: a sanitized build on a busy machine can stall for seconds.
    static constexpr int kWaitMs = 20000;
};

} // namespace

// Each row gives a chord, whether a composition is open, and what must come of it. Ctrl with
// Return calls the callback even if Shift or Alt is held too; without Ctrl the key breaks the
// line. In an open composition Return does neither, since the key belongs to the input method, but
// Ctrl+K still works.
TEST(UnboundComposerTest, KeyTableWithAndWithoutAComposition)
{
    struct Case {
        const char* what;
        int key;
        Qt::KeyboardModifiers modifiers;
        bool preedit;
        int commandEnter, commandK;
        bool lineBreak;
    };
    const Qt::KeyboardModifiers none = Qt::NoModifier;
    const Case cases[] = {
        { "Return", Qt::Key_Return, none, false, 0, 0, true },
        { "Shift+Return", Qt::Key_Return, Qt::ShiftModifier, false, 0, 0, true },
        { "Alt+Return", Qt::Key_Return, Qt::AltModifier, false, 0, 0, true },
        { "Ctrl+Return", Qt::Key_Return, Qt::ControlModifier, false, 1, 0, false },
        { "Ctrl+Shift+Return", Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier, false, 1, 0, false },
        { "Ctrl+Alt+Return", Qt::Key_Return, Qt::ControlModifier | Qt::AltModifier, false, 1, 0, false },
        { "keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, false, 0, 0, true },
        { "Ctrl+keypad Enter", Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier, false, 1, 0, false },
        { "Ctrl+K", Qt::Key_K, Qt::ControlModifier, false, 0, 1, false },
        { "Ctrl+Shift+K", Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier, false, 0, 1, false },
        { "Return in a composition", Qt::Key_Return, none, true, 0, 0, false },
        { "Ctrl+Return in a composition", Qt::Key_Return, Qt::ControlModifier, true, 0, 0, false },
        { "keypad Enter in a composition", Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier, true, 0,
            0, false },
        { "Ctrl+K in a composition", Qt::Key_K, Qt::ControlModifier, true, 0, 1, false },
    };
    for (const Case& c : cases) {
        ComposerFixture f;
        f.composer->setPlainText(QStringLiteral("hi"));
        f.composer->moveCursor(QTextCursor::End);
        if (c.preedit)
            f.preedit(QStringLiteral("ni hao"));
        QTest::keyClick(f.composer, Qt::Key(c.key), c.modifiers);
        EXPECT_EQ(f.commandEnter, c.commandEnter) << c.what;
        EXPECT_EQ(f.commandK, c.commandK) << c.what;
        // Qt offers a chord to the focused widget as a ShortcutOverride event before it looks for
        // shortcuts, so a widget can claim it ahead of the window.
        EXPECT_EQ(f.windowShortcuts, 0) << c.what << ": the window's shortcut fired as well";
        EXPECT_EQ(f.composer->toPlainText(), c.lineBreak ? QStringLiteral("hi\n") : QStringLiteral("hi"))
            << c.what;
    }
}

// Even with nothing to call, the composer keeps both chords: the text gains no line break and the
// window's shortcuts stay silent.
TEST(UnboundComposerTest, WithoutCallbacksTheChordsDoNothing)
{
    ComposerFixture f;
    f.composer->setOnCommandEnter({});
    f.composer->setOnCommandK({});
    f.composer->setPlainText(QStringLiteral("hi"));
    f.composer->moveCursor(QTextCursor::End);
    QTest::keyClick(f.composer, Qt::Key_Return, Qt::ControlModifier);
    QTest::keyClick(f.composer, Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(f.composer->toPlainText(), QStringLiteral("hi"));
    EXPECT_EQ(f.windowShortcuts, 0);
}

TEST(UnboundComposerTest, ChineseCompositionCommitsWithoutSendingOrPlaceholder)
{
    ComposerFixture f;
    // What the empty composer looks like with its placeholder, and a composer without one.
    f.waitForMeasurement();
    // Taken only after the first measurement, when the composer has its settled size; images of
    // different sizes would differ for that reason alone.
    const QImage withPlaceholder = f.composer->grab().toImage();

    f.preedit(QStringLiteral("n"));
    f.preedit(QStringLiteral("ni hao"));
    EXPECT_TRUE(f.composer->hasPreedit());
    QTest::keyClick(f.composer, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(f.commandEnter, 0);
    const QImage composing = f.composer->grab().toImage();

    // The reference is a composer that never had a placeholder, with the same geometry, focus and
    // composition, so a difference between the two pictures points to the placeholder.
    UnboundComposer bare(&f.window);
    bare.setGeometry(f.composer->geometry());
    bare.show();
    bare.setFocus();
    QInputMethodEvent event(QStringLiteral("ni hao"), { { QInputMethodEvent::Cursor, 6, 1, {} } });
    QApplication::sendEvent(&bare, &event);
    EXPECT_EQ(composing, bare.grab().toImage()) << "the placeholder is drawn over the composition";
    EXPECT_NE(composing, withPlaceholder);
    bare.hide();
    f.composer->setFocus();

    f.commit(QStringLiteral("你好"));
    EXPECT_FALSE(f.composer->hasPreedit());
    EXPECT_EQ(f.composer->toPlainText(), QStringLiteral("你好"));
    QTest::keyClick(f.composer, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(f.commandEnter, 1);
    EXPECT_EQ(f.composer->toPlainText(), QStringLiteral("你好"));
}

TEST(UnboundComposerTest, GrowsToTheMaximumThenScrollsAndShrinksBack)
{
    ComposerFixture f;
    f.waitForMeasurement();
    const qreal line = textmetrics::lineHeight(f.composer->font());
    // 12 is the inset of 6 above and below. With a line of 17 that makes 29, so the minimum of 32
    // holds; a taller font can go over it.
    const qreal oneLine = std::max<qreal>(32, std::ceil(12 + line));
    EXPECT_GE(f.composer->measuredHeight(), 32);
    EXPECT_GE(f.composer->measuredHeight(), oneLine);
    EXPECT_EQ(f.composer->height(), int(std::ceil(f.composer->measuredHeight())));

    struct Step {
        int lines;
        bool atMaximum;
    };
    // Twenty lines come before one, so the last step shows the composer shrinking back from the
    // maximum and turning its scroll bar off again.
    for (const Step& step : { Step { 2, false }, Step { 20, true }, Step { 1, false } }) {
        QStringList lines;
        for (int i = 0; i < step.lines; ++i)
            lines << QStringLiteral("line %1").arg(i + 1);
        f.composer->setPlainText(lines.join(QLatin1Char('\n')));
        f.waitForMeasurement();
        const qreal height = f.composer->measuredHeight();
        if (step.atMaximum) {
            EXPECT_EQ(height, 140) << step.lines;
            EXPECT_EQ(f.composer->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded) << step.lines;
            // The scroller shows once the text view lays out its content again.
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return f.composer->verticalScrollBar()->isVisible(); }, ComposerFixture::kWaitMs))
                << step.lines;
        } else {
            EXPECT_LT(height, 140) << step.lines;
            EXPECT_GE(height, std::ceil(step.lines * line + 12) - 1) << step.lines;
            EXPECT_EQ(f.composer->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff) << step.lines;
        }
        EXPECT_EQ(f.composer->height(), int(std::ceil(height))) << step.lines;
    }
}

TEST(UnboundComposerTest, ABurstOfKeysIsMeasuredOnceAfterTheLast)
{
    ComposerFixture f;
    f.waitForMeasurement();
    QSignalSpy measured(f.composer, &UnboundComposer::measured);
    QSignalSpy changed(f.composer, &UnboundComposer::measuredHeightChanged);
    QTest::keyClicks(f.composer, QStringLiteral("hello"));
    // Five keys in a row have only scheduled a measurement; none has run yet, and a single one
    // then covers them all.
    EXPECT_EQ(measured.count(), 0);
    f.waitForMeasurement();
    EXPECT_EQ(measured.count(), 1);
    // The same height again is not announced.
    EXPECT_EQ(changed.count(), 0);

    // A composition counts in the height.
    f.composer->clear();
    f.waitForMeasurement();
    const qreal empty = f.composer->measuredHeight();
    // 400 letters are far wider than the 420 pixel window and are never committed, so the growth
    // can come only from the composition.
    f.preedit(QString(400, QLatin1Char('n')));
    f.waitForMeasurement();
    EXPECT_GT(f.composer->measuredHeight(), empty);
}

// Return calls onEnter when one is set and breaks the line when none is. Shift+Return breaks the
// line and calls its own action, and keypad Enter just breaks it, even with Ctrl. In a composition
// neither Return nor Shift+Return does anything.
TEST(GrowingTextViewTest, ReturnKeysAndActions)
{
    struct Case {
        const char* what;
        int key;
        Qt::KeyboardModifiers modifiers;
        bool withOnEnter;
        bool preedit;
        const char* expected; // the text after "hi"
        const char* calls;
    };
    const Case cases[] = {
        { "Return without onEnter", Qt::Key_Return, Qt::NoModifier, false, false, "\n", "" },
        { "Return with onEnter", Qt::Key_Return, Qt::NoModifier, true, false, "", "enter" },
        { "Alt+Return with onEnter", Qt::Key_Return, Qt::AltModifier, true, false, "", "enter" },
        { "Shift+Return", Qt::Key_Return, Qt::ShiftModifier, true, false, "\n", "shift" },
        { "Ctrl+Return", Qt::Key_Return, Qt::ControlModifier, true, false, "", "command" },
        { "Ctrl+Shift+Return", Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier, true, false, "",
            "command" },
        { "keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, true, false, "\n", "" },
        { "Ctrl+keypad Enter", Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier, true, false, "\n",
            "" },
        { "Ctrl+K", Qt::Key_K, Qt::ControlModifier, true, false, "", "k" },
        { "Return in a composition", Qt::Key_Return, Qt::NoModifier, true, true, "", "" },
        { "Shift+Return in a composition", Qt::Key_Return, Qt::ShiftModifier, true, true, "", "" },
    };
    QFont font = QApplication::font();
    for (const Case& c : cases) {
        GrowingTextView view(font, 32, 140);
        view.show();
        view.setFocus();
        // Each action appends its name, so a chord that ran two of them shows up as a joined
        // string instead of passing.
        QString calls;
        if (c.withOnEnter)
            view.setOnEnter([&] { calls += QStringLiteral("enter"); });
        view.setOnShiftEnter([&] { calls += QStringLiteral("shift"); });
        view.setOnCommandEnter([&] { calls += QStringLiteral("command"); });
        view.setOnCommandK([&] { calls += QStringLiteral("k"); });
        view.setText(QStringLiteral("hi"));
        view.moveCursor(QTextCursor::End);
        if (c.preedit) {
            QInputMethodEvent event(QStringLiteral("ni"), {});
            QApplication::sendEvent(&view, &event);
        }
        QTest::keyClick(&view, Qt::Key(c.key), c.modifiers);
        EXPECT_EQ(view.text(), QStringLiteral("hi") + QString::fromUtf8(c.expected)) << c.what;
        EXPECT_EQ(calls, QString::fromUtf8(c.calls)) << c.what;
    }
}

TEST(GrowingTextViewTest, TextBindingAndHeightFollowAtOnce)
{
    QFont font = QApplication::font();
    GrowingTextView view(font, 32, 140);
    view.resize(300, 32);
    view.show();
    const qreal line = textmetrics::lineHeight(font);
    EXPECT_EQ(view.verticalInset(), textmetrics::growingVerticalInset(32, line));

    QSignalSpy texts(&view, &GrowingTextView::textChanged);
    QSignalSpy heights(&view, &GrowingTextView::measuredHeightChanged);
    view.setFocus();
    QTest::keyClicks(&view, QStringLiteral("ab"));
    ASSERT_EQ(texts.count(), 2);
    EXPECT_EQ(texts.last().first().toString(), QStringLiteral("ab"));

    // Writing back what was typed keeps the cursor and says nothing.
    view.moveCursor(QTextCursor::Start);
    view.setText(QStringLiteral("ab"));
    EXPECT_EQ(view.textCursor().position(), 0);
    EXPECT_EQ(texts.count(), 2);

    // A text set from outside is shown and measured at once, without a delay.
    heights.clear();
    view.setText(QStringLiteral("1\n2\n3\n4"));
    EXPECT_EQ(view.toPlainText(), QStringLiteral("1\n2\n3\n4"));
    ASSERT_GE(heights.count(), 1);
    // Exact, with no snapping to lines: for a font height of 17 and an inset of 7 this is 68 + 14
    // = 82.
    EXPECT_EQ(view.measuredHeight(), std::ceil(4 * QFontMetricsF(font).height() + 2 * view.verticalInset()));
    // One unbroken word of 2000 letters in a view 300 pixels wide: it reaches the maximum only if
    // lines may wrap inside a word.
    view.setText(QString(2000, QLatin1Char('w')));
    EXPECT_EQ(view.measuredHeight(), 140);
    EXPECT_EQ(view.verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
}

TEST(GrowingTextViewTest, PlaceholderOnlyWhenOneIsGiven)
{
    QFont font = QApplication::font();
    GrowingTextView with(font, 32, 140);
    GrowingTextView without(font, 32, 140);
    with.setPlaceholder(QStringLiteral("Ask anything"));
    for (GrowingTextView* view : { &with, &without }) {
        view->resize(300, 32);
        view->show();
    }
    QApplication::processEvents();
    const QImage plain = without.grab().toImage();
    EXPECT_NE(with.grab().toImage(), plain);
    // An empty view without a placeholder draws nothing: no text pixel differs from the background.
    const QColor first = plain.pixelColor(0, 0);
    // The corner pixel stands for the background. The scan covers the left half, where a text at
    // the left inset would begin, and stops at the first pixel that differs.
    bool uniform = true;
    for (int y = 0; y < plain.height() && uniform; ++y)
        for (int x = 0; x < plain.width() / 2 && uniform; ++x)
            uniform = plain.pixelColor(x, y) == first;
    EXPECT_TRUE(uniform);
}

TEST(CustomTextEditorTest, TypingReachesTheTextOnTheNextTurnWithTheSelectionRecorded)
{
    CustomTextEditor editor;
    editor.show();
    editor.setFocus();
    QSignalSpy texts(&editor, &CustomTextEditor::textChanged);
    QTest::keyClick(&editor, Qt::Key_A);
    // The letter is already in the document, but text() and textChanged follow one event loop turn
    // later. The selection is recorded at once, as start and length: (1, 0) is a bare cursor after
    // the “a”.
    EXPECT_EQ(editor.text(), QString());
    ASSERT_EQ(editor.selectedRanges().size(), 1);
    EXPECT_EQ(editor.selectedRanges().first(), qMakePair(1, 0));
    QApplication::processEvents();
    EXPECT_EQ(editor.text(), QStringLiteral("a"));
    EXPECT_EQ(texts.count(), 1);

    // Return always breaks the line; Shift+Return also tells the owner.
    int shiftEnters = 0;
    editor.setOnShiftEnter([&] { ++shiftEnters; });
    for (const auto modifiers :
        { Qt::KeyboardModifiers(Qt::NoModifier), Qt::KeyboardModifiers(Qt::ControlModifier),
            Qt::KeyboardModifiers(Qt::ShiftModifier), Qt::KeyboardModifiers(Qt::AltModifier) })
        QTest::keyClick(&editor, Qt::Key_Return, modifiers);
    // Four Returns, four line breaks: the cursor now stands at 1 + 4 = 5, which the next step
    // relies on.
    EXPECT_EQ(editor.toPlainText(), QStringLiteral("a\n\n\n\n"));
    EXPECT_EQ(shiftEnters, 1);

    // A text from outside replaces the shown one and keeps the last selection where it fits.
    editor.setText(QStringLiteral("hello world"));
    EXPECT_EQ(editor.toPlainText(), QStringLiteral("hello world"));
    EXPECT_EQ(editor.textCursor().position(), 5);
    // Position 5 lies beyond the two characters of “hi”, so the cursor is pulled back to the end,
    // 2.
    editor.setText(QStringLiteral("hi"));
    EXPECT_EQ(editor.textCursor().position(), 2);

    CustomTextEditor empty;
    empty.setPlaceholder(QStringLiteral("Prompt"));
    EXPECT_EQ(empty.placeholderText(), QStringLiteral("Prompt"));
}
