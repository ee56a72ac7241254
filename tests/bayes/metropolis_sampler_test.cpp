// The Metropolis samplers on fits brought to them the way the driver brings them (the
// data prepared, the fit and the Bayesian set-up), their samples read back from the
// store: the numbering of the kept iterations, the deviance of the initial-values row,
// each row's log likelihood against the mixture density at the row's parameters, the
// acceptance rule on scripted ratios, the passes a single-component chain makes, the
// posterior of a separated normal mixture and of a Poisson regression, proposals whose
// likelihood cannot be evaluated, and the failures by phase, with the store closed on
// every return.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "bayes/bayes.h"
#include "bayes/sample_store.h"
#include "catalog/messages.h"
#include "engine/bayes_state.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/parameter_descriptor.h"
#include "engine/primitives.h"
#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "host/record_store.h"
#include "mcmc/mcmc.h"
#include "numeric/matherr.h"
#include "random/stream.h"
#include "tests/bayes/bayes_fixture.h"
#include "tests/bayes/progress_clock.h"
#include "tests/support/independent_em.h"
#include "tables/tables.h"

namespace {

// ---------------------------------------------------------------------------
// Kernels wrapped around the engine's own: they count the passes and fail, or post a
// terminate request in, the pass the test names.

struct PassScript {
    uint32_t failKind = 0;  // 0: nothing fails
    int failAt = 0;         // the ordinal (from 1) of the pass of that kind
    Status failStatus = 0;  // 0: post a terminate request instead
};

TaskKernels g_own{};
PassScript g_script{};
std::atomic<int> g_passes[TASK_MCMC_ALLOCATE + 1];
std::atomic<int> g_finishedLikelihoodPasses{0};

// The intercept of each of the first two blocks above which a likelihood pass faults, as
// an overflow faults it: such a pass fails on every worker. Infinity: never.
double g_faultAbove[2] = {HUGE_VAL, HUGE_VAL};

// The kind of every pass of a chain and the variances its parameter vector held, as
// worker 0 found them at the pass's start.
struct PassScales {
    uint32_t kind;
    std::vector<double> variances;
};
std::vector<PassScales> g_passScales;

void countingClear(WorkerContext* w)
{
    if (w->index == 0) {
        ++g_passes[static_cast<uint32_t>(w->task)];
        PassScales pass{static_cast<uint32_t>(w->task), {}};
        for (int32_t k = 0; k < w->components; ++k) {
            const int32_t at = w->workspace->blocks[k].scaleOffset;
            if (at >= 0) pass.variances.push_back(w->workspace->parameters[at]);
        }
        g_passScales.push_back(pass);
    }
    if (w->task == TASK_MCMC_LIKELIHOOD)
        for (int32_t k = 0; k < std::min(w->components, 2); ++k)
            if (w->workspace->parameters[w->workspace->blocks[k].meanOffset] > g_faultAbove[k])
                throw FloatingPointFault(EXCEPTION_FLT_OVERFLOW);
    g_own.clearMcmc(w);
}

// A block whose every proposal the test makes hopeless: -1 for none. The likelihood
// passes of a mixture chain alternate between the current point (odd) and the
// proposal (even); the penalty lowers the proposal's log likelihood of that block.
int g_hopelessBlock = -1;
constexpr double kHopelessPenalty = 1e4;

Status scriptedAugment(WorkerContext* w, const uint8_t* rows, int64_t count, int64_t rowBytes)
{
    const uint32_t kind = static_cast<uint32_t>(w->task);
    if (kind == g_script.failKind && g_passes[kind] == g_script.failAt) {
        if (g_script.failStatus != 0) return g_script.failStatus;
        engAtomicStore(&w->state->userRequest, MSG_USER_TERMINATE);
    }
    const Status status = g_own.augment(w, rows, count, rowBytes);
    if (kind == TASK_MCMC_LIKELIHOOD && g_hopelessBlock >= 0 && g_passes[kind] % 2 == 0)
        w->mcmcSums->componentLogLik[g_hopelessBlock] -= kHopelessPenalty;
    return status;
}

Status countingFinish(EngineInstance* instance)
{
    ++g_finishedLikelihoodPasses;
    return g_own.finishAugmentation(instance);
}

// One component's parameters of a regression on x, read from a sample row.
struct Component {
    double b0 = 0.0, b1 = 0.0, variance = 1.0, pi = 1.0;
};

double normalLogDensity(double y, double mean, double variance)
{
    return -0.5 * (std::log(2.0 * M_PI * variance) + (y - mean) * (y - mean) / variance);
}

class MetropolisTest : public baytest::BayesTest {
protected:
    void SetUp() override
    {
        BayesTest::SetUp();
        bayes.useMetropolis = 1;
        options.flags = OPT_NO_STANDARDIZE;
        g_own = engTaskKernels();
        TaskKernels wrapped = g_own;
        wrapped.clearMcmc = countingClear;
        wrapped.augment = scriptedAugment;
        wrapped.finishAugmentation = countingFinish;
        engSetTaskKernels(&wrapped);
        for (auto& n : g_passes) n = 0;
        g_finishedLikelihoodPasses = 0;
        g_script = {};
        g_hopelessBlock = -1;
        g_faultAbove[0] = g_faultAbove[1] = HUGE_VAL;
        g_passScales.clear();
    }
    void TearDown() override
    {
        engSetTaskKernels(nullptr);
        g_faultAbove[0] = g_faultAbove[1] = HUGE_VAL;
        BayesTest::TearDown();
    }

    // The model on `csv` (y on `effects`) with K components, set up for its chain.
    bool ready(const std::string& csv, uint32_t dist, const std::string& effects, int32_t K,
               uint32_t link = LINK_IDENTITY)
    {
        return ready(csv, fittest::roles({"y"}), dist, effects, K, link);
    }
    bool ready(const std::string& csv, const mh::DataSourceSpec& spec, uint32_t dist, const std::string& effects,
               int32_t K, uint32_t link)
    {
        if (!prepare(csv, spec, dist, effects, K, 0, true, link)) return false;
        if (progress) progress->attach(instance);
        EXPECT_TRUE(engMetropolisMethod(state()->estimationMethod));
        if (engSetupFit(instance, FIT_SETUP_BAYES) != 0 || engSetupBayes(instance) != 0) return false;
        for (auto& n : g_passes) n = 0;
        g_finishedLikelihoodPasses = 0;
        return true;
    }
    bool readyRegression(int32_t K) { return ready(baytest::regressionCsv(), DIST_NORMAL, "x", K); }

