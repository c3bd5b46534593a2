/*
 * Drives a real MessageListView in a shown window and checks it from outside: row heights, pixels,
 * scroll values, focus, menus, cached documents and what screen readers get. Messages are pushed
 * or changed through FakeLiveMessages, reach the view through a ChatMessagesModel, and are painted
 * by the view's bubble delegate from documents held in its cache. Rows out of sight have only an
 * estimated height and the layout finishes later, so tests call settle after a change and before
 * they read geometry. ListScreen bundles these objects, either as the fixture's base or built
 * afresh for each case in a table. The Tab test builds its own window, since it needs a field on
 * either side of the list.
 */
#include "Velmora/MainWindow/MessageList/MessageListView.h"
#include "Velmora/MainWindow/MessageList/ChatMessagesModel.h"
#include "Velmora/MainWindow/MessageList/MessageBubbleDelegate.h"
#include "Velmora/MainWindow/MessageList/MessageDocumentCache.h"

#include "Platform/Widgets/Markdown/MarkdownDocument.h"
#include "Platform/Widgets/Markdown/MarkdownView.h"
#include "Platform/Widgets/Markdown/MathTypesetter.h"
#include "tests/Velmora/MainWindow/MessageList/FakeLiveMessages.h"
#include "tests/Velmora/MainWindow/MessageList/ListDriver.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>

#include <functional>

using namespace velmora;
using namespace velmora::messagelist;
using velmora::test::FakeLiveMessages;
using velmora::test::visibleRowsSettled;
using velmora::test::waitFor;

namespace {

// Waits until the rows in sight have their final layout. A failed ASSERT returns from this helper
// only, so the calling test is marked as failed but runs on.
void settle(const MessageListView& view)
{
    ASSERT_TRUE(waitFor([&] { return visibleRowsSettled(view); })) << "the bubbles in sight were laid out";
}

// Saves what the view shows when VELMORA_SCREENSHOT_DIR names a folder (for looking at it by eye).
void screenshot(QWidget& widget, const char* name)
{
    const QByteArray dir = qgetenv("VELMORA_SCREENSHOT_DIR");
    // An unset variable reads as an empty array, so an ordinary run skips the grab. With the
    // folder /tmp/shots and the name "message-list-top" the picture goes to
    // /tmp/shots/message-list-top.png.
    if (!dir.isEmpty())
        widget.grab().save(
            QString::fromLocal8Bit(dir) + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
}

// Mixes the block kinds that make a row's height hard to estimate: a table, fenced code and styled
// text. One test looks for "alpha" in the selected text and for the absence of "**", so keep both
// the table cell and the bold word.
const char* const kAnswer
    = "Here is a **table**:\n\n| Name | Value |\n|---|---|\n| alpha | 1 |\n| beta | 2 |\n\n"
      "```c++\nint main() {\n    return 0; // done\n}\n```\n\nAnd ~~old~~ new text with `code`.";

QString longAnswer(int lines)
{
    QStringList out;
    for (int i = 1; i <= lines; ++i)
        out << QStringLiteral("Line %1 of a long answer.").arg(i);
    // The blank line between entries makes each one a Markdown paragraph; with a single newline
    // they would flow together and the answer would be far shorter. longAnswer(60) gives sixty
    // paragraphs, taller than the windows used here.
    return out.join(QStringLiteral("\n\n"));
}

// A list in a window of its own, as the chat screen shows it.
struct ListScreen {
    // Tests that check focus need an active window, hence the wait. It is an EXPECT because a
    // fatal assertion returns from its function, which a constructor does not allow. The size
    // matters too: the mouse test clicks 200 pixels down the viewport.
    ListScreen()
    {
        view.setModel(&model);
        view.resize(640, 480);
        view.show();
        view.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&view));
    }
    // The offset counts from the top left of the bubble's content, not of its card, so callers
    // with a viewport point subtract the content's corner first.
    widgets::MarkdownView* hover(const QModelIndex& index, QPoint offset = { 4, 4 })
    {
        return test::hover(view, index, offset);
    }
    widgets::MarkdownView* clickInto(const QModelIndex& index) { return test::clickInto(view, index); }

    // The order of these members matters: they are destroyed in reverse, so the view goes first,
    // then the models, and last the messages both models point to.
    FakeLiveMessages live;
    ChatMessagesModel model { &live };
    // A second model over the same messages, for the case that swaps the view's model while a
    // bubble's text has the focus.
    ChatMessagesModel spare { &live };
    MessageListView view;
};

} // namespace

// GoogleTest builds a new fixture object for each test, so each one starts with an empty list and
// a newly shown view.
class MessageListViewTest : public ::testing::Test, public ListScreen {
protected:
    // The leading :: is needed: inside the class the plain name finds this member, which takes no
    // argument, and hides the free function.
    void settle() { ::settle(view); }
};

