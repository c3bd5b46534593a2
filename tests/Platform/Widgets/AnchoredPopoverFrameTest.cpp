/*
 * Checks the placement arithmetic of AnchoredPopover as plain integer rectangles; no window is
 * created, so the results don't depend on a window manager. Most of the tests are tables: a row
 * gives an anchor, a panel size and a screen area, and a loop compares the computed frame with the
 * expected one. The tables build on each other, from fixed-size panels to panels that can shrink
 * and then to panels that must also keep off a title bar. Expectations don't abort, so one bad row
 * doesn't hide the rows after it, and PrintTo makes the mismatched rectangles readable.
 */
#include "Platform/Widgets/AnchoredPopover.h"

#include <gtest/gtest.h>

#include <ostream>

// Frames in failure messages as x,y wxh.
void PrintTo(const QRect& r, std::ostream* os)
{
    *os << r.x() << ',' << r.y() << ' ' << r.width() << 'x' << r.height();
}

using velmora::widgets::AnchoredPopover;
using Direction = velmora::widgets::AnchoredPopoverDirection;

namespace {

// Labels the direction in a failure message, since the size compared there would not tell which
// pass of the loop failed.
const char* name(Direction d)
{
    switch (d) {
    case Direction::Above:
        return "above";
    case Direction::Below:
        return "below";
    case Direction::Leading:
        return "leading";
    case Direction::Trailing:
        return "trailing";
    }
    // Reached only by a value that is none of the four enumerators; without it such a value would
    // run off the end of a non-void function, which is undefined behaviour.
    return "?";
}

} // namespace

// The order matters as much as the contents, because the frame tests below depend on which side is
// tried first when several would do. The preferred side comes first and its opposite second. Of
// the remaining two, trailing goes before leading and below goes before above, whichever side was
// preferred.
TEST(AnchoredPopoverFrameTest, FallbackOrderTriesTheOppositeSideThenTheCrossAxis)
{
    using A = std::array<Direction, 4>;
    // The parentheses around the array are needed: the preprocessor doesn't treat braces as
    // grouping, so the commas inside would otherwise split it into extra macro arguments.
    EXPECT_EQ(AnchoredPopover::fallbackOrder(Direction::Above),
        (A { Direction::Above, Direction::Below, Direction::Trailing, Direction::Leading }));
    EXPECT_EQ(AnchoredPopover::fallbackOrder(Direction::Below),
        (A { Direction::Below, Direction::Above, Direction::Trailing, Direction::Leading }));
    EXPECT_EQ(AnchoredPopover::fallbackOrder(Direction::Leading),
        (A { Direction::Leading, Direction::Trailing, Direction::Below, Direction::Above }));
    EXPECT_EQ(AnchoredPopover::fallbackOrder(Direction::Trailing),
        (A { Direction::Trailing, Direction::Leading, Direction::Below, Direction::Above }));
}