    // Every row the store holds.
    std::vector<std::vector<double>> storedRows() const { return baytest::sampleStoreRows(bayesState()); }
    // The store's handle takes no more rows.
    bool storeClosed() const { return baytest::sampleStoreClosed(bayesState()); }

    // The K components of a regression on x in a sample row (no LogPrior column).
    std::vector<Component> componentsOf(const std::vector<double>& row, int32_t K) const
    {
        std::vector<Component> c(static_cast<size_t>(K));
        const ThreadWorkspace* ws = worker(0)->workspace;
        double mixing = 0.0;
        for (int32_t i = 0; i < ws->parameterCount; ++i) {
            const ParameterDescriptor& d = ws->parameterInfo[i];
            const double v = row[static_cast<size_t>(3 + d.number)];
            if (d.kind == PARM_MIXING) {
                c[static_cast<size_t>(d.component)].pi = v;
                mixing += v;
            } else if (d.kind == PARM_SCALE) {
                c[static_cast<size_t>(d.component)].variance = v;
            } else {
                (d.blockIndex == 0 ? c[static_cast<size_t>(d.component)].b0 : c[static_cast<size_t>(d.component)].b1) = v;
            }
        }
        if (K > 1) c[static_cast<size_t>(K - 1)].pi = 1.0 - mixing;
        return c;
    }

    // The log likelihood of the regression data under the components.
    static double regressionLogLikelihood(const std::vector<Component>& c)
    {
        double sum = 0.0;
        for (int i = 0; i < 12; ++i) {
            const double y = 1.0 + 0.5 * i + std::sin(i);
            double density = 0.0;
            for (const Component& k : c) density += k.pi * std::exp(normalLogDensity(y, k.b0 + k.b1 * i, k.variance));
            sum += std::log(density);
        }
        return sum;
    }

    void chain(int32_t burnIn, int32_t iterations, int32_t thinning = 1, bool keepInitial = false)
    {
        bayes.burnIn = burnIn;
        bayes.iterations = iterations;
        bayes.thinning = thinning;
        bayes.keepInitialValues = keepInitial ? 1 : 0;
    }

    progresstest::ChainProgressScript* progress = nullptr;  // attached by ready() when set
};

// ---------------------------------------------------------------------------
// The kept iterations and their numbers.

TEST_F(MetropolisTest, TheStoredIterationsFollowTheChainPlan)
{
    struct Case {
        const char* what;
        int32_t burnIn, iterations, thinning;
        bool keepInitial;
        std::vector<double> stored;
    };
    const Case cases[] = {
        {"initial values kept without burn-in", 0, 3, 1, true, {0, 1, 2, 3}},
        {"initial values not kept after a burn-in", 2, 3, 1, true, {3, 4, 5}},
        {"thinning 3 of 10", 0, 10, 3, false, {1, 4, 7, 10}},
        {"thinning 3 of 10 after a burn-in", 5, 10, 3, false, {6, 9, 12, 15}},
        {"thinning 3 of 9", 0, 9, 3, false, {1, 4, 7}},
        {"no sampling iteration", 3, 0, 1, false, {}},
    };
    for (const int32_t K : {1, 2}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", K = " << K);
            chain(c.burnIn, c.iterations, c.thinning, c.keepInitial);
            ASSERT_TRUE(readyRegression(K));
            ASSERT_EQ(bayMetropolisSample(instance), 0u);
            const auto rows = storedRows();
            std::vector<double> numbers;
            for (const auto& row : rows) numbers.push_back(row[0]);
            EXPECT_EQ(numbers, c.stored);
            for (const auto& row : rows) {
                // The initial row's log columns are missing, every other row's are numbers.
                EXPECT_EQ(engIsMissing(row[1]), row[0] == 0.0);
                EXPECT_EQ(engIsMissing(row[2]), row[0] == 0.0);
            }
            EXPECT_TRUE(storeClosed());
            EXPECT_EQ(bayesState()->allocateFromPrior, 0);
            destroy();
        }
    }
}

// ---------------------------------------------------------------------------
// The objectives: the initial row's deviance is the objective at the initial values, and
// each stored row's log likelihood is the mixture's at the row's own parameters (the
// side each block kept), constants and mixing probabilities included.

TEST_F(MetropolisTest, TheInitialRowAddsTheDevianceAtTheInitialValues)
{
    for (const int32_t K : {1, 2}) {
        SCOPED_TRACE(K);
        chain(0, 0, 1, true);
        ASSERT_TRUE(readyRegression(K));
        ASSERT_EQ(bayMetropolisSample(instance), 0u);
        const auto rows = storedRows();
        ASSERT_EQ(rows.size(), 1u);
        const double expected = -regressionLogLikelihood(componentsOf(rows[0], K));
        EXPECT_NEAR(bayesState()->devianceSum, expected, 1e-9 * std::fabs(expected));
        destroy();
    }
}

TEST_F(MetropolisTest, EveryRowsLogLikelihoodIsTheMixturesAtItsParameters)
{
    for (const int32_t K : {1, 2}) {
        SCOPED_TRACE(K);
        chain(3, 40);
        ASSERT_TRUE(readyRegression(K));
        ASSERT_EQ(bayMetropolisSample(instance), 0u);
        const auto rows = storedRows();
        ASSERT_EQ(rows.size(), 40u);
        double deviance = 0.0;
        for (const auto& row : rows) {
            const double expected = regressionLogLikelihood(componentsOf(row, K));
            EXPECT_NEAR(row[1], expected, 1e-9 * std::fabs(expected)) << "iteration " << row[0];
            deviance -= row[1];
        }
        EXPECT_NEAR(bayesState()->devianceSum, deviance, 1e-9 * std::fabs(deviance));
        destroy();
    }
}

// ---------------------------------------------------------------------------
// The acceptance rule and the restore on scripted ratios.

std::vector<double> g_uniforms;
size_t g_uniformsDrawn = 0;
double scriptedUniform(RandomStream*) { return g_uniforms[g_uniformsDrawn++]; }

