// The augmentation passes' kernels on rows of small regressions read by the data intake:
// replicates by frequency, known and drawn components (counted by the uniforms the
// worker's stream gave), the conjugate statistics and scale statistics against sums
// written out here, the working rows' cross products against one step of iteratively
// reweighted least squares in closed form, and the faults mended: the prior mixing
// probabilities while the chain allocates from the prior, the frequency counted once,
// and draw indexes kept inside the components.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "tests/bayes/augmentation_fixture.h"

namespace {

using augtest::RowValues;

// theta of a normal regression on (1, x): K = 1 (b0, b1, sigma^2); K = 2 the two
// components' means 0 and 10 at x = 0, unit variances, an even mixing logit.
const std::vector<double> kNormal1 = {0.5, 1.0, 2.0};
const std::vector<double> kNormal2 = {0.0, 0.0, 10.0, 0.0, 1.0, 1.0, 0.0};

// Rows read by the intake; the tests write their own rows in the same layout.
const std::vector<RowValues> kSourceRows = {{1.0, 0.5, 1.0, 0.0, 3.0}, {2.0, -0.5, 2.0, 1.0, 4.0},
                                            {0.0, 1.5, 1.0, 0.0, 2.0}, {3.0, 0.0, 1.0, 5.0, 5.0}};

// The uniforms a stream gave since it was made: the first draw of a twin of its seed
// that equals its next one, after `taken` draws of the twin.
int32_t uniformsTaken(RandomStream* stream, double seed)
{
    RandomStream twin{};
    twin.seedValue = seed;
    rngInitStream(&twin);
    std::vector<double> ahead;
    for (int i = 0; i < 64; ++i) ahead.push_back(twin.variates.drawUniform(&twin));
    const double next = stream->variates.drawUniform(stream);
    for (size_t i = 0; i < ahead.size(); ++i)
        if (ahead[i] == next) return static_cast<int32_t>(i);
    return -1;
}

constexpr double kSeed0 = 4321.0;  // worker 0's stream (augmentation_fixture.h)

int64_t total(const augtest::WorkerBuffers& b, int32_t K)
{
    int64_t n = 0;
    for (int32_t k = 0; k < K; ++k) n += b.counts[static_cast<size_t>(k)];
    return n;
}

class AugmentationTest : public augtest::AugmentTest {
protected:
    // An instance of one worker over the source rows for a pass of the conjugate
    // sampler, or of the coefficient blocks' samplers, each drawing in the likelihood
    // pass.
    EngineInstance* loadFor(uint32_t dist, int32_t K, const std::vector<double>& theta, bool conjugate)
    {
        EngineInstance* in = load(kSourceRows, dist, LINK_IDENTITY, K, theta);
        bayes.conjugate = bayes.conjugateUpdate = conjugate;
        bayes.coefficientBlocks = !conjugate;
        bayes.drawInAugmentation = 1;
        return in;
    }
};

// A row's replicates are the integer part of its frequency: 2.7 makes two draws, 0.5
// none, on both the conjugate path and the regression path; a component bound at or
// beyond K, negative or missing names no component and is drawn, one in [0, K) is taken
// without a draw.
TEST_F(AugmentationTest, ReplicatesFollowTheFrequencyAndOnlyUnknownComponentsAreDrawn)
{
    struct Case {
        const char* name;
        bool conjugate;
        RowValues row;
        int64_t counted;
        int32_t draws;
    };
    const Case cases[] = {
        {"conjugate f 2.7", true, {9.0, 0.0, 2.7}, 2, 2},
        {"conjugate f 0.5", true, {9.0, 0.0, 0.5}, 0, 0},
        {"regression f 2.7", false, {9.0, 0.0, 2.7}, 2, 2},
        {"regression f 0.5", false, {9.0, 0.0, 0.5}, 0, 0},
        {"bound K is drawn", false, {9.0, 0.0, 1.0, 2.0}, 1, 1},
        {"bound past K is drawn", true, {9.0, 0.0, 1.0, 2147483647.0}, 1, 1},
        {"missing bound is drawn", false, {9.0, 0.0, 1.0, MISSING_DOT}, 1, 1},
        {"negative bound is drawn", true, {9.0, 0.0, 1.0, -1.0}, 1, 1},
        {"bound 0 is known", false, {9.0, 0.0, 3.0, 0.0}, 3, 0},
        {"bound 1 is known", true, {9.0, 0.0, 1.0, 1.0}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineInstance* in = loadFor(DIST_NORMAL, 2, kNormal2, c.conjugate);
        ASSERT_NE(in, nullptr);
        ASSERT_EQ(runRows(in, TASK_MCMC_LIKELIHOOD, {c.row}), 0u);
        augtest::WorkerBuffers& b = buffersOf();
        EXPECT_EQ(total(b, 2), c.counted);
        if (c.row.bound >= 0.0 && c.row.bound < 2.0) {
            EXPECT_EQ(b.counts[static_cast<size_t>(c.row.bound)], c.counted);
        }
        EXPECT_EQ(uniformsTaken(&b.stream, kSeed0), c.draws);
        EXPECT_EQ(b.counts[2], augtest::kSentinel);
        dropInstance();
    }
}

// With one component every row goes to component 0 without a draw, on both paths; the
// rows count their frequencies (3 + 2 + 1 = 6). The likelihood leaves the log density
// multiplied by the frequency already: both paths add it once, as the objective has it.
TEST_F(AugmentationTest, OneComponentTakesEveryRowWithoutADrawAndItsFrequencyOnce)
{
    for (const bool conjugate : {true, false}) {
        SCOPED_TRACE(conjugate ? "conjugate" : "regression");
        EngineInstance* in = loadFor(DIST_NORMAL, 1, kNormal1, conjugate);
        ASSERT_NE(in, nullptr);
        ASSERT_EQ(runRows(in, TASK_MCMC_LIKELIHOOD, {{1.0, 0.5, 3.0}, {2.0, 1.0, 2.0}, {-1.0, 0.0, 1.0}}), 0u);
        augtest::WorkerBuffers& b = buffersOf();
        EXPECT_EQ(b.counts[0], 6);
        EXPECT_EQ(b.counts[1], augtest::kSentinel);
        EXPECT_EQ(uniformsTaken(&b.stream, kSeed0), 0);
        const double objective = in->state->workers[0]->workspace->objective;
        ASSERT_NE(objective, 0.0);
        EXPECT_DOUBLE_EQ(b.sums.componentLogLik[0], -objective);
        dropInstance();
    }
}

// A binomial component's conjugate statistics are its weighted successes and failures;
// its residual sums stay 0.
TEST_F(AugmentationTest, BinomialStatisticsAreSuccessesAndFailures)
{
    EngineInstance* in = load(kSourceRows, DIST_BINOMIAL, LINK_LOGIT, 1, {0.1, 0.4}, 1, true);
    ASSERT_NE(in, nullptr);
    bayes.conjugate = bayes.conjugateUpdate = 1;
    ASSERT_EQ(runRows(in, TASK_MCMC_LIKELIHOOD, {{2.0, 0.5, 1.0, 0.0, 5.0}, {3.0, -1.0, 2.0, 0.0, 4.0},
                                                 {0.0, 1.0, 1.0, 0.0, 3.0}}),
              0u);
    const McmcWorkerState& s = buffersOf().sums;
    EXPECT_EQ(s.responseSums[0], 2.0 + 2.0 * 3.0 + 0.0);
    EXPECT_EQ(s.failureSums[0], 3.0 + 2.0 * 1.0 + 3.0);
    EXPECT_EQ(s.weightSums[0], 4.0);
    EXPECT_EQ(s.residualSums[0], 0.0);
    EXPECT_EQ(s.componentCounts[0], 4);
}

// The conjugate normal's scale statistic (S2 - S1^2/c)/c of the component the rows are
// known to come from, and 0 for the component no row went to.
TEST_F(AugmentationTest, ScaleStatisticsOfTheNormalAndOfAnEmptyComponent)
{
    EngineInstance* in = load(kSourceRows, DIST_NORMAL, LINK_IDENTITY, 2, kNormal2);
    ASSERT_NE(in, nullptr);
    bayes.conjugate = bayes.conjugateUpdate = 1;
    augtest::WorkerBuffers& b = buffersOf();
    b.sums.scaleStatistics[1] = 99.0;
    ASSERT_EQ(runRows(in, TASK_MCMC_LIKELIHOOD, {{1.0, 0.0, 1.0, 0.0}, {2.0, 0.0, 2.0, 0.0}, {4.0, 0.0, 1.0, 0.0}}),
              0u);
    ASSERT_EQ(bayFinishAugmentation(in), 0u);
    EXPECT_EQ(b.counts[0], 4);
    EXPECT_EQ(b.counts[1], 0);
    const double S1 = 1.0 + 2.0 * 2.0 + 4.0, S2 = 1.0 + 2.0 * 4.0 + 16.0;
    EXPECT_DOUBLE_EQ(b.sums.scaleStatistics[0], (S2 - S1 * S1 / 4.0) / 4.0);
    EXPECT_EQ(b.sums.scaleStatistics[1], 0.0);
}

// One row's working row against one step of iteratively reweighted least squares: s =
// (1, x, z) with z = eta + r/(d n), added with weight w f d^2 n / V (V the variance
// function of the mean alone, d = dmu/deta).
TEST_F(AugmentationTest, WorkingRowIsOneReweightedLeastSquaresStep)
{
    struct Case {
        const char* name;
        uint32_t dist, link;
        std::vector<double> theta;
        RowValues row;
        bool trials;
        // The closed forms at eta = b0 + b1 x: mu, dmu/deta and the variance function.
        double (*mean)(double eta);
        double (*slope)(double eta);
        double (*variance)(double mu, const std::vector<double>& theta);
    };
    const Case cases[] = {
        {"normal", DIST_NORMAL, LINK_IDENTITY, kNormal1, {3.0, 1.5, 2.0}, false,
         [](double eta) { return eta; }, [](double) { return 1.0; },
         [](double, const std::vector<double>& t) { return t[2]; }},
        {"poisson", DIST_POISSON, LINK_LOG, {0.2, 0.3}, {4.0, 2.0, 1.0}, false,
         [](double eta) { return std::exp(eta); }, [](double eta) { return std::exp(eta); },
         [](double mu, const std::vector<double>&) { return mu; }},
        {"binomial", DIST_BINOMIAL, LINK_LOGIT, {0.1, 0.4}, {2.0, -1.0, 1.0, 0.0, 5.0}, true,
         [](double eta) { return 1.0 / (1.0 + std::exp(-eta)); },
         [](double eta) { const double m = 1.0 / (1.0 + std::exp(-eta)); return m * (1.0 - m); },
         [](double mu, const std::vector<double>&) { return mu * (1.0 - mu); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        source = nullptr;
        EngineInstance* in = load(kSourceRows, c.dist, c.link, 1, c.theta, 1, c.trials);
        ASSERT_NE(in, nullptr);
        bayes.coefficientBlocks = bayes.drawInAugmentation = 1;
        ASSERT_EQ(runRows(in, TASK_MCMC_LIKELIHOOD, {c.row}), 0u);
        const double eta = c.theta[0] + c.theta[1] * c.row.x, mu = c.mean(eta), d = c.slope(eta);
        const double n = c.row.n, r = c.row.y - mu * n;
        const double z = eta + r / (d * n), e = c.row.f * d * d * n / c.variance(mu, c.theta);
        const double s[3] = {1.0, c.row.x, z};
        const std::vector<double>& matrix = buffersOf().matrices[0];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j <= i; ++j)
                EXPECT_NEAR(matrix[static_cast<size_t>(numPackedIndex(i, j))], e * s[i] * s[j],
                            1e-13 * (1.0 + std::fabs(e * s[i] * s[j])))
                    << i << "," << j;
        // A model with a scale sums w f r^2.
        EXPECT_DOUBLE_EQ(buffersOf().residuals[0], c.dist == DIST_NORMAL ? c.row.f * r * r : 0.0);
        dropInstance();
        mh::closeDataSource(source);
        source = nullptr;
    }
}

// A t component weighs each replicate by its latent precision lambda = G / ((nu +
// r^2/sigma^2)/2), G a gamma((1 + nu)/2) variate of the worker's stream: the regression
// pass per replicate (here 2), in its residual sum and its working row's weight, the
// conjugate pass once for the row, in its three sums with the weight w f.
TEST_F(AugmentationTest, TComponentsWeighByTheirLatentPrecision)
{
    const RowValues row{4.0, 1.0, 2.0};
    const double nu = 5.0, sigma2 = kNormal1[2], eta = kNormal1[0] + kNormal1[1] * row.x, r = row.y - eta;
    for (const bool conjugate : {false, true}) {
        SCOPED_TRACE(conjugate ? "conjugate" : "regression");
        EngineInstance* in = loadFor(DIST_T, 1, kNormal1, conjugate);
        ASSERT_NE(in, nullptr);
        ASSERT_EQ(runRows(in, TASK_MCMC_LIKELIHOOD, {row}), 0u);
        RandomStream twin{};
        twin.seedValue = kSeed0;
        rngInitStream(&twin);
        const auto lambda = [&] { return twin.variates.drawGamma(&twin, (1.0 + nu) * 0.5) / (0.5 * (nu + r * r / sigma2)); };
        const augtest::WorkerBuffers& b = buffersOf();
        if (conjugate) {
            const double v = row.f * lambda();
            EXPECT_DOUBLE_EQ(b.sums.weightSums[0], v);
            EXPECT_DOUBLE_EQ(b.sums.responseSums[0], v * row.y);
            EXPECT_DOUBLE_EQ(b.sums.residualSums[0], v * row.y * row.y);
        } else {
            const double lambdas = lambda() + lambda();
            EXPECT_DOUBLE_EQ(b.residuals[0], r * r * lambdas);
            const double s[3] = {1.0, row.x, eta + r};
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j <= i; ++j)
                    EXPECT_NEAR(b.matrices[0][static_cast<size_t>(numPackedIndex(i, j))], lambdas / sigma2 * s[i] * s[j],
                                1e-13 * (1.0 + std::fabs(lambdas / sigma2 * s[i] * s[j])));
            // Each replicate adds its share of the row's log density.
            EXPECT_DOUBLE_EQ(b.sums.componentLogLik[0], -in->state->workers[0]->workspace->objective);
        }
        EXPECT_EQ(b.counts[0], 2);
        dropInstance();
    }
}

// While the chain allocates from the prior, both the likelihood pass and the
// allocation pass draw the components from the prior mixing probabilities (even here),
// not from the posterior, which puts every replicate of a row at 10 in component 1.
TEST_F(AugmentationTest, AllocationFromThePriorDrawsFromThePriorMixing)
{
    for (const uint32_t kind : {uint32_t{TASK_MCMC_LIKELIHOOD}, uint32_t{TASK_MCMC_ALLOCATE}}) {
        for (const uint8_t fromPrior : {uint8_t{0}, uint8_t{1}}) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << " from the prior " << int{fromPrior});
            EngineInstance* in = load(kSourceRows, DIST_NORMAL, LINK_IDENTITY, 2, kNormal2);
            ASSERT_NE(in, nullptr);
            bayes.coefficientBlocks = bayes.drawInAugmentation = 1;
            bayes.allocateFromPrior = fromPrior;
            ASSERT_EQ(runRows(in, kind, {{10.0, 0.0, 400.0}}), 0u);
            const augtest::WorkerBuffers& b = buffersOf();
            EXPECT_EQ(b.counts[0] + b.counts[1], 400);
            if (fromPrior) {
                // Binomial(400, 1/2): 200 +- 10 standard deviations.
                EXPECT_GT(b.counts[0], 100);
                EXPECT_LT(b.counts[0], 300);
            } else {
                EXPECT_EQ(b.counts[0], 0);
            }
            dropInstance();
        }
    }
}

