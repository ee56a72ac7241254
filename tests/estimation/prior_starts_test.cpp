// The initial values of a Bayesian chain from the priors, on fits set up over CSV data
// with worker 0's Bayesian records made by hand: the prior modes of every prior code
// (worked out by hand), the guards of the log and reciprocal links, the values a start
// set gave, the coefficient blocks as whole blocks, the Dirichlet mode and the given
// mixing probabilities, and the draws (sample moments of many draws against the prior's
// mean and covariance within a few standard errors, from a fixed seed).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/bayes_state.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/scale.h"
#include "engine/workers.h"
#include "estimation/starting_values.h"
#include "host/missing.h"
#include "random/stream.h"
#include "tests/estimation/fit_fixture.h"

namespace {

using fittest::FitTest;
using fittest::roles;

constexpr double kSeed = 4242;

// y and a covariate x that is not standardized away (x is 0 .. 9).
std::string data()
{
    std::string csv = "y,x\n";
    for (int i = 0; i < 10; ++i) csv += std::to_string(1.0 + 0.5 * i + (i % 3)) + "," + std::to_string(i) + "\n";
    return csv;
}

ParameterPrior prior(int32_t code, double a, double b)
{
    return ParameterPrior{code, 1, a, b, MISSING_DOT, MISSING_DOT};
}

class PriorStartsTest : public FitTest {
protected:
    void TearDown() override
    {
        if (instance) {
            WorkerContext* w = state()->workers[0];
            w->mcmcSums = nullptr;
            w->mcmcAlloc = nullptr;
            state()->bayesState = savedBayes;
        }
        FitTest::TearDown();
    }

    // One model of `components` components on the design (intercept only, or with x),
    // set up as for a fit, with worker 0's Bayesian records attached: no priors (every
    // code PRIOR_NONE), the Dirichlet prior `alpha` (K values; none when empty).
    bool setUpModel(int32_t components, uint32_t dist = DIST_NORMAL, uint32_t link = LINK_IDENTITY,
                    const std::string& effects = "", std::vector<double*> sets = {},
                    std::vector<int32_t> lengths = {})
    {
        useData(data(), roles({"y"}));
        options.optimization = &optimization;
        if (!create()) return false;
        ModelSpec m = modelSpec(u"m", dist, design(effects), components);
        m.link = link;
        setValues = std::move(sets);
        setLengths = std::move(lengths);
        if (!setValues.empty()) {
            m.startSetCount = static_cast<int32_t>(setValues.size());
            m.startSetLengths = setLengths.data();
            m.startSets = setValues.data();
        }
        if (!add(m) || !finalize()) return false;
        EXPECT_EQ(prepareData(), 0u);
        if (engSetupFit(instance, FIT_SETUP_OPTIMIZE) != 0) return false;

        const int32_t n = parameterCount();
        priors.assign(static_cast<size_t>(n), prior(PRIOR_NONE, MISSING_DOT, MISSING_DOT));
        mixingShape.assign(static_cast<size_t>(std::max(components, n)), 0.0);
        mixingMean.assign(static_cast<size_t>(components), 0.0);
        prepare(&mainStream, kSeed, nullptr, 0);
        sums = McmcWorkerState{};
        sums.priors = priors.data();
        sums.stream = &mainStream;
        sums.dirichletShape = mixingShape.data();
        sums.dirichletMean = mixingMean.data();
        WorkerContext* w = state()->workers[0];
        w->mcmcSums = &sums;
        savedBayes = state()->bayesState;
        bayes = BayesState{};
        state()->bayesState = &bayes;
        state()->givenMixingCount = 0;
        useDirichlet(std::vector<double>(static_cast<size_t>(components), 1.0));
        return true;
    }
    void useDirichlet(std::vector<double> alpha)
    {
        dirichlet = std::move(alpha);
        bayes.dirichlet = dirichlet.data();
        bayes.uniformDirichlet = std::all_of(dirichlet.begin(), dirichlet.end(), [](double a) { return a == 1.0; });
    }
    // Coefficient blocks of `size` coefficients per component with the prior mean
    // `mean` and packed covariance `covariance` for every component.
    void useBlocks(int32_t size, std::vector<double> mean, std::vector<double> covariance)
    {
        const int32_t K = state()->workers[0]->components;
        blockSizes.assign(static_cast<size_t>(K), size);
        blockMean = std::move(mean);
        blockCovariance = std::move(covariance);
        meanPointers.assign(static_cast<size_t>(K), blockMean.data());
        covariancePointers.assign(static_cast<size_t>(K), blockCovariance.data());
        normals.assign(static_cast<size_t>(size), 0.0);
        prepare(&coefficientStream, kSeed + 1, normals.data(), size);
        blocks = McmcComponentBlocks{};
        blocks.blockSizes = blockSizes.data();
        blocks.coefficientTotal = K * size;
        blocks.largestBlock = size;
        blocks.priorMeans = meanPointers.data();
        blocks.priorPrecisions = covariancePointers.data();
        blocks.stream = &coefficientStream;
        state()->workers[0]->mcmcAlloc = &blocks;
        bayes.coefficientBlocks = 1;
    }
    static void prepare(RandomStream* s, double seed, double* buffer, int64_t count)
    {
        *s = RandomStream{};
        s->seedValue = seed;
        s->drawBuffer = buffer;
        s->drawCount = count;
        rngInitStream(s);
    }