// Each block draws one uniform, in block order, whether its ratio needs it or not: the
// stream's position does not hang on the sign of a ratio that rounding leaves near 0.
TEST_F(MetropolisTest, EachBlockIsAcceptedByItsRatio)
{
    struct Case {
        const char* what;
        double logRatio;  // proposal minus current log posterior
        double uniform;   // block 0's
        uint8_t accepted;
    };
    const Case cases[] = {
        {"a ratio of exactly 0", 0.0, 0.999, 1},
        {"a positive ratio", 2.5, 0.999, 1},
        {"a ratio rounding left below 0", -1e-13, 0.999, 1},
        {"exp(-1) above the uniform", -1.0, 0.36, 1},
        {"exp(-1) below the uniform", -1.0, 0.37, 0},
        {"a ratio too small for the exponential", -709.0, 1e-300, 0},
        // A proposal whose log posterior is not finite, or whose ratio is not a number,
        // is rejected whatever the uniform.
        {"a proposal of log posterior -infinity", -HUGE_VAL, 0.0, 0},
        {"a proposal of log posterior +infinity", HUGE_VAL, 0.0, 0},
        {"a ratio that is not a number", NAN, 0.0, 0},
    };
    chain(0, 1);
    ASSERT_TRUE(readyRegression(2));
    WorkerContext* w = worker(0);
    McmcComponentBlocks* b = w->mcmcAlloc;
    RandomStream scripted = *w->mcmcSums->stream;
    scripted.variates.drawUniform = scriptedUniform;
    RandomStream* own = w->mcmcSums->stream;
    w->mcmcSums->stream = &scripted;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Block 0 decides by the case; block 1's ratio is 0 (the forward and reverse moves
        // cancel), accepted whatever its uniform.
        b->currentLogPost[0] = -10.0;
        b->proposalLogPost[0] = -10.0 + c.logRatio + 0.75;
        b->forwardLogProposal[0] = 1.25;
        b->reverseLogProposal[0] = 0.5;
        b->currentLogPost[1] = b->proposalLogPost[1] = -3.0;
        b->forwardLogProposal[1] = b->reverseLogProposal[1] = -2.0;
        g_uniforms = {c.uniform, 0.999};
        g_uniformsDrawn = 0;
        EXPECT_EQ(bayMetropolisAcceptBlocks(w), c.accepted + 1);
        EXPECT_EQ(b->accepted[0], c.accepted);
        EXPECT_EQ(b->accepted[1], 1);
        EXPECT_EQ(g_uniformsDrawn, 2u);
    }
    w->mcmcSums->stream = own;
}

TEST_F(MetropolisTest, RejectedBlocksAndTheObjectiveAreRestored)
{
    chain(0, 1);
    ASSERT_TRUE(readyRegression(2));
    ASSERT_EQ(bayesState()->conjugateScaleDraw, 1);
    WorkerContext* w = worker(0);
    McmcComponentBlocks* b = w->mcmcAlloc;
    ThreadWorkspace* ws = w->workspace;
    const int32_t p = ws->parameterCount;
    double* r = w->mcmcSums->residualSums;
    for (const int accepted : {0b11, 0b00, 0b10}) {
        SCOPED_TRACE(accepted);
        for (int32_t i = 0; i < p; ++i) {
            b->savedParameters[i] = -1.0 - i;
            ws->parameters[i] = 1.0 + i;
        }
        r[0] = 10.0, r[1] = 20.0, r[2] = 30.0, r[3] = 40.0;
        b->savedObjective = 7.0;
        ws->objective = 9.0;
        b->accepted[0] = accepted & 1;
        b->accepted[1] = (accepted >> 1) & 1;
        bayMetropolisRestoreBlocks(w, b->accepted[0] + b->accepted[1]);
        EXPECT_EQ(ws->objective, accepted == 0 ? 7.0 : 9.0);
        std::vector<bool> restored(static_cast<size_t>(p), false);
        for (int32_t k = 0; k < 2; ++k) {
            const ComponentBlock& block = ws->blocks[k];
            for (int32_t j = 0; j < block.model->meanParams; ++j)
                restored[static_cast<size_t>(block.meanOffset + j)] = !b->accepted[k];
            EXPECT_EQ(r[k], b->accepted[k] ? 10.0 * (k + 1) : 10.0 * (k + 3));
        }
        for (int32_t i = 0; i < p; ++i) EXPECT_EQ(ws->parameters[i], restored[static_cast<size_t>(i)] ? -1.0 - i : 1.0 + i);
    }
}

// ---------------------------------------------------------------------------
// The proposal: a mixture of the one step and the walk at every point, and the burn-in's
// travel from a point far from the posterior.

// The log density at beta of N(centre, c^2 V) for the 2 x 2 covariance V (packed).
double twoNormalLogDensity(const double* beta, const double* centre, const double* V, double c)
{
    const double v00 = c * c * V[0], v10 = c * c * V[1], v11 = c * c * V[2];
    const double det = v00 * v11 - v10 * v10;
    const double d0 = beta[0] - centre[0], d1 = beta[1] - centre[1];
    const double q = (v11 * d0 * d0 - 2.0 * v10 * d0 * d1 + v00 * d1 * d1) / det;
    return -0.5 * (q + 2.0 * std::log(2.0 * M_PI) + std::log(det));
}

// After the likelihood pass at a point, the proposal's log density at a block beta is
// log((1 - w) N(beta; m, V) + w N(beta; at, (s g)^2 V)), m and V the block's
// approximation at that point and g = 2.38 / sqrt(2), worked out here from the block's
// mean and covariance; w = 0 and w = 1 leave one part alone.
TEST_F(MetropolisTest, TheProposalsDensityIsTheMixtureOfItsOneStepAndItsWalk)
{
    chain(0, 1);
    ASSERT_TRUE(readyRegression(1));
    ASSERT_EQ(engRunTask(instance, TASK_MCMC_LIKELIHOOD), 0u);
    const McmcComponentBlocks* b = worker(0)->mcmcAlloc;
    ASSERT_EQ(b->blockSizes[0], 2);
    const double* V = b->blockMatrices[0];
    const double* m = b->proposalMeans[0];
    const int32_t p = state()->fitVector->parameterCount;
    const int32_t offset = worker(0)->workspace->blocks[0].meanOffset;
    std::vector<double> at(worker(0)->workspace->parameters, worker(0)->workspace->parameters + p);
    std::vector<double> vector = at;
    vector[static_cast<size_t>(offset)] += 0.3;
    vector[static_cast<size_t>(offset) + 1] -= 0.2;
    const double* beta = vector.data() + offset;
    const double scale = 1.5, g = 2.38 / std::sqrt(2.0);
    for (const double share : {0.0, 0.3, 1.0}) {
        SCOPED_TRACE(share);
        const ProposalRule rule{&scale, &share, nullptr};
        double logDensity = 0.0;
        bayProposeCoefficients(state(), at.data(), vector.data(), 0, &rule, &logDensity);
        const double oneStep = twoNormalLogDensity(beta, m, V, 1.0);
        const double walk = twoNormalLogDensity(beta, at.data() + offset, V, scale * g);
        const double expected = std::log((1.0 - share) * std::exp(oneStep) + share * std::exp(walk));
        EXPECT_NEAR(logDensity, expected, 1e-9 * std::fabs(expected));
    }
}

