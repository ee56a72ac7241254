// The random streams of the augmentation passes: a seeded chain draws the same sample
// whatever the number of workers (and the record store's blocks of rows), by every
// sampler, and whether its rows go through the likelihood's row kernel or one by one;
// the rows of a Bayesian fit are stored in whole blocks of the streams; under any
// distribution of the rows every stored row has a stream, no two with the same seed; and
// a t chain whose proposals fault keeps the same sample from run to run and on any
// number of workers.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bayes/row_streams.h"
#include "engine/models.h"
#include "engine/task_steps.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "likelihood/block_kernel.h"
#include "numeric/matherr.h"
#include "tests/bayes/bayes_fixture.h"

namespace {

constexpr int kRows = 700;  // three workers hold rows: more than two blocks of streams

// Two regression lines, 40% and 60% of the rows, x uniform on [0, 3]; each row's weight
// w besides: 1, 1.5 or 2 in turn, and 0 (a row left out of the fit) in every 23rd.
std::string twoLinesCsv()
{
    std::mt19937_64 engine(4242);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 0.7);
    std::string csv = "y,x,w\n";
    for (int i = 0; i < kRows; ++i) {
        const double x = 3.0 * u(engine);
        const double y = u(engine) < 0.4 ? 1.0 + 2.0 * x + noise(engine) : 9.0 - x + noise(engine);
        const double w = i % 23 == 22 ? 0.0 : 1.0 + 0.5 * (i % 3);
        char line[96];
        std::snprintf(line, sizeof line, "%.17g,%.17g,%g\n", y, x, w);
        csv += line;
    }
    return csv;
}

// The counts of two Poisson regressions, 40% and 60% of the rows, log means 0.2 + 0.5x and
// 2 - 0.3x, x uniform on [0, 3].
std::string twoCountLinesCsv()
{
    std::mt19937_64 engine(4243);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::string csv = "y,x\n";
    for (int i = 0; i < kRows; ++i) {
        const double x = 3.0 * u(engine);
        const double mean = u(engine) < 0.4 ? std::exp(0.2 + 0.5 * x) : std::exp(2.0 - 0.3 * x);
        const int y = std::poisson_distribution<int>(mean)(engine);
        char line[64];
        std::snprintf(line, sizeof line, "%d,%.17g\n", y, x);
        csv += line;
    }
    return csv;
}

struct ChainCase {
    const char* name;
    uint32_t dist;
    const char* effects;
    uint32_t method;
    uint32_t link = LINK_IDENTITY;
    bool weighted = false;  // the rows' weights w
};

// The conjugate chain of a density, the Gibbs chain of coefficient blocks (the t model's
// with a latent precision drawn per row), and the Metropolis chain (of a Poisson
// regression on the log link as well, over counts).
const ChainCase kChains[] = {
    {"ConjugateGibbs", DIST_NORMAL, "", EST_GIBBS},
    {"RegressionGibbs", DIST_NORMAL, "x", EST_GIBBS},
    {"TRegressionGibbs", DIST_T, "x", EST_GIBBS},
    {"RegressionMetropolis", DIST_NORMAL, "x", EST_METROPOLIS},
    {"TRegressionMetropolis", DIST_T, "x", EST_METROPOLIS},
    {"PoissonRegressionMetropolis", DIST_POISSON, "x", EST_METROPOLIS, LINK_LOG},
    {"WeightedConjugateGibbs", DIST_NORMAL, "", EST_GIBBS, LINK_IDENTITY, true},
    {"WeightedRegressionMetropolis", DIST_NORMAL, "x", EST_METROPOLIS, LINK_IDENTITY, true},
};

class RowStreamsTest : public fittest::FitTest {
protected:
    void SetUp() override
    {
        FitTest::SetUp();
        bayes.burnIn = 15;
        bayes.iterations = 40;
        bayes.thinning = 2;
        bayes.mlPriorFactor = bayes.varianceFactor = MISSING_DOT;
        options.bayes = &bayes;
        options.seed = 911;
    }

    // The instance over the two lines with `workers` workers storing `rowsPerBlock` rows
    // per block (0: the default), the case's model with `smallest` to `largest`
    // components prepared for the fit.
    bool ready(const ChainCase& c, int32_t smallest, int32_t largest, int32_t workers, int64_t rowsPerBlock)
    {
        if (instance) destroy();
        useWorkers(workers, rowsPerBlock);
        mh::DataSourceSpec roles = fittest::roles({"y"});
        if (c.weighted) roles.weight = "w";
        useData(c.dist == DIST_POISSON ? twoCountLinesCsv() : twoLinesCsv(), roles);
        options.optimization = &optimization;
        if (!create()) return false;
        ModelSpec m = modelSpec(u"m", c.dist, design(c.effects), smallest);
        m.minComponents = smallest;
        m.maxComponents = largest;
        if (c.dist == DIST_T) m.tDf = 5.0;
        m.link = c.link;
        if (!add(m) || !finalize() || prepareData() != 0) return false;
        state()->estimationMethod = c.method;
        return true;
    }

