/*
 * Drives a gate that lets an event id through once and turns repeats away until two seconds have
 * passed, with a hand-moved clock in place of real waiting. Empty and "N/A" ids bypass this
 * memory.
 */
#include "Velmora/Chat/QuickChatEventGate.h"

#include "Platform/Desktop/FakeScheduler.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using velmora::chat::QuickChatEventGate;
using velmora::desktop::FakeScheduler;

TEST(QuickChatEventGate, RepeatWithinTwoSecondsIsTurnedAwayAndLetThroughAfterwards)
{
    FakeScheduler clock;
    QuickChatEventGate gate(&clock);

    EXPECT_TRUE(gate.shouldHandle(QStringLiteral("A")));
    clock.advance(1999ms);
    EXPECT_FALSE(gate.shouldHandle(QStringLiteral("A")));
    // 1999 + 1 ms lands exactly on the two-second limit, so the limit itself already counts as
    // expired. The id that passes here starts a new wait.
    clock.advance(1ms);
    EXPECT_TRUE(gate.shouldHandle(QStringLiteral("A"))) << "the id is forgotten two seconds after it passed";
    EXPECT_FALSE(gate.shouldHandle(QStringLiteral("A")));
}

TEST(QuickChatEventGate, DifferentIdsInQuickSuccessionBothPass)
{
    FakeScheduler clock;
    QuickChatEventGate gate(&clock);
    EXPECT_TRUE(gate.shouldHandle(QStringLiteral("A")));
    EXPECT_TRUE(gate.shouldHandle(QStringLiteral("B")));
    EXPECT_FALSE(gate.shouldHandle(QStringLiteral("B")));
}

TEST(QuickChatEventGate, EmptyAndUnknownIdsAlwaysPassAndAreNotRemembered)
{
    FakeScheduler clock;
    QuickChatEventGate gate(&clock);
    for (const QString& id : { QString(), QStringLiteral("N/A") }) {
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(gate.shouldHandle(id)) << "id '" << id.toStdString() << "' try " << i;
        EXPECT_FALSE(gate.remembers(id));
    }
    // Nothing is scheduled, so these ids left no timer behind that would have to forget them.
    EXPECT_EQ(clock.pendingCount(), 0);
}