// Probabilities whose sum stays below the uniform (0.3 + 0.3) make the draw table give
// K + 1: the draw goes to the last component, never past the K counts or into the drawn
// list as a component that does not exist.
TEST_F(AugmentationTest, DrawsStayInsideTheComponents)
{
    for (const uint32_t kind : {uint32_t{TASK_MCMC_LIKELIHOOD}, uint32_t{TASK_MCMC_ALLOCATE}}) {
        SCOPED_TRACE(testing::Message() << "kind " << kind);
        EngineInstance* in = load(kSourceRows, DIST_NORMAL, LINK_IDENTITY, 2, kNormal2);
        ASSERT_NE(in, nullptr);
        bayes.coefficientBlocks = bayes.drawInAugmentation = bayes.allocateFromPrior = 1;
        ASSERT_EQ(runRows(in, kind, {{5.0, 0.0, 100.0}}, {0.3, 0.3}), 0u);
        const augtest::WorkerBuffers& b = buffersOf();
        EXPECT_EQ(b.counts[2], augtest::kSentinel);
        EXPECT_EQ(b.counts[0] + b.counts[1], 100);
        EXPECT_GT(b.counts[1], 40);  // u above 0.3: about 70 of them
        if (kind == TASK_MCMC_ALLOCATE) {
            EXPECT_EQ(b.blocks.drawnIndex, 100);
            for (int64_t i = 0; i < 100; ++i) EXPECT_LT(b.drawn[static_cast<size_t>(i)], 2) << i;
        }
        dropInstance();
    }
}