    // The kept sample of a fit of the case by `workers` workers.
    std::vector<std::vector<double>> sample(const ChainCase& c, int32_t workers, int64_t rowsPerBlock)
    {
        if (!ready(c, 2, 2, workers, rowsPerBlock)) return {};
        const Status status = instance->ops->fit(instance);
        EXPECT_EQ(status, 0u);
        if (status != 0) return {};
        for (int32_t i = 0; i < workers; ++i) {
            EXPECT_GT(state()->workers[i]->rowsStored, 0) << "worker " << i;
        }
        return baytest::sampleStoreRows(state()->bayesState);
    }

    BayesOptions bayes{};
};

class SampleTest : public RowStreamsTest, public ::testing::WithParamInterface<ChainCase> {};

// Two samples of 20 kept draws agree to within the rounding of sums added in another order.
void expectSameSample(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b)
{
    ASSERT_EQ(a.size(), 20u);
    ASSERT_EQ(b.size(), a.size());
    for (size_t r = 0; r < a.size(); ++r) {
        ASSERT_EQ(b[r].size(), a[r].size());
        for (size_t j = 0; j < a[r].size(); ++j)
            EXPECT_NEAR(b[r][j], a[r][j], 1e-9 * (1.0 + std::fabs(a[r][j]))) << "row " << r << ", column " << j;
    }
}

// Every kept draw of three workers (blocks of 37 stored rows) is the one worker's (blocks
// of 100), to within the rounding of sums added in another order.
TEST_P(SampleTest, IsTheSameForOneWorkerAndForThree)
{
    const ChainCase& c = GetParam();
    const std::vector<std::vector<double>> one = sample(c, 1, 0);
    const std::vector<std::vector<double>> three = sample(c, 3, 37);
    expectSameSample(one, three);
}

// The kernel's rows drawn a block of uniforms at a time draw the same chain as the rows
// evaluated and drawn one by one, the augmentation passes' plans refused (the
// likelihood's passes keep theirs), to within the rounding of sums added in another order.
TEST_P(SampleTest, IsTheSameRowByRow)
{
    const ChainCase& c = GetParam();
    const std::vector<std::vector<double>> runs = sample(c, 1, 0);
    TaskKernels rowByRow{};
    rowByRow.planRuns = [](WorkerContext* w, int64_t width, void* plan) {
        return !engIsMcmcTask(static_cast<uint32_t>(w->task)) && likPlanBlockRuns(w, width, plan);
    };
    engSetTaskKernels(&rowByRow);
    const std::vector<std::vector<double>> rows = sample(c, 1, 0);
    engSetTaskKernels(nullptr);
    expectSameSample(runs, rows);
}

