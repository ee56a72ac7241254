// The estimate of a kept posterior sample's memory and the thinning a refusal names.
#include "minihost/cli/sample_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using cli::SampleSize;

// Rows of doubles times the copies held: 3 while the fit runs, 12 when the sample is
// also written.
TEST(SampleMemoryTest, TheEstimateCountsTheRowsDoublesAndTheirCopies)
{
    EXPECT_EQ(cli::sampleBytes({1000, 10, false}), 1000 * 10 * 8 * 3);
    EXPECT_EQ(cli::sampleBytes({1000, 10, true}), 1000 * 10 * 8 * 12);
    // Beyond any size: the largest count, not an overflow.
    EXPECT_EQ(cli::sampleBytes({int64_t{1} << 62, 1000, true}), INT64_MAX);
    EXPECT_GT(cli::sampleMemoryBudget(), 0);
}

// A sample over the budget is refused with the estimate and a thinning that fits the
// same iterations: with it the kept rows (and the initial values' row) fit, with one
// less they do not.
TEST(SampleMemoryTest, ARefusalNamesTheThinningThatFits)
{
    const struct {
        int64_t iterations, columns;
        bool written;
        int64_t budget;
    } cases[] = {
        {2000000000, 8, false, int64_t{12} << 30},
        {2000000000, 8, true, int64_t{12} << 30},
        {50000000, 40, false, int64_t{1} << 30},
        {1000001, 7, true, 100000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iterations);
        std::string error;
        SampleSize size{c.iterations + 1, c.columns, c.written};
        ASSERT_FALSE(cli::sampleFits(size, c.iterations, 1, c.budget, error));
        EXPECT_NE(error.find("would not fit in memory"), std::string::npos) << error;
        EXPECT_NE(error.find(std::to_string(c.iterations + 1) + " kept iterations of " + std::to_string(c.columns)),
                  std::string::npos)
            << error;
        const size_t at = error.find("--thin ");
        ASSERT_NE(at, std::string::npos) << error;
        const int64_t thin = std::stoll(error.substr(at + 7));
        auto keptWith = [&](int64_t t) { return SampleSize{(c.iterations + t - 1) / t + 1, c.columns, c.written}; };
        std::string unused;
        EXPECT_TRUE(cli::sampleFits(keptWith(thin), c.iterations, static_cast<int32_t>(thin), c.budget, unused));
        EXPECT_FALSE(cli::sampleFits(keptWith(thin - 1), c.iterations, static_cast<int32_t>(thin - 1), c.budget, unused));
    }
}

}  // namespace