// A side is taken when the panel fits there at full size; along the other axis the panel may
// slide, so a poor alignment doesn't rule a side out. If no side fits, the panel is moved inside
// the area at full size, even over its anchor.
TEST(AnchoredPopoverFrameTest, PanelFramesInScreenCoordinatesWithYDown)
{
    struct Case {
        const char* what;
        QRect anchor;
        QSize size;
        QRect visible;
        Direction preferred;
        QRect expected;
    };
    const QRect screen(0, 0, 1000, 800);
    // Rectangles are x, y, width, height. For "above", y is 500 - 8 - 100 = 392; for "below", 500
    // + 20 + 8 = 528. Near the right edge the limit is 1000 - 8 = 992: an anchor at 950 would put
    // the panel's right edge at 1150, so it ends at the anchor's own right edge, 990, and starts
    // at 790.
    const Case cases[] = {
        // The panel's bottom edge stands 8 over the anchor's top, left edges aligned.
        { "above", { 100, 500, 80, 20 }, { 200, 100 }, screen, Direction::Above, { 100, 392, 200, 100 } },
        { "below", { 100, 500, 80, 20 }, { 200, 100 }, screen, Direction::Below, { 100, 528, 200, 100 } },
        // Top edges aligned beside the anchor.
        { "trailing", { 100, 300, 80, 20 }, { 200, 100 }, screen, Direction::Trailing,
            { 188, 300, 200, 100 } },
        { "leading", { 400, 300, 80, 20 }, { 200, 100 }, screen, Direction::Leading, { 192, 300, 200, 100 } },
        { "above near the top falls back below", { 100, 50, 80, 20 }, { 200, 100 }, screen, Direction::Above,
            { 100, 78, 200, 100 } },
        { "trailing near the right edge opens leading", { 900, 100, 80, 20 }, { 200, 100 }, screen,
            Direction::Trailing, { 692, 100, 200, 100 } },
        { "neither side fits: below", { 10, 100, 980, 20 }, { 200, 100 }, screen, Direction::Trailing,
            { 10, 128, 200, 100 } },
        { "neither side nor below: above", { 10, 690, 980, 20 }, { 200, 100 }, screen, Direction::Trailing,
            { 10, 582, 200, 100 } },
        // Along the other axis the panel is kept inside the margin.
        // A panel whose left edge at the anchor's would pass the margin hangs from the anchor's right
        // edge instead, and is pulled in only when that edge is itself past the margin.
        { "anchor at the right edge: right edges aligned", { 950, 500, 40, 20 }, { 200, 100 }, screen,
            Direction::Above, { 790, 392, 200, 100 } },
        { "wide panel from a button near the right: right edges aligned", { 700, 155, 123, 18 },
            { 350, 74 }, screen, Direction::Above, { 473, 73, 350, 74 } },
        { "below from a button near the right: right edges aligned", { 700, 155, 123, 18 }, { 350, 74 },
            screen, Direction::Below, { 473, 181, 350, 74 } },
        { "left edges aligned reaching the margin exactly: left edges stay aligned", { 792, 500, 40, 20 },
            { 200, 100 }, screen, Direction::Above, { 792, 392, 200, 100 } },
        { "anchor's right edge past the margin: x pulled in", { 960, 500, 40, 20 }, { 200, 100 }, screen,
            Direction::Above, { 792, 392, 200, 100 } },
        { "anchor left of the margin: x pushed out", { 2, 500, 40, 20 }, { 200, 100 }, screen,
            Direction::Above, { 8, 392, 200, 100 } },
        { "trailing low on screen: y pulled up", { 100, 750, 80, 20 }, { 200, 100 }, screen,
            Direction::Trailing, { 188, 692, 200, 100 } },
        { "touching the top edge exactly fits", { 100, 108, 80, 20 }, { 200, 100 }, screen, Direction::Above,
            { 100, 0, 200, 100 } },
        { "larger than the area: top right corner inside the margin", { 100, 300, 80, 20 }, { 1200, 900 },
            screen, Direction::Above, { -208, 8, 1200, 900 } },
        { "second screen to the right", { 2000, 500, 80, 20 }, { 200, 100 }, { 1920, 0, 1280, 1024 },
            Direction::Above, { 2000, 392, 200, 100 } },
        { "screen with a panel on top", { 100, 60, 80, 20 }, { 200, 30 }, { 0, 30, 1000, 770 },
            Direction::Above, { 100, 88, 200, 30 } },
    };
    for (const Case& c : cases) {
        // The 8 is both the gap to the anchor and the margin kept when sliding or pushing the
        // panel inside. It is not demanded when testing whether a side fits: with the anchor's top
        // at 108 the panel lands on y 0 and is still accepted.
        const QRect frame = AnchoredPopover::panelFrame(c.anchor, c.size, c.visible, c.preferred, 8);
        EXPECT_EQ(frame, c.expected) << c.what;
    }
}

// Content that can do with less (a list that scrolls) and fits whole on no side stays beside its
// anchor, squeezed to the room of the first side, in the fallback order, that gives it its minimum.
TEST(AnchoredPopoverFrameTest, ContentThatCanShrinkIsSqueezedBesideTheAnchorRatherThanPushedOverIt)
{
    // `size` is what the content would like and `minimum` the least it accepts. Equal values mean
    // it cannot shrink.
    struct Case {
        const char* what;
        QRect anchor;
        QSize size, minimum;
        Direction preferred;
        QRect expected;
    };
    const QRect screen(0, 0, 1000, 800);
    // Room is measured with both the gap and the margin taken off. Above an anchor at y 500 that
    // leaves 500 - 8 - 8 = 484. With the anchor at 100 only 84 remain above, less than the minimum
    // of 150, so the panel goes below, from 128 to 792, which is 664 high. Beside the tall anchor
    // the width of 400 fits whole and only the height shrinks, to 800 - 16 = 784.
    const Case cases[] = {
        { "fits whole on a side: whole, not squeezed", { 10, 700, 980, 20 }, { 200, 500 }, { 200, 100 },
            Direction::Above, { 10, 192, 200, 500 } },
        { "too tall for every side: squeezed above, as preferred", { 100, 500, 80, 20 }, { 400, 900 },
            { 400, 150 }, Direction::Above, { 100, 8, 400, 484 } },
        { "too little room above: squeezed below", { 10, 100, 980, 20 }, { 200, 700 }, { 200, 150 },
            Direction::Above, { 10, 128, 200, 664 } },
        { "no room above or below: squeezed on the trailing side", { 100, 10, 80, 780 }, { 400, 900 },
            { 400, 150 }, Direction::Above, { 188, 8, 400, 784 } },
        { "not even the minimum fits: pushed inside as before", { 10, 390, 980, 20 }, { 200, 700 },
            { 200, 400 }, Direction::Above, { 10, 8, 200, 700 } },
        { "a minimum as large as the panel: pushed inside as before", { 100, 300, 80, 20 }, { 1200, 900 },
            { 1200, 900 }, Direction::Above, { -208, 8, 1200, 900 } },
    };
    for (const Case& c : cases) {
        const QRect frame = AnchoredPopover::panelFrame(c.anchor, c.size, c.minimum, screen, c.preferred, 8);
        EXPECT_EQ(frame, c.expected) << c.what;
    }
}