// A block far from its posterior (an intercept moved 10^4 away, a hundred of the
// approximation's own standard deviations and more) travels in the burn-in: the move is
// at + t (m - at) exactly, with no proposal density; in the sampling (no travel steps)
// the same block is drawn from the mixture and only marked far.
TEST_F(MetropolisTest, AFarBlockTravelsTowardItsApproximationsMeanInTheBurnIn)
{
    chain(0, 1);
    ASSERT_TRUE(readyRegression(1));
    double* parameters = worker(0)->workspace->parameters;
    const int32_t offset = worker(0)->workspace->blocks[0].meanOffset;
    parameters[offset] += 1e4;
    ASSERT_EQ(engRunTask(instance, TASK_MCMC_LIKELIHOOD), 0u);
    const McmcComponentBlocks* b = worker(0)->mcmcAlloc;
    const int32_t p = state()->fitVector->parameterCount;
    const std::vector<double> at(parameters, parameters + p);
    const double* m = b->proposalMeans[0];
    const double scale = 1.0, share = 0.25, travel = 0.5;
    for (const bool burnIn : {true, false}) {
        SCOPED_TRACE(burnIn);
        std::vector<double> vector = at;
        double logDensity = 1.0;
        const ProposalRule rule{&scale, &share, burnIn ? &travel : nullptr};
        bayProposeCoefficients(state(), at.data(), vector.data(), 1, &rule, &logDensity);
        const BlockMove& move = b->moves[0];
        EXPECT_TRUE(move.far);
        EXPECT_EQ(move.traveled, burnIn);
        if (burnIn) {
            for (int j = 0; j < 2; ++j)
                EXPECT_DOUBLE_EQ(vector[static_cast<size_t>(offset + j)],
                                 at[static_cast<size_t>(offset + j)] + 0.5 * (m[j] - at[static_cast<size_t>(offset + j)]));
            EXPECT_EQ(logDensity, 0.0);
        } else {
            EXPECT_TRUE(std::isfinite(logDensity));
        }
    }
}

// ---------------------------------------------------------------------------
// The single-component chain reuses an accepted proposal's evaluation.

// Counts that grow with x: y ~ Poisson(exp(0.5 + 0.3 x)) drawn with a fixed seed.
std::string poissonCsv(std::vector<fittest::Row>* rows)
{
    std::mt19937_64 engine(20261217);
    std::uniform_real_distribution<double> ux(0.0, 3.0);
    for (int i = 0; i < 120; ++i) {
        const double x = std::round(ux(engine) * 64.0) / 64.0;
        std::poisson_distribution<int> count(std::exp(0.5 + 0.3 * x));
        rows->push_back({static_cast<double>(count(engine)), x, 0.0});
    }
    return fittest::csvOf(*rows);
}

TEST_F(MetropolisTest, ASingleComponentChainMakesOnePassAfterAnAcceptedProposal)
{
    std::vector<fittest::Row> data;
    const std::string csv = poissonCsv(&data);
    chain(0, 30, 1, true);
    ASSERT_TRUE(ready(csv, DIST_POISSON, "x1", 1, LINK_LOG));
    ASSERT_EQ(bayesState()->conjugateScaleDraw, 0);
    ASSERT_EQ(bayMetropolisSample(instance), 0u);
    const auto rows = storedRows();
    ASSERT_EQ(rows.size(), 31u);
    // An iteration whose proposal was rejected stored the values it started from.
    int expected = 0;
    bool previousAccepted = false;
    int rejections = 0;
    for (size_t i = 1; i < rows.size(); ++i) {
        const bool accepted = !std::equal(rows[i].begin() + 3, rows[i].end(), rows[i - 1].begin() + 3);
        expected += previousAccepted ? 1 : 2;
        previousAccepted = accepted;
        rejections += accepted ? 0 : 1;
    }
    EXPECT_LT(rejections, 25);  // some proposals were accepted
    EXPECT_EQ(g_finishedLikelihoodPasses.load(), expected);
    EXPECT_EQ(g_passes[TASK_MCMC_ALLOCATE].load(), 0);
    destroy();

    // With scales drawn every iteration evaluates the current point anew, after a first
    // pass that sums the residuals at the initial values for the first scale draw.
    chain(0, 12);
    ASSERT_TRUE(readyRegression(1));
    ASSERT_EQ(bayesState()->conjugateScaleDraw, 1);
    ASSERT_EQ(bayMetropolisSample(instance), 0u);
    EXPECT_EQ(g_finishedLikelihoodPasses.load(), 1 + 24);
}

// ---------------------------------------------------------------------------
// Posteriors.

TEST_F(MetropolisTest, TheMeansOfASeparatedNormalMixtureLieNearTheTruth)
{
    const double truth[2] = {-4.0, 3.0};
    std::mt19937_64 engine(7);
    std::bernoulli_distribution second(0.6);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<fittest::Row> data;
    for (int i = 0; i < 150; ++i) data.push_back({truth[second(engine) ? 1 : 0] + noise(engine), 0.0, 0.0});
    chain(200, 400);
    ASSERT_TRUE(ready(fittest::csvOf(data), DIST_NORMAL, "", 2));
    ASSERT_EQ(bayMetropolisSample(instance), 0u);
    const auto rows = storedRows();
    ASSERT_EQ(rows.size(), 400u);
    // Labels matched by order of the component means.
    std::vector<double> sum(2, 0.0), square(2, 0.0);
    for (const auto& row : rows) {
        std::vector<Component> c = componentsOf(row, 2);
        std::sort(c.begin(), c.end(), [](const Component& a, const Component& b) { return a.b0 < b.b0; });
        for (int k = 0; k < 2; ++k) {
            sum[k] += c[k].b0;
            square[k] += c[k].b0 * c[k].b0;
        }
    }
    for (int k = 0; k < 2; ++k) {
        const double n = static_cast<double>(rows.size());
        const double mean = sum[k] / n;
        const double sd = std::sqrt(std::max(square[k] / n - mean * mean, 0.0));
        SCOPED_TRACE(testing::Message() << "component " << k << ": mean " << mean << ", sd " << sd);
        EXPECT_GT(sd, 0.0);
        EXPECT_LT(std::fabs(mean - truth[k]), 3.0 * sd);
    }
}

