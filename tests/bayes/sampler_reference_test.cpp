// Both samplers of a mixture of two normal regressions, and the conjugate sampler of a
// mixture of three normal densities, against an independent plain Gibbs sampler of the
// same model and priors (tests/support/independent_gibbs.h): every parameter's posterior
// mean and standard deviation agree within four Monte Carlo standard errors, the chains'
// autocorrelation accounted for by batch means. The components are matched by the order
// of their intercepts (means) in every draw.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "bayes/bayes.h"
#include "engine/parameter_descriptor.h"
#include "engine/workers.h"
#include "mcmc/mcmc.h"
#include "tests/bayes/bayes_fixture.h"
#include "tests/support/independent_gibbs.h"

namespace {

constexpr int kParameters = 7;
const char* const kNames[kParameters] = {"intercept 1", "slope 1", "intercept 2", "slope 2",
                                         "variance 1",  "variance 2", "proportion 1"};

// The parameters of a draw in a fixed order, the component of the smaller intercept
// first.
std::array<double, kParameters> ordered(const gibbsref::State& s)
{
    const int a = s.b[0][0] <= s.b[1][0] ? 0 : 1, b = 1 - a;
    const double pi[2] = {s.pi0, 1.0 - s.pi0};
    return {s.b[a][0], s.b[a][1], s.b[b][0], s.b[b][1], s.variance[a], s.variance[b], pi[a]};
}

// Two separated regressions: 40% y = 0 + x + N(0, 0.5^2), 60% y = 5 - x + N(0, 1),
// x uniform on (-1, 1), drawn with a fixed seed.
struct Data {
    std::vector<double> x, y;
    std::vector<fittest::Row> rows;
};

Data twoRegressions()
{
    Data d;
    std::mt19937_64 engine(20261217);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::bernoulli_distribution second(0.6);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (int i = 0; i < 150; ++i) {
        const double x = std::round(unit(engine) * 1024.0) / 1024.0;
        const double y = second(engine) ? 5.0 - x + noise(engine) : x + 0.5 * noise(engine);
        d.x.push_back(x);
        d.y.push_back(y);
        d.rows.push_back({y, x, 0.0});
    }
    return d;
}

class SamplerReferenceTest : public baytest::BayesTest {
protected:
    // The kept draws of the engine's sampler (Metropolis or Gibbs) on the data.
    std::vector<std::array<double, kParameters>> engineDraws(const Data& d, bool metropolis, int32_t burnIn,
                                                             int32_t kept)
    {
        bayes.useMetropolis = metropolis ? 1 : 0;
        bayes.burnIn = burnIn;
        bayes.iterations = kept;
        options.flags = OPT_NO_STANDARDIZE;
        useWorkers(1);
        std::vector<std::array<double, kParameters>> out;
        if (!prepare(fittest::csvOf(d.rows), fittest::roles({"y"}), DIST_NORMAL, "x1", 2)) return out;
        EXPECT_EQ(engMetropolisMethod(state()->estimationMethod), metropolis);
        if (engSetupFit(instance, FIT_SETUP_BAYES) != 0 || engSetupBayes(instance) != 0) return out;
        EXPECT_EQ(metropolis ? bayMetropolisSample(instance) : bayGibbsSample(instance), 0u);
        const ThreadWorkspace* ws = worker(0)->workspace;
        for (const auto& row : baytest::sampleStoreRows(bayesState())) {
            gibbsref::State s{};
            for (int32_t i = 0; i < ws->parameterCount; ++i) {
                const ParameterDescriptor& p = ws->parameterInfo[i];
                const double v = row[static_cast<size_t>(3 + p.number)];
                if (p.kind == PARM_MIXING) s.pi0 = p.component == 0 ? v : 1.0 - v;
                else if (p.kind == PARM_SCALE) s.variance[p.component] = v;
                else s.b[p.component][p.blockIndex] = v;
            }
            out.push_back(ordered(s));
        }
        return out;
    }
};

template <size_t P>
void expectAgreement(const std::vector<std::array<double, P>>& draws,
                     const std::vector<std::array<double, P>>& reference, const char* const* names)
{
    for (size_t j = 0; j < P; ++j) {
        std::vector<double> a, r;
        for (const auto& d : draws) a.push_back(d[j]);
        for (const auto& d : reference) r.push_back(d[j]);
        const gibbsref::Estimate means[2] = {gibbsref::batchMean(a), gibbsref::batchMean(r)};
        const gibbsref::Estimate sds[2] = {gibbsref::batchStandardDeviation(a), gibbsref::batchStandardDeviation(r)};
        const double zMean = (means[0].value - means[1].value) / std::hypot(means[0].error, means[1].error);
        const double zSd = (sds[0].value - sds[1].value) / std::hypot(sds[0].error, sds[1].error);
        SCOPED_TRACE(testing::Message() << names[j] << ": mean " << means[0].value << " +- " << means[0].error
                                        << " against " << means[1].value << " +- " << means[1].error << ", sd "
                                        << sds[0].value << " +- " << sds[0].error << " against " << sds[1].value
                                        << " +- " << sds[1].error);
        EXPECT_LT(std::fabs(zMean), 4.0);
        EXPECT_LT(std::fabs(zSd), 4.0);
    }
}

TEST_F(SamplerReferenceTest, BothSamplersAgreeWithAnIndependentGibbsSampler)
{
    const Data d = twoRegressions();
    const gibbsref::State start{{{0.0, 1.0}, {5.0, -1.0}}, {0.25, 1.0}, 0.4};
    std::vector<std::array<double, kParameters>> reference;
    for (const gibbsref::State& s : gibbsref::sampleTwoNormalRegressions(d.x, d.y, gibbsref::Prior{}, start, 1000, 16000, 7))
        reference.push_back(ordered(s));
    for (const bool metropolis : {false, true}) {
        SCOPED_TRACE(metropolis ? "Metropolis" : "Gibbs");
        const auto draws = engineDraws(d, metropolis, 300, 4000);
        ASSERT_EQ(draws.size(), 4000u);
        expectAgreement(draws, reference, kNames);
        destroy();
    }
}

// Three normal densities, means -3, 0 and 4, unit variances, equal shares: the
// responses of `n` rows drawn with a fixed seed.
std::vector<double> threeDensities(int n)
{
    std::mt19937_64 engine(20261218);
    std::normal_distribution<double> noise(0.0, 1.0);
    const double means[3] = {-3.0, 0.0, 4.0};
    std::vector<double> y;
    for (int i = 0; i < n; ++i) y.push_back(std::round((means[i % 3] + noise(engine)) * 1024.0) / 1024.0);
    return y;
}

constexpr int kDensityParameters = 9;
const char* const kDensityNames[kDensityParameters] = {"mean 1",     "mean 2",     "mean 3",
                                                       "variance 1", "variance 2", "variance 3",
                                                       "share 1",    "share 2",    "share 3"};
using DensityDraw = std::array<double, kDensityParameters>;

// A draw's parameters, the components in the order of their means.
DensityDraw orderedDensities(const gibbsref::MixtureState& s)
{
    std::array<size_t, 3> order = {0, 1, 2};
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return s.mean[a] < s.mean[b]; });
    DensityDraw d{};
    for (size_t j = 0; j < 3; ++j) {
        d[j] = s.mean[order[j]];
        d[3 + j] = s.variance[order[j]];
        d[6 + j] = s.pi[order[j]];
    }
    return d;
}

