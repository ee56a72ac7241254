// A one-component normal regression set up from a CSV file and driven through the
// host's optimizer by the test: one evaluation against the objective computed here in
// long double, and a full optimization against the least-squares solution of the
// normal equations (solved here) with the variance RSS/n.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "engine/scale.h"
#include "engine/status_codes.h"
#include "host/missing.h"
#include "tests/estimation/fit_fixture.h"

namespace {

using fittest::FitTest;
using fittest::csvOf;
using fittest::roles;
using fittest::Row;

constexpr int kRows = 20;
constexpr int kCoefficients = 3;  // intercept, x1, x2

std::vector<Row> regressionRows()
{
    std::vector<Row> rows;
    for (int i = 0; i < kRows; ++i) {
        const double x1 = 0.5 * i;
        const double x2 = ((i * 7) % 5) - 2.0 + 0.1 * i;
        rows.push_back({2.0 + 0.7 * x1 - 1.3 * x2 + 0.4 * std::sin(3.0 * i), x1, x2});
    }
    return rows;
}

// Minus the normal log-likelihood of the rows at coefficients b and variance phi.
long double normalObjective(const std::vector<Row>& rows, const std::array<long double, kCoefficients>& b,
                            long double phi)
{
    const long double log2pi = std::log(2.0L * std::numbers::pi_v<long double>);
    long double sum = 0.0L;
    for (const Row& r : rows) {
        const long double e = r.y - (b[0] + b[1] * r.x1 + b[2] * r.x2);
        sum += 0.5L * (e * e / phi + log2pi + std::log(phi));
    }
    return sum;
}

// The least-squares coefficients: X'X b = X'y by Gaussian elimination with partial
// pivoting.
std::array<long double, kCoefficients> leastSquares(const std::vector<Row>& rows)
{
    long double a[kCoefficients][kCoefficients + 1] = {};
    for (const Row& r : rows) {
        const long double x[kCoefficients] = {1.0L, r.x1, r.x2};
        for (int i = 0; i < kCoefficients; ++i) {
            for (int j = 0; j < kCoefficients; ++j) a[i][j] += x[i] * x[j];
            a[i][kCoefficients] += x[i] * r.y;
        }
    }
    for (int k = 0; k < kCoefficients; ++k) {
        int pivot = k;
        for (int i = k + 1; i < kCoefficients; ++i)
            if (std::fabs(a[i][k]) > std::fabs(a[pivot][k])) pivot = i;
        for (int j = 0; j <= kCoefficients; ++j) std::swap(a[k][j], a[pivot][j]);
        for (int i = k + 1; i < kCoefficients; ++i) {
            const long double f = a[i][k] / a[k][k];
            for (int j = k; j <= kCoefficients; ++j) a[i][j] -= f * a[k][j];
        }
    }
    std::array<long double, kCoefficients> b{};
    for (int k = kCoefficients - 1; k >= 0; --k) {
        long double s = a[k][kCoefficients];
        for (int j = k + 1; j < kCoefficients; ++j) s -= a[k][j] * b[j];
        b[k] = s / a[k][k];
    }
    return b;
}

class EvaluationTest : public FitTest {
protected:
    void SetUp() override
    {
        FitTest::SetUp();
        rows = regressionRows();
    }
    ModelRecord* prepareRegression() { return prepare(csvOf(rows), roles({"y"}), DIST_NORMAL, "x1 x2"); }

    // Writes data-scale coefficients and variance into the fit's parameter vector,
    // which the fit keeps on the standardized scale.
    void setParameters(const std::array<long double, kCoefficients>& b, long double phi)
    {
        engSwitchParameterScale(state(), 0);
        double* v = fitVector()->values;
        for (int j = 0; j < kCoefficients; ++j) v[j] = static_cast<double>(b[j]);
        v[kCoefficients] = static_cast<double>(phi);
        engSwitchParameterScale(state(), 1);
    }

    std::vector<Row> rows;
};

TEST_F(EvaluationTest, EvaluationGivesTheNormalObjective)
{
    useWorkers(2);
    ASSERT_NE(prepareRegression(), nullptr);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_EVALUATE), 0u);
    ASSERT_EQ(parameterCount(), kCoefficients + 1);
    const std::array<long double, kCoefficients> b = {1.5L, 0.5L, -1.0L};
    const long double phi = 0.8L;
    setParameters(b, phi);

    Optimizer* o = optimizer();
    EXPECT_EQ(o->ops->optimize(o, nullptr), OPTIM_RC_NOT_RUN);
    const double expected = static_cast<double>(normalObjective(rows, b, phi));
    EXPECT_NEAR(fitVector()->objective, expected, 1e-12 * std::fabs(expected));
    EXPECT_NEAR(o->evaluation->objective, expected, 1e-12 * std::fabs(expected));
    EXPECT_GE(fitVector()->evaluations, 1);

    // The callback alone gives the same value.
    fitVector()->objective = 0.0;
    EXPECT_EQ(mleEvaluateObjective(o), OPTIM_CB_OK);
    EXPECT_NEAR(fitVector()->objective, expected, 1e-12 * std::fabs(expected));
}