// Adds 2 + 30 * 2 + 1 = 63 messages, far more than a 480 pixel window can show, so some rows must
// still be estimated when the measured ones are counted.
TEST_F(MessageListViewTest, RowsAreMeasuredWhenPaintedAndTheListFollowsTheBottom)
{
    live.user(QStringLiteral("Show me a table, some C++ and Chinese: 你好，世界 👋"));
    live.answer(QString::fromUtf8(kAnswer));
    for (int i = 0; i < 30; ++i) {
        live.user(QStringLiteral("Question %1").arg(i));
        live.answer(QStringLiteral("Answer %1 with a [link](https://example.org/%1).").arg(i));
    }
    const QUuid streaming = live.answer(QStringLiteral("Streaming"), true);
    view.scrollToBottom();
    settle();
    EXPECT_GT(view.bubbleDelegate()->measuredRows(), 0);
    EXPECT_LT(view.bubbleDelegate()->measuredRows(), model.rowCount())
        << "rows out of sight keep their estimate";
    // Fatal, because following the end only means something if the list was there before the
    // answer grew.
    ASSERT_TRUE(view.isAtBottom());
    // Settling after each append makes the list lay out the growing row again and again, as with
    // text that arrives in pieces. One big append would test a single correction only.
    for (int i = 0; i < 40; ++i) {
        live.appendText(streaming, QStringLiteral(" and more words that wrap the line"));
        settle();
    }
    EXPECT_TRUE(view.isAtBottom()) << "a growing answer keeps the list at its end";
    screenshot(view, "message-list-bottom");
    view.scrollToTop();
    settle();
    screenshot(view, "message-list-top");
}

// Sends the mouse move straight to the viewport instead of using the hover helper, so the event's
// own coordinates are part of the test.
TEST_F(MessageListViewTest, TheBubbleUnderTheMouseGetsATextViewOverItsOwnDocument)
{
    live.user(QStringLiteral("Hello"));
    live.answer(QString::fromUtf8(kAnswer));
    settle();
    const QModelIndex answer = model.index(1, 0);
    const auto geometry = view.bubbleDelegate()->geometry(view.visualRect(answer), answer);
    // The event carries the same point twice, in viewport and in global coordinates, and the two
    // must agree. It counts from the card's corner, so hovering the bubble's edge is enough to get
    // the text view.
    QMouseEvent move(QEvent::MouseMove, QPointF(geometry.card.topLeft() + QPoint(4, 4)),
        view.viewport()->mapToGlobal(QPointF(geometry.card.topLeft() + QPoint(4, 4))), Qt::NoButton,
        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &move);
    widgets::MarkdownView* overlay = view.textOverlay();
    ASSERT_NE(overlay, nullptr);
    // Compares pointers: the text view has to show the very document the delegate paints from, so
    // that text, layout and selection match what was on screen.
    EXPECT_EQ(overlay->document(), view.bubbleDelegate()->documentFor(answer));
    EXPECT_EQ(overlay->geometry(), geometry.content);
    overlay->selectAll();
    EXPECT_TRUE(overlay->textCursor().selectedText().contains(QStringLiteral("alpha")));
    // The selection comes from the rendered document, so the table's cell text is there and the
    // Markdown markers are not.
    EXPECT_FALSE(overlay->textCursor().selectedText().contains(QStringLiteral("**")));
}

TEST_F(MessageListViewTest, KeyboardCopyAndMenuEntriesGoThroughTheActions)
{
    live.user(QStringLiteral("question & more"));
    live.answer(QStringLiteral("answer"));
    settle();
    QStringList copied;
    MessageActionHandler handler;
    // Records what the view passes on instead of touching the clipboard, so the exact text can be
    // compared.
    handler.copyText = [&](const QString& text) { copied << text; };
    view.setActionHandler(handler);
    const QUuid other = QUuid::createUuid();
    // Supplies the surroundings an entry list depends on besides the message itself. The one bot
    // given here is what the last entry's submenu must list.
    view.setActionContextProvider([&](const MessageItem&) {
        MessageActionContext context;
        context.inMemoryList = true;
        context.bots = std::vector<BotEntry> { { other, QStringLiteral("Translator") } };
        return context;
    });
    view.setFocus();
    view.setCurrentIndex(model.index(0, 0));
    // No bubble's text has the focus, so the key copies the whole current message, with its "&"
    // unchanged.
    QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(copied, QStringList({ QStringLiteral("question & more") }));

    const auto userEntries = view.actionEntries(model.index(0, 0));
    const auto answerEntries = view.actionEntries(model.index(1, 0));
    // Compares the two lists with each other instead of with fixed counts, so an entry added to
    // both kinds of message does not break the test.
    EXPECT_EQ(userEntries.size(), answerEntries.size() + 2)
        << "the user message adds the system-prompt entry";
    EXPECT_EQ(answerEntries.back().kind, MessageActionEntry::Kind::NewChatWithBotMenu);
    EXPECT_EQ(answerEntries.back().bots.front().name, QStringLiteral("Translator"));
}

TEST_F(MessageListViewTest, AFormulaShowsAsTextUntilTypesetThenTheBubbleGrowsAroundItsImage)
{
    // Typesetting is slow in a sanitized build on a busy machine; the list's part is what follows it.
    widgets::MathTypesetter::shared().setTimeLimit(std::chrono::seconds(60));
    // A formula no run has typeset yet: typeset formulas are kept, in memory and on disk.
    const QString formula = QStringLiteral("x_{%1} = \\frac{-b \\pm \\sqrt{b^2-4ac}}{2a}")
                                .arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
    live.user(QStringLiteral("用中文解释一下，再给个公式 🙂"));
    live.answer(QStringLiteral("当然可以！这是一个表格和公式 🎉：\n\n| 名称 | 值 |\n|---|---|\n| 甲 | 1 |\n\n"
                               "求根公式：\n\n$$%1$$\n\n"
                               "```cpp\nauto x = (-b + std::sqrt(b * b - 4 * a * c)) / (2 * a);\n```")
                    .arg(formula));
    settle();
    const QModelIndex answer = model.index(1, 0);
    // The pointer is kept across the wait below, so the typeset image has to replace the TeX
    // inside this same document.
    QTextDocument* doc = view.bubbleDelegate()->documentFor(answer);
    ASSERT_TRUE(doc->toPlainText().contains(QStringLiteral("\\frac"))) << "TeX text until the SVG is ready";
    // Must be read while the TeX text is still shown; afterwards there would be no old height to
    // compare with.
    const int before = view.visualRect(answer).height();
    // The wait is as long as the 60 seconds the typesetter is allowed above; a shorter one could
    // give up before the typesetter does.
    ASSERT_TRUE(waitFor([&] { return !doc->toPlainText().contains(QStringLiteral("\\frac")); }, 60000))
        << "the formula was typeset";
    // The document changes before its row is measured again, so this waits for both a new height
    // and a settled layout.
    EXPECT_TRUE(waitFor([&] {
        return view.visualRect(answer).height() != before && visibleRowsSettled(view);
    })) << "the row was measured again";
    screenshot(view, "message-list-math-zh");
}