// The maximum-likelihood estimates of the Poisson regression of y on x1 by Newton's
// method, and their covariance (the inverse information).
struct PoissonFit {
    double b[2];
    double covariance[3];  // packed
};

PoissonFit poissonFit(const std::vector<fittest::Row>& data)
{
    PoissonFit f{{0.0, 0.0}, {}};
    for (int step = 0; step < 50; ++step) {
        double g0 = 0, g1 = 0, h00 = 0, h01 = 0, h11 = 0;
        for (const auto& r : data) {
            const double mu = std::exp(f.b[0] + f.b[1] * r.x1);
            g0 += r.y - mu;
            g1 += (r.y - mu) * r.x1;
            h00 += mu;
            h01 += mu * r.x1;
            h11 += mu * r.x1 * r.x1;
        }
        const double det = h00 * h11 - h01 * h01;
        f.b[0] += (h11 * g0 - h01 * g1) / det;
        f.b[1] += (h00 * g1 - h01 * g0) / det;
        f.covariance[0] = h11 / det;
        f.covariance[1] = -h01 / det;
        f.covariance[2] = h00 / det;
    }
    return f;
}

// The sample of a Poisson regression's two coefficients against the estimates: each
// posterior mean within `meanBound` standard errors of its estimate, each posterior
// standard deviation between 0.6 and 1.5 standard errors.
void expectPosteriorOfEstimates(const std::vector<std::vector<double>>& rows, const ThreadWorkspace* ws,
                                const PoissonFit& fit, double meanBound)
{
    for (int32_t i = 0; i < ws->parameterCount; ++i) {
        const ParameterDescriptor& d = ws->parameterInfo[i];
        const int j = d.blockIndex;
        double sum = 0.0, square = 0.0;
        for (const auto& row : rows) {
            const double v = row[static_cast<size_t>(3 + d.number)];
            sum += v;
            square += v * v;
        }
        const double n = static_cast<double>(rows.size());
        const double mean = sum / n;
        const double sd = std::sqrt(std::max(square / n - mean * mean, 0.0));
        const double se = std::sqrt(fit.covariance[j == 0 ? 0 : 2]);
        SCOPED_TRACE(testing::Message() << "coefficient " << j << ": mean " << mean << ", sd " << sd << ", estimate "
                                        << fit.b[j] << ", se " << se);
        EXPECT_LT(std::fabs(mean - fit.b[j]), meanBound * se);
        EXPECT_GT(sd, 0.6 * se);
        EXPECT_LT(sd, 1.5 * se);
    }
}

TEST_F(MetropolisTest, APoissonRegressionsPosteriorCentresOnItsEstimates)
{
    std::vector<fittest::Row> data;
    const std::string csv = poissonCsv(&data);
    const PoissonFit fit = poissonFit(data);
    chain(100, 800);
    ASSERT_TRUE(ready(csv, DIST_POISSON, "x1", 1, LINK_LOG));
    ASSERT_EQ(bayMetropolisSample(instance), 0u);
    const auto rows = storedRows();
    ASSERT_EQ(rows.size(), 800u);
    // The flat prior's posterior: centred on the estimates (within the Monte Carlo error
    // of a few hundred correlated draws), as wide as their standard errors.
    expectPosteriorOfEstimates(rows, worker(0)->workspace, fit, 0.5);
}

// Two Poisson regressions far apart, 40% log mu = 0.5 + 0.3 x and 60% log mu = 2.5 -
// 0.4 x, x uniform on (-1, 1), drawn with a fixed seed: each posterior mean (the
// components matched by the order of their intercepts) lies within three posterior
// standard deviations of the truth.
TEST_F(MetropolisTest, TheCoefficientsOfASeparatedPoissonRegressionMixtureLieNearTheTruth)
{
    const double truth[2][2] = {{0.5, 0.3}, {2.5, -0.4}};
    std::mt19937_64 engine(20261217);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::bernoulli_distribution second(0.6);
    std::vector<fittest::Row> data;
    for (int i = 0; i < 300; ++i) {
        const double x = unit(engine);
        const double* b = truth[second(engine) ? 1 : 0];
        std::poisson_distribution<int> count(std::exp(b[0] + b[1] * x));
        data.push_back({static_cast<double>(count(engine)), x, 0.0});
    }
    chain(200, 600);
    ASSERT_TRUE(ready(fittest::csvOf(data), DIST_POISSON, "x1", 2, LINK_LOG));
    ASSERT_EQ(bayMetropolisSample(instance), 0u);
    const auto rows = storedRows();
    ASSERT_EQ(rows.size(), 600u);
    double sum[2][2] = {}, square[2][2] = {};
    for (const auto& row : rows) {
        std::vector<Component> c = componentsOf(row, 2);
        std::sort(c.begin(), c.end(), [](const Component& a, const Component& b) { return a.b0 < b.b0; });
        for (int k = 0; k < 2; ++k) {
            const double b[2] = {c[k].b0, c[k].b1};
            for (int j = 0; j < 2; ++j) {
                sum[k][j] += b[j];
                square[k][j] += b[j] * b[j];
            }
        }
    }
    const double n = static_cast<double>(rows.size());
    for (int k = 0; k < 2; ++k) {
        for (int j = 0; j < 2; ++j) {
            const double mean = sum[k][j] / n;
            const double sd = std::sqrt(std::max(square[k][j] / n - mean * mean, 0.0));
            SCOPED_TRACE(testing::Message() << "component " << k << ", coefficient " << j << ": mean " << mean
                                            << ", sd " << sd);
            EXPECT_GT(sd, 0.0);
            EXPECT_LT(std::fabs(mean - truth[k][j]), 3.0 * sd);
        }
    }
}

