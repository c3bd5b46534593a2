#include "Velmora/MainWindow/MessageList/MessageListView.h"
#include "Velmora/MainWindow/MessageList/ChatMessagesModel.h"
#include "Velmora/MainWindow/MessageList/MessageBubbleDelegate.h"

#include "Platform/Widgets/Markdown/MarkdownView.h"
#include "tests/Velmora/MainWindow/MessageList/FakeLiveMessages.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>

using namespace velmora;
using namespace velmora::messagelist;
using velmora::test::FakeLiveMessages;

namespace {

void settle()
{
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
}

// Saves what the view shows when VELMORA_SCREENSHOT_DIR names a folder (for looking at it by eye).
void screenshot(QWidget& widget, const char* name)
{
    const QByteArray dir = qgetenv("VELMORA_SCREENSHOT_DIR");
    if (!dir.isEmpty())
        widget.grab().save(
            QString::fromLocal8Bit(dir) + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
}

const char* const kAnswer
    = "Here is a **table**:\n\n| Name | Value |\n|---|---|\n| alpha | 1 |\n| beta | 2 |\n\n"
      "```c++\nint main() {\n    return 0; // done\n}\n```\n\nAnd ~~old~~ new text with `code`.";

} // namespace

class MessageListViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        view.setModel(&model);
        view.resize(640, 480);
        view.show();
        settle();
    }
    FakeLiveMessages live;
    ChatMessagesModel model { &live };
    MessageListView view;
};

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
    ASSERT_TRUE(view.isAtBottom());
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

TEST_F(MessageListViewTest, TheBubbleUnderTheMouseGetsATextViewOverItsOwnDocument)
{
    live.user(QStringLiteral("Hello"));
    live.answer(QString::fromUtf8(kAnswer));
    settle();
    const QModelIndex answer = model.index(1, 0);
    const auto geometry = view.bubbleDelegate()->geometry(view.visualRect(answer), answer);
    QMouseEvent move(QEvent::MouseMove, QPointF(geometry.card.topLeft() + QPoint(4, 4)),
        view.viewport()->mapToGlobal(QPointF(geometry.card.topLeft() + QPoint(4, 4))), Qt::NoButton,
        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &move);
    widgets::MarkdownView* overlay = view.textOverlay();
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(overlay->document(), view.bubbleDelegate()->documentFor(answer));
    EXPECT_EQ(overlay->geometry(), geometry.content);
    overlay->selectAll();
    EXPECT_TRUE(overlay->textCursor().selectedText().contains(QStringLiteral("alpha")));
    EXPECT_FALSE(overlay->textCursor().selectedText().contains(QStringLiteral("**")));
}

TEST_F(MessageListViewTest, KeyboardCopyAndMenuEntriesGoThroughTheActions)
{
    live.user(QStringLiteral("question & more"));
    live.answer(QStringLiteral("answer"));
    settle();
    QStringList copied;
    MessageActionHandler handler;
    handler.copyText = [&](const QString& text) { copied << text; };
    view.setActionHandler(handler);
    const QUuid other = QUuid::createUuid();
    view.setActionContextProvider([&](const MessageItem&) {
        MessageActionContext context;
        context.inMemoryList = true;
        context.bots = std::vector<BotEntry> { { other, QStringLiteral("Translator") } };
        return context;
    });
    view.setFocus();
    view.setCurrentIndex(model.index(0, 0));
    QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(copied, QStringList({ QStringLiteral("question & more") }));

    const auto userEntries = view.actionEntries(model.index(0, 0));
    const auto answerEntries = view.actionEntries(model.index(1, 0));
    EXPECT_EQ(userEntries.size(), answerEntries.size() + 2)
        << "the user message adds the system-prompt entry";
    EXPECT_EQ(answerEntries.back().kind, MessageActionEntry::Kind::NewChatWithBotMenu);
    EXPECT_EQ(answerEntries.back().bots.front().name, QStringLiteral("Translator"));
}