    double* values() const { return fitVector()->values; }
    double* priorMixing() const { return state()->workers[0]->workspace->priorMixing; }
    double epsilon() const { return state()->options.tolerances->epsilon; }
    void clearValues() { std::fill_n(values(), parameterCount(), MISSING_DOT); }
    // The starting values computed under `code`, on the data scale.
    std::vector<double> startsUnder(int32_t code)
    {
        clearValues();
        state()->initialValues = code;
        EXPECT_EQ(mleComputeStartingValues(instance), 0u);
        engSwitchParameterScale(state(), 0);
        std::vector<double> v(values(), values() + parameterCount());
        engSwitchParameterScale(state(), state()->standardizationMode);
        return v;
    }
    // The index of the first parameter of a kind.
    int32_t first(int32_t kind) const
    {
        for (int32_t i = 0; i < parameterCount(); ++i)
            if (descriptors()[i].kind == kind) return descriptors()[i].number;
        return -1;
    }

    BayesState* savedBayes = nullptr;
    BayesState bayes{};
    McmcWorkerState sums{};
    McmcComponentBlocks blocks{};
    RandomStream mainStream{};
    RandomStream coefficientStream{};
    std::vector<ParameterPrior> priors;
    std::vector<double> dirichlet, mixingShape, mixingMean, blockMean, blockCovariance, normals;
    std::vector<int32_t> blockSizes;
    std::vector<double*> meanPointers, covariancePointers;
    std::vector<double*> setValues;
    std::vector<int32_t> setLengths;
};

// The mode of every prior code, as the mean of an intercept-only model with the
// identity link; a code with neither mode nor draw leaves the value to the defaults.
TEST_F(PriorStartsTest, PriorModes)
{
    ASSERT_TRUE(setUpModel(1));
    ASSERT_EQ(parameterCount(), 2);
    const int32_t mean = first(PARM_MEAN);
    const struct {
        ParameterPrior p;
        double expected;
    } cases[] = {
        {prior(DIST_NORMAL, 1.5, 4.0), 1.5},
        {prior(DIST_GAMMA, 0.5, 2.0), 0.25},  // shape below 1: the mean a/b
        {prior(DIST_GAMMA, 3.0, 2.0), 1.0},   // (a - 1)/b
        {prior(DIST_INVERSE_GAMMA, 2.0, 3.0), 1.0},
        {prior(DIST_BETA, 2.0, 2.0), 0.5},
        {prior(DIST_BETA, 0.5, 0.5), 0.5},  // no interior mode: the mean a/(a + b)
        {prior(DIST_BETA, 3.0, 2.0), 2.0 / 3.0},
        {prior(DIST_BETA, 3.0, 0.5), 3.0 / 3.5},
        {prior(DIST_UNIFORM, 0.0, 1.0), 0.0},  // the default of a mean
        {prior(PRIOR_NONE, MISSING_DOT, MISSING_DOT), 0.0},
    };
    for (const auto& c : cases) {
        priors[static_cast<size_t>(mean)] = c.p;
        EXPECT_NEAR(startsUnder(INIT_PRIOR_MODE)[static_cast<size_t>(mean)], c.expected, 1e-15)
            << c.p.distribution << " (" << c.p.parameter1 << ", " << c.p.parameter2 << ")";
    }
    EXPECT_EQ(priorMixing()[0], 1.0);
}

// The log links keep a value at least epsilon, the reciprocal link at least epsilon
// away from 0, on its side; a value clear of those limits stays.
struct LinkCase {
    uint32_t link;
    double mode;
    bool modeInEpsilons;  // the mode is given in units of epsilon
    double expected;
    bool expectedInEpsilons;
};

class PriorLinkGuardTest : public PriorStartsTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(PriorLinkGuardTest, ModeIsKeptInsideTheLinksDomain)
{
    const LinkCase& c = GetParam();
    ASSERT_TRUE(setUpModel(1, DIST_NORMAL, c.link));
    const int32_t mean = first(PARM_MEAN);
    const double e = epsilon();
    priors[static_cast<size_t>(mean)] = prior(DIST_NORMAL, c.modeInEpsilons ? c.mode * e : c.mode, 1.0);
    clearValues();
    state()->initialValues = INIT_PRIOR_MODE;
    ASSERT_EQ(mlePriorStartValues(instance), 0u);
    EXPECT_EQ(values()[mean], c.expectedInEpsilons ? c.expected * e : c.expected);
}

INSTANTIATE_TEST_SUITE_P(Links, PriorLinkGuardTest,
                         ::testing::Values(LinkCase{LINK_LOG, -0.2, false, 1.0, true},
                                           LinkCase{LINK_LOG, 0.5, true, 1.0, true},
                                           LinkCase{LINK_LOG, 0.3, false, 0.3, false},
                                           LinkCase{LINK_LOGLOG, 0.0, false, 1.0, true},
                                           LinkCase{LINK_RECIPROCAL, 0.0, false, 1.0, true},
                                           LinkCase{LINK_RECIPROCAL, -0.5, true, -1.0, true},
                                           LinkCase{LINK_RECIPROCAL, 0.5, true, 1.0, true},
                                           LinkCase{LINK_RECIPROCAL, -0.2, false, -0.2, false},
                                           LinkCase{LINK_IDENTITY, -0.2, false, -0.2, false}));

// A value given by a start set keeps it; the other components take the prior's mode.
TEST_F(PriorStartsTest, GivenValuesStay)
{
    double first0[] = {0.7};
    ASSERT_TRUE(setUpModel(2, DIST_NORMAL, LINK_IDENTITY, "", {first0}, {1}));
    const int32_t mean = first(PARM_MEAN);
    for (int32_t k = 0; k < 2; ++k) priors[static_cast<size_t>(mean + k)] = prior(DIST_NORMAL, -3.0, 1.0);
    for (const int32_t code : {INIT_PRIOR_MODE, INIT_PRIOR_DRAW}) {
        const std::vector<double> v = startsUnder(code);
        EXPECT_EQ(v[static_cast<size_t>(mean)], 0.7) << code;
        if (code == INIT_PRIOR_MODE) {
            EXPECT_EQ(v[static_cast<size_t>(mean + 1)], -3.0);
        }
    }
}

// Coefficient blocks: a block with a missing value becomes the prior mean as a whole,
// a complete one is left whole; a block that the single-parameter priors would fill
// otherwise takes the block prior first.
TEST_F(PriorStartsTest, CoefficientBlocksAreFilledWhole)
{
    double partial[] = {5.0};          // component 0: intercept given, slope missing
    double complete[] = {-1.0, 0.25};  // component 1: both given
    ASSERT_TRUE(setUpModel(2, DIST_NORMAL, LINK_IDENTITY, "x", {partial, complete}, {1, 2}));
    ASSERT_EQ(state()->workers[0]->mcmcAlloc, nullptr);
    useBlocks(2, {2.0, -0.5}, {1.0, 0.0, 1.0});
    const int32_t mean = first(PARM_MEAN);
    for (int32_t i = 0; i < 4; ++i) priors[static_cast<size_t>(mean + i)] = prior(DIST_NORMAL, 9.0, 1.0);
    const std::vector<double> v = startsUnder(INIT_PRIOR_MODE);
    EXPECT_EQ(v[static_cast<size_t>(mean)], 2.0);
    EXPECT_EQ(v[static_cast<size_t>(mean + 1)], -0.5);
    EXPECT_EQ(v[static_cast<size_t>(mean + 2)], -1.0);
    EXPECT_EQ(v[static_cast<size_t>(mean + 3)], 0.25);

    // Without per-component blocks the single parameters' priors fill the gap alone.
    bayes.coefficientBlocks = 0;
    const std::vector<double> single = startsUnder(INIT_PRIOR_MODE);
    EXPECT_EQ(single[static_cast<size_t>(mean)], 5.0);
    EXPECT_EQ(single[static_cast<size_t>(mean + 1)], 9.0);
}

// The Dirichlet prior's mode: all parameters 1 give 1/K; (2, 3, 5) give (1/7, 2/7,
// 4/7). With a parameter below 1 there is no interior mode and (a_k - 1)/(S - K)
// would be negative or unbounded: the prior mean a_k / S is taken, a parameter of 1
// still counting as 1.001. The probability model's parameters are the generalized
// logits log(pi_k / pi_{K-1}).
TEST_F(PriorStartsTest, DirichletMode)
{
    const struct {
        std::vector<double> alpha, expected;
    } cases[] = {
        {{1.0, 1.0, 1.0}, {1.0 / 3, 1.0 / 3, 1.0 / 3}},
        {{2.0, 3.0, 5.0}, {1.0 / 7, 2.0 / 7, 4.0 / 7}},
        {{0.5, 2.0, 3.0}, {0.5 / 5.5, 2.0 / 5.5, 3.0 / 5.5}},
        {{0.5, 1.0, 2.0}, {0.5 / 3.501, 1.001 / 3.501, 2.0 / 3.501}},
        {{0.2, 0.3, 0.5}, {0.2, 0.3, 0.5}},
        {{3.0, 3.0, 0.999}, {3.0 / 6.999, 3.0 / 6.999, 0.999 / 6.999}},
    };
    ASSERT_TRUE(setUpModel(3));
    const int32_t mixing = first(PARM_MIXING);
    ASSERT_GE(mixing, 0);
    for (const auto& c : cases) {
        useDirichlet(c.alpha);
        const std::vector<double> v = startsUnder(INIT_PRIOR_MODE);
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_NEAR(priorMixing()[k], c.expected[k], 1e-14) << c.alpha[0] << " " << k;
            EXPECT_GT(priorMixing()[k], 0.0);
        }
        for (size_t k = 0; k < 2; ++k)
            EXPECT_NEAR(v[static_cast<size_t>(mixing) + k], std::log(c.expected[k] / c.expected[2]), 1e-12) << k;
    }
}

