// The conjugate draws on hand-made records of worker 0: the scale draw's inverse gamma
// against the closed-form posterior parameters (the variate drawn by hand from a
// stream of the same seed, the log prior term against Boost.Math's log gamma), and
// the coefficient draw's distribution and log density against the block's normal
// (sample moments within Monte Carlo error, Eigen's log density), both builds alike.
#include <gtest/gtest.h>

#include <boost/math/special_functions/gamma.hpp>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "bayes/bayes.h"
#include "bayes/variants.h"
#include "engine/bayes_state.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "host/options.h"
#include "numeric/cholesky.h"
#include "numeric/sweep.h"
#include "random/stream.h"
#include "tests/support/reference_matrix.h"
#include "tests/support/variant_agreement.h"

namespace {

constexpr double M = MISSING_DOT;
constexpr double kEpsilon = 1e-13;
constexpr double kSeed = 7351;
constexpr double kStartLogPrior = -2.25;  // the iteration's log prior before a draw

void prepareStream(RandomStream* stream, double* buffer = nullptr, int64_t count = 0)
{
    *stream = RandomStream{};
    stream->seedValue = kSeed;
    stream->drawBuffer = buffer;
    stream->drawCount = count;
    rngInitStream(stream);
}

// Log density of the inverse gamma (shape a, scale b) at x, by Boost.Math.
double inverseGammaLogDensity(double a, double b, double x)
{
    return a * std::log(b) - b / x - boost::math::lgamma(a) - (a + 1.0) * std::log(x);
}

// Worker 0 of a fit of K components of one model, the state's tolerances and Bayesian
// records; parameters, priors and the sums are set by each test.
class DrawTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tolerances.epsilon = kEpsilon;
        tolerances.singularityTolerance = 1.110223024625157e-12;
        tolerances.choleskyTolerance = NUM_DEFAULT_PIVOT_TOLERANCE;
        state->options.tolerances = &tolerances;
        state->options.bayes = &options;
        state->bayesState = &bayes;
        bayes.iterationLogPrior = kStartLogPrior;
        workerList[0] = &worker;
        state->workers = workerList;
        worker.state = state.get();
        worker.workspace = &ws;
        worker.mcmcSums = &sums;
        worker.mcmcAlloc = &coefficients;
        model.hasScale = 1;
        model.spec.dist = DIST_NORMAL;
    }

    // K components; component k's block has its mean parameter at meanOffsets[k] and
    // its scale at scaleOffsets[k] of a vector of p parameters.
    void layout(int32_t K, int32_t p, const std::vector<int32_t>& meanOffsets, const std::vector<int32_t>& scaleOffsets)
    {
        state->componentCount = K;
        worker.components = K;
        parameters.assign(static_cast<size_t>(p), 0.0);
        priors.assign(static_cast<size_t>(p), ParameterPrior{PRIOR_NONE, 1, M, M, M, M});
        blocks.assign(static_cast<size_t>(K), ComponentBlock{});
        for (int32_t k = 0; k < K; ++k) {
            blocks[k].model = &model;
            blocks[k].component = k;
            blocks[k].meanOffset = meanOffsets[k];
            blocks[k].scaleOffset = scaleOffsets[k];
        }
        ws.parameters = parameters.data();
        ws.parameterCount = p;
        ws.blocks = blocks.data();
        counts.assign(static_cast<size_t>(K), 0);
        residuals.assign(2 * static_cast<size_t>(K), 0.0);
        gibbsSums.assign(6 * static_cast<size_t>(K), 0.0);
        sums.componentCounts = counts.data();
        sums.residualSums = residuals.data();
        sums.responseSums = gibbsSums.data();
        sums.weightSums = gibbsSums.data() + K;
        sums.scaleStatistics = gibbsSums.data() + 2 * K;
        sums.priors = priors.data();
        prepareStream(&stream);
        prepareStream(&twin);
        sums.stream = &stream;
    }

    std::unique_ptr<EngineState> state = std::make_unique<EngineState>();
    ToleranceOptions tolerances{};
    BayesOptions options{};
    BayesState bayes{};
    ModelRecord model{};
    ThreadWorkspace ws{};
    McmcWorkerState sums{};
    McmcComponentBlocks coefficients{};
    WorkerContext worker{};
    WorkerContext* workerList[1] = {nullptr};
    RandomStream stream{};
    RandomStream twin{};  // the same variates, drawn by hand
    std::vector<double> parameters, residuals, gibbsSums;
    std::vector<int64_t> counts;
    std::vector<ParameterPrior> priors;
    std::vector<ComponentBlock> blocks;
};

