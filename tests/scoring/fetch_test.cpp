// The host's walk over the scored rows (nextScoredRows): the stored blocks worker by
// worker when every observation was used; the rows in the data's order with the rows
// left out between them otherwise; a start-over in the middle, a first call that goes on
// instead, calls after the end and before any set-up; workers with different rows per
// block; a walk after a histogram pass; memory failing; a reset, a refit and a destroy in
// the middle of a walk (the address-sanitized build checks what they leave behind).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "host/fit_plot.h"
#include "host/histogram.h"
#include "minihost/minihost.h"
#include "tests/scoring/fetch_fixture.h"

namespace {

using namespace fetchtest;

constexpr int64_t kStoredBlockRows = 100;  // rows per block of a worker's scored rows

bool sameRows(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size()) return false;
        for (size_t j = 0; j < a[i].size(); ++j)
            if (!sameValue(a[i][j], b[i][j])) return false;
    }
    return true;
}

// Two groups of a normal response; with leftOut every ninth observation has a frequency
// the fit leaves out.
std::vector<Obs> groups(int n, bool leftOut)
{
    std::vector<Obs> d;
    for (int i = 0; i < n; ++i) {
        Obs o{(i % 2 ? 2.4 : -2.0) + 0.45 * std::sin(1.7 * i + 0.3)};
        if (leftOut && i % 9 == 4) o.f = kLeftOutFrequency;
        d.push_back(o);
    }
    return d;
}

class ScoredRowWalk : public FetchTest {
protected:
    void fitGroups(int n, bool leftOut, int32_t workers = 3, int64_t rowsPerBlock = 0)
    {
        data = groups(n, leftOut);
        Fit how{DIST_NORMAL, LINK_IDENTITY, ""};
        how.workers = workers;
        how.rowsPerBlock = rowsPerBlock;
        fit(data, how);
        ASSERT_EQ(state()->workerCount, workers);
        ASSERT_EQ(state()->observationUse != nullptr, leftOut);
    }

    std::vector<std::vector<double>> storedScoredRows() const { return scoredrows::storedScoredRows(state(), kWidth); }

    // Calls with a positive count after the end: no rows.
    void expectEnded()
    {
        for (int i = 0; i < 3; ++i) {
            int64_t count = 7;
            uint64_t bytes = 0;
            EXPECT_EQ(next(&count, &bytes), nullptr);
            EXPECT_EQ(count, 0);
        }
    }

    std::vector<Obs> data;
};

TEST_F(ScoredRowWalk, AllUsedTheStoredBlocksComeWorkerByWorker)
{
    fitGroups(450, false);
    score(kEntries);
    std::vector<int64_t> blocks;
    for (int32_t i = 0; i < state()->workerCount; ++i)
        for (int64_t left = state()->workers[i]->rowsStored; left > 0; left -= kStoredBlockRows)
            blocks.push_back(std::min(left, kStoredBlockRows));
    const Walk w = walk();
    EXPECT_EQ(w.blocks, blocks);
    EXPECT_EQ(w.rowBytes, kWidth * sizeof(double));
    EXPECT_EQ(w.rows.size(), data.size());
    EXPECT_TRUE(sameRows(w.rows, storedScoredRows()));
    expectEnded();
}

// The rows of the observations left out sit between the stored rows, in the data's
// order; each call gives at most a worker's rows per block.
TEST_F(ScoredRowWalk, RowsLeftOutSitInTheDataOrder)
{
    fitGroups(450, true, 3, 40);
    score(kEntries);
    const Walk w = walk();
    ASSERT_EQ(w.rows.size(), data.size());
    for (const int64_t b : w.blocks) EXPECT_LE(b, 40);
    std::vector<std::vector<double>> used;
    for (size_t i = 0; i < data.size(); ++i) {
        if (state()->observationUse[i]) used.push_back(w.rows[i]);
        else EXPECT_FALSE(engIsMissing(w.rows[i][kPosterior])) << i;  // scored on the spot
    }
    EXPECT_TRUE(sameRows(used, storedScoredRows()));
    expectEnded();
    // The end gives back the batch and leaves no worker with the walk's flags.
    EXPECT_EQ(state()->scoringState->batch, nullptr);
    EXPECT_EQ(state()->scoringState->rowFlags, nullptr);
    for (int32_t i = 0; i < state()->workerCount; ++i) EXPECT_EQ(state()->workers[i]->modelStatus, nullptr);
}

