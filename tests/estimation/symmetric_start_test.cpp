// A two-component normal mixture started at its symmetric point: both components with
// the sample mean and the divide-by-n variance, equal proportions. The point is the
// one-component fit and every first derivative vanishes there. Along the differences
// of the two components' parameters the log-likelihood's second derivatives are n
// times [[0, m3 / (2 v^3)], [m3 / (2 v^3), (m4 / v^2 - 3) / (4 v^2)]] (m3, m4 the
// central moments, v the variance), which has a positive eigenvalue whenever the sample
// is skewed: the point is a saddle, not a maximum. Every derivative technique must
// leave it and reach the maximum that an independent EM finds from spread starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/scale.h"
#include "tests/estimation/fit_fixture.h"
#include "tests/support/independent_em.h"

namespace {

using emref::Component;
using emref::Family;
using emref::Mixture;
using emref::Sample;

const Mixture kSkewed{{0.35, 0.65}, {Component{{-1.5}, 0.6}, Component{{1.5}, 1.2}}};

class SymmetricStartTest : public fittest::FitTest {
protected:
    void SetUp() override
    {
        FitTest::SetUp();
        sample = emref::simulate(kSkewed, Family::Normal, 200, 7);
        for (double y : sample.y) mean += y / sample.rows();
        for (double y : sample.y) variance += (y - mean) * (y - mean) / sample.rows();
    }

    // Sets the fit up for `technique` and places it at the symmetric point.
    void setUpAtSymmetricPoint(int32_t technique)
    {
        // The instance keeps its own copy of the settings, which the set-up reads.
        OptimizationSettings* settings = state()->options.optimization;
        settings->technique = static_cast<uint32_t>(technique);
        // Gradient criteria tight enough for the estimates to 1e-5.
        const double gConv = 1e-12, absGConv = 1e-7;
        std::memcpy(&settings->values[7], &gConv, sizeof gConv);
        std::memcpy(&settings->values[8], &absGConv, sizeof absGConv);
        ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
        ASSERT_EQ(*optimizer()->techniqueInUse, technique);
        ASSERT_EQ(engSwitchParameterScale(state(), 0), 0u);
        double* v = fitVector()->values;
        const ModelRecord* m = model(0);
        for (int k = 0; k < 2; ++k) {
            v[m->meanOffset + k] = mean;
            v[m->scaleOffset + k] = variance;
        }
        v[state()->probabilityModel->meanOffset] = 0.0;
        ASSERT_EQ(engSwitchParameterScale(state(), state()->standardizationMode), 0u);
    }

    // The fitted mixture on the data scale; proportions from the logit of the first.
    Mixture fitted()
    {
        EXPECT_EQ(engSwitchParameterScale(state(), 0), 0u);
        const double* v = fitVector()->values;
        const ModelRecord* m = model(0);
        Mixture out;
        const double p = 1.0 / (1.0 + std::exp(-v[state()->probabilityModel->meanOffset]));
        out.proportions = {p, 1.0 - p};
        for (int k = 0; k < 2; ++k) out.components.push_back(Component{{v[m->meanOffset + k]}, v[m->scaleOffset + k]});
        EXPECT_EQ(engSwitchParameterScale(state(), state()->standardizationMode), 0u);
        return out;
    }

    // The best EM maximum from starts spread over the sample.
    emref::EmFit emReference() const
    {
        const auto [low, high] = std::minmax_element(sample.y.begin(), sample.y.end());
        const double sd = std::sqrt(variance);
        const Mixture starts[] = {
            {{0.5, 0.5}, {Component{{*low}, variance}, Component{{*high}, variance}}},
            {{0.5, 0.5}, {Component{{mean - sd}, variance}, Component{{mean + sd}, variance}}},
        };
        emref::EmSettings settings;
        settings.tolerance = 1e-15;  // EM converges linearly: a tight stop for the estimates to 1e-5
        emref::EmFit best;
        best.logLikelihood = -HUGE_VAL;
        for (const Mixture& start : starts) {
            const emref::EmFit em = emref::fitMixture(sample, start, settings);
            EXPECT_TRUE(em.converged);
            if (em.logLikelihood > best.logLikelihood) best = em;
        }
        return best;
    }

    Sample sample;
    double mean = 0.0, variance = 0.0;
};

TEST_F(SymmetricStartTest, EveryDerivativeTechniqueLeavesTheSymmetricPointForTheMaximum)
{
    ASSERT_NE(prepare(emref::csvText(sample), fittest::roles({"y"}), DIST_NORMAL, "", 2), nullptr);
    const emref::EmFit em = emReference();
    const Mixture symmetric{{0.5, 0.5}, {Component{{mean}, variance}, Component{{mean}, variance}}};
    const double atSymmetricPoint = emref::logLikelihood(sample, symmetric, Family::Normal);
    // The maximum lies well above the saddle.
    ASSERT_GT(em.logLikelihood, atSymmetricPoint + 5.0);

    for (const int32_t technique : {TECH_DQUANEW, TECH_DBLDOG, TECH_CONGRA, TECH_NEWRAP, TECH_NRRIDG, TECH_TRUREG}) {
        setUpAtSymmetricPoint(technique);
        Optimizer* o = optimizer();
        // A stationary point: the gradient there vanishes up to rounding.
        ASSERT_EQ(mleEvaluateGradient(o), OPTIM_CB_OK);
        for (int32_t i = 0; i < parameterCount(); ++i) ASSERT_LT(std::fabs(o->evaluation->gradient[i]), 1e-8);

        const int32_t rc = o->ops->optimize(o, nullptr);
        EXPECT_GE(rc, OPTIM_RC_ABSCONV) << "technique " << technique;
        EXPECT_LE(rc, OPTIM_RC_GCONV2) << "technique " << technique;
        Mixture engine = fitted();
        EXPECT_NEAR(emref::logLikelihood(sample, engine, Family::Normal), em.logLikelihood, 1e-6)
            << "technique " << technique;
        // The components matched by their means.
        if (engine.components[0].beta[0] > engine.components[1].beta[0]) {
            std::swap(engine.components[0], engine.components[1]);
            std::swap(engine.proportions[0], engine.proportions[1]);
        }
        Mixture reference = em.estimate;
        if (reference.components[0].beta[0] > reference.components[1].beta[0]) {
            std::swap(reference.components[0], reference.components[1]);
            std::swap(reference.proportions[0], reference.proportions[1]);
        }
        for (int k = 0; k < 2; ++k) {
            EXPECT_NEAR(engine.components[k].beta[0], reference.components[k].beta[0], 1e-5) << "technique " << technique;
            EXPECT_NEAR(engine.components[k].variance, reference.components[k].variance, 1e-5) << "technique " << technique;
            EXPECT_NEAR(engine.proportions[k], reference.proportions[k], 1e-5) << "technique " << technique;
        }
    }
}

}  // namespace
