// The Hessian callback of a standardized fit asked on the data scale (as the covariance
// asks): a two-component normal mixture regression on a regressor far from 0, so that
// its centre and scale both matter, against minus its log likelihood written out here
// in long double, differentiated by central differences. The callback leaves the
// parameter vector exactly as the optimizer placed it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "engine/optimizer_matrix.h"
#include "engine/scale.h"
#include "engine/tasks.h"
#include "host/missing.h"
#include "numeric/sweep.h"
#include "tests/estimation/derivative_fixture.h"

namespace {

using checktest::Params;
using checktest::tolerance;
using fittest::Row;

constexpr int kRows = 48;

std::vector<Row> mixtureRows()
{
    std::vector<Row> rows;
    for (int i = 0; i < kRows; ++i) {
        const double x = 30.0 + 0.25 * i;
        const double y = i % 3 ? 1.0 + 0.5 * x : -2.0 + 0.3 * x;
        rows.push_back({y + 0.7 * std::sin(1.7 * i), x, 0.0});
    }
    return rows;
}

class HessianCallbackTest : public fittest::FitTest {
protected:
    // The fit set up for optimization, its parameters on the data scale at `point`
    // (each component's intercept and slope, the two variances, the logit).
    bool setUp()
    {
        rows = mixtureRows();
        ModelRecord* m = prepare(fittest::csvOf(rows), fittest::roles({"y"}), DIST_NORMAL, "x1", 2);
        if (!m || !m->centres || !m->scales || engSetupFit(instance, FIT_SETUP_OPTIMIZE) != 0) return false;
        const ModelRecord* mixing = state()->probabilityModel;
        if (!mixing || parameterCount() != 7) return false;
        meanOffset = m->meanOffset;
        scaleOffset = m->scaleOffset;
        mixingOffset = mixing->meanOffset;
        engSwitchParameterScale(state(), 0);
        double* v = fitVector()->values;
        const double means[4] = {1.2, 0.48, -1.5, 0.28};
        for (int j = 0; j < 4; ++j) v[meanOffset + j] = means[j];
        v[scaleOffset] = 0.6;
        v[scaleOffset + 1] = 0.9;
        v[mixingOffset] = 0.4;
        return true;
    }

    long double objective(const Params& t) const
    {
        const long double log2pi = std::log(2.0L * std::numbers::pi_v<long double>);
        const long double w = std::exp(t[static_cast<size_t>(mixingOffset)]);
        const long double pi[2] = {w / (1.0L + w), 1.0L / (1.0L + w)};
        long double sum = 0.0L;
        for (const Row& r : rows) {
            long double density = 0.0L;
            for (int k = 0; k < 2; ++k) {
                const long double* b = t.data() + meanOffset + 2 * k;
                const long double phi = t[static_cast<size_t>(scaleOffset + k)];
                const long double e = r.y - (b[0] + b[1] * r.x1);
                density += pi[k] * std::exp(-0.5L * (e * e / phi + log2pi + std::log(phi)));
            }
            sum -= std::log(density);
        }
        return sum;
    }

    Params current() const { return Params(fitVector()->values, fitVector()->values + parameterCount()); }

    std::vector<double> values() const { return {fitVector()->values, fitVector()->values + parameterCount()}; }
    std::vector<double> gradient() const { return {fitVector()->gradient, fitVector()->gradient + parameterCount()}; }
    std::vector<double> hessian() const
    {
        const double* h = engOptimizerMatrix(state());
        return {h, h + numPackedSize(parameterCount())};
    }

