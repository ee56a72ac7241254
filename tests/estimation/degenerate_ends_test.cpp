// The judgement of a spike on tied values, and the optimizer's status made the kept
// end's own.
//
// A spike is judged by what it is, wherever the optimizer stopped it: a component of
// tiny variance on tied rows is one at its floor and a thousand times above it, and a
// real narrow component (a cluster of spread 0.01 beside clusters of spread 1) at the
// maximum an independent EM reaches is none. The verdicts are the same with the
// response in units a thousand times smaller, the ends rescaled.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "estimation/fit.h"
#include "host/optimizer.h"
#include "tests/estimation/fit_fixture.h"
#include "tests/support/independent_em.h"

namespace {

using emref::Component;
using emref::Family;
using emref::Mixture;

// Two clusters of spread 1 at 0 and 6, a narrow cluster of spread 0.01 at 3 (no ties),
// and six rows tied at 9.
Mixture clusters()
{
    return Mixture{{0.45, 0.45, 0.1}, {Component{{0.0}, 1.0}, Component{{6.0}, 1.0}, Component{{3.0}, 1e-4}}};
}
constexpr double kTied = 9.0;
constexpr int kTiedRows = 6;

emref::Sample clustersWithTies()
{
    emref::Sample s = emref::simulate(clusters(), Family::Normal, 120, 11);
    for (int i = 0; i < kTiedRows; ++i) s.y.push_back(kTied);
    return s;
}

double sampleVariance(const std::vector<double>& y)
{
    double mean = 0.0, squares = 0.0;
    for (double v : y) mean += v / static_cast<double>(y.size());
    for (double v : y) squares += (v - mean) * (v - mean) / static_cast<double>(y.size());
    return squares;
}

class SpikeTest : public fittest::FitTest, public ::testing::WithParamInterface<double> {
protected:
    // Three normal components of the sample in units `unit` times the sample's, set up
    // with a plain fit (which leaves the optimizer and the workers ready).
    void SetUp() override
    {
        fittest::FitTest::SetUp();
        sample_ = clustersWithTies();
        for (double& v : sample_.y) v *= GetParam();
        fitModel(fittest::rowsOf(sample_.y), DIST_NORMAL, LINK_IDENTITY, "", 3);
    }

    // Writes the mixture (means, variances, mixing probabilities) into the fit vector
    // and evaluates the objective there: the spike judgement's verdict at that end.
    int32_t spikeAt(const Mixture& m)
    {
        double* v = fitVector()->values;
        for (int k = 0; k < 3; ++k) {
            v[k] = m.components[static_cast<size_t>(k)].beta[0];
            v[3 + k] = m.components[static_cast<size_t>(k)].variance;
        }
        v[6] = std::log(m.proportions[0] / m.proportions[2]);
        v[7] = std::log(m.proportions[1] / m.proportions[2]);
        EXPECT_EQ(engRunTask(instance, TASK_OBJECTIVE), 0u);
        const double objective = fitVector()->objective;
        EXPECT_NEAR(-objective, emref::logLikelihood(sample_, m, Family::Normal), 1e-6 * std::fabs(objective));
        const int32_t spike = mleSpikeComponent(state(), objective);
        // The judgement leaves the end as it found it.
        EXPECT_EQ(fitVector()->objective, objective);
        EXPECT_EQ(fitVector()->values[5], m.components[2].variance);
        return spike;
    }

    emref::Sample sample_;
};

TEST_P(SpikeTest, TiedRowsMakeASpikeWhereverTheVarianceStopped)
{
    const double unit = GetParam();
    const double responseVariance = sampleVariance(sample_.y);
    const double floor = state()->workers[0]->workspace->lowerBounds[5];
    EXPECT_NEAR(floor, 1e-10 * responseVariance, 1e-6 * floor);

    // The real narrow cluster at the maximum of the independent EM from the truth.
    Mixture truth = clusters();
    for (Component& c : truth.components) {
        c.beta[0] *= unit;
        c.variance *= unit * unit;
    }
    const emref::EmFit em = emref::fitMixture(sample_, truth, emref::EmSettings{});
    ASSERT_TRUE(em.converged);
    ASSERT_LT(em.estimate.components[2].variance, 1e-3 * responseVariance);
    EXPECT_EQ(spikeAt(em.estimate), 0);

    // The third component on the tied rows, its variance a millionth of the response's
    // (ten thousand times its floor), at its floor, and just above it.
    Mixture spike = em.estimate;
    spike.proportions = {0.45, 0.5, 0.05};
    spike.components[2].beta = {kTied * unit};
    for (const double share : {1e-6, 1e-10, 1.5e-10}) {
        SCOPED_TRACE(share);
        spike.components[2].variance = share * responseVariance;
        EXPECT_EQ(spikeAt(spike), 3);
    }
    // A component of ordinary spread on the tied rows and their neighbours is none.
    spike.components[2].variance = 0.5 * unit * unit;
    EXPECT_EQ(spikeAt(spike), 0);
}

INSTANTIATE_TEST_SUITE_P(Units, SpikeTest, ::testing::Values(1.0, 1e-3));

using StatusAtEndTest = fittest::FitTest;

// The optimizer's status describes its last run. After a search it may hold another
// end's (a spike's variance at its floor, an active bound with a significant
// multiplier): made the kept end's own, it holds what that end has, here no active
// bound.
TEST_F(StatusAtEndTest, TheKeptEndsActiveSetReplacesAnotherEnds)
{
    fitModel(fittest::rowsOf(clustersWithTies().y), DIST_NORMAL, LINK_IDENTITY, "", 2);
    Optimizer* o = optimizer();
    o->status->activeConstraints = 1;
    o->status->significantMultipliers = 1;
    mleStatusAtEnd(instance);
    EXPECT_EQ(o->status->activeConstraints, 0);
    EXPECT_EQ(o->status->significantMultipliers, 0);

    // An end whose second component sits on the tied rows with its variance at its
    // floor, where the likelihood would rise still: the bound is active and its
    // multiplier significant.
    double* v = fitVector()->values;
    v[1] = kTied;
    v[3] = state()->workers[0]->workspace->lowerBounds[3];
    mleStatusAtEnd(instance);
    EXPECT_EQ(o->status->activeConstraints, 1);
    EXPECT_EQ(o->status->significantMultipliers, 1);
}

}  // namespace