TEST_F(EvaluationTest, OptimizationGivesTheLeastSquaresFit)
{
    useWorkers(2);
    optimization.technique = TECH_DQUANEW;
    const double gconv = 1e-15;
    const double absgconv = 1e-10;
    std::memcpy(&optimization.values[7], &gconv, sizeof gconv);
    std::memcpy(&optimization.values[8], &absgconv, sizeof absgconv);
    ASSERT_NE(prepareRegression(), nullptr);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    setParameters({0.0L, 0.0L, 0.0L}, 1.0L);

    Optimizer* o = optimizer();
    const int32_t rc = o->ops->optimize(o, nullptr);
    EXPECT_TRUE((rc >= OPTIM_RC_ABSCONV && rc <= OPTIM_RC_ALL_ACTIVE) || rc > OPTIM_RC_CONVERGED_OTHER) << rc;

    engSwitchParameterScale(state(), 0);
    const double* v = fitVector()->values;
    const auto b = leastSquares(rows);
    long double rss = 0.0L;
    for (const Row& r : rows) {
        const long double e = r.y - (b[0] + b[1] * r.x1 + b[2] * r.x2);
        rss += e * e;
    }
    for (int j = 0; j < kCoefficients; ++j) EXPECT_NEAR(v[j], static_cast<double>(b[j]), 1e-6) << j;
    EXPECT_NEAR(v[kCoefficients], static_cast<double>(rss / kRows), 1e-6);

    // The fit operation stops the workers that the passes started.
    EXPECT_GT(mh::liveObjects(mh::ObjectKind::Thread), 0);
    EXPECT_EQ(instance->ops->fit(instance), 0u);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Thread), 0);
}

// With timing asked for, the summary pass, the set-up and each kind of evaluation add
// to their rows of the Timing table.
TEST_F(EvaluationTest, TimedStepsHaveTheirRows)
{
    useWorkers(1);
    threads.timing = 1;
    ASSERT_NE(prepareRegression(), nullptr);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    setParameters({1.0L, 0.0L, 0.0L}, 1.0L);
    Optimizer* o = optimizer();
    EXPECT_EQ(mleEvaluateObjective(o), OPTIM_CB_OK);
    EXPECT_EQ(mleEvaluateGradient(o), OPTIM_CB_OK);
    ASSERT_NE(state()->timingTable, nullptr);
    std::vector<std::string> labels;
    for (const auto& row : mh::tableCells(state()->timingTable)) labels.push_back(row.at(2));
    for (const char* label : {"Cross-products and initial sweep", "Optimization setup", "Objective function",
                              "Gradient calculation"})
        EXPECT_NE(std::find(labels.begin(), labels.end(), label), labels.end()) << label;
}

TEST_F(EvaluationTest, IterationReportsReachTheClient)
{
    struct Seen {
        int calls = 0;
        bool firstChangeMissing = false;
        int32_t lastIteration = -1;
    };
    static Seen seen;
    seen = Seen{};
    ClientOps client{};
    client.reportIteration = [](void*, FitVector* fit) {
        if (seen.calls++ == 0) seen.firstChangeMissing = fit && engIsMissing(fit->change) && fit->iteration == 0;
        if (fit) seen.lastIteration = fit->iteration;
    };
    optimization.technique = TECH_DQUANEW;
    ASSERT_NE(prepareRegression(), nullptr);
    *instance->client = client;
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    setParameters({0.0L, 0.0L, 0.0L}, 1.0L);
    Optimizer* o = optimizer();
    o->ops->optimize(o, nullptr);
    EXPECT_GT(seen.calls, 1);
    EXPECT_TRUE(seen.firstChangeMissing);
    EXPECT_EQ(seen.lastIteration, fitVector()->iteration);
    // After the last report the optimizer checks the curvature at the solution: one
    // Hessian evaluation, then the gradient again, so the records belong to the solution.
    EXPECT_EQ(fitVector()->evaluationsSinceReport, 2);

    // A user request seen by a pass stops the optimizer.
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    setParameters({0.0L, 0.0L, 0.0L}, 1.0L);
    ASSERT_EQ(instance->ops->postRequest(instance, static_cast<int32_t>(MSG_USER_INTERRUPT)), 0u);
    EXPECT_EQ(o->ops->optimize(o, nullptr), OPTIM_STOP);
    state()->runStatus = 0;
}

}  // namespace