// ---------------------------------------------------------------------------
// The scale draw.

using ScaleDrawTest = DrawTest;

// One component of every kind of path: the posterior inverse gamma (alpha + n/2,
// beta + Q/2) with Q by the path's rule; the draw is beta'/G for the gamma variate G
// of shape alpha' drawn from the worker's stream; the posterior's mean and variance
// and the prior's log density at the draw.
TEST_F(ScaleDrawTest, ThePosteriorInverseGammaOfEachPath)
{
    struct Case {
        const char* name;
        uint32_t method;
        int32_t modelType;
        uint32_t dist;
        uint8_t conditional;
        int64_t n;
        double residual, response, weight, statistic;
        double u;          // the current mean
        double mu0, kappa0;  // the mean's prior
        double Q;          // the closed form
    };
    const double u = 1.7;
    const Case cases[] = {
        {"other path", EST_METROPOLIS, MTYPE_GLM, DIST_NORMAL, 1, 7, 12.5, 0, 0, 0, u, 1, 0.5, 12.5},
        {"normal, conditional prior", EST_GIBBS, MTYPE_DENS, DIST_NORMAL, 1, 6, 99, 9.0, 6.0, 2.0, u, 1.0, 0.5,
         2.0 * 6 + (6 * 0.5 / 6.5) * (1.5 - 1.0) * (1.5 - 1.0)},
        {"t, conditional prior", EST_AUG_GIBBS, MTYPE_HOMM, DIST_T, 1, 8, 99, 11.0, 5.5, 3.0, u, 1.0, 0.5,
         (0.5 * 5.5 / 6.0) * (2.0 - 1.0) * (2.0 - 1.0) + 3.0},
        {"normal without the rule", EST_GIBBS, MTYPE_HOMM, DIST_NORMAL, 0, 5, 40.0, 8.0, 4.5, 99, u, 1, 0.5,
         u * (4.5 * u - 2.0 * 8.0) + 40.0},
        {"t without the rule", EST_AUG_GIBBS, MTYPE_DENS, DIST_T, 0, 9, 6.0, 3.0, 7.5, 99, u, 1, 0.5,
         u * (7.5 * u - 2.0 * 3.0) + 6.0},
        {"another model on the data-scale path", EST_GIBBS, MTYPE_DENS, DIST_GAMMA, 1, 4, 2.5, 9, 9, 9, u, 1, 0.5, 2.5},
        {"a Gibbs method of another model type", EST_GIBBS, MTYPE_REGM, DIST_NORMAL, 1, 3, 1.5, 9, 9, 9, u, 1, 0.5, 1.5},
    };
    const double alpha = 3.5, beta = 2.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        layout(1, 2, {0}, {1});
        state->estimationMethod = c.method;
        state->modelType = c.modelType;
        model.spec.dist = c.dist;
        options.conditionalPrior = c.conditional;
        bayes = BayesState{};
        bayes.conjugateScaleDraw = 1;
        bayes.iterationLogPrior = kStartLogPrior;
        parameters[0] = c.u;
        priors[0] = ParameterPrior{DIST_NORMAL, 1, c.mu0, c.kappa0, M, M};
        priors[1] = ParameterPrior{DIST_INVERSE_GAMMA, 1, alpha, beta, M, M};
        counts[0] = c.n;
        residuals[0] = c.residual;
        gibbsSums[0] = c.response;
        gibbsSums[1] = c.weight;
        gibbsSums[2] = c.statistic;

        bayDrawScales(&worker);

        const double a = alpha + 0.5 * static_cast<double>(c.n);
        const double b = beta + 0.5 * c.Q;
        const double expected = b / twin.variates.drawGamma(&twin, a);
        EXPECT_NEAR(parameters[1], expected, 1e-13 * expected);
        EXPECT_NEAR(priors[1].priorMean, b / (a - 1.0), 1e-13 * b);
        EXPECT_NEAR(priors[1].priorVariance, b * b / ((a - 1.0) * (a - 1.0) * (a - 2.0)), 1e-12 * b * b);
        EXPECT_EQ(priors[1].parameter1, alpha);  // the prior itself stays
        EXPECT_EQ(priors[1].parameter2, beta);
        EXPECT_NEAR(bayes.iterationLogPrior - kStartLogPrior, inverseGammaLogDensity(alpha, beta, parameters[1]),
                    1e-11);
        EXPECT_EQ(parameters[0], c.u);
    }
}