// The conjugate chain (its rows through the likelihood's row kernel, each row's
// component drawn from a block of uniforms) under the default priors the reference
// assumes: means N(0, 1000), variances inverse gamma (2.001, 1.001), Dirichlet(1, 1, 1).
TEST_F(SamplerReferenceTest, TheConjugateSamplerOfThreeDensitiesAgreesWithAnIndependentGibbsSampler)
{
    const std::vector<double> y = threeDensities(300);
    std::vector<fittest::Row> rows;
    for (const double v : y) rows.push_back({v, 0.0, 0.0});
    bayes.burnIn = 300;
    bayes.iterations = 4000;
    options.flags = OPT_NO_STANDARDIZE;
    useWorkers(1);
    ASSERT_TRUE(prepare(fittest::csvOf(rows), fittest::roles({"y"}), DIST_NORMAL, "", 3));
    ASSERT_NE(state()->dataScaleMeans, 0);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_BAYES), 0u);
    ASSERT_EQ(engSetupBayes(instance), 0u);
    const ThreadWorkspace* ws = worker(0)->workspace;
    const ParameterPrior* priors = worker(0)->mcmcSums->priors;
    for (int32_t i = 0; i < ws->parameterCount; ++i) {
        const ParameterDescriptor& p = ws->parameterInfo[i];
        if (p.kind == PARM_MEAN) {
            EXPECT_EQ(priors[i].distribution, 1);
            EXPECT_EQ(priors[i].parameter1, 0.0);
            EXPECT_EQ(priors[i].parameter2, 1000.0);
        } else if (p.kind == PARM_SCALE) {
            EXPECT_EQ(priors[i].distribution, 23);
            EXPECT_EQ(priors[i].parameter1, 2.001);
            EXPECT_EQ(priors[i].parameter2, 1.001);
        }
    }
    ASSERT_EQ(bayGibbsSampleConjugate(instance), 0u);
    std::vector<DensityDraw> draws;
    for (const auto& row : baytest::sampleStoreRows(bayesState())) {
        gibbsref::MixtureState s{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
        double shares = 0.0;
        for (int32_t i = 0; i < ws->parameterCount; ++i) {
            const ParameterDescriptor& p = ws->parameterInfo[i];
            const double v = row[static_cast<size_t>(3 + p.number)];
            if (p.kind == PARM_MIXING) {
                s.pi[static_cast<size_t>(p.component)] = v;
                shares += v;
            } else if (p.kind == PARM_SCALE) {
                s.variance[static_cast<size_t>(p.component)] = v;
            } else {
                s.mean[static_cast<size_t>(p.component)] = v;
            }
        }
        s.pi[2] = 1.0 - shares;
        draws.push_back(orderedDensities(s));
    }
    ASSERT_EQ(draws.size(), 4000u);
    const gibbsref::MixtureState start{{-3.0, 0.0, 4.0}, {1.0, 1.0, 1.0}, {1.0 / 3, 1.0 / 3, 1.0 / 3}};
    std::vector<DensityDraw> reference;
    for (const gibbsref::MixtureState& s : gibbsref::sampleNormalMixture(y, gibbsref::Prior{}, start, 1000, 16000, 11))
        reference.push_back(orderedDensities(s));
    expectAgreement(draws, reference, kDensityNames);
}

}  // namespace