INSTANTIATE_TEST_SUITE_P(Chains, SampleTest, ::testing::ValuesIn(kChains),
                         [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Metropolis proposals of a t regression whose likelihood pass faults: the chain rejects
// them and goes on, and the latent precisions the failed pass drew, up to wherever each
// worker stopped, leave no trace in the chain. A chain held below its start by the
// faults may be judged not to move through its posterior (the single component's, whose
// scale draws follow the held coefficients); its sample is stored all the same.

TaskKernels g_ownKernels{};
// Block 0's intercept at the chain's first likelihood pass, above which worker 0 faults a
// pass: no current point of the chain lies above it, so only proposals fault. Infinity
// until that pass ends.
double g_faultAbove = HUGE_VAL;
// Worker 0 faults only once every other worker has ended its pass, whole: the stop a
// fault gives them finds them at a fixed point, the end of their rows.
bool g_faultAfterOthers = false;
std::atomic<int> g_faultedPasses{0};

Status faultingAugment(WorkerContext* w, const uint8_t* rows, int64_t count, int64_t bytes)
{
    const ThreadWorkspace* ws = w->workspace;
    if (w->task == TASK_MCMC_LIKELIHOOD && w->index == 0 && w->rowOrdinal == 0 &&
        ws->parameters[ws->blocks[0].meanOffset] > g_faultAbove) {
        EngineState* state = w->state;
        for (int32_t i = 1; g_faultAfterOthers && i < state->workerCount; ++i)
            while (!std::atomic_ref<uint8_t>(state->workers[i]->passEnded).load(std::memory_order_acquire))
                std::this_thread::yield();
        ++g_faultedPasses;
        throw FloatingPointFault(EXCEPTION_FLT_OVERFLOW);
    }
    return g_ownKernels.augment(w, rows, count, bytes);
}

Status boundAfterFirstPass(EngineInstance* instance)
{
    const ThreadWorkspace* ws = instance->state->workers[0]->workspace;
    if (g_faultAbove == HUGE_VAL) g_faultAbove = ws->parameters[ws->blocks[0].meanOffset];
    return g_ownKernels.finishAugmentation(instance);
}

class FaultingProposalsTest : public RowStreamsTest {
protected:
    // The kept sample of a Metropolis chain of K t regressions by `workers` workers, its
    // proposals above the first intercept faulting; the passes that failed in failed.
    std::vector<std::vector<double>> faultingSample(int32_t K, int32_t workers, bool afterOthers, int* failed)
    {
        const ChainCase t{"TRegressionMetropolis", DIST_T, "x", EST_METROPOLIS};
        g_ownKernels = engTaskKernels();
        TaskKernels kernels = g_ownKernels;
        kernels.augment = faultingAugment;
        kernels.finishAugmentation = boundAfterFirstPass;
        g_faultAbove = HUGE_VAL;
        g_faultAfterOthers = afterOthers;
        std::vector<std::vector<double>> rows;
        if (ready(t, K, K, workers, 37)) {
            engSetTaskKernels(&kernels);
            g_faultedPasses = 0;
            const Status status = instance->ops->fit(instance);
            EXPECT_TRUE(status == 0 || status == msgStatus(VARNIX_BAYES_BLOCK_UNMOVED)) << std::hex << status;
            *failed = g_faultedPasses;
            rows = baytest::sampleStoreRows(state()->bayesState);
        }
        engSetTaskKernels(nullptr);
        g_faultAbove = HUGE_VAL;
        return rows;
    }
};

// Run twice on three workers, the chain keeps the same sample, bit for bit; and one
// worker keeps the sample three keep, to within the rounding of sums added in another
// order. Passes failed in every chain.
TEST_F(FaultingProposalsTest, LeaveTheSampleTheSameFromRunToRunAndOnAnyWorkers)
{
    for (const int32_t K : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "K = " << K);
        int failed[4] = {};
        const auto first = faultingSample(K, 3, false, &failed[0]);
        const auto second = faultingSample(K, 3, false, &failed[1]);
        ASSERT_EQ(first.size(), 20u);
        EXPECT_EQ(first, second);
        const auto one = faultingSample(K, 1, false, &failed[2]);
        const auto three = faultingSample(K, 3, true, &failed[3]);
        expectSameSample(one, three);
        for (const int n : failed) EXPECT_GT(n, 0);
    }
}

// A Bayesian fit stores its rows in whole blocks of the streams, worker after worker,
// and every worker's streams cover its rows; over a range of component counts each
// set-up makes them again.
TEST_F(RowStreamsTest, ABayesianFitStoresWholeBlocks)
{
    bayes.iterations = 4;
    bayes.burnIn = 2;
    ASSERT_TRUE(ready(kChains[1], 1, 2, 3, 0));
    ASSERT_EQ(instance->ops->fit(instance), 0u);
    int64_t first = 0;
    for (int32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const WorkerContext* w = state()->workers[i];
        EXPECT_EQ(first % MCMC_STREAM_BLOCK_ROWS, 0);
        EXPECT_EQ(w->mcmcSums->firstRow, first);
        EXPECT_EQ(w->mcmcSums->rowStreamCount, (w->rowsStored + MCMC_STREAM_BLOCK_ROWS - 1) / MCMC_STREAM_BLOCK_ROWS);
        first += w->rowsStored;
    }
    EXPECT_EQ(first, kRows);
}

// Rows distributed in parts that start inside blocks (as an execution override may
// distribute them): every stored row of every worker has a stream, and no two streams
// share a seed.
TEST_F(RowStreamsTest, EveryRowHasAStreamOfItsOwnBlock)
{
    ASSERT_TRUE(ready(kChains[1], 2, 2, 3, 0));
    ASSERT_EQ(instance->ops->fit(instance), 0u);
    const int64_t stored[] = {100, 300, 300};
    std::set<uint64_t> seeds;
    int64_t streams = 0;
    for (int32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        WorkerContext* w = state()->workers[i];
        w->rowsStored = stored[i];
        ASSERT_EQ(bayPrepareRowStreams(w), 0u);
        const McmcWorkerState* sums = w->mcmcSums;
        BayRowStreams walk = bayRowStreamsFrom(sums, 0);
        for (int64_t r = 0; r < stored[i]; ++r) EXPECT_NE(bayNextRowStream(&walk), nullptr) << r;
        // The first row of the block after the worker's last has none.
        const int64_t after = ((sums->firstRow + stored[i] - 1) / MCMC_STREAM_BLOCK_ROWS + 1) * MCMC_STREAM_BLOCK_ROWS;
        BayRowStreams beyond = bayRowStreamsFrom(sums, after - sums->firstRow);
        EXPECT_EQ(bayNextRowStream(&beyond), nullptr);
        for (int64_t s = 0; s < sums->rowStreamCount; ++s) seeds.insert(sums->rowStreams[s].seed);
        streams += sums->rowStreamCount;
    }
    // Rows 0-99 | 100-399 | 400-699 on blocks of 256: 1 | 2 (100-255, 256-399) | 2.
    EXPECT_EQ(streams, 5);
    EXPECT_EQ(static_cast<int64_t>(seeds.size()), streams);
}

}  // namespace