// A component without an allocated observation draws from the prior; the components
// draw in order from the one stream; the posterior's mean needs a shape above 1 and its
// variance one above 2; a model without a scale draws nothing; without conjugateScaleDraw
// nothing is drawn at all.
TEST_F(ScaleDrawTest, EmptyComponentsDrawFromThePriorInComponentOrder)
{
    layout(3, 6, {0, 1, 2}, {3, 4, 5});
    state->estimationMethod = EST_METROPOLIS;
    state->modelType = MTYPE_GLM;
    bayes.conjugateScaleDraw = 1;
    priors[3] = ParameterPrior{DIST_INVERSE_GAMMA, 1, 0.5, 1.5, M, M};
    priors[4] = ParameterPrior{DIST_INVERSE_GAMMA, 1, 1.5, 2.5, M, M};
    priors[5] = ParameterPrior{DIST_INVERSE_GAMMA, 1, 2.5, 0.75, M, M};
    counts = {0, 0, 2};
    sums.componentCounts = counts.data();
    residuals[2] = 3.0;

    bayDrawScales(&worker);

    const double shapes[3] = {0.5, 1.5, 3.5}, scales[3] = {1.5, 2.5, 2.25};
    double logPrior = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double expected = scales[k] / twin.variates.drawGamma(&twin, shapes[k]);
        EXPECT_NEAR(parameters[3 + k], expected, 1e-13 * expected) << k;
        logPrior += inverseGammaLogDensity(priors[3 + k].parameter1, priors[3 + k].parameter2, parameters[3 + k]);
    }
    EXPECT_TRUE(engIsMissing(priors[3].priorMean));
    EXPECT_TRUE(engIsMissing(priors[3].priorVariance));
    EXPECT_NEAR(priors[4].priorMean, 2.5 / 0.5, 1e-14);
    EXPECT_TRUE(engIsMissing(priors[4].priorVariance));
    EXPECT_NEAR(priors[5].priorMean, 2.25 / 2.5, 1e-14);
    EXPECT_NEAR(priors[5].priorVariance, 0.81 / 1.5, 1e-14);
    EXPECT_NEAR(bayes.iterationLogPrior - kStartLogPrior, logPrior, 1e-11);

    layout(2, 4, {0, 1}, {2, 3});
    bayes.conjugateScaleDraw = 1;
    model.hasScale = 0;
    bayDrawScales(&worker);
    EXPECT_EQ(parameters[2], 0.0);
    model.hasScale = 1;
    bayes.conjugateScaleDraw = 0;
    bayDrawScales(&worker);
    EXPECT_EQ(parameters[3], 0.0);
    EXPECT_EQ(stream.uniformDraw(stream.state), twin.uniformDraw(twin.state));  // no variate taken
}