// Separated mixtures of two Poisson and of two binomial regressions (2000 rows), from
// the sampler's own initial values: every coefficient's posterior mean lies within four
// posterior standard deviations of the maximum-likelihood estimate of an independent EM
// fit, and the proposals of both blocks, the approximations at their own scale, accept
// at least 80% of the sampling iterations. The components are matched by the order of
// their intercepts.
TEST_F(MetropolisTest, SeparatedCountAndEventMixturesCentreOnTheirEstimates)
{
    struct Case {
        const char* what;
        emref::Family family;
        uint32_t dist, link;
        emref::Mixture truth;
        uint64_t seed;
    };
    const Case cases[] = {
        {"Poisson", emref::Family::Poisson, DIST_POISSON, LINK_LOG, {{0.4, 0.6}, {{{0.5, 0.3}}, {{2.5, -0.6}}}}, 5},
        {"binomial", emref::Family::Binomial, DIST_BINOMIAL, LINK_LOGIT,
         {{0.4, 0.6}, {{{-1.5, 0.8}}, {{1.2, -1.0}}}}, 6},
    };
    useWorkers(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const emref::Sample sample = emref::simulate(c.truth, c.family, 2000, c.seed);
        emref::EmSettings settings;
        settings.family = c.family;
        const emref::EmFit ml = emref::fitMixture(sample, c.truth, settings);
        ASSERT_TRUE(ml.converged);
        std::vector<emref::Component> estimates = ml.estimate.components;
        std::sort(estimates.begin(), estimates.end(),
                  [](const emref::Component& a, const emref::Component& b) { return a.beta[0] < b.beta[0]; });

        mh::DataSourceSpec spec = fittest::roles({"y"});
        if (c.family == emref::Family::Binomial) spec.trials = "t";
        chain(80, 120);
        ASSERT_TRUE(ready(emref::csvText(sample), spec, c.dist, "x1", 2, c.link));
        ASSERT_EQ(bayMetropolisSample(instance), 0u);
        const auto rows = storedRows();
        ASSERT_EQ(rows.size(), 120u);
        double sum[2][2] = {}, square[2][2] = {};
        for (const auto& row : rows) {
            std::vector<Component> k = componentsOf(row, 2);
            std::sort(k.begin(), k.end(), [](const Component& a, const Component& b) { return a.b0 < b.b0; });
            for (int j = 0; j < 2; ++j) {
                const double b[2] = {k[static_cast<size_t>(j)].b0, k[static_cast<size_t>(j)].b1};
                for (int i = 0; i < 2; ++i) {
                    sum[j][i] += b[i];
                    square[j][i] += b[i] * b[i];
                }
            }
        }
        const double n = static_cast<double>(rows.size());
        for (int j = 0; j < 2; ++j) {
            for (int i = 0; i < 2; ++i) {
                const double mean = sum[j][i] / n;
                const double sd = std::sqrt(std::max(square[j][i] / n - mean * mean, 0.0));
                const double estimate = estimates[static_cast<size_t>(j)].beta[static_cast<size_t>(i)];
                SCOPED_TRACE(testing::Message() << "component " << j << ", coefficient " << i << ": mean " << mean
                                                << ", sd " << sd << ", estimate " << estimate);
                EXPECT_GT(sd, 0.0);
                EXPECT_LT(std::fabs(mean - estimate), 4.0 * sd);
            }
        }
        const McmcComponentBlocks* b = worker(0)->mcmcAlloc;
        ASSERT_EQ(b->samplingIterations, 120);
        for (int32_t k = 0; k < 2; ++k) {
            const double rate = b->acceptances[k] / static_cast<double>(b->samplingIterations);
            SCOPED_TRACE(testing::Message() << "block " << k << " accepts " << rate);
            EXPECT_GE(rate, 0.8);
        }
        destroy();
    }
}

// Counts that grow steeply with x: y ~ Poisson(exp(2 + 0.5 x)), x on (0, 3), drawn with a
// fixed seed. From the prior mode (0, 0) the one-step proposal leaps far past the
// estimates; the walk brings the chain to them in the burn-in.
TEST_F(MetropolisTest, ASingleComponentChainFromThePriorModeReachesTheEstimates)
{
    std::mt19937_64 engine(17);
    std::uniform_real_distribution<double> ux(0.0, 3.0);
    std::vector<fittest::Row> data;
    for (int i = 0; i < 150; ++i) {
        const double x = std::round(ux(engine) * 64.0) / 64.0;
        std::poisson_distribution<int> count(std::exp(2.0 + 0.5 * x));
        data.push_back({static_cast<double>(count(engine)), x, 0.0});
    }
    const PoissonFit fit = poissonFit(data);
    bayes.initialValues = INIT_PRIOR_MODE;
    chain(400, 400);
    ASSERT_TRUE(ready(fittest::csvOf(data), DIST_POISSON, "x1", 1, LINK_LOG));
    const ThreadWorkspace* ws = worker(0)->workspace;
    for (int32_t i = 0; i < ws->parameterCount; ++i) EXPECT_EQ(ws->parameters[i], 0.0);
    ASSERT_EQ(bayMetropolisSample(instance), 0u);
    const auto rows = storedRows();
    ASSERT_EQ(rows.size(), 400u);
    expectPosteriorOfEstimates(rows, ws, fit, 1.0);
    const McmcComponentBlocks* b = worker(0)->mcmcAlloc;
    EXPECT_GE(b->acceptances[0] / static_cast<double>(b->samplingIterations), 0.15);
}

// A block that accepts no proposal in 50 sampling iterations or more ends the chain with
// an error that names its component; the other block's proposals went on being
// accepted, and the sample is stored and closed. Fewer iterations do not fail the chain
// (a rejection or two is ordinary in a short one), but its low acceptance is warned
// about all the same.
TEST_F(MetropolisTest, ABlockThatNeverMovesInFiftyIterationsFailsTheChain)
{
    const Status stuck = msgStatus(VARNIX_BAYES_BLOCK_STUCK);
    const Status low = msgStatus(VARNIX_BAYES_LOW_ACCEPTANCE);
    useWorkers(1);
    for (const int32_t iterations : {1, 49, 50}) {
        SCOPED_TRACE(iterations);
        const bool judged = iterations >= 50;
        chain(40, iterations);
        ASSERT_TRUE(readyRegression(2));
        g_hopelessBlock = 1;
        const size_t before = messages().size();
        EXPECT_EQ(bayMetropolisSample(instance), judged ? stuck : 0u);
        g_hopelessBlock = -1;
        const McmcComponentBlocks* b = worker(0)->mcmcAlloc;
        EXPECT_EQ(b->samplingIterations, iterations);
        EXPECT_EQ(b->acceptances[1], 0.0);
        if (judged) {
            EXPECT_GT(b->acceptances[0], 0.0);
        }
        EXPECT_EQ(storedRows().size(), static_cast<size_t>(iterations));
        EXPECT_TRUE(storeClosed());
        size_t errors = 0, warnings = 0;
        const auto said = messages();
        for (size_t i = before; i < said.size(); ++i) {
            const auto& m = said[i];
            errors += m.first == SEV_ERROR && m.second == stuck;
            warnings += m.first == SEV_WARNING && m.second == low;
        }
        EXPECT_EQ(errors, judged ? 1u : 0u);
        EXPECT_EQ(warnings, judged ? 0u : 1u);
        destroy();
    }
}