TEST_F(MessageListViewTest, AFormulaShowsAsTextUntilTypesetThenTheBubbleGrowsAroundItsImage)
{
    live.user(QStringLiteral("用中文解释一下，再给个公式 🙂"));
    live.answer(QStringLiteral("当然可以！这是一个表格和公式 🎉：\n\n| 名称 | 值 |\n|---|---|\n| 甲 | 1 |\n\n"
                               "求根公式：\n\n$$x = \\frac{-b \\pm \\sqrt{b^2-4ac}}{2a}$$\n\n"
                               "```cpp\nauto x = (-b + std::sqrt(b * b - 4 * a * c)) / (2 * a);\n```"));
    settle();
    const QModelIndex answer = model.index(1, 0);
    QTextDocument* doc = view.bubbleDelegate()->documentFor(answer);
    ASSERT_TRUE(doc->toPlainText().contains(QStringLiteral("\\frac"))) << "TeX text until the SVG is ready";
    const int before = view.visualRect(answer).height();
    QElapsedTimer timer;
    timer.start();
    while (doc->toPlainText().contains(QStringLiteral("\\frac")) && timer.elapsed() < 60000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_FALSE(doc->toPlainText().contains(QStringLiteral("\\frac")));
    for (int i = 0; i < 10; ++i)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_NE(view.visualRect(answer).height(), before) << "the row was measured again";
    screenshot(view, "message-list-math-zh");
}

TEST(BlinkingCaretTest, ThePhaseFollowsTheClockInSteadyHalves)
{
    const BlinkingCaret caret { 0.6 };
    const qint64 reference = 978307200000LL; // 2001-01-01T00:00:00Z
    const std::pair<qint64, bool> cases[] = { { 0, true }, { 599, true }, { 600, false }, { 1199, false },
        { 1200, true }, { 6000, true }, { 6600, false } };
    for (const auto& [offset, visible] : cases)
        EXPECT_EQ(caret.isVisible(reference + offset), visible) << offset;
    EXPECT_EQ(caret.nextToggle(reference + 100), reference + 600);
    EXPECT_EQ(caret.nextToggle(reference + 600), reference + 1200);
}

TEST_F(MessageListViewTest, TheStreamingCaretIsDrawnInItsVisiblePhaseOnly)
{
    live.user(QStringLiteral("q"));
    live.answer(QStringLiteral("Streaming text"), true);
    settle();
    const qint64 reference = 978307200000LL;
    qint64 now = reference + 100;
    view.bubbleDelegate()->setClock([&] { return now; });
    const QModelIndex answer = model.index(1, 0);
    const QRect caret = view.bubbleDelegate()->caretRect(view.visualRect(answer), answer);
    ASSERT_FALSE(caret.isEmpty());
    const QColor accent = view.palette().color(QPalette::Highlight);
    auto caretPixels = [&] {
        const QImage image = view.viewport()->grab().toImage();
        int count = 0;
        for (int y = caret.top(); y <= caret.bottom(); ++y)
            for (int x = caret.left(); x <= caret.right(); ++x)
                count += image.pixelColor(x, y) == accent;
        return count;
    };
    EXPECT_GT(caretPixels(), 10);
    now = reference + 700;
    EXPECT_EQ(caretPixels(), 0);
}

TEST_F(MessageListViewTest, ARowMeasuredAboveWhatTheUserReadsDoesNotMoveIt)
{
    for (int i = 0; i < 60; ++i) {
        live.user(QStringLiteral("Question %1").arg(i));
        live.answer(QString::fromUtf8(kAnswer) + QStringLiteral("\n\n") + QString(i * 7, QLatin1Char('x')));
    }
    settle();
    const QModelIndex reading = model.index(82, 0); // a question; above it an answer with a table
    view.scrollTo(reading, QAbstractItemView::PositionAtTop);
    settle();
    const int measured = view.bubbleDelegate()->measuredRows();
    // Uncover the bottom of the row above, which is still estimated.
    view.verticalScrollBar()->setValue(view.verticalScrollBar()->value() - 30);
    const int top = view.visualRect(reading).top();
    settle();
    ASSERT_GT(view.bubbleDelegate()->measuredRows(), measured) << "the row above was measured when it showed";
    EXPECT_EQ(view.visualRect(reading).top(), top);
}