// Invalid prior parameters draw missing and make the log prior missing, the other
// components still drawing; an iteration that is not retained keeps its log prior.
TEST_F(ScaleDrawTest, InvalidParametersDrawMissing)
{
    const struct {
        double alpha, beta;
    } cases[] = {{M, 2.0}, {-1.0, 2.0}, {0.0, 2.0}, {3.0, M}, {3.0, -2.0}, {INFINITY, 1.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alpha);
        layout(2, 4, {0, 1}, {2, 3});
        state->estimationMethod = EST_GIBBS;
        state->modelType = MTYPE_DENS;
        bayes = BayesState{};
        bayes.conjugateScaleDraw = 1;
        bayes.iterationLogPrior = kStartLogPrior;
        priors[0] = priors[1] = ParameterPrior{DIST_NORMAL, 1, 0.0, 1.0, M, M};
        priors[2] = ParameterPrior{DIST_INVERSE_GAMMA, 1, c.alpha, c.beta, M, M};
        priors[3] = ParameterPrior{DIST_INVERSE_GAMMA, 1, 2.0, 1.0, M, M};
        bayDrawScales(&worker);
        EXPECT_TRUE(engIsMissing(parameters[2]));
        EXPECT_TRUE(std::isfinite(parameters[3]) && parameters[3] > 0.0);
        EXPECT_TRUE(engIsMissing(bayes.iterationLogPrior));
    }

    layout(1, 2, {0}, {1});
    bayes = BayesState{};
    bayes.conjugateScaleDraw = 1;
    bayes.notKept = 1;
    bayes.iterationLogPrior = kStartLogPrior;
    priors[1] = ParameterPrior{DIST_INVERSE_GAMMA, 1, 2.0, 1.0, M, M};
    bayDrawScales(&worker);
    EXPECT_GT(parameters[1], 0.0);
    EXPECT_EQ(bayes.iterationLogPrior, kStartLogPrior);
}

// ---------------------------------------------------------------------------
// The coefficient draw.

// A component's block of p coefficients under N(mean, covariance): its augmented
// matrix of order p + 1 with the covariance in the leading part and the mean in the
// last row, as the augmentation pass leaves it.
struct Block {
    int p = 0;
    std::vector<double> augmented;

    Block() = default;
    Block(const ref::Matrix& covariance, const ref::Vector& mean) : p(covariance.rows())
    {
        augmented = ref::packLower(covariance);
        for (int i = 0; i < p; ++i) augmented.push_back(mean[i]);
        augmented.push_back(-5.0);  // the corner, which the draw does not read
    }
    double* matrix() { return augmented.empty() ? nullptr : augmented.data(); }
    double* mean() { return augmented.empty() ? nullptr : augmented.data() + numPackedSize(p); }
};

class CoefficientDrawTest : public DrawTest {
protected:
    // The components' blocks one after the other in the parameter vector, from 0.
    void useBlocks(std::vector<Block> b)
    {
        block = std::move(b);
        const auto K = static_cast<int32_t>(block.size());
        std::vector<int32_t> offsets;
        int32_t p = 0, largest = 0;
        sizes.clear();
        for (const Block& x : block) {
            offsets.push_back(p);
            sizes.push_back(x.p);
            p += x.p;
            largest = std::max(largest, x.p);
        }
        layout(K, p, offsets, std::vector<int32_t>(static_cast<size_t>(K), -1));
        matrices.clear();
        means.clear();
        for (Block& x : block) {
            matrices.push_back(x.matrix());
            means.push_back(x.mean());
        }
        coefficients.blockSizes = sizes.data();
        coefficients.largestBlock = largest;
        coefficients.blockMatrices = matrices.data();
        coefficients.proposalMeans = means.data();
        difference.assign(static_cast<size_t>(p) + 1, 0.0);
        coefficients.blockDifference = difference.data();
        normals.assign(static_cast<size_t>(largest), 0.0);
        prepareStream(&coefficientStream, normals.data(), largest);
        coefficients.stream = &coefficientStream;
        work.assign(numPackedSize(largest), 0.0);
        diagonal.assign(2 * static_cast<size_t>(largest), 0.0);
        model.crossProducts = work.data();
        model.sweepDiagonal = diagonal.data();
    }

    std::vector<Block> block;
    std::vector<int32_t> sizes;
    std::vector<double*> matrices, means;
    std::vector<double> difference, normals, work, diagonal;
    RandomStream coefficientStream{};
};

