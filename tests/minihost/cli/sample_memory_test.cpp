// The estimate of a kept posterior sample's memory and the thinning a refusal names.
#include "minihost/cli/sample_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using cli::SampleSize;

// Rows of doubles times the copies held: 3 while the fit runs, 12 when the sample is
// also written; the initial values' row is one row more.
TEST(SampleMemoryTest, TheEstimateCountsTheRowsDoublesAndTheirCopies)
{
    EXPECT_EQ(cli::sampleBytes({1000, 10, false}), 1000 * 10 * 8 * 3);
    EXPECT_EQ(cli::sampleBytes({1000, 10, true}), 1000 * 10 * 8 * 12);
    EXPECT_EQ(cli::sampleBytes({1000, 10, false, true}), 1001 * 10 * 8 * 3);
    // Beyond any size: the largest count, not an overflow.
    EXPECT_EQ(cli::sampleBytes({int64_t{1} << 62, 1000, true}), INT64_MAX);
    EXPECT_GT(cli::sampleMemoryBudget(), 0);
}

// The kept iterations are ceil(iterations / thin), counted in integers.
TEST(SampleMemoryTest, TheKeptIterationsAreTheCeilingOfTheIterationsOverTheThinning)
{
    const struct {
        int64_t iterations, thin, kept;
    } cases[] = {
        {2000000000, 1, 2000000000}, {2000000000, 37, 54054055}, {2147483647, 2147483647, 1},
        {10, 3, 4}, {9, 3, 3}, {1, 1, 1}, {0, 5, 0}, {7, 0, 7},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cli::keptIterations(c.iterations, c.thin), c.kept) << c.iterations << " / " << c.thin;
}

// A sample over the budget is refused with the exact kept iterations, the estimate and
// a thinning that fits the same iterations: with it the kept rows (and the initial
// values' row, where there is one) fit, with one less they do not.
TEST(SampleMemoryTest, ARefusalNamesTheThinningThatFits)
{
    const struct {
        int64_t iterations, columns;
        int32_t thin;
        bool written, initialRow;
        int64_t budget;
    } cases[] = {
        {2000000000, 8, 1, false, false, int64_t{12} << 30},
        {2000000000, 8, 37, true, false, int64_t{1} << 30},
        {50000000, 40, 1, false, true, int64_t{1} << 30},
        {1000001, 7, 1, true, true, 100000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iterations);
        std::string error;
        const int64_t kept = (c.iterations + c.thin - 1) / c.thin;
        const SampleSize size{kept, c.columns, c.written, c.initialRow};
        ASSERT_FALSE(cli::sampleFits(size, c.iterations, c.thin, c.budget, error));
        EXPECT_NE(error.find("would not fit in memory"), std::string::npos) << error;
        const std::string counted = std::to_string(kept) + " kept iterations" +
                                    (c.initialRow ? " and the initial values' row" : "") + " of " +
                                    std::to_string(c.columns) + " values each";
        EXPECT_NE(error.find(counted), std::string::npos) << error;
        const size_t at = error.find("--thin ");
        ASSERT_NE(at, std::string::npos) << error;
        const int64_t thin = std::stoll(error.substr(at + 7));
        auto keptWith = [&](int64_t t) {
            return SampleSize{(c.iterations + t - 1) / t, c.columns, c.written, c.initialRow};
        };
        std::string unused;
        EXPECT_TRUE(cli::sampleFits(keptWith(thin), c.iterations, static_cast<int32_t>(thin), c.budget, unused));
        EXPECT_FALSE(cli::sampleFits(keptWith(thin - 1), c.iterations, static_cast<int32_t>(thin - 1), c.budget, unused));
    }
}

}  // namespace