    std::vector<Row> rows;
    int32_t meanOffset = 0, scaleOffset = 0, mixingOffset = 0;
};

TEST_F(HessianCallbackTest, OnTheDataScaleAgainstDifferences)
{
    ASSERT_TRUE(setUp());
    ASSERT_NE(engOptimizerMatrix(state()), nullptr);
    const std::vector<double> placed = values();
    ASSERT_EQ(mleEvaluateHessian(optimizer()), OPTIM_CB_OK);
    EXPECT_EQ(values(), placed);
    EXPECT_EQ(state()->currentScale, 0);

    auto f = [this](const Params& t) { return objective(t); };
    const Params point = current();
    const double expectedObjective = static_cast<double>(f(point));
    EXPECT_NEAR(fitVector()->objective, expectedObjective, tolerance(expectedObjective, 1e-12));
    const std::vector<double> g = checktest::differenceGradient(f, point);
    const std::vector<double> h = checktest::differenceHessian(f, point);
    const std::vector<double> gotGradient = gradient(), gotHessian = hessian();
    for (int i = 0; i < parameterCount(); ++i) {
        EXPECT_NEAR(gotGradient[i], g[i], tolerance(g[i], 1e-7)) << i;
        for (int j = 0; j <= i; ++j) {
            const int64_t k = numPackedIndex(i, j);
            EXPECT_NEAR(gotHessian[k], h[k], tolerance(h[k], 1e-6)) << i << "," << j;
        }
    }

    // A second request at the same point gives the same; the pass that brings every
    // row back to the data scale agrees with it.
    ASSERT_EQ(mleEvaluateHessian(optimizer()), OPTIM_CB_OK);
    EXPECT_EQ(values(), placed);
    for (int i = 0; i < parameterCount(); ++i) EXPECT_NEAR(gradient()[i], gotGradient[i], tolerance(gotGradient[i], 1e-12));
    ASSERT_EQ(engRunTask(instance, TASK_HESSIAN), 0u);
    const std::vector<double> rowByRow = hessian();
    for (size_t k = 0; k < rowByRow.size(); ++k) EXPECT_NEAR(gotHessian[k], rowByRow[k], tolerance(rowByRow[k], 1e-10)) << k;
}

// On the standardized scale the callback is the plain pass; the data-scale derivatives
// are its image under the conversion.
TEST_F(HessianCallbackTest, OnTheStandardizedScaleThePassIsItsOwn)
{
    ASSERT_TRUE(setUp());
    ASSERT_EQ(mleEvaluateHessian(optimizer()), OPTIM_CB_OK);
    const std::vector<double> dataGradient = gradient(), dataHessian = hessian();

    engSwitchParameterScale(state(), state()->standardizationMode);
    const std::vector<double> standardized = values();
    ASSERT_EQ(mleEvaluateHessian(optimizer()), OPTIM_CB_OK);
    EXPECT_EQ(values(), standardized);
    EXPECT_EQ(state()->currentScale, state()->standardizationMode);
    std::vector<double> g = gradient(), h = hessian();
    EXPECT_GT(std::fabs(g[meanOffset] - dataGradient[meanOffset]) + std::fabs(h[2] - dataHessian[2]), 0.0);
    ASSERT_EQ(engDestandardizeDerivatives(state(), g.data(), h.data(), parameterCount()), 0u);
    for (size_t i = 0; i < g.size(); ++i) EXPECT_NEAR(g[i], dataGradient[i], tolerance(dataGradient[i], 1e-11)) << i;
    for (size_t k = 0; k < h.size(); ++k) EXPECT_NEAR(h[k], dataHessian[k], tolerance(dataHessian[k], 1e-11)) << k;
}

// A failed pass on the data scale reports the failure and still leaves the optimizer's
// values in place.
TEST_F(HessianCallbackTest, AFailedPassKeepsTheValues)
{
    ASSERT_TRUE(setUp());
    fitVector()->values[scaleOffset] = MISSING_DOT;  // no pass evaluates a missing variance
    const std::vector<double> placed = values();
    EXPECT_NE(mleEvaluateHessian(optimizer()), OPTIM_CB_OK);
    EXPECT_EQ(std::memcmp(values().data(), placed.data(), placed.size() * sizeof(double)), 0);
    EXPECT_EQ(state()->currentScale, 0);
}

}  // namespace