// A component label holds any component count: the count sums the statements'
// components, up to 65536 each, past what 16 bits hold.
static_assert(std::numeric_limits<std::remove_pointer_t<decltype(McmcComponentBlocks::drawnComponents)>>::max() >=
              std::numeric_limits<decltype(WorkerContext::components)>::max());

// The drawn list is read and written only inside its capacity: an allocation pass whose
// replicates run past its end fails before it writes, and a likelihood pass that reads
// past the end, or finds an entry that is no component, fails.
TEST_F(AugmentationTest, TheDrawnListIsUsedOnlyInsideItsCapacity)
{
    struct Case {
        const char* what;
        uint32_t kind;
        int64_t capacity;
        std::vector<RowValues> rows;
        int32_t label;  // written at the list's first entry before a likelihood pass
        bool fails;
        int64_t drawnIndex;  // after the pass
    };
    const std::vector<RowValues> sixReplicates = {{10.0, 0.0, 3.0}, {0.0, 0.0, 3.0}};
    const Case cases[] = {
        {"an allocation that fills the list", TASK_MCMC_ALLOCATE, 6, sixReplicates, 0, false, 6},
        {"an allocation past the list's end", TASK_MCMC_ALLOCATE, 5, sixReplicates, 0, true, 3},
        {"a likelihood pass that reads the list to its end", TASK_MCMC_LIKELIHOOD, 6, sixReplicates, 1, false, 6},
        {"a likelihood pass past the list's end", TASK_MCMC_LIKELIHOOD, 5, sixReplicates, 1, true, 5},
        {"a label that is no component", TASK_MCMC_LIKELIHOOD, 6, sixReplicates, 2, true, 0},
        {"a negative label", TASK_MCMC_LIKELIHOOD, 6, sixReplicates, -1, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineInstance* in = load(kSourceRows, DIST_NORMAL, LINK_IDENTITY, 2, kNormal2, 1, false, 2, c.capacity);
        ASSERT_NE(in, nullptr);
        bayes.coefficientBlocks = 1;
        augtest::WorkerBuffers& b = buffersOf();
        EXPECT_EQ(b.blocks.drawnCapacity, c.capacity);
        b.drawn[0] = c.label;
        const Status status = runRows(in, c.kind, c.rows);
        EXPECT_EQ(status != 0, c.fails) << status;
        EXPECT_EQ(b.blocks.drawnIndex, c.drawnIndex);
        EXPECT_LE(b.blocks.drawnIndex, c.capacity);
        dropInstance();
    }
}

// The allocation pass after a likelihood pass with the list: the likelihood pass reads
// each replicate's component from the list, so that the counts it leaves are the list's.
TEST_F(AugmentationTest, LikelihoodPassReadsTheDrawnList)
{
    EngineInstance* in = load(kSourceRows, DIST_NORMAL, LINK_IDENTITY, 2, kNormal2);
    ASSERT_NE(in, nullptr);
    bayes.coefficientBlocks = 1;
    const std::vector<RowValues> rows = {{10.0, 0.0, 3.0}, {0.0, 0.0, 2.0}, {5.0, 0.0, 1.0}};
    ASSERT_EQ(runRows(in, TASK_MCMC_ALLOCATE, rows), 0u);
    const augtest::WorkerBuffers& b = buffersOf();
    EXPECT_EQ(b.blocks.drawnIndex, 6);
    EXPECT_EQ(b.drawn[0], 1);
    EXPECT_EQ(b.drawn[3], 0);
    const double residual0 = 0.0, logLik1 = b.sums.componentLogLik[1];
    ASSERT_EQ(runRows(in, TASK_MCMC_LIKELIHOOD, rows), 0u);
    EXPECT_EQ(b.blocks.drawnIndex, 6);
    // The rows at 10 and at 0 sit on their components' means: only the row at 5 leaves a
    // residual, 25 in whichever component it went to.
    EXPECT_DOUBLE_EQ(b.residuals[0] + b.residuals[1], residual0 + 25.0);
    EXPECT_DOUBLE_EQ(b.sums.componentLogLik[1], logLik1);
}

// A row whose weight is missing or not positive is outside the fit: it adds nothing to
// any sum and draws nothing, on either pass; the rows around it count as ever.
TEST_F(AugmentationTest, RowsOutsideTheFitAddNothing)
{
    for (const uint32_t kind : {uint32_t{TASK_MCMC_LIKELIHOOD}, uint32_t{TASK_MCMC_ALLOCATE}}) {
        SCOPED_TRACE(testing::Message() << "kind " << kind);
        EngineInstance* in = loadFor(DIST_NORMAL, 2, kNormal2, false);
        ASSERT_NE(in, nullptr);
        RowValues zero{9.0, 0.0, 2.0}, missing{9.0, 0.0, 2.0}, known{0.0, 0.0, 1.0, 0.0};
        zero.w = 0.0;
        missing.w = MISSING_DOT;
        ASSERT_EQ(runRows(in, kind, {zero, missing, known}), 0u);
        const augtest::WorkerBuffers& b = buffersOf();
        EXPECT_EQ(b.counts[0], 1);
        EXPECT_EQ(b.counts[1], 0);
        EXPECT_EQ(uniformsTaken(&buffersOf().stream, kSeed0), 0);
        EXPECT_TRUE(std::isfinite(b.sums.componentLogLik[0]));
        EXPECT_EQ(b.sums.componentLogLik[1], 0.0);
        dropInstance();
    }
}

// A row that does not fit the worker's row buffer fails the pass before anything is
// copied; null rows and no rows succeed at once, and other passes do nothing.
TEST_F(AugmentationTest, RowsThatDoNotFitAndEmptyCallsTouchNothing)
{
    EngineInstance* in = load(kSourceRows, DIST_NORMAL, LINK_IDENTITY, 2, kNormal2);
    ASSERT_NE(in, nullptr);
    bayes.coefficientBlocks = bayes.drawInAugmentation = 1;
    WorkerContext* w = in->state->workers[0];
    w->task = TASK_MCMC_LIKELIHOOD;
    const std::vector<uint8_t> wide(static_cast<size_t>(w->rowBytes + 8), 0);
    EXPECT_EQ(bayAugmentRows(w, wide.data(), 1, w->rowBytes + 8), HOST_NULL_OBJECT);
    EXPECT_EQ(bayAugmentRows(w, nullptr, 1, w->rowBytes), 0u);
    EXPECT_EQ(bayAugmentRows(w, wide.data(), 0, w->rowBytes), 0u);
    w->task = TASK_OBJECTIVE;
    EXPECT_EQ(bayAugmentRows(w, wide.data(), 1, w->rowBytes), 0u);
    EXPECT_EQ(buffersOf().counts[0] + buffersOf().counts[1], 0);
    EXPECT_EQ(uniformsTaken(&buffersOf().stream, kSeed0), 0);
}

}  // namespace
