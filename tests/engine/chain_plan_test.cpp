/*
 * Checks that the three functions of a thinned phase agree: the chain length, the test for a kept
 * iteration and the count of kept ones. Hand-written cases come first, then a grid of n and t,
 * both using the list that keptOf gathers by walking the chain.
 */
#include "engine/chain_plan.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The kept iterations of a phase, listed by walking it.
std::vector<int64_t> keptOf(int64_t n, int64_t t)
{
    std::vector<int64_t> kept;
    const int64_t length = bayChainLength(n, t);
    for (int64_t i = 1; i <= length; ++i)
        if (bayIterationKept(i, t)) kept.push_back(i);
    return kept;
}

TEST(ChainPlanTest, LengthAndKeptIterations)
{
    struct Case {
        int64_t n, t, length;
        std::vector<int64_t> kept;
    };
    // With n = 10 and t = 4 the kept iterations are 1, 5 and 9, so the length is 9, not 10. A t of
    // 0 acts as 1, and n of 0 or below gives an empty phase.
    const Case cases[] = {
        {10, 3, 10, {1, 4, 7, 10}},
        {9, 3, 7, {1, 4, 7}},
        {10, 4, 9, {1, 5, 9}},
        {5, 1, 5, {1, 2, 3, 4, 5}},
        {1, 5, 1, {1}},
        {0, 3, 0, {}},
        {-4, 1, 0, {}},
        {6, 0, 6, {1, 2, 3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bayChainLength(c.n, c.t), c.length) << c.n << "/" << c.t;
        EXPECT_EQ(keptOf(c.n, c.t), c.kept) << c.n << "/" << c.t;
        EXPECT_EQ(bayKeptIterations(c.n, c.t), static_cast<int64_t>(c.kept.size())) << c.n << "/" << c.t;
    }
}

// Whatever n and t, the phase ends on a kept iteration and keeps ceil(n / t).
TEST(ChainPlanTest, EndsOnAKeptIterationAndKeepsCeilingOfNOverT)
{
    for (int64_t t = 1; t <= 7; ++t)
        for (int64_t n = 1; n <= 40; ++n) {
            const int64_t length = bayChainLength(n, t);
            EXPECT_TRUE(bayIterationKept(length, t)) << n << "/" << t;
            // Integer division rounded up: n = 9, t = 4 gives 12 / 4 = 3.
            EXPECT_EQ(static_cast<int64_t>(keptOf(n, t).size()), (n + t - 1) / t) << n << "/" << t;
            EXPECT_EQ(bayKeptIterations(n, t), (n + t - 1) / t) << n << "/" << t;
        }
}

}  // namespace