// Before any set-up there is nothing to hand over, and nothing is made.
TEST_F(ScoredRowWalk, BeforeAnySetupNoRows)
{
    fitGroups(60, true);
    for (const int64_t first : {int64_t{0}, int64_t{5}}) {
        int64_t count = first;
        uint64_t bytes = 99;
        EXPECT_EQ(next(&count, &bytes), nullptr);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(bytes, 0u);
    }
    EXPECT_EQ(state()->scoringState, nullptr);
}

// Workers whose stored rows come in blocks of different sizes: the batch takes the
// largest, and every call gives at most the current worker's rows per block.
TEST_F(ScoredRowWalk, WorkersWithDifferentRowsPerBlock)
{
    fitGroups(450, true);
    score(kEntries);
    const Walk reference = walk();
    state()->workers[0]->blockRows = 7;
    state()->workers[1]->blockRows = 230;
    state()->workers[2]->blockRows = 1;
    const Walk w = walk();
    EXPECT_TRUE(sameRows(w.rows, reference.rows));
    ASSERT_FALSE(w.blocks.empty());
    EXPECT_EQ(w.blocks.front(), 7);
    EXPECT_EQ(w.blocks.back(), 1);
    EXPECT_GT(*std::max_element(w.blocks.begin(), w.blocks.end()), kStoredBlockRows);
}

// A histogram request gives each worker task buffers of its own size (its pass's start
// leaves taskScratch 2K doubles long); the walk after it scores on the spot as before.
TEST_F(ScoredRowWalk, AfterAHistogramRequest)
{
    fitGroups(200, true);
    score(kEntries);
    const Walk reference = walk();
    HistogramRequest request{};
    request.lower = request.upper = request.binWidth = MISSING_DOT;
    request.binCount = 6;
    request.perComponent = 1;
    const HistogramData* histogram = instance->ops->histogram(instance, &request);
    ASSERT_NE(histogram, nullptr);
    EXPECT_GT(histogram->binCount, 0);
    EXPECT_TRUE(sameRows(walk().rows, reference.rows));
}

// Memory for the batch or the row flags failing: -1 rows and null, the walk keeping its
// place, so that the next call goes on from it.
TEST_F(ScoredRowWalk, MemoryFailingKeepsTheWalksPlace)
{
    fitGroups(200, true);
    score(kEntries);
    const Walk reference = walk();
    for (const int64_t nth : {int64_t{1}, int64_t{2}}) {
        SCOPED_TRACE(nth);
        mh::failNthAllocation(nth);
        int64_t count = 0;
        uint64_t bytes = 0;
        EXPECT_EQ(next(&count, &bytes), nullptr);
        EXPECT_EQ(count, -1);
        EXPECT_EQ(mh::pendingAllocationFailure(), 0);
        EXPECT_EQ(state()->scoringState->batch, nullptr);
        EXPECT_TRUE(sameRows(walk(5).rows, reference.rows));
    }
}

// A fit plot between two calls of a walk walks the data source itself, and leaves it on
// the first observation the fit used with the regressor at its last grid value; the
// walk goes on from its own place, the rows scored on the spot those of their
// observations.
TEST_F(ScoredRowWalk, AFitPlotInTheMiddle)
{
    for (int i = 0; i < 300; ++i) {
        Obs o{};
        o.x = 0.1 * (i % 50);
        o.y = (i % 2 ? 8.0 : -4.0) + 1.5 * o.x + 0.4 * std::sin(1.3 * i);
        if (i % 7 == 3) o.f = kLeftOutFrequency;
        data.push_back(o);
    }
    Fit how{DIST_NORMAL, LINK_IDENTITY, "x"};
    how.workers = 3;
    how.rowsPerBlock = 40;
    fit(data, how);
    ASSERT_NE(state()->observationUse, nullptr);
    score(kEntries);
    const Walk reference = walk();
    ASSERT_EQ(reference.rows.size(), data.size());
    Walk again = walk(0, 1);
    ASSERT_EQ(again.blocks.size(), 1u);
    ASSERT_NE(instance->ops->fitPlot(instance, nullptr), nullptr);
    const Walk rest = walk(1);
    again.rows.insert(again.rows.end(), rest.rows.begin(), rest.rows.end());
    EXPECT_TRUE(sameRows(again.rows, reference.rows));
}