// A start set that completed the probability model: both codes take the mixing
// probabilities from its parameters.
TEST_F(PriorStartsTest, GivenMixingProbabilitiesAreUsed)
{
    ASSERT_TRUE(setUpModel(2));
    const int32_t mixing = first(PARM_MIXING);
    useDirichlet({2.0, 3.0});
    const double eta = 0.8;  // pi_0 = 1 / (1 + e^-0.8)
    for (const int32_t code : {INIT_PRIOR_MODE, INIT_PRIOR_DRAW}) {
        clearValues();
        values()[mixing] = eta;
        state()->givenMixingCount = 1;
        state()->initialValues = code;
        ASSERT_EQ(mlePriorStartValues(instance), 0u);
        EXPECT_EQ(values()[mixing], eta) << code;
        EXPECT_NEAR(priorMixing()[0], 1.0 / (1.0 + std::exp(-eta)), 1e-14) << code;
        EXPECT_NEAR(priorMixing()[1], 1.0 / (1.0 + std::exp(eta)), 1e-14) << code;
    }
}

// Drawn mixing probabilities: the Dirichlet draw from the main stream (the same gamma
// variates as a stream of the same seed gives by hand), turned into the probability
// model's parameter.
TEST_F(PriorStartsTest, DrawnMixingProbabilities)
{
    ASSERT_TRUE(setUpModel(2));
    const int32_t mixing = first(PARM_MIXING);
    useDirichlet({2.0, 3.0});
    RandomStream twin{};
    prepare(&twin, kSeed, nullptr, 0);
    clearValues();
    state()->initialValues = INIT_PRIOR_DRAW;
    ASSERT_EQ(mlePriorStartValues(instance), 0u);
    const double g0 = twin.variates.drawGamma(&twin, 2.0);
    const double g1 = twin.variates.drawGamma(&twin, 3.0);
    EXPECT_DOUBLE_EQ(priorMixing()[0], g0 / (g0 + g1));
    EXPECT_EQ(priorMixing()[1], 1.0 - priorMixing()[0]);
    EXPECT_NEAR(values()[mixing], std::log(g0 / g1), 1e-12);
}