// The anchor's window has a title bar (the window manager's frame above its client area): a side
// where the panel would cover it is one where the panel does not fit.
TEST(AnchoredPopoverFrameTest, ThePanelLeavesTheTitleBarOfItsWindowFree)
{
    using Window = AnchoredPopover::AnchorWindow;
    // `window` pairs the outer frame with the client area, in that order; the strip between their
    // top edges is the title bar.
    struct Case {
        const char* what;
        QRect anchor;
        QSize size, minimum;
        Window window;
        QRect expected;
    };
    const QRect screen(0, 0, 1280, 800);
    // A decorated window near the top of the screen, its title bar 30 high.
    const Window nearTop { { 530, 50, 700, 600 }, { 531, 80, 698, 569 } };
    // In `nearTop` the title bar spans y 50 to 80. An anchor at 155 would put the panel's top at
    // 155 - 8 - 74 = 73, over the bar, so it opens below; at 162 the top is exactly 80, and
    // touching the client area's edge is allowed.
    const Case cases[] = {
        { "above would cover the title bar: below", { 941, 155, 123, 18 }, { 350, 74 }, { 350, 74 }, nearTop,
            { 714, 181, 350, 74 } },
        { "above clear of the title bar: above", { 941, 300, 123, 18 }, { 350, 74 }, { 350, 74 }, nearTop,
            { 714, 218, 350, 74 } },
        { "ending right under the title bar: above", { 941, 162, 123, 18 }, { 350, 74 }, { 350, 74 },
            nearTop, { 714, 80, 350, 74 } },
        { "an undecorated window has no title bar to leave free", { 941, 155, 123, 18 }, { 350, 74 },
            { 350, 74 }, Window { { 530, 80, 700, 570 }, { 530, 80, 700, 570 } }, { 714, 73, 350, 74 } },
        { "above over the title bar, below off the screen: trailing", { 100, 700, 80, 20 }, { 200, 100 },
            { 200, 100 }, Window { { 50, 600, 600, 200 }, { 51, 630, 598, 169 } }, { 188, 692, 200, 100 } },
        { "squeezed above would cover the title bar: squeezed below", { 100, 500, 80, 20 }, { 400, 900 },
            { 400, 150 }, Window { { 0, 400, 1000, 400 }, { 0, 430, 1000, 370 } }, { 100, 528, 400, 264 } },
    };
    for (const Case& c : cases) {
        const QRect frame
            = AnchoredPopover::panelFrame(c.anchor, c.size, c.minimum, screen, Direction::Above, 8, c.window);
        EXPECT_EQ(frame, c.expected) << c.what;
    }

    // Where no side is clear of the title bar, the panel stands beside its anchor over it rather than
    // being pushed over the anchor.
    const Window fillingTheScreen { { 0, 0, 640, 400 }, { 0, 20, 640, 380 } };
    // Below is preferred here but has no room: in the first row the panel would end at 278 + 230 =
    // 508 on a screen 400 high. Above, it starts at 250 - 8 - 230 = 12, over the title bar that
    // ends at 20, and that is accepted as the last resort. The second row is squeezed to 375 - 8 -
    // 8 = 359.
    const Case crowded[] = {
        { "only above fits whole: above", { 10, 250, 620, 20 }, { 200, 230 }, { 200, 230 }, fillingTheScreen,
            { 10, 12, 200, 230 } },
        { "only above has room for the minimum: squeezed above", { 335, 375, 140, 25 }, { 350, 600 },
            { 350, 150 }, fillingTheScreen, { 125, 8, 350, 359 } },
    };
    for (const Case& c : crowded) {
        const QRect frame = AnchoredPopover::panelFrame(
            c.anchor, c.size, c.minimum, QRect(0, 0, 640, 400), Direction::Below, 8, c.window);
        EXPECT_EQ(frame, c.expected) << c.what;
    }
}

TEST(AnchoredPopoverFrameTest, CandidateFramesKeepTheirSize)
{
    const QRect visible(0, 0, 300, 200);
    for (const Direction d :
        { Direction::Above, Direction::Below, Direction::Leading, Direction::Trailing }) {
        // The anchor lies off the area and the panel is larger than it both ways, so no position
        // can fit. A candidate may be moved but not shrunk, because squeezing is a separate
        // decision that needs the content's minimum, which isn't passed here.
        const QRect frame
            = AnchoredPopover::candidateFrame(d, QRect(-50, -50, 10, 10), QSize(400, 300), visible, 8);
        EXPECT_EQ(frame.size(), QSize(400, 300)) << name(d);
    }
}