// ---------------------------------------------------------------------------
// Proposals whose likelihood cannot be evaluated.

// A block whose proposal lands where the likelihood pass faults is rejected, and the
// chain goes on: here a pass faults wherever a block's intercept exceeds its initial
// value. No stored row holds such an intercept; every row's log likelihood is the
// mixture's at the row's parameters (the blocks of a mixture decided one by one after
// a failed pass, each kept on its own side); every block moved; and some passes failed.
TEST_F(MetropolisTest, ProposalsWhoseLikelihoodFaultsAreRejected)
{
    useWorkers(2);
    for (const int32_t K : {1, 2}) {
        SCOPED_TRACE(K);
        chain(20, 200);
        ASSERT_TRUE(readyRegression(K));
        const ThreadWorkspace* ws = worker(0)->workspace;
        for (int32_t k = 0; k < K; ++k) g_faultAbove[k] = ws->parameters[ws->blocks[k].meanOffset];
        const double bounds[2] = {g_faultAbove[0], g_faultAbove[1]};
        ASSERT_EQ(bayMetropolisSample(instance), 0u);
        g_faultAbove[0] = g_faultAbove[1] = HUGE_VAL;
        const auto rows = storedRows();
        ASSERT_EQ(rows.size(), 200u);
        for (const auto& row : rows) {
            const std::vector<Component> c = componentsOf(row, K);
            for (int32_t k = 0; k < K; ++k) EXPECT_LE(c[static_cast<size_t>(k)].b0, bounds[k]) << "iteration " << row[0];
            const double expected = regressionLogLikelihood(c);
            EXPECT_NEAR(row[1], expected, 1e-9 * std::fabs(expected)) << "iteration " << row[0];
        }
        const McmcComponentBlocks* b = worker(0)->mcmcAlloc;
        for (int32_t k = 0; k < K; ++k) EXPECT_GT(b->acceptances[k], 0.0) << "block " << k;
        EXPECT_LT(g_finishedLikelihoodPasses.load(), g_passes[TASK_MCMC_LIKELIHOOD].load());
        destroy();
    }
}

// The proposal of a mixture whose pass faults has its blocks evaluated one by one, each
// beside the others' current coefficients, at the variances the iteration drew: the
// Metropolis-Hastings ratio compares the proposal with the current point under the same
// variances. Every likelihood pass between two allocations (one iteration) sees the
// same variances, and the variances change from one iteration to the next.
TEST_F(MetropolisTest, BlocksEvaluatedOneByOneKeepTheIterationsVariances)
{
    useWorkers(2);
    chain(10, 40);
    ASSERT_TRUE(readyRegression(2));
    ASSERT_TRUE(bayesState()->conjugateScaleDraw);
    const ThreadWorkspace* ws = worker(0)->workspace;
    g_faultAbove[0] = ws->parameters[ws->blocks[0].meanOffset];
    g_passScales.clear();
    ASSERT_EQ(bayMetropolisSample(instance), 0u);
    g_faultAbove[0] = HUGE_VAL;
    int oneByOne = 0, iterations = 0;
    const std::vector<double>* drawn = nullptr;  // the variances of the iteration's first pass
    const std::vector<double>* before = nullptr;  // and of the iteration before
    int passes = 0;
    for (const PassScales& pass : g_passScales) {
        ASSERT_EQ(pass.variances.size(), 2u);
        if (pass.kind == TASK_MCMC_ALLOCATE) {
            oneByOne += passes > 2;
            passes = 0;
            before = drawn;
            drawn = nullptr;
            continue;
        }
        ++passes;
        if (!drawn) {
            drawn = &pass.variances;
            ++iterations;
            if (before) {
                EXPECT_NE(*drawn, *before) << "iteration " << iterations;
            }
            continue;
        }
        EXPECT_EQ(pass.variances, *drawn) << "iteration " << iterations << ", pass " << passes;
    }
    EXPECT_EQ(iterations, 50);
    EXPECT_GT(oneByOne, 0);
}

// The acceptance table: none before a chain has sampled, then a row per block with its
// component, its share of accepted sampling iterations and its tuned scale; none again
// once a reset has released the fit's buffers.
TEST_F(MetropolisTest, TheAcceptanceTableShowsEachBlockOfTheLastChain)
{
    chain(40, 30);
    ASSERT_TRUE(readyRegression(2));
    TableRequest request{};
    request.tableId = msgStatus(VARNIX_Macc_Label);
    request.keep = 1;  // the table stays in the set, to be read here
    EXPECT_EQ(tabBuild(instance, &request), nullptr);
    ASSERT_EQ(bayMetropolisSample(instance), 0u);
    Table* table = tabBuild(instance, &request);
    ASSERT_NE(table, nullptr);
    const auto cells = mh::tableCells(table);
    ASSERT_EQ(cells.size(), 2u);
    const McmcComponentBlocks* b = worker(0)->mcmcAlloc;
    for (size_t k = 0; k < 2; ++k) {
        ASSERT_EQ(cells[k].size(), 3u);
        EXPECT_EQ(std::stod(cells[k][0]), static_cast<double>(k + 1));
        const double rate = std::stod(cells[k][1]);
        EXPECT_GE(rate, 0.0);
        EXPECT_LE(rate, 1.0);
        EXPECT_NEAR(rate * 30.0, std::round(rate * 30.0), 1e-3);  // a count of the 30 iterations
        EXPECT_NEAR(std::stod(cells[k][2]), b->proposalScales[k], 1e-4 * b->proposalScales[k]);
    }
    ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(tabBuild(instance, &request), nullptr);
}

