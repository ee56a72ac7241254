// Both samplers of a mixture of two normal regressions against an independent plain
// Gibbs sampler of the same model and priors (tests/support/independent_gibbs.h): every
// parameter's posterior mean and standard deviation agree within four Monte Carlo
// standard errors, the chains' autocorrelation accounted for by batch means. The
// components are matched by the order of their intercepts in every draw.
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

void expectAgreement(const std::vector<std::array<double, kParameters>>& draws,
                     const std::vector<std::array<double, kParameters>>& reference)
{
    for (int j = 0; j < kParameters; ++j) {
        std::vector<double> a, r;
        for (const auto& d : draws) a.push_back(d[static_cast<size_t>(j)]);
        for (const auto& d : reference) r.push_back(d[static_cast<size_t>(j)]);
        const gibbsref::Estimate means[2] = {gibbsref::batchMean(a), gibbsref::batchMean(r)};
        const gibbsref::Estimate sds[2] = {gibbsref::batchStandardDeviation(a), gibbsref::batchStandardDeviation(r)};
        const double zMean = (means[0].value - means[1].value) / std::hypot(means[0].error, means[1].error);
        const double zSd = (sds[0].value - sds[1].value) / std::hypot(sds[0].error, sds[1].error);
        SCOPED_TRACE(testing::Message() << kNames[j] << ": mean " << means[0].value << " +- " << means[0].error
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
        expectAgreement(draws, reference);
        destroy();
    }
}

}  // namespace
