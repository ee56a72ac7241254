// A mixture of intercepts with a broad background component (two narrow normal components
// and one a thousand or a hundred times wider), fitted by the command's search: on every
// row, and on a sample of the rows (the sample's threshold and target lowered). The search
// ends at the maximum that an independent EM reaches from the true values, where the
// quantile and random starts alone merge the two narrow components and split the broad one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tests/estimation/fit_fixture.h"
#include "tests/support/independent_em.h"

namespace {

using emref::Component;
using emref::Family;
using emref::Mixture;

constexpr int kRows = 1000;

struct BackgroundCase {
    const char* name;
    double narrow;  // standard deviation of the component at 0
    double broad;   // standard deviation of the background, also at 0
    bool sampled;
};

class BroadStartTest : public fittest::FitTest, public ::testing::WithParamInterface<BackgroundCase> {};

// 0.6 N(0, narrow^2) + 0.3 N(5, 1) + 0.1 N(0, broad^2).
Mixture truth(const BackgroundCase& c)
{
    return Mixture{{0.6, 0.3, 0.1},
                   {Component{{0.0}, c.narrow * c.narrow}, Component{{5.0}, 1.0}, Component{{0.0}, c.broad * c.broad}}};
}

// A component as the test compares it: mixing probability, mean and variance.
struct Estimate {
    double probability, mean, variance;
};

// The components by ascending variance.
std::vector<Estimate> sorted(std::vector<Estimate> e)
{
    std::sort(e.begin(), e.end(), [](const Estimate& a, const Estimate& b) { return a.variance < b.variance; });
    return e;
}

TEST_P(BroadStartTest, ReachesTheMaximumOfEmFromTheTruth)
{
    const BackgroundCase& c = GetParam();
    const emref::Sample sample = emref::simulate(truth(c), Family::Normal, kRows, 75);
    const emref::EmFit em = emref::fitMixture(sample, truth(c), emref::EmSettings{});
    ASSERT_TRUE(em.converged);

    options.seed = 1;  // the command's default seed
    prepareModel(fittest::rowsOf(sample.y), DIST_NORMAL, LINK_IDENTITY, "", 3);
    ASSERT_FALSE(HasFatalFailure());
    useCommandSearch(c.sampled, kRows / 2, kRows / 2);
    EngineState* s = state();
    ASSERT_EQ(instance->ops->fit(instance), 0u);
    ASSERT_NE(s->bestFit, nullptr);
    EXPECT_EQ(s->searchSampleRows > 0, c.sampled);
    EXPECT_NEAR(-s->bestFit->objective, em.logLikelihood, 1e-6 * std::fabs(em.logLikelihood));

    const double* v = fitVector()->values;
    // The mixing probabilities of the constant mixing: logits against the last component.
    const double e0 = std::exp(v[6]), e1 = std::exp(v[7]);
    const double total = e0 + e1 + 1.0;
    const std::vector<Estimate> got =
        sorted({{e0 / total, v[0], v[3]}, {e1 / total, v[1], v[4]}, {1.0 / total, v[2], v[5]}});
    std::vector<Estimate> want;
    for (int k = 0; k < 3; ++k)
        want.push_back({em.estimate.proportions[static_cast<size_t>(k)], em.estimate.components[k].beta[0],
                        em.estimate.components[k].variance});
    want = sorted(want);
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(got[k].probability, want[k].probability, 1e-4);
        EXPECT_NEAR(got[k].mean, want[k].mean, 1e-3 * std::sqrt(want[k].variance));
        EXPECT_NEAR(got[k].variance, want[k].variance, 1e-3 * want[k].variance);
    }
}

INSTANTIATE_TEST_SUITE_P(Backgrounds, BroadStartTest,
                         ::testing::Values(BackgroundCase{"Wide", 0.01, 1000.0, false},
                                           BackgroundCase{"Narrower", 0.1, 100.0, false},
                                           BackgroundCase{"WideOnSample", 0.01, 1000.0, true},
                                           BackgroundCase{"NarrowerOnSample", 0.1, 100.0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
