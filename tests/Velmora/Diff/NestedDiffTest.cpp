/*
 * Checks differences between collections of sections, where a step concerns a whole section or one
 * element inside a matched section. A table gives the expected text of both forms for each pair:
 * the nested form writes a moved section as a deletion and an insertion, the extended form as one
 * move followed by the element steps inside it. Further tests cover the debug texts, predicates
 * over differing types, and offsets outside the steps.
 */
#include "Velmora/Diff/NestedDiff.h"
#include "Velmora/Diff/NestedExtendedDiff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmora::diff;

namespace {

using Section = std::vector<std::string>;
using Sections = std::vector<Section>;

// Sections compared by their first element, a key.
bool sameKey(const Section& a, const Section& b)
{
    // An empty section has no key and so matches nothing, not even another empty section. The
    // checks must come before front().
    return !a.empty() && !b.empty() && a.front() == b.front();
}

struct Case {
    const char* name;
    Sections source;
    Sections target;
    // True matches sections with sameKey, so their contents may differ and give element steps;
    // false compares whole sections with ==.
    bool byKey;
    const char* nested;
    const char* extended;
};

// In DE and IE the element offset comes first and the section offset second: in "key kept,
// positions differ", DE(1,1) drops "c" from source section 1 and IE(2,0) adds "e" to target
// section 0. Element moves stay within one matched pair of sections, so "m", which goes from k1 to
// k2, remains a DE and an IE. Steps inside a moved section come before those of kept ones, as
// IE(2,2) before IE(2,0) shows.
const Case cases[] = {
    { "equal", { { "a", "b" }, { "c" } }, { { "a", "b" }, { "c" } }, false, "", "" },
    { "empty source", {}, { { "a" } }, false, "IS(0)", "IS(0)" },
    { "empty target", { { "a" }, { "b" } }, {}, false, "DS(0),DS(1)", "DS(0),DS(1)" },
    { "by contents", { { "a", "b" }, { "c", "d" }, { "e", "f" } },
        { { "e", "f" }, { "a", "b" }, { "c", "x" } }, false, "DS(0),DS(1),IS(1),IS(2)",
        "MS(0,1),DS(1),IS(2)" },
    { "key kept, positions differ", { { "k1", "a" }, { "k2", "c", "d" } }, { { "k2", "d", "e" } }, true,
        "DS(0),DE(1,1),IE(2,0)", "DS(0),DE(1,1),IE(2,0)" },
    { "moved section loses an element", { { "k1", "a", "b" }, { "k2", "c" } },
        { { "k2", "c", "d" }, { "k1", "b" } }, true, "DS(0),IS(1),IE(2,0)", "MS(0,1),DE(1,0),IE(2,0)" },
    { "element moves inside a moved section", { { "k1", "a", "b", "c" }, { "k2", "x" } },
        { { "k2", "x" }, { "k1", "c", "a", "b" } }, true, "DS(0),IS(1)", "MS(0,1),ME((3,0),(1,1))" },
    { "moved section before kept ones", { { "k0", "q" }, { "k1", "a", "x" }, { "k2", "b" } },
        { { "k0", "q", "z" }, { "k2", "b" }, { "k1", "a", "y" } }, true, "DS(1),IS(2),IE(2,0)",
        "MS(1,2),DE(2,1),IE(2,2),IE(2,0)" },
    { "swapped sections", { { "a" }, { "b" } }, { { "b" }, { "a" } }, false, "DS(0),IS(1)", "MS(0,1)" },
    { "element changes sections", { { "k1", "a", "m" }, { "k2", "b" } },
        { { "k1", "a" }, { "k2", "m", "b" } }, true, "DE(2,0),IE(1,1)", "DE(2,0),IE(1,1)" },
};

TEST(NestedDiff, StepsOfTheExamples)
{
    for (const Case& c : cases) {
        const NestedDiff nested = c.byKey ? computeNestedDiff(c.source, c.target, sameKey)
                                          : computeNestedDiff(c.source, c.target);
        EXPECT_EQ(nested.debugDescription(), c.nested) << c.name;
        const NestedExtendedDiff extended = c.byKey ? computeNestedExtendedDiff(c.source, c.target, sameKey)
                                                    : computeNestedExtendedDiff(c.source, c.target);
        EXPECT_EQ(extended.debugDescription(), c.extended) << c.name;
    }
}

TEST(NestedDiff, DebugTexts)
{
    using E = NestedDiffElement;
    // These steps are built by hand and describe no real pair of collections; only their text and
    // order count.
    EXPECT_EQ((NestedDiff {
                   E::deleteSection(3), E::insertSection(0), E::deleteElement(2, 1), E::insertElement(0, 4) })
                  .debugDescription(),
        "DS(3),IS(0),DE(2,1),IE(0,4)");
    using X = NestedExtendedDiffElement;
    EXPECT_EQ(X::moveSection(2, 0).debugDescription(), "MS(2,0)");
    EXPECT_EQ(X::moveElement({ 1, 2 }, { 0, 3 }).debugDescription(), "ME((1,2),(0,3))");
}

// Both predicates see source values first; section and element types differ from the target's.
TEST(NestedDiff, PredicatesTakeTheSourceFirst)
{
    // Matching by first element pairs source section 0 with target section 1, and section 1 with
    // section 0. The extended form moves the section and drops 2 with DE(1,0); in the nested form
    // that loss is hidden in DS(0). Both add "4" with IE(1,0).
    const std::vector<std::vector<int>> source = { { 1, 2 }, { 3 } };
    const std::vector<std::vector<std::string>> target = { { "3", "4" }, { "1" } };
    int sectionCalls = 0;
    int elementCalls = 0;
    // The parameter types differ, so a call with the arguments swapped would not compile. No
    // emptiness check is needed, as no section here is empty.
    auto sectionEquals = [&](const std::vector<int>& s, const std::vector<std::string>& t) {
        ++sectionCalls;
        return std::to_string(s.front()) == t.front();
    };
    auto elementEquals = [&](const int& s, const std::string& t) {
        ++elementCalls;
        return std::to_string(s) == t;
    };
    EXPECT_EQ(computeNestedExtendedDiff(source, target, sectionEquals, elementEquals).debugDescription(),
        "MS(0,1),DE(1,0),IE(1,0)");
    EXPECT_EQ(computeNestedDiff(source, target, sectionEquals, elementEquals).debugDescription(),
        "DS(0),IS(1),IE(1,0)");
    EXPECT_GT(sectionCalls, 0);
    EXPECT_GT(elementCalls, 0);
}

TEST(NestedDiffDeathTest, OffsettingOutsideTheStepsStopsTheProgram)
{
    const NestedExtendedDiff diff = { NestedExtendedDiffElement::insertSection(0) };
    // Stepping from 0 to 1 reaches the end, which is a valid index though no step lies there. A
    // slice up to 2 would run past it.
    EXPECT_EQ(diff.index(0, 1), 1);
    EXPECT_EQ(diff.distance(0, 1), 1);
    EXPECT_DEATH((void)diff.index(0, -1), "negative offset");
    EXPECT_DEATH((void)diff.slice(0, 2), "range outside");
}

} // namespace
