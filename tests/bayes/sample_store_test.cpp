// The posterior sample's row layout and the rows per block of its store.
#include <gtest/gtest.h>

#include <cstdint>

#include "bayes/sample_store.h"
#include "host/options.h"

namespace {

// A log prior that isn't kept is marked by column -1 and leaves no gap: the later columns each
// move down by one, so five parameters give a width of 3 + 5 = 8 without it and 4 + 5 = 9 with it.
TEST(PosteriorSampleLayoutTest, LogPriorColumnOnlyWhenKept)
{
    struct Case {
        int32_t columns;
        uint8_t keep;
        int32_t logPrior, logLike, logPost, first, width;
    };
    const Case cases[] = {
        {5, 0, -1, 1, 2, 3, 8},  // p + 3
        {5, 1, 1, 2, 3, 4, 9},   // p + 4: 72 bytes
        {0, 0, -1, 1, 2, 3, 3},  // no parameter columns
        {1, 1, 1, 2, 3, 4, 5},
    };
    for (const Case& c : cases) {
        const PosteriorSampleLayout l = bayPosteriorSampleLayout(c.columns, c.keep);
        SCOPED_TRACE(testing::Message() << c.columns << " columns, keep " << int(c.keep));
        EXPECT_EQ(l.iteration, 0);
        EXPECT_EQ(l.logPrior, c.logPrior);
        EXPECT_EQ(l.logLike, c.logLike);
        EXPECT_EQ(l.logPost, c.logPost);
        EXPECT_EQ(l.firstParameter, c.first);
        EXPECT_EQ(l.width, c.width);
    }
}

// Every expected count equals max(min(kept, 500), lag bound + 1), so the bound can exceed even the
// kept rows: 200 kept with a bound of 250 give 251.
TEST(PosteriorSampleLayoutTest, BlockRowsCoverTheLagBound)
{
    struct Case {
        int64_t kept;
        bool diagnostics;
        int32_t lagBound;
        int64_t rows;
    };
    // The pairs 499/500 and 9/10 sit on either side of the point where lag bound + 1 overtakes the
    // other limit.
    const Case cases[] = {
        {10, false, 0, 10},     {2000, false, 0, 500},  {2000, true, 600, 601}, {200, true, 250, 251},
        {2000, true, 50, 500},  {500, true, 499, 500},  {500, true, 500, 501},  {10, true, 9, 10},
        {10, true, 10, 11},     {1, false, 0, 1},
    };
    for (const Case& c : cases) {
        DiagnosticsOptions d{};
        d.lagBound = c.lagBound;
        // Without diagnostics the function gets a null pointer, so the lag bound in d never
        // reaches it.
        EXPECT_EQ(bayPosteriorBlockRows(c.kept, c.diagnostics ? &d : nullptr), c.rows)
            << c.kept << " kept, lag bound " << c.lagBound << (c.diagnostics ? "" : " (no diagnostics)");
    }
}

}  // namespace
