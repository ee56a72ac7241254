// The rounded bin width against ranges worked out by hand: the multiplier nearest the raw
// width, the step up when the grid needs more intervals than asked, the widening of a
// range of no width, and the refusals (no intervals, no fitting width, no finite range).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "scoring/scoring.h"
#include "scoring/variants.h"
#include "tests/support/variant_agreement.h"

namespace {

struct Case {
    const char* name;
    int32_t anchor;
    int32_t intervals;
    double lower, upper;
    int32_t result;
    double width, chosenLower, chosenUpper;
};

constexpr int32_t L = BIN_ANCHOR_LOWER;
constexpr int32_t X = BIN_ANCHOR_GRID;

const Case kCases[] = {
    // raw 2.5 lies between sqrt(5) and sqrt(12.5): width 2.5.
    {"[0, 10] in 4 from the lower end", L, 4, 0.0, 10.0, 4, 2.5, 0.0, 10.0},
    {"the sign of the intervals is ignored", L, -4, 0.0, 10.0, 4, 2.5, 0.0, 10.0},
    // Width 2.5 needs the 5 intervals 0 .. 12.5; width 5 covers [0, 15] in 3.
    {"[0.1, 10.1] in 4 on the grid", X, 4, 0.1, 10.1, 4, 5.0, 0.0, 20.0},
    // raw 10/7 lies just above sqrt(2): width 2.
    {"[0, 10] in 7 from the lower end", L, 7, 0.0, 10.0, 7, 2.0, 0.0, 14.0},
    {"[5, 5] widens upwards by twice its centre", L, 4, 5.0, 5.0, 4, 2.5, 5.0, 15.0},
    {"[0, 0] widens to [0, 2] from the lower end", L, 4, 0.0, 0.0, 4, 0.5, 0.0, 2.0},
    {"[0, 0] widens to [-1, 1] on the grid", X, 4, 0.0, 0.0, 4, 0.5, -1.0, 1.0},
    // raw 3.2 rounds to 2.5, whose grid needs 7 intervals from -2.5 to 15; width 5 needs 4.
    {"[-2, 14] in 5 on the grid", X, 5, -2.0, 14.0, 5, 5.0, -5.0, 20.0},
};

TEST(BinWidth, RangesWorkedOutByHand)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        BinSpec spec{c.anchor, c.intervals, c.lower, c.upper, 0.0};
        EXPECT_EQ(scrChooseBinWidth(&spec), c.result);
        EXPECT_DOUBLE_EQ(spec.width, c.width);
        EXPECT_DOUBLE_EQ(spec.lower, c.chosenLower);
        EXPECT_DOUBLE_EQ(spec.upper, c.chosenUpper);
    }
}

// One interval over a range that straddles 0: every grid has its points -w and w around
// it, two intervals, up to the last width tried, 10^5 (five moves up a power of ten from
// the raw width 0.6).
TEST(BinWidth, NoWidthFitsOneIntervalAcrossZero)
{
    BinSpec spec{X, 1, -0.3, 0.3, 0.0};
    EXPECT_EQ(scrChooseBinWidth(&spec), -1);
    EXPECT_DOUBLE_EQ(spec.width, 1e5);
    EXPECT_DOUBLE_EQ(spec.lower, -1e5);
    EXPECT_DOUBLE_EQ(spec.upper, 1e5);
}

// No intervals (a bin count of 1) and ranges that are not finite have no width; the
// record keeps its range.
TEST(BinWidth, NoIntervalsOrNoFiniteRangeAreRefused)
{
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        int32_t intervals;
        double lower, upper;
    } cases[] = {
        {"no intervals", 0, 0.0, 10.0},
        {"an infinite end", 4, 0.0, inf},
        {"a range beyond the largest double", 4, -1e308, 1e308},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BinSpec spec{X, c.intervals, c.lower, c.upper, -7.0};
        EXPECT_EQ(scrChooseBinWidth(&spec), -1);
        EXPECT_EQ(spec.lower, c.lower);
        EXPECT_EQ(spec.upper, c.upper);
        EXPECT_EQ(spec.width, -7.0);
    }
}

TEST(BinWidth, BothBuildsChooseTheSame)
{
    if (!fullBuildRuns()) GTEST_SKIP() << "this processor runs only the generic build";
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        BinSpec g{c.anchor, c.intervals, c.lower, c.upper, 0.0};
        BinSpec f = g;
        EXPECT_EQ(generic::scrChooseBinWidth(&g), full::scrChooseBinWidth(&f));
        EXPECT_EQ(g.width, f.width);
        EXPECT_EQ(g.lower, f.lower);
        EXPECT_EQ(g.upper, f.upper);
    }
}

}  // namespace
