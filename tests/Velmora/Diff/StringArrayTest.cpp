/*
 * Checks the line diff of two string lists. Lines that are canonically equivalent in Unicode count
 * as equal, because both lists are turned into ids and equal lines share one. The expected scripts
 * name a deletion by its index in the source and an insertion by its index in the target, and the
 * last test adds the inserted text.
 */
#include "Velmora/Diff/StringArray.h"
#include "Velmora/Diff/ExtendedPatch.h"

#include <gtest/gtest.h>

using namespace velmora::diff;

namespace {

TEST(StringArrayDiff, LinesCompareUpToCanonicalEquivalence)
{
    struct Case {
        const char* name;
        QStringList source;
        QStringList target;
        const char* diff;
    };
    const QString precomposed = QString::fromUtf8("caf\u00e9");
    const QString decomposed = QString::fromUtf8("cafe\u0301");
    const QString hangul = QString::fromUtf8("\uac00");
    const QString jamo = QString::fromUtf8("\u1100\u1161");
    // In the plain edit "two" leaves source index 1 and "four" arrives at target index 2, hence
    // D(1),I(2). The unchanged "three" does not appear, although its index moves from 2 to 1.
    const Case cases[] = {
        { "both empty", {}, {}, "" },
        { "precomposed and decomposed", { "a", precomposed, "b" }, { "a", decomposed, "b" }, "" },
        { "hangul syllable and its jamo", { hangul }, { jamo }, "" },
        { "different accents differ", { precomposed }, { QString::fromUtf8("caf\u00e8") }, "D(0),I(0)" },
        { "plain edit", { "one", "two", "three" }, { "one", "three", "four" }, "D(1),I(2)" },
        { "empty lines are lines", { "", "x", "" }, { "x", "" }, "D(0)" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(diff(c.source, c.target).debugDescription(), c.diff) << c.name;
}

TEST(StringArrayDiff, EquivalentLinesShareOneId)
{
    const LineIds ids
        = lineIds({ QString::fromUtf8("\u00c5"), "x" }, { QString::fromUtf8("A\u030a"), "y", "x" });
    // Ids are compared across the two lists, not by position: "x" is at 1 in the source and at 2
    // in the target.
    EXPECT_EQ(ids.source[0], ids.target[0]);
    EXPECT_EQ(ids.source[1], ids.target[2]);
    EXPECT_NE(ids.target[1], ids.source[1]);
}

TEST(StringArrayDiff, NormalizedLineLeavesPlainTextAlone)
{
    EXPECT_EQ(normalizedLine("plain \u00e9 text"), QString("plain \u00e9 text"));
    EXPECT_EQ(normalizedLine(QString::fromUtf8("e\u0301")), QString::fromUtf8("\u00e9"));
    // The ohm sign is a singleton that NFC replaces, although it is not a combining mark.
    EXPECT_EQ(normalizedLine(QString::fromUtf8("\u2126")), QString::fromUtf8("\u03a9"));
}

// Patches of lines describe their inserted lines as text.
TEST(StringArrayDiff, PatchesOfLinesDescribeTheirLines)
{
    const QStringList source = { "one", "two" };
    const QStringList target = { "two", "drei" };
    EXPECT_EQ(
        velmora::diff::describeAll(velmora::diff::computeExtendedPatch(source, target)), "D(0),I(1,drei)");
}

} // namespace