// Many draws of a normal prior: the sample mean within four standard errors of the
// prior mean, the sample variance within four standard errors (sigma^2 sqrt(2/N)) of
// the prior variance; a gamma and an inverse-gamma prior's sample means likewise.
TEST_F(PriorStartsTest, SingleParameterDraws)
{
    ASSERT_TRUE(setUpModel(1));
    const int32_t mean = first(PARM_MEAN);
    const int32_t scale = first(PARM_SCALE);
    ASSERT_GE(scale, 0);
    priors[static_cast<size_t>(mean)] = prior(DIST_NORMAL, 3.0, 2.25);
    priors[static_cast<size_t>(scale)] = prior(DIST_GAMMA, 4.0, 2.0);  // mean 2, variance 1
    state()->initialValues = INIT_PRIOR_DRAW;
    constexpr int kDraws = 20000;
    double sum = 0.0, squares = 0.0, scaleSum = 0.0;
    for (int i = 0; i < kDraws; ++i) {
        clearValues();
        ASSERT_EQ(mlePriorStartValues(instance), 0u);
        sum += values()[mean];
        squares += values()[mean] * values()[mean];
        scaleSum += values()[scale];
    }
    const double m = sum / kDraws;
    const double variance = (squares - kDraws * m * m) / (kDraws - 1);
    EXPECT_NEAR(m, 3.0, 4.0 * std::sqrt(2.25 / kDraws));
    EXPECT_NEAR(variance, 2.25, 4.0 * 2.25 * std::sqrt(2.0 / kDraws));
    EXPECT_NEAR(scaleSum / kDraws, 2.0, 4.0 * std::sqrt(1.0 / kDraws));

    priors[static_cast<size_t>(scale)] = prior(DIST_INVERSE_GAMMA, 6.0, 5.0);  // mean 1, variance 1/4
    scaleSum = 0.0;
    for (int i = 0; i < kDraws; ++i) {
        clearValues();
        ASSERT_EQ(mlePriorStartValues(instance), 0u);
        scaleSum += values()[scale];
    }
    EXPECT_NEAR(scaleSum / kDraws, 1.0, 4.0 * std::sqrt(0.25 / kDraws));
}