ref::Matrix covarianceOf(int p, uint64_t seed)
{
    std::mt19937_64 generator(seed);
    return ref::randomPositiveDefinite(p, generator) * 0.25;
}

ref::Vector vectorOf(std::initializer_list<double> values)
{
    const std::vector<double> v(values);
    return ref::Matrix::column(v.data(), static_cast<int>(v.size()));
}

// Many draws of a block of 3: the sample mean and covariance against the block's mean
// and covariance within five Monte Carlo standard errors.
TEST_F(CoefficientDrawTest, DrawsFollowTheBlocksNormal)
{
    const ref::Matrix V = covarianceOf(3, 11);
    const ref::Vector m = vectorOf({0.5, -1.25, 3.0});
    useBlocks({Block(V, m)});
    constexpr int kDraws = 20000;
    double sum[3] = {}, products[3][3] = {};
    for (int t = 0; t < kDraws; ++t) {
        bayDrawCoefficients(state.get(), parameters.data(), 1, nullptr);
        for (int i = 0; i < 3; ++i) {
            sum[i] += parameters[i];
            for (int j = 0; j < 3; ++j) products[i][j] += parameters[i] * parameters[j];
        }
    }
    for (int i = 0; i < 3; ++i) {
        const double mean = sum[i] / kDraws;
        EXPECT_NEAR(mean, m[i], 5.0 * std::sqrt(V(i, i) / kDraws)) << i;
        for (int j = 0; j < 3; ++j) {
            const double covariance = products[i][j] / kDraws - mean * sum[j] / kDraws;
            const double error = std::sqrt((V(i, i) * V(j, j) + V(i, j) * V(i, j)) / kDraws);
            EXPECT_NEAR(covariance, V(i, j), 5.0 * error) << i << ", " << j;
        }
    }
}

// The log density of the block in the vector against Eigen's, with and without a draw
// before it; a component without coefficients gets 0 and keeps its (empty) block; the
// K densities are set to 0 first.
TEST_F(CoefficientDrawTest, TheLogDensityIsTheNormalsAndEmptyBlocksGetZero)
{
    const ref::Matrix V1 = covarianceOf(2, 3), V3 = covarianceOf(4, 5);
    const ref::Vector m1 = vectorOf({1.0, -2.0}), m3 = vectorOf({0.25, 0.5, -0.75, 10.0});
    useBlocks({Block(), Block(V1, m1), Block(), Block(V3, m3)});
    const std::vector<double> at = {0.7, -1.1, 0.1, 0.9, -0.3, 9.0};
    parameters = at;
    ws.parameters = parameters.data();
    double density[4] = {M, M, M, M};

    bayDrawCoefficients(state.get(), parameters.data(), 0, density);
    EXPECT_EQ(parameters, at);
    EXPECT_EQ(density[0], 0.0);
    EXPECT_EQ(density[2], 0.0);
    EXPECT_NEAR(density[1], ref::multivariateNormalLogDensity(V1, m1, ref::Matrix::column(at.data(), 2)), 1e-12);
    EXPECT_NEAR(density[3], ref::multivariateNormalLogDensity(V3, m3, ref::Matrix::column(at.data() + 2, 4)),
                1e-12);

    bayDrawCoefficients(state.get(), parameters.data(), 1, density);
    EXPECT_NE(parameters, at);
    EXPECT_EQ(density[0], 0.0);
    EXPECT_NEAR(density[1], ref::multivariateNormalLogDensity(V1, m1, ref::Matrix::column(parameters.data(), 2)),
                1e-12);
    EXPECT_NEAR(density[3],
                ref::multivariateNormalLogDensity(V3, m3, ref::Matrix::column(parameters.data() + 2, 4)), 1e-12);
}

