#include "Platform/Widgets/ScreenFit.h"

#include <QApplication>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace velmora;

// Runs at QT_SCALE_FACTOR=2 on the offscreen screen (800 x 600 pixels): 400 x 300 to lay out in.
TEST(ScreenFitTest, AWindowNeverAsksForMoreThanItsScreenHas)
{
    const QSize screen = QApplication::primaryScreen()->availableGeometry().size();
    ASSERT_LT(screen.width(), 920) << "the test needs a screen smaller than the program's windows";
    struct Case {
        const char* name;
        QSize minimum;
        bool cut; // the screen is smaller than the minimum asked for
    };
    const Case cases[] = {
        { "larger than the screen", QSize(920, 600), true },
        { "wider only", QSize(2000, 100), true },
        { "fits", QSize(200, 150), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        window.setMinimumSize(c.minimum);
        widgets::fitMinimumSizeToScreen(&window);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // The frame included, the whole window is on the screen.
        EXPECT_LE(window.frameGeometry().width(), screen.width());
        EXPECT_LE(window.frameGeometry().height(), screen.height());
        if (c.cut) {
            EXPECT_LT(window.minimumWidth(), c.minimum.width());
            EXPECT_GT(window.minimumWidth(), screen.width() * 9 / 10)
                << "no more than the frame is taken off";
        } else {
            EXPECT_EQ(window.minimumSize(), c.minimum);
        }
        if (c.minimum.height() < screen.height() / 2)
            EXPECT_EQ(window.minimumHeight(), c.minimum.height()) << "a side that fits keeps its minimum";
    }
}

TEST(ScreenFitTest, ContentLargerThanTheWindowStaysReachable)
{
    const QSize screen = QApplication::primaryScreen()->availableGeometry().size();
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("content"));
    auto* layout = new QVBoxLayout(content);
    auto* tall = new QWidget;
    tall->setMinimumSize(screen.width() * 2, screen.height() * 2);
    layout->addWidget(tall);
    auto* send = new QPushButton(QStringLiteral("Send"));
    layout->addWidget(send);

    QWidget window;
    auto* outer = new QVBoxLayout(&window);
    outer->setContentsMargins(0, 0, 0, 0);
    QScrollArea* area = widgets::scrollableWhenCramped(content);
    outer->addWidget(area);
    window.setMinimumSize(920, 600);
    widgets::fitMinimumSizeToScreen(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    EXPECT_LE(window.width(), screen.width());
    EXPECT_LE(window.height(), screen.height());
    EXPECT_EQ(area->focusPolicy(), Qt::NoFocus) << "the scroller is no stop in the tab chain";
    area->ensureWidgetVisible(send);
    const QRect sendInWindow(send->mapTo(&window, QPoint(0, 0)), send->size());
    EXPECT_TRUE(window.rect().intersects(sendInWindow)) << "the last control can be scrolled to";
    EXPECT_GT(area->verticalScrollBar()->maximum(), 0);
}

TEST(ScreenFitTest, RoomyContentFillsTheWindowWithoutScrolling)
{
    auto* content = new QWidget;
    content->setMinimumSize(100, 80);
    QWidget window;
    auto* outer = new QVBoxLayout(&window);
    QScrollArea* area = widgets::scrollableWhenCramped(content);
    outer->addWidget(area);
    window.resize(300, 250);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(content->size(), area->viewport()->size());
    EXPECT_EQ(area->verticalScrollBar()->maximum(), 0);
}

// A window opened over another is centred on it, shrunk to the screen where it is larger, and moved
// in whole where the other sits at the screen's edge (a screen that starts off the origin, under a
// top panel).
TEST(ScreenFitTest, AWindowOpenedOverAnotherIsCentredOnItAndWholeOnTheScreen)
{
    const QRect screen(0, 30, 1280, 770);
    struct Case {
        const char* name;
        QSize frame;
        QRect anchor;
        QRect expected;
    };
    const Case cases[] = {
        { "centred", QSize(600, 400), QRect(300, 200, 800, 500), QRect(400, 250, 600, 400) },
        { "taller than the screen", QSize(940, 1200), QRect(200, 100, 900, 600), QRect(180, 30, 940, 770) },
        { "wider than the screen", QSize(1500, 300), QRect(0, 300, 400, 300), QRect(0, 300, 1280, 300) },
        { "anchor at the bottom-right", QSize(600, 400), QRect(1100, 700, 300, 200),
            QRect(680, 400, 600, 400) },
        { "anchor at the top-left", QSize(600, 400), QRect(-50, 0, 200, 100), QRect(0, 30, 600, 400) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QRect placed = widgets::placeOver(c.frame, c.anchor, screen);
        EXPECT_EQ(placed, c.expected)
            << placed.x() << "," << placed.y() << " " << placed.width() << "x" << placed.height();
        EXPECT_TRUE(screen.contains(placed));
    }
}

// A window larger than its screen, opened with nothing to open over, is cut to the screen and placed
// whole on it, its minimum included (the screen here is 400 x 300 to lay out in).
TEST(ScreenFitTest, AWindowPlacedOnASmallScreenIsCutToIt)
{
    const QRect available = QApplication::primaryScreen()->availableGeometry();
    QWidget window;
    window.setMinimumSize(920, 580);
    widgets::fitMinimumSizeToScreen(&window);
    widgets::placeWindowOver(&window, nullptr);
    EXPECT_TRUE(available.contains(window.geometry()))
        << window.x() << "," << window.y() << " " << window.width() << "x" << window.height();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(available.contains(window.frameGeometry()));
}