// Many draws of a coefficient block from the prior N(mu, Sigma): the sample mean and
// the sample covariance within four standard errors of mu and Sigma (the standard
// error of s_ij is sqrt((Sigma_ii Sigma_jj + Sigma_ij^2) / N)).
TEST_F(PriorStartsTest, CoefficientBlockDraws)
{
    ASSERT_TRUE(setUpModel(1, DIST_NORMAL, LINK_IDENTITY, "x"));
    const double mu[2] = {1.0, -2.0};
    const double sigma[2][2] = {{4.0, 1.2}, {1.2, 1.0}};
    useBlocks(2, {mu[0], mu[1]}, {sigma[0][0], sigma[1][0], sigma[1][1]});
    const int32_t mean = state()->workers[0]->workspace->blocks[0].meanOffset;
    state()->initialValues = INIT_PRIOR_DRAW;
    constexpr int kDraws = 20000;
    double s[2] = {0.0, 0.0}, q[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
    for (int i = 0; i < kDraws; ++i) {
        clearValues();
        ASSERT_EQ(mlePriorStartValues(instance), 0u);
        const double* b = values() + mean;
        for (int r = 0; r < 2; ++r) {
            s[r] += b[r];
            for (int c = 0; c < 2; ++c) q[r][c] += b[r] * b[c];
        }
    }
    for (int r = 0; r < 2; ++r) {
        const double m = s[r] / kDraws;
        EXPECT_NEAR(m, mu[r], 4.0 * std::sqrt(sigma[r][r] / kDraws)) << r;
        for (int c = 0; c < 2; ++c) {
            const double cov = (q[r][c] - s[r] * s[c] / kDraws) / (kDraws - 1);
            const double se = std::sqrt((sigma[r][r] * sigma[c][c] + sigma[r][c] * sigma[r][c]) / kDraws);
            EXPECT_NEAR(cov, sigma[r][c], 4.0 * se) << r << "," << c;
        }
    }
}

}  // namespace