// With 0.6 seconds per half, an offset is visible when offset / 600, rounded down, is even: 1199
// gives 1 and is hidden, 6000 gives 10 and is visible, 6600 gives 11 and is hidden. The reference
// is a whole number of 1200 ms periods since the epoch (978307200000 / 1200 = 815256000), so
// offset 0 starts a visible half.
TEST(BlinkingCaretTest, ThePhaseFollowsTheClockInSteadyHalves)
{
    const BlinkingCaret caret { 0.6 };
    const qint64 reference = 978307200000LL; // 2001-01-01T00:00:00Z
    const std::pair<qint64, bool> cases[] = { { 0, true }, { 599, true }, { 600, false }, { 1199, false },
        { 1200, true }, { 6000, true }, { 6600, false } };
    for (const auto& [offset, visible] : cases)
        EXPECT_EQ(caret.isVisible(reference + offset), visible) << offset;
    EXPECT_EQ(caret.nextToggle(reference + 100), reference + 600);
    // On a toggle itself the answer is the following one, not the same instant, so a timer set
    // from it has a wait above zero.
    EXPECT_EQ(caret.nextToggle(reference + 600), reference + 1200);
}

TEST_F(MessageListViewTest, TheStreamingCaretIsDrawnInItsVisiblePhaseOnly)
{
    live.user(QStringLiteral("q"));
    live.answer(QStringLiteral("Streaming text"), true);
    settle();
    const qint64 reference = 978307200000LL;
    qint64 now = reference + 100;
    // The clock reads the local variable by reference, so the test moves time by assigning to it
    // and needs no real waiting.
    view.bubbleDelegate()->setClock([&] { return now; });
    const QModelIndex answer = model.index(1, 0);
    const QRect caret = view.bubbleDelegate()->caretRect(view.visualRect(answer), answer);
    ASSERT_FALSE(caret.isEmpty());
    const QColor accent = view.palette().color(QPalette::Highlight);
    // Grabs the viewport afresh on each call, which paints it at the current clock value. It
    // counts only pixels exactly equal to the highlight colour, so blended edges are left out and
    // the threshold below stays low.
    auto caretPixels = [&] {
        const QImage image = view.viewport()->grab().toImage();
        int count = 0;
        for (int y = caret.top(); y <= caret.bottom(); ++y)
            for (int x = caret.left(); x <= caret.right(); ++x)
                count += image.pixelColor(x, y) == accent;
        return count;
    };
    EXPECT_GT(caretPixels(), 10);
    // Moves from 100 to 700 ms after the reference, across the toggle at 600 for a 0.6 second
    // half.
    now = reference + 700;
    EXPECT_EQ(caretPixels(), 0);
}

TEST_F(MessageListViewTest, ARowMeasuredAboveWhatTheUserReadsDoesNotMoveIt)
{
    for (int i = 0; i < 60; ++i) {
        live.user(QStringLiteral("Question %1").arg(i));
        // The run of x grows by 7 per answer, from 0 to 413, so the answers do not all have the
        // same height and one shared estimate cannot fit them all.
        live.answer(QString::fromUtf8(kAnswer) + QStringLiteral("\n\n") + QString(i * 7, QLatin1Char('x')));
    }
    settle();
    // Question i is row 2 * i and its answer row 2 * i + 1, so row 82 is question 41 and the row
    // above it is answer 40, with 280 x at its end.
    const QModelIndex reading = model.index(82, 0); // a question; above it an answer with a table
    view.scrollTo(reading, QAbstractItemView::PositionAtTop);
    settle();
    const int measured = view.bubbleDelegate()->measuredRows();
    // Uncover the bottom of the row above, which is still estimated.
    view.verticalScrollBar()->setValue(view.verticalScrollBar()->value() - 30);
    // Read after the scroll and before the layout settles, while the row above still has its
    // estimated height. Measuring that row changes the height above the question, and the list has
    // to make up for it in its scroll position.
    const int top = view.visualRect(reading).top();
    settle();
    // Fatal, because if no further row was measured, an unmoved question would prove nothing.
    ASSERT_GT(view.bubbleDelegate()->measuredRows(), measured) << "the row above was measured when it showed";
    EXPECT_EQ(view.visualRect(reading).top(), top);
}