// The walks with and without observations left out.
class BothWalks : public ScoredRowWalk, public ::testing::WithParamInterface<bool> {};

TEST_P(BothWalks, StartOverInTheMiddle)
{
    fitGroups(450, GetParam(), 3, 40);
    score(kEntries);
    const Walk reference = walk();
    ASSERT_GT(reference.blocks.size(), 3u);
    const Walk firstTwo = walk(0, 2);
    Walk again = walk(0, 1);
    EXPECT_TRUE(sameRows(again.rows, std::vector<std::vector<double>>(reference.rows.begin(),
                                                                      reference.rows.begin() + reference.blocks[0])));
    const Walk rest = walk(1);
    again.rows.insert(again.rows.end(), rest.rows.begin(), rest.rows.end());
    EXPECT_TRUE(sameRows(again.rows, reference.rows));
    EXPECT_EQ(firstTwo.rows.size(), size_t(reference.blocks[0] + reference.blocks[1]));
    expectEnded();
}

// The first call after a set-up starts the walk whatever its count.
TEST_P(BothWalks, FirstCallWithAPositiveCountStartsOver)
{
    fitGroups(300, GetParam());
    score(kEntries);
    const Walk first = walk(5);
    EXPECT_EQ(first.rows.size(), data.size());
    EXPECT_TRUE(sameRows(first.rows, walk(0).rows));
    // A new set-up starts a new walk.
    score(kEntries);
    EXPECT_TRUE(sameRows(walk(3).rows, first.rows));
}

// A set-up in the middle of a walk gives back the walk's batch and flags; the next
// call starts the new walk.
TEST_P(BothWalks, SetUpInTheMiddle)
{
    fitGroups(300, GetParam(), 3, 40);
    score(kEntries);
    const Walk reference = walk();
    ASSERT_EQ(walk(0, 2).blocks.size(), 2u);
    score(kEntries);
    EXPECT_EQ(state()->scoringState->batch, nullptr);
    EXPECT_EQ(state()->scoringState->rowFlags, nullptr);
    for (int32_t i = 0; i < state()->workerCount; ++i) EXPECT_EQ(state()->workers[i]->modelStatus, nullptr);
    EXPECT_TRUE(sameRows(walk(5).rows, reference.rows));
}

// A reset in the middle of a walk: the walk goes on without stored rows or workers'
// buffers, and starts over, without touching what the reset released.
TEST_P(BothWalks, ResetInTheMiddle)
{
    fitGroups(300, GetParam(), 3, 40);
    score(kEntries);
    ASSERT_EQ(walk(0, 1).blocks.size(), 1u);
    ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    const Walk rest = walk(1);
    for (const auto& row : rest.rows)
        for (const double v : row) EXPECT_TRUE(engIsMissing(v));
    EXPECT_LE(walk(0).rows.size(), data.size());
}

// A refit in the middle of a walk replaces the use bytes the walk was reading.
TEST_P(BothWalks, RefitInTheMiddle)
{
    fitGroups(300, GetParam(), 3, 40);
    score(kEntries);
    const Walk reference = walk();
    ASSERT_EQ(walk(0, 1).blocks.size(), 1u);
    ASSERT_EQ(instance->ops->fit(instance), 0u);
    EXPECT_LE(walk(1).rows.size(), data.size());
    score(kEntries);
    const Walk after = walk();
    ASSERT_EQ(after.rows.size(), reference.rows.size());
}

TEST_P(BothWalks, DestroyInTheMiddle)
{
    fitGroups(300, GetParam(), 3, 40);
    score(kEntries);
    ASSERT_EQ(walk(0, 1).blocks.size(), 1u);
    destroy();
    EXPECT_EQ(instance, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Walks, BothWalks, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "SomeLeftOut" : "AllUsed");
                         });

}  // namespace