// A covariance with a coefficient of variance 0: its pivot is left out of the density,
// which is the normal density of the others times (2 pi)^(-1/2).
TEST_F(CoefficientDrawTest, ADegenerateCoefficientIsLeftOutOfTheDensity)
{
    const ref::Matrix V2 = covarianceOf(2, 17);
    ref::Matrix V(3, 3);
    V.setBlock(0, 0, V2);
    const ref::Vector m = vectorOf({1.0, 2.0, 3.0});
    useBlocks({Block(V, m)});
    parameters = {1.5, 1.25, 7.0};
    double density = M;
    bayDrawCoefficients(state.get(), parameters.data(), 0, &density);
    const double others = ref::multivariateNormalLogDensity(V2, m.block(0, 0, 2, 1), vectorOf({1.5, 1.25}));
    EXPECT_NEAR(density, others - 0.5 * std::log(2.0 * std::numbers::pi), 1e-12);
}

// A missing value in a block's covariance (off or on the diagonal) or mean, or no draw
// buffer, makes that block's draw and density missing; the other block is drawn as
// usual.
TEST_F(CoefficientDrawTest, ABlockThatCannotBeDrawnIsMissing)
{
    const ref::Matrix V = covarianceOf(2, 23);
    const ref::Vector m = vectorOf({1.0, -1.0});
    for (int which = 0; which < 5; ++which) {
        SCOPED_TRACE(which);
        useBlocks({Block(V, m), Block(V, m)});
        if (which == 0) block[0].augmented[1] = M;
        if (which == 1) block[0].mean()[1] = M;
        if (which == 3) block[0].augmented[0] = M;
        if (which == 4) block[0].augmented[2] = M;
        double density[2] = {};
        if (which == 2) {
            coefficientStream.drawBuffer = nullptr;
            bayDrawCoefficients(state.get(), parameters.data(), 1, density);
            EXPECT_TRUE(engIsMissing(parameters[0]) && engIsMissing(parameters[2]));
            continue;
        }
        bayDrawCoefficients(state.get(), parameters.data(), 1, density);
        EXPECT_TRUE(engIsMissing(parameters[0]));
        EXPECT_TRUE(engIsMissing(parameters[1]));
        EXPECT_TRUE(engIsMissing(density[0]));
        EXPECT_TRUE(std::isfinite(parameters[2]) && std::isfinite(parameters[3]));
        EXPECT_NEAR(density[1], ref::multivariateNormalLogDensity(V, m, ref::Matrix::column(parameters.data() + 2, 2)),
                    1e-12);
    }
}

// A factor with a pivot the inversion takes as singular (at or below its tolerance,
// though above the factorization's): the density cannot be formed and is missing, the
// draw itself stands.
TEST_F(CoefficientDrawTest, AFactorThatCannotBeInvertedHasAMissingDensity)
{
    tolerances.singularityTolerance = 1e-3;
    const ref::Matrix V(2, 2, {1.0, 0.0, 0.0, 1e-8});
    useBlocks({Block(V, vectorOf({0.0, 0.0}))});
    double density = 0.0;
    bayDrawCoefficients(state.get(), parameters.data(), 1, &density);
    EXPECT_TRUE(engIsMissing(density));
    EXPECT_TRUE(std::isfinite(parameters[0]) && std::isfinite(parameters[1]));
}

// Both builds draw the same block from streams of the same seed and give it the same
// density, within the last bits of their sums.
TEST_F(CoefficientDrawTest, BothBuildsAgree)
{
    if (!fullBuildRuns()) GTEST_SKIP() << "no full vector feature set";
    const ref::Matrix V = covarianceOf(5, 29);
    const ref::Vector m = vectorOf({1.0, 2.0, 3.0, 4.0, 5.0});
    useBlocks({Block(V, m)});
    std::vector<double> drawn[2];
    double density[2][1] = {};
    for (int build = 0; build < 2; ++build) {
        prepareStream(&coefficientStream, normals.data(), 5);
        if (build == 0) generic::bayDrawCoefficients(state.get(), parameters.data(), 1, density[0]);
        else full::bayDrawCoefficients(state.get(), parameters.data(), 1, density[1]);
        drawn[build] = parameters;
    }
    EXPECT_TRUE(arraysAgree(drawn[0].data(), drawn[1].data(), 5, 20.0));
    EXPECT_TRUE(buildsAgree(density[0][0], density[1][0], 20.0));
}

}  // namespace