TEST(MessageListDocumentsTest, NoDocumentTheTextViewShowsIsFreedUnderIt)
{
    // The text view over a bubble shows the cache's document and may hold the focus (a click into
    // an answer). Whatever replaces the rows or the documents, it never reads a freed document: it
    // lets go before the rows go, or keeps the document it shows.
    struct Case {
        const char* name;
        std::function<void(ListScreen&, const QUuid& answer)> change;
        bool overlayStays; // the bubble is still there, and its text view with it
    };
    const Case cases[] = {
        { "the model is replaced and the documents dropped (a new or another session, another bot)",
            [](ListScreen& s, const QUuid&) {
                // The rows go first and the documents second, as in the next two cases: by the
                // time the cache is emptied, the text view must already have let go of its
                // document. The spare model holds the same messages, so only the indexes change,
                // not the text.
                s.view.setModel(&s.spare);
                s.view.bubbleDelegate()->cache().clear();
            },
            false },
        { "the rows are reset (the history is loaded again)",
            [](ListScreen& s, const QUuid&) {
                s.live.clear();
                s.view.bubbleDelegate()->cache().clear();
            },
            false },
        { "the bubble is removed (its session deleted)",
            [](ListScreen& s, const QUuid& answer) {
                s.live.remove(answer);
                s.view.bubbleDelegate()->cache().clear();
            },
            false },
        { "the documents are dropped under the bubble",
            [](ListScreen& s, const QUuid&) { s.view.bubbleDelegate()->cache().clear(); }, true },
        { "the streaming answer ends and becomes Markdown",
            [](ListScreen& s, const QUuid& answer) {
                // Text and streaming flag change in one update, so the view meets the last words
                // and the end of the stream together. The bubble stays, so its text view must stay
                // too.
                s.live.update(answer, [](FakeLiveMessages::Message& m) {
                    m.text += QStringLiteral(" | a |\n|---|\n| 1 |");
                    m.streaming = false;
                });
            },
            true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own screen, since the change before it may have emptied the list or
        // swapped its model.
        ListScreen s;
        s.live.user(QStringLiteral("Hello"));
        const QUuid answer = s.live.answer(QStringLiteral("Some **answer** text, streamed:"), true);
        s.live.user(QStringLiteral("More"));
        s.live.answer(QString::fromUtf8(kAnswer));
        settle(s.view);
        // Clicking, not just hovering, gives the text view the focus. That is the harder case:
        // when the text view goes, the focus has to be handed back to the list.
        widgets::MarkdownView* overlay = s.clickInto(s.model.index(1, 0));
        ASSERT_NE(overlay, nullptr) << "the click put the focus into the answer's text";

        c.change(s, answer);
        // The text view painted, then a click elsewhere and a move to another bubble: each reads
        // the document it shows.
        s.view.grab();
        EXPECT_EQ(s.view.textOverlay() != nullptr, c.overlayStays);
        if (!c.overlayStays)
            EXPECT_TRUE(s.view.hasFocus()) << "the focus stayed in the list, not lost";
        if (s.view.textOverlay()) {
            const QModelIndex shown = s.view.overlayIndex();
            ASSERT_TRUE(shown.isValid());
            // The result is not used. Asking makes sure the bubble has a current document after
            // the change, which may differ from the one the text view still shows.
            s.view.bubbleDelegate()->documentFor(shown);
            settle(s.view);
            // Leaving for row 0 and coming back makes the text view let go of its document and
            // take up the bubble's current one, which the next check compares.
            s.hover(s.view.model()->index(0, 0));
            s.hover(shown);
            EXPECT_EQ(s.view.textOverlay()->document(), s.view.bubbleDelegate()->documentFor(shown))
                << "the text view shows the bubble's current document";
            s.view.grab();
        }
        s.view.setFocus();
        // Lets work still pending after the focus change run while the screen exists, so trouble
        // shows up under this case's name.
        settle(s.view);
    }
}

namespace {

// An answer of many short lines: its document takes a block's layout for each.
QString answerOfShortLines()
{
    // Single newlines, 3 * 2000 = 6000 characters in all: few characters but many lines, so that
    // building the document takes a while.
    return QStringLiteral("xx\n").repeated(2000);
}

// Must match the key the cache uses for a live message: "live/" and then the id's 36 characters.
// With a different form, find would return null and the checks that a document is gone would pass
// for the wrong reason.
QString liveKey(const QUuid& id)
{
    return QStringLiteral("live/") + id.toString(QUuid::WithoutBraces);
}

// Every document the view asked for is whole (a long one is added in slices).
bool documentsRendered(const MessageListView& view, const QStringList& keys)
{
    for (const QString& key : keys) {
        // The cast gives null both for a key with no document and for a document of another type,
        // and both count as rendered. A caller that needs the document to exist has to check that
        // itself.
        const auto* markdown
            = qobject_cast<const widgets::MarkdownDocument*>(view.bubbleDelegate()->cache().find(key));
        if (markdown && markdown->isRendering())
            return false;
    }
    return true;
}

} // namespace

// A streamed answer's row goes once the answer is stored (the stored exchange's row shows it): the
// document of the row that went must go with it, or each long answer of a session keeps two.
TEST(MessageListDocumentsTest, ABubbleThatGoesTakesItsDocumentWithIt)
{
    ListScreen s;
    s.live.user(QStringLiteral("Write a long list"));
    const QUuid answer = s.live.answer(answerOfShortLines(), true);
    settle(s.view);
    s.live.update(answer, [](FakeLiveMessages::Message& m) { m.streaming = false; });
    // Each try repaints, because documents are built for what gets painted. The null check is
    // needed beside documentsRendered, which is also true for a missing document.
    ASSERT_TRUE(waitFor([&] {
        s.view.viewport()->repaint();
        return s.view.bubbleDelegate()->cache().find(liveKey(answer)) != nullptr
            && documentsRendered(s.view, { liveKey(answer) });
    })) << "the finished answer's document was built";

    s.live.remove(answer);
    // Gives the list a new row to lay out and paint after the removal, as when the stored exchange
    // takes over.
    s.live.answer(QStringLiteral("The stored exchange's row"));
    settle(s.view);
    s.view.viewport()->repaint();
    EXPECT_EQ(s.view.bubbleDelegate()->cache().find(liveKey(answer)), nullptr)
        << "the cache kept the document of a row that is gone";
}

// The documents of bubbles scrolled out of view are kept only within a budget, the least recently
// shown going first, and those in view are never dropped: a paint never builds again what it showed.
TEST(MessageListDocumentsTest, DocumentsOutOfViewAreKeptWithinABudgetAndThoseInViewStay)
{
    ListScreen s;
    MessageDocumentCache& cache = s.view.bubbleDelegate()->cache();
    // A few answers' worth, where one long answer's is the program's.
    constexpr qsizetype budget = 128 * 1024;
    // Set before any message exists, so the limit holds from the first document on. The unit is
    // that of MessageDocumentCache::cost, which the sum further down uses as well.
    cache.setOutOfViewBudget(budget);
    std::vector<QUuid> answers;
    for (int i = 0; i < 30; ++i) {
        s.live.user(QStringLiteral("Question %1").arg(i));
        // Sixty short paragraphs make an answer taller than the window, so at either end of the
        // list the answer at the other end is well out of view.
        answers.push_back(s.live.answer(QStringLiteral("A line of answer %1\n\n").arg(i).repeated(60)));
    }
    // Looks the row up by id in the messages and builds the index in the model, which relies on
    // both having the same rows in the same order. An unknown id gives an invalid index.
    const auto rowOf = [&](const QUuid& id) {
        for (int row = 0; row < s.model.rowCount(); ++row)
            if (s.live.data(s.live.index(row, 0), FakeLiveMessages::IdRole).toUuid() == id)
                return s.model.index(row, 0);
        return QModelIndex();
    };
    const auto inView
        = [&](const QUuid& id) { return s.view.visualRect(rowOf(id)).intersects(s.view.viewport()->rect()); };
    settle(s.view);
    // One trip through the list. At its end the bubble shown first must have lost its document and
    // the one shown last must have kept it; the second trip swaps the two roles.
    struct Pass {
        const char* name;
        bool down;
        QUuid firstShown;
        QUuid lastShown;
    };
    const Pass passes[] = {
        { "scrolled a page at a time from the top to the end", true, answers.front(), answers.back() },
        { "and back up to the top", false, answers.back(), answers.front() },
    };
    for (const Pass& pass : passes) {
        SCOPED_TRACE(pass.name);
        QScrollBar* bar = s.view.verticalScrollBar();
        bar->setValue(pass.down ? 0 : bar->maximum());
        // The end is checked anew on each turn, after settling, because measuring rows changes the
        // scroll bar's maximum. The bar clamps its value, so the last step lands exactly on the
        // end even when less than a page is left.
        for (;;) {
            settle(s.view);
            // Paints at once, so the bubbles on this page have their documents before the next
            // step scrolls them away.
            s.view.viewport()->repaint();
            if (pass.down ? bar->value() >= bar->maximum() : bar->value() <= 0)
                break;
            bar->setValue(bar->value() + (pass.down ? 1 : -1) * s.view.viewport()->height());
        }
        // The two checks below rest on this: the last answer has to be in view and the first one
        // out of it.
        ASSERT_TRUE(inView(pass.lastShown) && !inView(pass.firstShown));
        EXPECT_NE(cache.find(liveKey(pass.lastShown)), nullptr);
        EXPECT_EQ(cache.find(liveKey(pass.firstShown)), nullptr)
            << "the document of the bubble shown longest ago was kept beyond the budget";
        // Adds up the cost of the answers' documents that are cached but out of sight. Questions
        // are left out, so the sum is at most what the cache holds out of view.
        qsizetype outOfView = 0;
        for (const QUuid& id : answers) {
            if (const QTextDocument* document = cache.find(liveKey(id)); document && !inView(id))
                outOfView += MessageDocumentCache::cost(*document);
        }
        EXPECT_LE(outOfView, budget);
        EXPECT_GT(outOfView, 0) << "the documents of bubbles just scrolled past are kept";
        // Taken after the page was painted, so three more paints of the same rows must leave the
        // count as it is.
        const int builds = cache.stats().markdownBuilds;
        for (int i = 0; i < 3; ++i)
            s.view.viewport()->repaint();
        EXPECT_EQ(cache.stats().markdownBuilds, builds) << "a bubble in view was built again";
    }
}

TEST(MessageListMouseTest, ClickingABubbleLeavesTheListWhereItIs)
{
    // A long answer in the middle of the list, read halfway down: a click anywhere on it must not
    // bring its top into view, and its menu opens on the text clicked.
    struct Case {
        const char* name;
        Qt::MouseButton button;
        bool onText; // on the answer's text (the text view over it) or on the bubble's margin
    };
    const Case cases[] = {
        { "right-click on the text", Qt::RightButton, true },
        { "right-click on the margin", Qt::RightButton, false },
        { "click on the margin", Qt::LeftButton, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListScreen s;
        s.live.user(QStringLiteral("Tell me everything"));
        s.live.answer(longAnswer(60));
        s.live.user(QStringLiteral("Thanks"));
        s.live.answer(QStringLiteral("You are welcome."));
        const QModelIndex tall = s.model.index(1, 0);
        s.view.scrollTo(tall, QAbstractItemView::PositionAtTop);
        settle(s.view);
        // First the answer's start is brought to the top and measured, then the list moves 400
        // pixels further, so the card's top lies above the viewport. Scrolling before the first
        // settle would work on an estimated height.
        s.view.verticalScrollBar()->setValue(s.view.verticalScrollBar()->value() + 400);
        settle(s.view);
        const auto geometry = s.view.bubbleDelegate()->geometry(s.view.visualRect(tall), tall);
        ASSERT_LT(geometry.card.top(), 0) << "the answer's top is out of sight";
        // Both points lie 200 pixels down the viewport, one 20 pixels into the text and one 2
        // pixels inside the card's left edge, where only margin is.
        const QPoint inViewport
            = c.onText ? QPoint(geometry.content.left() + 20, 200) : QPoint(geometry.card.left() + 2, 200);
        // Turns the viewport point into an offset from the content's corner. That corner is above
        // the viewport, so the offset is larger: with the content's top at -390, y 200 becomes
        // 590.
        s.hover(tall, inViewport - geometry.content.topLeft());
        const int before = s.view.verticalScrollBar()->value();
        // Through the window, as the platform delivers it (a right press also asks for the menu).
        const QPoint inWindow = s.view.viewport()->mapTo(&s.view, inViewport);
        QTest::mousePress(s.view.windowHandle(), c.button, {}, inWindow);
        // An item view scrolls a pressed row into view once the double-click interval is over (a
        // timer started by the press); this one, started after it and due later, fires after it.
        QTimer pressHandled;
        pressHandled.setSingleShot(true);
        // Waits 250 ms beyond the double-click interval; an interval of 400 ms gives 650 ms.
        pressHandled.start(QApplication::doubleClickInterval() + 250);
        if (c.button == Qt::RightButton) {
            ASSERT_TRUE(waitFor([&] { return s.view.actionsMenu() && s.view.actionsMenu()->isVisible(); }));
            const QPoint clicked = s.view.viewport()->mapToGlobal(inViewport);
            // The horizontal and vertical distances together may be at most 2 pixels, which leaves
            // room for rounding but not for a menu placed at the bubble's corner.
            EXPECT_LE((s.view.actionsMenu()->pos() - clicked).manhattanLength(), 2)
                << "the menu opens where the text was clicked";
            // The right press makes the bubble current, the very step that could scroll its top
            // into view.
            EXPECT_EQ(s.view.currentIndex(), tall);
        }
        ASSERT_TRUE(waitFor([&] { return !pressHandled.isActive(); }));
        settle(s.view);
        EXPECT_EQ(s.view.verticalScrollBar()->value(), before) << "the list did not move";
        // A left click opens no menu, hence the null check. The menu is closed only now, so the
        // scroll value above was compared while it was still open.
        if (QMenu* menu = s.view.actionsMenu())
            menu->close();
        QTest::mouseRelease(s.view.windowHandle(), c.button, {}, inWindow);
        EXPECT_TRUE(waitFor([&] { return !s.view.actionsMenu(); })) << "a closed menu is gone";
    }
}

TEST(MessageListKeyboardTest, TabReachesTheListAndTheKeysWorkOnTheFocusedBubble)
{
    // Declared before the window, so the window and the view inside it are destroyed first, while
    // the model and messages still exist.
    FakeLiveMessages live;
    ChatMessagesModel model(&live);
    QWidget window;
    // Qt's default tab order follows the order in which the children are created: field, list,
    // field. Creating them in another order would change where Tab goes.
    auto* before = new QLineEdit(&window);
    auto* view = new MessageListView(&window);
    auto* after = new QLineEdit(&window);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(before);
    layout->addWidget(view, 1);
    layout->addWidget(after);
    view->setModel(&model);
    QStringList copied;
    MessageActionHandler handler;
    handler.copyText = [&](const QString& text) { copied << text; };
    view->setActionHandler(handler);

    // Rows 0 to 5 are used by number below: 2 is the question before the long answer, 3 the long
    // answer, 4 "Thanks" and 5 the newest answer.
    live.user(QStringLiteral("First question"));
    live.answer(QStringLiteral("First answer"));
    live.user(QStringLiteral("Tell me everything"));
    live.answer(longAnswer(60));
    live.user(QStringLiteral("Thanks"));
    live.answer(QStringLiteral("You are **welcome**."));
    window.resize(640, 520);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    view->scrollToBottom();
    settle(*view);
    QWindow* handle = window.windowHandle();
    const QColor highlight = view->palette().color(QPalette::Highlight);
    // Counts the pixels of a bubble's card that are close to the highlight colour. The card is
    // clipped to the image, since a tall one reaches beyond the viewport. The differences in red,
    // green and blue must add up to less than 60, so slightly blended outline pixels count: 10 +
    // 20 + 25 does, 20 + 20 + 20 does not.
    auto highlightPixels = [&](const QModelIndex& index) {
        const QRect card = view->bubbleDelegate()->geometry(view->visualRect(index), index).card;
        const QImage image = view->viewport()->grab().toImage();
        int count = 0;
        for (int y = std::max(0, card.top()); y <= std::min(image.height() - 1, card.bottom()); ++y)
            for (int x = std::max(0, card.left()); x <= std::min(image.width() - 1, card.right()); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                count += std::abs(pixel.red() - highlight.red()) + std::abs(pixel.green() - highlight.green())
                        + std::abs(pixel.blue() - highlight.blue())
                    < 60;
            }
        return count;
    };

    // Tab from the field above lands on the newest bubble in sight, outlined.
    before->setFocus();
    ASSERT_TRUE(waitFor([&] { return before->hasFocus(); }));
    const QModelIndex newest = model.index(5, 0);
    // Without focus there must be no such pixels, or the count after Tab could come from the
    // bubble's own colours.
    EXPECT_EQ(highlightPixels(newest), 0);
    // Keys go to the window handle, so Qt itself routes them to the focus widget and handles
    // moving the focus, as with real input.
    QTest::keyClick(handle, Qt::Key_Tab);
    ASSERT_TRUE(waitFor([&] { return view->hasFocus(); })) << "Tab reaches the list";
    EXPECT_EQ(view->currentIndex(), newest);
    EXPECT_GT(highlightPixels(newest), 20) << "the focused bubble shows it";
    screenshot(window, "message-list-keyboard-focus");

    // Ctrl+C copies the focused bubble; the Menu key and Shift+F10 open its menu inside it.
    QTest::keyClick(handle, Qt::Key_C, Qt::ControlModifier);
    // Copying a whole bubble gives the message's Markdown source, asterisks included, not the text
    // as shown.
    EXPECT_EQ(copied, QStringList({ QStringLiteral("You are **welcome**.") }));
    const std::pair<const char*, std::function<void()>> menuKeys[] = {
        { "Menu",
            [&] {
                // The X11 platform turns the Menu key into a keyboard menu request to the focus widget.
                QWidget* focus = QApplication::focusWidget();
                // The position sent is the focus widget's own corner, not a point on the bubble,
                // so for a keyboard request the view has to find the place for the menu itself.
                QContextMenuEvent request(QContextMenuEvent::Keyboard, {}, focus->mapToGlobal(QPoint()));
                QApplication::sendEvent(focus, &request);
            } },
        { "Shift+F10", [&] { QTest::keyClick(handle, Qt::Key_F10, Qt::ShiftModifier); } },
    };
    for (const auto& [name, press] : menuKeys) {
        press();
        ASSERT_TRUE(waitFor([&] { return view->actionsMenu() && view->actionsMenu()->isVisible(); })) << name;
        const QRect card = view->bubbleDelegate()->geometry(view->visualRect(newest), newest).card;
        EXPECT_TRUE(QRect(view->viewport()->mapToGlobal(card.topLeft()), card.size())
                        .contains(view->actionsMenu()->pos()))
            << "the menu opens on the focused bubble";
        screenshot(window, "message-list-keyboard-menu");
        QTest::keyClick(view->actionsMenu(), Qt::Key_Escape);
        // The old menu must be gone before the next key is tried, or the next wait would find it
        // and pass at once.
        ASSERT_TRUE(waitFor([&] { return !view->actionsMenu(); }));
        // Asks the window which child keeps its focus; hasFocus would also need the window to be
        // active, which it may not be right after the menu closes.
        EXPECT_EQ(window.focusWidget(), view) << "the keys go back to the list";
        // Without a window manager the offscreen platform does not give the window back its activation.
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    // Up goes to the bubble before; into the long answer from below, its end shows, and Up scrolls
    // through it to its start before the question above it is reached.
    QTest::keyClick(handle, Qt::Key_Up);
    EXPECT_EQ(view->currentIndex(), model.index(4, 0));
    const QModelIndex tall = model.index(3, 0);
    QTest::keyClick(handle, Qt::Key_Up);
    ASSERT_EQ(view->currentIndex(), tall);
    settle(*view);
    // The bottom edge is in sight and the top is above the viewport: the answer was entered at its
    // end.
    EXPECT_LE(view->visualRect(tall).bottom(), view->viewport()->rect().bottom());
    EXPECT_LT(view->visualRect(tall).top(), 0);
    int steps = 0;
    int lastValue = view->verticalScrollBar()->value();
    // The limit of 500 ends the loop if Up never leaves the answer; the check after it then fails
    // instead of the test hanging.
    while (view->currentIndex() == tall && steps < 500) {
        QTest::keyClick(handle, Qt::Key_Up);
        ++steps;
        if (view->currentIndex() == tall) {
            EXPECT_LT(view->verticalScrollBar()->value(), lastValue) << "each Up scrolls through the answer";
            lastValue = view->verticalScrollBar()->value();
        }
    }
    // An answer of sixty paragraphs is several windows tall, so leaving it after three presses or
    // fewer would mean that part of it was skipped.
    EXPECT_GT(steps, 3);
    EXPECT_EQ(view->currentIndex(), model.index(2, 0));
    settle(*view);
    EXPECT_TRUE(view->visualRect(model.index(2, 0)).intersects(view->viewport()->rect()));
    // Down goes back into the long answer at its start.
    QTest::keyClick(handle, Qt::Key_Down);
    EXPECT_EQ(view->currentIndex(), tall);
    settle(*view);
    EXPECT_GE(view->visualRect(tall).top(), 0);
    // Home and End reach both ends.
    QTest::keyClick(handle, Qt::Key_Home);
    EXPECT_EQ(view->currentIndex(), model.index(0, 0));
    QTest::keyClick(handle, Qt::Key_End);
    EXPECT_EQ(view->currentIndex(), newest);
    // Rows reached by End may be measured only now, which can still change the list's height, so
    // the bottom is checked after settling.
    settle(*view);
    EXPECT_TRUE(view->isAtBottom());

    // Tab leaves the list for the next field.
    QTest::keyClick(handle, Qt::Key_Tab);
    EXPECT_TRUE(waitFor([&] { return after->hasFocus(); }));

    // In a bubble's text (clicked into), Shift+F10 opens that bubble's menu, and Ctrl+C copies the
    // selected text only.
    const QModelIndex thanks = model.index(4, 0);
    // End left the newest bubble current, so finding row 4 current further down shows that the
    // menu belongs to the bubble clicked into.
    widgets::MarkdownView* text = test::clickInto(*view, thanks);
    ASSERT_NE(text, nullptr);
    QTest::keyClick(handle, Qt::Key_F10, Qt::ShiftModifier);
    ASSERT_TRUE(waitFor([&] { return view->actionsMenu() && view->actionsMenu()->isVisible(); }));
    EXPECT_EQ(view->currentIndex(), thanks);
    QTest::keyClick(view->actionsMenu(), Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !view->actionsMenu(); }));
    // Drops the text copied earlier, so anything found afterwards would come from the Ctrl+C in
    // the text view.
    copied.clear();
    text->selectAll();
    QTest::keyClick(handle, Qt::Key_C, Qt::ControlModifier);
    EXPECT_TRUE(copied.isEmpty()) << "the text view copies its selection itself";
}

TEST_F(MessageListViewTest, ScreenReadersReadEachBubbleAsItShows)
{
    live.user(QStringLiteral("Show me **a table**"));
    live.answer(QStringLiteral("## Prices\n\n| Fruit | Price |\n|---|---|\n| apple | 1 |\n| pear | 2 |\n\n"
                               "```sh\necho done\n```"));
    // The third argument names the bot that answered, and it must turn up in the item's
    // description.
    live.answer(QStringLiteral("Translated"), false, QStringLiteral("Translator"));
    settle();
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(&view);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->childCount(), 3);
    struct Expected {
        QString name;
        QString description;
    };
    // The name is the text as shown, without Markdown markers: a table row's cells are parted by
    // tabs and its rows by newlines. Who wrote the message goes into the description.
    const Expected expected[] = {
        { QStringLiteral("Show me a table"), QStringLiteral("You") },
        { QStringLiteral("Prices\nFruit\tPrice\napple\t1\npear\t2\necho done"), QStringLiteral("Assistant") },
        { QStringLiteral("Translated"), QStringLiteral("Assistant via Translator") },
    };
    for (int row = 0; row < 3; ++row) {
        QAccessibleInterface* item = list->child(row);
        ASSERT_NE(item, nullptr) << row;
        EXPECT_EQ(item->text(QAccessible::Name), expected[row].name) << row;
        EXPECT_EQ(item->text(QAccessible::Description), expected[row].description) << row;
    }
}