// ---------------------------------------------------------------------------
// The progress meter: each phase counted against its own total, the burn-in and then
// the N sampling iterations of the chain plan (n = 30, t = 4: N = 29), on a clock that
// moves on 0.3 seconds at every reading, reporting every second.

TEST_F(MetropolisTest, TheProgressMeterCountsEachPhaseAgainstItsTotal)
{
    for (const int32_t K : {1, 2}) {
        SCOPED_TRACE(K);
        progresstest::ChainProgressScript script;
        script.clock.tick = 300000;
        progress = &script;
        chain(12, 30, 4);
        bayes.progressInterval = 1;
        ASSERT_TRUE(readyRegression(K));
        progress = nullptr;
        ASSERT_NE(bayesState()->progress, nullptr);
        script.swapTimer(state());
        EXPECT_EQ(bayMetropolisSample(instance), 0u);
        script.restoreTimer(state());
        progresstest::expectChainTotals(script.reports, 12, 29);
        destroy();
    }
}

// ---------------------------------------------------------------------------
// Failures: by phase, with the store closed.

TEST_F(MetropolisTest, AFailedPassEndsTheChainWithTheStatusOfItsPhase)
{
    constexpr Status kFailure = 0x8C7F0042u;
    // What the task engine makes of a pass whose block kernel failed.
    constexpr Status kFailedPass = HOST_NULL_OBJECT;
    const Status burnInFailure = msgStatus(VARNIX_BAYES_METROFAILED_BURNIN);
    const Status samplingFailure = msgStatus(VARNIX_BAYES_METROFAILED);
    struct Case {
        const char* what;
        int32_t K;
        uint32_t kind;
        int failAt;
        Status failStatus;  // 0: a terminate request posted in the pass
        Status returned;
    };
    // Burn-in 3 and 5 sampling iterations. K = 2: allocation pass 1 is the initial one,
    // 2 to 4 those of the burn-in; likelihood passes 1 to 6 those of the burn-in, odd at
    // the current point and even at the proposal, while no pass fails. K = 1 with burn-in
    // 1: its first pass is at the current point, and a request ends any pass.
    const Case cases[] = {
        {"a likelihood pass at the current point in burn-in", 2, TASK_MCMC_LIKELIHOOD, 3, kFailure, burnInFailure},
        {"a likelihood pass at the current point in sampling", 2, TASK_MCMC_LIKELIHOOD, 9, kFailure, samplingFailure},
        {"a terminate request in a likelihood pass at the current point", 2, TASK_MCMC_LIKELIHOOD, 7, 0,
         samplingFailure},
        {"a terminate request in a likelihood pass at the proposal", 2, TASK_MCMC_LIKELIHOOD, 4, 0, burnInFailure},
        {"the initial allocation", 2, TASK_MCMC_ALLOCATE, 1, kFailure, kFailedPass},
        {"an allocation in burn-in", 2, TASK_MCMC_ALLOCATE, 3, kFailure, kFailedPass},
        {"an allocation in sampling", 2, TASK_MCMC_ALLOCATE, 6, kFailure, kFailedPass},
        {"a terminate request in a sampling allocation", 2, TASK_MCMC_ALLOCATE, 6, 0, MSG_USER_TERMINATE},
        {"a single component's pass in burn-in", 1, TASK_MCMC_LIKELIHOOD, 1, kFailure, burnInFailure},
        {"a terminate request in a single component's pass in sampling", 1, TASK_MCMC_LIKELIHOOD, 4, 0,
         samplingFailure},
    };
    useWorkers(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chain(c.K == 2 ? 3 : 1, 5);
        ASSERT_TRUE(readyRegression(c.K));
        g_script = {c.kind, c.failAt, c.failStatus};
        const size_t said = messages().size();
        EXPECT_EQ(bayMetropolisSample(instance), c.returned);
        EXPECT_TRUE(storeClosed());
        // The samplers leave their status to the fit to report.
        EXPECT_EQ(messages().size(), said);
        // The chain stopped at the failed pass.
        EXPECT_EQ(g_passes[c.kind].load(), c.failAt);
        if (c.failStatus == 0) {
            EXPECT_EQ(state()->runStatus, MSG_USER_TERMINATE);
        }
        g_script = {};
        destroy();
    }
}

TaskRowKernel g_ownRowKernel = nullptr;
Status failingRow(WorkerContext*) { return HOST_BAD_ARGUMENT; }

// The objective pass at the initial values: a failure ends the chain before anything is
// stored, as a failure of the sampling phase whose first row it evaluates.
TEST_F(MetropolisTest, AFailedEvaluationOfTheInitialValuesEndsTheChain)
{
    for (const int32_t K : {1, 2}) {
        SCOPED_TRACE(K);
        chain(0, 5, 1, true);
        ASSERT_TRUE(readyRegression(K));
        const Status failed = msgStatus(VARNIX_BAYES_METROFAILED);
        const size_t said = messages().size();
        g_ownRowKernel = engSetRowKernel(failingRow);
        EXPECT_EQ(bayMetropolisSample(instance), failed);
        engSetRowKernel(g_ownRowKernel);
        EXPECT_TRUE(storedRows().empty());
        EXPECT_TRUE(storeClosed());
        EXPECT_EQ(messages().size(), said);
        EXPECT_EQ(g_passes[TASK_MCMC_LIKELIHOOD].load() + g_passes[TASK_MCMC_ALLOCATE].load(), 0);
        destroy();
    }
}

// The chain's steps are timed when the options ask for it, also when it fails.
TEST_F(MetropolisTest, TheChainsStepsAreTimed)
{
    threads.timing = 1;
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail);
        chain(2, 3);
        ASSERT_TRUE(readyRegression(2));
        // The pass at the current point of the second sampling iteration.
        if (fail) g_script = {TASK_MCMC_LIKELIHOOD, 7, 0x8C7F0042u};
        EXPECT_EQ(bayMetropolisSample(instance), fail ? msgStatus(VARNIX_BAYES_METROFAILED) : 0u);
        g_script = {};
        std::vector<std::string> labels;
        for (const auto& row : mh::tableCells(state()->timingTable))
            for (const auto& cell : row) labels.push_back(cell);
        for (const char* label : {"Bayes Setup", "Burnin Samples", "MCMC Samples"})
            EXPECT_NE(std::find(labels.begin(), labels.end(), label), labels.end()) << label;
        destroy();
    }
}

}  // namespace