// A screen reader reads a long answer piece by piece (word, sentence) through each bubble's text,
// finds where a character shows, and keeps the same item while the answer grows.
TEST_F(MessageListViewTest, ScreenReadersMoveThroughABubblesTextWordByWord)
{
    live.user(QStringLiteral("Tell me more"));
    const QUuid answer = live.answer(
        QStringLiteral("First sentence here. Second one follows, with **bold** words.\n\nA new paragraph."),
        true);
    settle();
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(&view);
    ASSERT_NE(list, nullptr);
    QAccessibleInterface* item = list->child(1);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->role(), QAccessible::ListItem);
    // The same pointer has to come back, since a screen reader holds on to the item between its
    // questions.
    EXPECT_EQ(list->child(1), item) << "the same item each time it is asked for";
    EXPECT_EQ(list->indexOfChild(item), 1);
    EXPECT_EQ(item->parent(), list);
    QAccessibleTextInterface* text = item->textInterface();
    ASSERT_NE(text, nullptr) << "the bubble's text can be read piece by piece";
    const QString whole = item->text(QAccessible::Name);
    EXPECT_EQ(text->characterCount(), whole.size());
    EXPECT_EQ(text->text(0, text->characterCount()), whole);

    QStringList words;
    // Walks the text by jumping to the end of each piece. Taking at least offset + 1 keeps the
    // loop moving when the reported end does not lie ahead: at offset 5 with end 5 it goes on at
    // 6. Pieces without a word character, such as spaces and full stops, are skipped.
    for (int offset = 0; offset < text->characterCount();) {
        int start = 0, end = 0;
        const QString word = text->textAtOffset(offset, QAccessible::WordBoundary, &start, &end);
        if (word.contains(QRegularExpression(QStringLiteral("\\w"))))
            words << word.trimmed();
        offset = std::max(end, offset + 1);
    }
    EXPECT_EQ(words.join(QLatin1Char(' ')).toStdString(),
        "First sentence here Second one follows with bold words A new paragraph");
    int start = 0, end = 0;
    // Offset 2 is inside "First", so the whole first sentence must come back even when asked from
    // the middle of a word.
    EXPECT_EQ(text->textAtOffset(2, QAccessible::SentenceBoundary, &start, &end).trimmed().toStdString(),
        "First sentence here.");

    // Where the sixth character shows, and back.
    const QRect character = text->characterRect(6);
    EXPECT_TRUE(item->rect().contains(character)) << "inside the bubble";
    EXPECT_LT(character.width(), item->rect().width() / 4) << "one character, not the whole bubble";
    EXPECT_EQ(text->offsetAtPoint(character.center()), 6);

    // The answer grows as it streams: the same item reads the longer text.
    live.appendText(answer, QStringLiteral(" And one more."));
    settle();
    EXPECT_EQ(list->child(1), item);
    // Reads through the text interface fetched before the answer grew, so an interface already
    // held must report the new length and text.
    EXPECT_TRUE(text->text(0, text->characterCount()).endsWith(QStringLiteral("And one more.")));
}
